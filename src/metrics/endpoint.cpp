#include "metrics/endpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <mutex>
#include <chrono>
#include <exception>
#include <string_view>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/nothrow.h"
#include "socket/udp.h"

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

}  // namespace

struct Endpoint::State {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  CurrentText body;
  std::thread thread;
};

namespace {

// A request head larger than this is not a scrape.
constexpr std::size_t kMaxRequestBytes = 8192;
// A client that has not sent its request and taken the answer by then is dropped.
constexpr auto kConnectionTimeout = 10s;

struct Answer {
  std::string_view status;  // "200 OK"
  bool with_body = false;   // the snapshot follows the head
};

// What to answer to a request head; only GET and HEAD of /metrics are served.
Answer route(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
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

asio::awaitable<void> answer(std::shared_ptr<tcp::socket> socket, Endpoint::State& state) {
  asio::steady_timer deadline(socket->get_executor(), kConnectionTimeout);
  // The handler owns the socket too: it may run after this coroutine has ended.
  deadline.async_wait([socket](std::error_code ec) {
    if (!ec) socket->close(ec);
  });
  std::string head;
  auto [read_ec, n] =
      co_await asio::async_read_until(*socket, asio::dynamic_buffer(head, kMaxRequestBytes), "\r\n\r\n", use_nothrow);
  if (read_ec) co_return;
  const Answer a = route(std::string_view(head).substr(0, n));
  const bool ok = a.status.starts_with("200");
  const std::shared_ptr<const std::string> body = ok ? state.body.get() : nullptr;
  const std::string_view content = ok ? std::string_view(*body) : a.status.substr(4);
  const std::string reply_head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}", a.status,
      ok ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8", content.size() + (ok ? 0 : 1),
      a.status.starts_with("405") ? "Allow: GET, HEAD\r\n" : "", ok ? "" : fmt::format("{}\n", content));
  const std::array buffers{asio::buffer(reply_head),
                           asio::buffer(a.with_body ? content : std::string_view())};
  auto [write_ec, written] = co_await asio::async_write(*socket, buffers, use_nothrow);
  (void)written;
  if (!write_ec) socket->shutdown(tcp::socket::shutdown_send, write_ec);
  deadline.cancel();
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
    auto task = answer(std::make_shared<tcp::socket>(std::move(socket)), state);
    asio::co_spawn(state.ctx, std::move(task), [](const std::exception_ptr&) {
      // A failed answer concerns that scraper alone.
    });
  }
}

}  // namespace

Result<std::unique_ptr<Endpoint>, std::string> Endpoint::start(const ListenAddress& address) {
  auto state = std::make_unique<State>();
  std::error_code ec;
  const auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) return Err(socket::os_error_text(ec));
  const tcp::endpoint ep(ip, address.port);
  auto& acceptor = state->acceptor;
  acceptor.open(ep.protocol(), ec);
  // A restarted run must get its port back while the last run's connections linger.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(socket::os_error_text(ec));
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
