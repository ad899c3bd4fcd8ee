#include "post_actor/actor.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/nothrow.h"
#include "common/output.h"
#include "post_actor/delivery.h"
#include "runtime/random.h"

namespace echovane::post_actor {
namespace detail {

// Shared between the actor's thread and the run's handle: only the queue, whose lock guards
// everything the two sides both look at.
struct ActorShared {
  std::shared_ptr<PostQueue> queue;
};

}  // namespace detail

namespace {

// A 4xx answer's body is printed up to this size; the rest is still received (so the
// connection stays usable) and discarded, and the attempt's time-out ends an endless body, so
// a misbehaving collector cannot make the process grow without bound.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

void sleep_ms(std::uint64_t ms) {
  // In steps, so that a delay near 2^64 ms cannot overflow the clock's arithmetic.
  constexpr std::uint64_t kStep = 24ULL * 3600 * 1000;
  while (ms > 0) {
    const std::uint64_t step = std::min(ms, kStep);
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
    ms -= step;
  }
}

struct CurlHandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

void init_libraries_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The actor's thread is never joined: it may be inside a TLS exchange when the process
    // exits. Without this, OpenSSL registers an exit handler that frees its global state
    // under that thread.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// The HTTP side of the actor: one easy handle for the whole run, so consecutive requests
// reuse the open connection.
class HttpClient {
 public:
  HttpClient(const PostConfig& config, const std::vector<std::pair<std::string, std::string>>& base)
      : handle_(curl_easy_init()), url_(config.url) {
    if (!handle_) return;
    for (const auto& [name, value] : request_headers(base)) {
      // "Name:" with nothing after it would tell libcurl to drop the header; "Name;" sends it empty.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      append(line);
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    append("Expect:");

    CURL* h = handle_.get();
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    // The collector is an HTTP service; other schemes (file:, ftp:, ...) fail like a bad URL.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, attempt_timeout_seconds(config.timeout_secs));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  }

  bool ok() const noexcept { return handle_ != nullptr && !failed_; }

  // One attempt. `body` must stay alive and unchanged until this returns (libcurl does not
  // copy it).
  AttemptResult post(const std::string& body) {
    AttemptResult r;
    result_ = &r;
    head_ended_ = false;
    error_[0] = '\0';
    if (url_.find('\0') != std::string::npos) {
      // libcurl takes a C string and would silently post to a shortened URL.
      r.transport_error = "URL contains a NUL byte";
      return r;
    }
    CURL* h = handle_.get();
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode rc = curl_easy_perform(h);
    result_ = nullptr;
    // The status of the last status line received, also when the transfer failed after it: a
    // refusal stays a refusal whatever happens to the rest of its answer.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    r.status = status;
    if (rc != CURLE_OK) {
      r.transport_error = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(rc));
    } else if (!head_ended_) {
      // libcurl takes a connection closed inside the header block as the end of an answer
      // without a body; the collector may never have seen the request through.
      r.transport_error = "response ended before the end of its header block";
    }
    if (r.transport_error) r.body.clear();
    return r;
  }

 private:
  void append(const std::string& line) {
    curl_slist* next = curl_slist_append(headers_.get(), line.c_str());
    if (!next) {
      failed_ = true;
      return;
    }
    if (!headers_) headers_.reset(next);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* c = static_cast<HttpClient*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (c->result_ == nullptr) return n;
    AttemptResult& r = *c->result_;
    // Every response of the exchange (interim answers, redirections) starts with its status
    // line; only the final response's headers and body count.
    if (line.starts_with("HTTP/")) {
      r.retry_after.reset();
      r.body.clear();
      c->head_ended_ = false;
      return n;
    }
    // The blank line that ends a head (libcurl passes it on, for HTTP/2 too).
    if (line == "\r\n" || line == "\n") {
      c->head_ended_ = true;
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    constexpr std::string_view kName = "retry-after";
    const std::string_view name = line.substr(0, colon);
    const bool match =
        name.size() == kName.size() && std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
    if (!match || r.retry_after) return n;
    std::string_view value = line.substr(colon + 1);
    // Optional white space around a field value is not part of it (RFC 9110 5.5).
    const auto is_ows = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    while (!value.empty() && is_ows(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_ows(value.back())) value.remove_suffix(1);
    r.retry_after.emplace(value);
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* c = static_cast<HttpClient*>(self);
    const std::size_t n = size * count;
    if (c->result_ != nullptr) {
      // Body bytes come only after a head has ended.
      c->head_ended_ = true;
      std::string& body = c->result_->body;
      body.append(data, std::min(n, kMaxBodyBytes - std::min(kMaxBodyBytes, body.size())));
    }
    return n;
  }

  CurlHandle handle_;
  CurlList headers_;
  std::string url_;
  char error_[CURL_ERROR_SIZE] = {};
  AttemptResult* result_ = nullptr;
  // Whether the blank line ending the latest response's head has arrived.
  bool head_ended_ = false;
  bool failed_ = false;
};

struct Actor {
  PostConfig config;
  std::shared_ptr<PostQueue> queue;
  std::unique_ptr<HttpClient> client;
  Redactor redact;

  // Delivers one payload: retried until the collector accepts or refuses it for good.
  void deliver(const std::string& in_flight) {
    std::uint32_t attempt = 0;
    for (;;) {
      const PostOutcome outcome = classify_attempt(client->post(in_flight), redact);
      if (std::holds_alternative<Delivered>(outcome)) return;
      if (const auto* p = std::get_if<Permanent>(&outcome)) {
        write_stderr(fmt::format("post permanent failure (dropping payload): {}\n", p->message));
        return;
      }
      if (const auto* o = std::get_if<Overloaded>(&outcome)) {
        // The collector said when to come back; that is not a failed try of our own.
        const std::uint64_t secs = overload_delay_secs(o->seconds);
        write_stderr(fmt::format("post 503 (server overloaded), retrying after {}s per Retry-After header\n", secs));
        sleep_ms(secs * 1000);
        continue;
      }
      const auto& r = std::get<Retryable>(outcome);
      const std::uint64_t base = backoff_base_ms(config.initial_sleep_ms, config.max_sleep_ms, attempt);
      const std::uint64_t delay = jittered_ms(base, 0.5 + runtime::random_unit());
      write_stderr(
          fmt::format("post error: {}, retrying in {:.2f}s\n", r.message, static_cast<double>(delay) / 1000.0));
      sleep_ms(delay);
      if (attempt < UINT32_MAX) ++attempt;
    }
  }

  void run() {
    while (auto text = queue->wait_take()) {
      deliver(*text);
      text.reset();
      queue->finish_one();
    }
  }
};

}  // namespace

asio::awaitable<bool> PostActorHandle::wait_idle(std::chrono::steady_clock::duration limit) {
  // Polled in short steps: a wake-up posted from the actor's thread could outlive the run's
  // context, and at shutdown a few milliseconds do not matter.
  constexpr auto kStep = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!s_->queue->idle()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    timer.expires_at(std::min<std::chrono::steady_clock::time_point>(deadline, now + kStep));
    auto [ec] = co_await timer.async_wait(runtime::use_nothrow);
    if (ec) co_return s_->queue->idle();
  }
  co_return true;
}

Result<SpawnedPostActor, std::string> spawn_post_actor(PostConfig config) {
  init_libraries_once();
  auto shared = std::make_shared<detail::ActorShared>();
  shared->queue = std::make_shared<PostQueue>(config.max_queue_size);

  auto base = build_base_headers(config);
  auto client = std::make_unique<HttpClient>(config, base);
  // libcurl could not even allocate a handle; there is nothing sensible to run without it.
  if (!client->ok()) return Err(std::string("failed to build the HTTP client"));

  // The sender exists before the actor's thread starts: with no sender the queue counts as
  // closed, and an early actor would see an empty closed queue and end at once.
  PostQueueSender sender(shared->queue);
  auto actor = std::make_shared<Actor>(Actor{config, shared->queue, std::move(client), Redactor(config)});
  // A thread of its own: the requests block, and the runtime's threads must stay free for the
  // sessions. It is never joined; it ends by itself once the queue is closed and drained, and
  // whatever it still holds when the process exits is abandoned.
  std::thread([actor] { actor->run(); }).detach();

  return SpawnedPostActor{std::move(sender), PostActorHandle(shared)};
}

Result<RunPublisher, std::string> start_publishing(const std::optional<PostConfig>& config) {
  RunPublisher p;
  if (config) {
    auto spawned = spawn_post_actor(*config);
    if (!spawned) return Err(std::move(spawned).error());
    p.sender.emplace(std::move(spawned->sender));
    p.handle.emplace(std::move(spawned->handle));
  }
  return p;
}

}  // namespace echovane::post_actor
