#include "metrics/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/nothrow.h"
#include "common/os_error.h"

namespace echovane::metrics {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The text every scrape answers with. The lock is held only to copy or swap one pointer, never
// while a text is built or written, so the statistics path and a scrape wait at most for the
// other's pointer copy. Each scrape keeps its own reference for as long as it writes, and the
// text a publish replaces is freed outside the lock.
class CurrentText {
 public:
  std::shared_ptr<const std::string> get() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  void set(std::shared_ptr<const std::string> text) {
    {
      const std::lock_guard lock(mutex_);
      text_.swap(text);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
};

// One client connection. Everything about it is touched only by the endpoint's thread.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer deadline;                          // closes the socket when the current phase takes too long
  bool answering = false;                               // writing the answer: the one state a new connection never ends
  bool listed = true;                                   // still among the endpoint's open connections
  std::list<std::shared_ptr<Connection>>::iterator at;  // its place there, while listed
};

}  // namespace

struct Endpoint::State {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  CurrentText body;
  std::list<std::shared_ptr<Connection>> connections;  // open ones, oldest first
  std::thread thread;
};

namespace {

// The whole answer must be written by then, however slowly the client reads.
constexpr auto kAnswerTimeout = 10s;

struct Answer {
  std::string_view status;  // "200 OK"
  bool with_body = false;   // the snapshot follows the head
};

// Where the request head ends: after the first empty line, whether its lines end in CRLF or,
// as many clients send and servers commonly accept, in a bare LF. npos while it has not ended.
std::size_t head_end(std::string_view data, std::size_t from) {
  for (std::size_t at = data.find('\n', from); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (data.substr(at + 1, 1) == "\n") return at + 2;
    if (data.substr(at + 1, 2) == "\r\n") return at + 3;
  }
  return std::string_view::npos;
}

// What to answer to a request head; only GET and HEAD of /metrics are served.
Answer route(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return {"400 Bad Request"};
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.substr(0, target.find('?')) != "/metrics") return {"404 Not Found"};
  if (method == "GET") return {"200 OK", true};
  if (method == "HEAD") return {"200 OK", false};
  return {"405 Method Not Allowed"};
}

// Starts the deadline of the connection's next phase, replacing the last one.
void arm(const std::shared_ptr<Connection>& c, std::chrono::steady_clock::duration after) {
  c->deadline.expires_after(after);
  // The handler owns the connection too: it may run after the serving coroutine has ended.
  c->deadline.async_wait([c](std::error_code ec) {
    if (!ec) c->socket.close(ec);
  });
}

void forget(Endpoint::State& state, Connection& c) {
  c.deadline.cancel();
  if (c.listed) state.connections.erase(c.at);
  c.listed = false;
}

asio::awaitable<void> serve(std::shared_ptr<Connection> c, Endpoint::State& state) {
  arm(c, Endpoint::kIdleTimeout);
  std::array<char, Endpoint::kMaxHeadBytes> head;
  std::size_t filled = 0;
  std::size_t end = std::string_view::npos;
  while (end == std::string_view::npos && filled < head.size()) {
    auto [ec, n] =
        co_await c->socket.async_read_some(asio::buffer(head.data() + filled, head.size() - filled), use_nothrow);
    if (ec) {
      forget(state, *c);
      co_return;
    }
    // A terminator split between two reads starts at most two bytes before the new ones.
    const std::size_t from = filled < 2 ? 0 : filled - 2;
    filled += n;
    end = head_end(std::string_view(head.data(), filled), from);
  }
  const Answer a = end == std::string_view::npos ? Answer{"431 Request Header Fields Too Large"}
                                                 : route(std::string_view(head.data(), end));
  const bool ok = a.status.starts_with("200");
  const std::shared_ptr<const std::string> body = ok ? state.body.get() : nullptr;
  const std::string_view content = ok ? std::string_view(*body) : a.status.substr(4);
  const std::string reply_head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}", a.status,
      ok ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8", content.size() + (ok ? 0 : 1),
      a.status.starts_with("405") ? "Allow: GET, HEAD\r\n" : "", ok ? "" : fmt::format("{}\n", content));
  const std::array buffers{asio::buffer(reply_head), asio::buffer(a.with_body ? content : std::string_view())};
  c->answering = true;
  arm(c, kAnswerTimeout);
  auto [write_ec, written] = co_await asio::async_write(c->socket, buffers, use_nothrow);
  (void)written;
  c->answering = false;
  if (!write_ec) c->socket.shutdown(tcp::socket::shutdown_send, write_ec);
  if (!write_ec) {
    // Read whatever the client still sends until it closes. Closing with unread bytes would
    // reset the connection, and a reset can destroy the answer before the client has read it:
    // a 431 in particular always leaves the rest of its head unread.
    arm(c, Endpoint::kIdleTimeout);
    for (;;) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(head), use_nothrow);
      (void)n;
      if (ec) break;
    }
  }
  forget(state, *c);
}

// Makes room for one more connection: false when every open one is being answered.
bool make_room(Endpoint::State& state) {
  if (state.connections.size() < Endpoint::kMaxConnections) return true;
  const auto idle = std::find_if(state.connections.begin(), state.connections.end(),
                                 [](const std::shared_ptr<Connection>& c) { return !c->answering; });
  if (idle == state.connections.end()) return false;
  std::shared_ptr<Connection> oldest = *idle;
  forget(state, *oldest);
  std::error_code ec;
  oldest->socket.close(ec);
  return true;
}

asio::awaitable<void> accept_loop(Endpoint::State& state) {
  asio::steady_timer pause(state.ctx);
  for (;;) {
    auto [ec, socket] = co_await state.acceptor.async_accept(use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, for example: try again later instead of spinning.
      pause.expires_after(100ms);
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    if (!make_room(state)) {
      socket.close(ec);
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    c->at = state.connections.insert(state.connections.end(), c);
    asio::co_spawn(state.ctx, serve(std::move(c), state), [](const std::exception_ptr&) {
      // A failed answer concerns that scraper alone.
    });
  }
}

}  // namespace

Result<std::unique_ptr<Endpoint>, std::string> Endpoint::start(const ListenAddress& address) {
  auto state = std::make_unique<State>();
  std::error_code ec;
  const auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) return Err(os_error_text(ec));
  const tcp::endpoint ep(ip, address.port);
  auto& acceptor = state->acceptor;
  acceptor.open(ep.protocol(), ec);
  // A restarted run must get its port back while the last run's connections linger.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(os_error_text(ec));
  auto loop = accept_loop(*state);
  asio::co_spawn(state->ctx, std::move(loop), [](const std::exception_ptr&) {});
  state->thread = std::thread([s = state.get()] { s->ctx.run(); });
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(state)));
}

Endpoint::Endpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}

Endpoint::~Endpoint() {
  state_->ctx.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void Endpoint::publish(const Snapshot& snapshot) {
  state_->body.set(std::make_shared<const std::string>(exposition(snapshot)));
}

std::uint16_t Endpoint::port() const noexcept {
  std::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

}  // namespace echovane::metrics
