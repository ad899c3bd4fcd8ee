#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "post_actor/actor.h"
#include "post_actor/delivery.h"
#include "post_actor/queue.h"
#include "runtime/runtime.h"

namespace echovane::post_actor {
namespace {

using namespace std::chrono_literals;

TEST(PostBackoff, BaseDoublesUpToTheCapWithoutOverflow) {
  struct Case {
    std::uint64_t initial, max;
    std::uint32_t attempt;
    std::uint64_t base;
  };
  const Case cases[] = {
      {500, 64000, 0, 500},
      {500, 64000, 1, 1000},
      {500, 64000, 6, 32000},
      {500, 64000, 7, 64000},
      {500, 64000, 4000000000u, 64000},
      {70000, 64000, 0, 64000},                     // initial above the cap: every base is the cap
      {0, 64000, 9, 0},                             // no pause at all
      {UINT64_MAX, UINT64_MAX, 32, UINT64_MAX},     // the product needs more than 64 bits
      {1, UINT64_MAX, 40, std::uint64_t{1} << 32},  // the exponent stops at 32
      {3, UINT64_MAX - 1, 63, std::uint64_t{3} << 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.initial << " " << c.max << " " << c.attempt);
    EXPECT_EQ(backoff_base_ms(c.initial, c.max, c.attempt), c.base);
  }
}

TEST(PostAttempt, EveryConfiguredTimeOutIsOneLibcurlTakes) {
  // libcurl refuses a time-out above INT_MAX ms and then keeps none: a collector that never
  // answers would hold the publisher for ever.
  struct Case {
    std::uint64_t configured;
    long given;
  };
  const Case cases[] = {{1, 1}, {5, 5}, {2147483, 2147483}, {2147484, 2147483}, {UINT64_MAX, 2147483}};
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(attempt_timeout_seconds(c.configured), c.given);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT, attempt_timeout_seconds(c.configured)), CURLE_OK);
  }
  curl_easy_cleanup(h);
}

TEST(PostBackoff, JitterTruncatesAndSaturates) {
  EXPECT_EQ(jittered_ms(500, 0.5), 250u);
  EXPECT_EQ(jittered_ms(500, 1.4999), 749u);
  EXPECT_EQ(jittered_ms(1000, 1.0), 1000u);
  EXPECT_EQ(jittered_ms(0, 1.3), 0u);
  EXPECT_EQ(jittered_ms(UINT64_MAX, 1.49), UINT64_MAX);
}

TEST(PostRetryAfter, OnlyWholeSecondsCount) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> secs;
  };
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"007", 7},
      {"7200", 7200},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"5\t", std::nullopt},
      {"5s", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"\xd9\xa5", std::nullopt},  // ARABIC-INDIC DIGIT FIVE is not a decimal digit here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value), c.secs);
  }
  EXPECT_EQ(overload_delay_secs(0), 1u);
  EXPECT_EQ(overload_delay_secs(5), 5u);
  EXPECT_EQ(overload_delay_secs(3600), 3600u);
  EXPECT_EQ(overload_delay_secs(7200), 3600u);
}

std::string describe(const PostOutcome& o) {
  if (std::holds_alternative<Delivered>(o)) return "Delivered";
  if (const auto* v = std::get_if<Overloaded>(&o)) return "Overloaded " + std::to_string(v->seconds);
  if (const auto* v = std::get_if<Permanent>(&o)) return "Permanent " + v->message;
  return "Retryable " + std::get<Retryable>(o).message;
}

TEST(PostClassify, EveryStatusClass) {
  PostConfig config;
  config.url = "http://c:pw@h/x";
  const Redactor redact(config);
  struct Case {
    const char* name;
    AttemptResult r;
    std::string expected;
  };
  const Case cases[] = {
      {"no response",
       {"Failed to connect to h port 1", 0, {}, {}},
       "Retryable request failed: Failed to connect to h port 1"},
      {"200", {{}, 200, {}, "ignored"}, "Delivered"},
      {"201", {{}, 201, {}, {}}, "Delivered"},
      {"204", {{}, 204, {}, {}}, "Delivered"},
      {"302 as final", {{}, 302, {}, {}}, "Delivered"},
      {"600", {{}, 600, {}, {}}, "Delivered"},
      {"503 numeric", {{}, 503, "7200", {}}, "Overloaded 7200"},
      {"503 zero", {{}, 503, "0", {}}, "Overloaded 0"},
      {"503 fraction",
       {{}, 503, "1.5", {}},
       "Retryable HTTP error: server error status 503 Service Unavailable for url (http://c:***@h/x)"},
      {"503 without header",
       {{}, 503, {}, {}},
       "Retryable HTTP error: server error status 503 Service Unavailable for url (http://c:***@h/x)"},
      {"500 ignores Retry-After",
       {{}, 500, "5", "body"},
       "Retryable HTTP error: server error status 500 Internal Server Error for url (http://c:***@h/x)"},
      {"599",
       {{}, 599, {}, {}},
       "Retryable HTTP error: server error status 599 <unknown status code> for url (http://c:***@h/x)"},
      {"404 trimmed body",
       {{}, 404, {}, " \n\tno such table\r\n"},
       "Permanent HTTP 404 Not Found (client error): no such table"},
      {"400 invalid UTF-8",
       {{}, 400, {}, "bad \xff\xe2\x82 x"},
       "Permanent HTTP 400 Bad Request (client error): bad \xef\xbf\xbd\xef\xbf\xbd x"},
      {"429 empty body", {{}, 429, "5", {}}, "Permanent HTTP 429 Too Many Requests (client error): "},
      {"499", {{}, 499, {}, "x"}, "Permanent HTTP 499 <unknown status code> (client error): x"},
      // A refusal's status line settles it; a body lost after it leaves the message's end empty.
      {"404 then the body broke",
       {"transfer closed with 95 bytes remaining to read", 404, {}, "short"},
       "Permanent HTTP 404 Not Found (client error): "},
      {"503 then the body broke", {"transfer closed", 503, "5", {}}, "Retryable request failed: transfer closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(classify_attempt(c.r, redact)), c.expected);
  }
}

TEST(PostReasonPhrase, StandardCodesAndOthers) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(413), "Content Too Large");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(418), "<unknown status code>");
  EXPECT_EQ(reason_phrase(600), "<unknown status code>");
}

TEST(PostHeaders, NameAndValueValidity) {
  for (const char* ok : {"X-Echovane-Source", "a", "!#$%&'*+-.^_`|~09AZaz"}) {
    EXPECT_TRUE(is_header_name(ok)) << ok;
  }
  for (const char* bad : {"", "Bad Name", "X:Y", "X\n", "\xc3\xa9", "(x)", "a/b", "\"q\""}) {
    EXPECT_FALSE(is_header_name(bad)) << bad;
  }
  for (const char* ok : {"", "plain", "tab\tinside", "caf\xc3\xa9", " spaced "}) {
    EXPECT_TRUE(is_header_value(ok)) << ok;
  }
  for (const std::string& bad :
       {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("\x7f"), std::string("\x1f")}) {
    EXPECT_FALSE(is_header_value(bad));
  }
}

TEST(PostHeaders, Base64IsRfc4648Standard) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64_encode(in), out) << in;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

TEST(PostHeaders, BaseHeadersFromSecretAndConfiguration) {
  PostConfig c;
  c.url = "http://h/";
  EXPECT_TRUE(build_base_headers(c).empty());  // no secret, no Authorization

  c.auth_secret = "";
  EXPECT_EQ(build_base_headers(c), (HeaderList{{"Authorization", "Basic ZWNob3ZhbmU6"}}));

  c.auth_secret = "swordfishkey";
  c.headers = {{"X-Ok", "1"}, {"Bad Name", "v"}, {"X-Lf", "a\nb"}};
  EXPECT_EQ(build_base_headers(c),
            (HeaderList{{"Authorization", "Basic ZWNob3ZhbmU6c3dvcmRmaXNoa2V5"}, {"X-Ok", "1"}}));

  c.headers = {{"authorization", "Bearer t"}, {"CONTENT-TYPE", "application/x-ndjson"}};
  const HeaderList base = build_base_headers(c);
  ASSERT_EQ(base.size(), 2u);
  const HeaderList req = request_headers(base);
  ASSERT_EQ(req.size(), 2u);
  for (const auto& [name, value] : req) {
    if (name == "authorization") {
      EXPECT_EQ(value, "Bearer t");
    } else {
      EXPECT_EQ(name, "CONTENT-TYPE");
      EXPECT_EQ(value, "application/x-ndjson");
    }
  }
  EXPECT_EQ(request_headers({}), (HeaderList{{"Content-Type", "application/json"}}));
}

TEST(PostText, LossyUtf8AndUnicodeTrim) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xe2\x82", "a\xef\xbf\xbd"},                            // truncated: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is three bad bytes
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                  // U+1F600 kept
      {"\xc2\xa0 x \xe3\x80\x80\n", "x"},                        // NBSP and ideographic space
      {" \t\r\n", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8_trimmed(in), out) << in;
}

TEST(PostRedaction, UrlShowsItsPasswordAsStars) {
  const std::pair<const char*, const char*> urls[] = {
      {"http://u:p@h/x", "http://u:***@h/x"}, {"https://u:p:q@h:8443/x?a=b@c", "https://u:***@h:8443/x?a=b@c"},
      {"http://u@h/x", "http://u@h/x"},       {"http://h/p@x", "http://h/p@x"},
      {"http://u:@h/", "http://u:***@h/"},    {"not a url", "not a url"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(redact_url(in), out) << in;
}

// Short, digit-only credentials occur in statuses, addresses and counts: only the echoed body
// loses them, and only in the forms that cannot be ordinary text.
TEST(PostRedaction, OnlyTheEchoedBodyLosesCredentials) {
  struct Case {
    const char* url;
    std::optional<std::string> secret;
    std::string body;
    std::string shown_body;
  };
  const std::string b64_0 = base64_encode("echovane:0");
  const std::string b64_long = base64_encode("echovane:swordfishkey");
  const Case cases[] = {
      {"http://user:1@h:10/c", "0", "status 400 at 10.0.0.1, 0 rows", "status 400 at 10.0.0.1, 0 rows"},
      {"http://user:1@h:10/c", "0", "Basic " + b64_0 + " echovane:0 user:1 " + base64_encode("user:1"),
       "Basic *** *** *** ***"},
      {"http://user:hunter22@h/c", "swordfishkey", "swordfishkey hunter22 Basic " + b64_long, "*** *** Basic ***"},
      {"http://user:1234567@h/c", "1234567", "1234567 is short", "1234567 is short"},
      {"http://user:@h/c", "", "user: echovane: ZWNob3ZhbmU6", "user: echovane: ZWNob3ZhbmU6"},
      {"http://h/c", std::nullopt, "echovane:0", "echovane:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    PostConfig config;
    config.url = c.url;
    config.auth_secret = c.secret;
    const Redactor redact(config);
    EXPECT_EQ(redact.in_body(c.body), c.shown_body);
    // The same credentials leave every other message as it was.
    const std::string url_shown = redact_url(c.url);
    EXPECT_EQ(describe(classify_attempt({{}, 500, {}, c.body}, redact)),
              "Retryable HTTP error: server error status 500 Internal Server Error for url (" + url_shown + ")");
    EXPECT_EQ(describe(classify_attempt({"Failed to connect to 127.0.0.1 port 10 after 0 ms", 0, {}, {}}, redact)),
              "Retryable request failed: Failed to connect to 127.0.0.1 port 10 after 0 ms");
    EXPECT_EQ(describe(classify_attempt({{}, 404, {}, c.body}, redact)),
              "Permanent HTTP 404 Not Found (client error): " + c.shown_body);
  }
}

TEST(PostQueueTest, BoundedFifoThatKeepsTextsAfterTheSendersLeave) {
  auto q = std::make_shared<PostQueue>(2);
  {
    PostQueueSender sender(q);
    const PostQueueSender copy(sender);
    EXPECT_EQ(sender.offer("a"), OfferResult::Accepted);
    EXPECT_EQ(copy.offer("b"), OfferResult::Accepted);
    EXPECT_EQ(sender.offer("c"), OfferResult::Rejected);  // full: the bound counts waiting texts
    EXPECT_FALSE(q->idle());
    ASSERT_EQ(q->wait_take(), "a");
    // The text in flight does not occupy a slot, but the queue is not idle while it is out.
    EXPECT_EQ(sender.offer("d"), OfferResult::Accepted);
    q->finish_one();
    EXPECT_FALSE(q->finished());
  }
  // Every sender is gone: what was queued before still comes out, in order, then the end.
  EXPECT_FALSE(q->finished());
  EXPECT_EQ(q->wait_take(), "b");
  q->finish_one();
  EXPECT_EQ(q->wait_take(), "d");
  EXPECT_FALSE(q->idle());
  q->finish_one();
  EXPECT_TRUE(q->idle());
  EXPECT_TRUE(q->finished());
  EXPECT_EQ(q->wait_take(), std::nullopt);
}

TEST(PostQueueTest, ConsumerWakesForAnOfferAndForTheLastSender) {
  auto q = std::make_shared<PostQueue>(8);
  auto sender = std::make_unique<PostQueueSender>(q);
  std::vector<std::string> got;
  std::thread consumer([&] {
    while (auto t = q->wait_take()) {
      got.push_back(*t);
      q->finish_one();
    }
  });
  for (const char* t : {"1", "2", "3"}) EXPECT_EQ(sender->offer(t), OfferResult::Accepted);
  sender.reset();
  consumer.join();  // returns only because releasing the last sender woke it
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(q->idle());
}

// A loopback HTTP/1.1 listener that records the bodies and answers 200, or never answers.
class MiniCollector {
 public:
  explicit MiniCollector(bool answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    port_ = testing::bind_loopback(fd_);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~MiniCollector() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/in"; }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  int connections() const { return connections_; }

 private:
  // Waits up to 50 ms for `fd` to be readable, so the loop notices stop_.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  void serve() {
    std::vector<int> clients;
    std::vector<std::string> buffers;
    while (!stop_) {
      if (readable(fd_)) {
        clients.push_back(::accept(fd_, nullptr, nullptr));
        buffers.emplace_back();
        ++connections_;
      }
      for (std::size_t i = 0; i < clients.size(); ++i) {
        pollfd p{clients[i], POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(clients[i], buf, sizeof buf);
        if (n <= 0) continue;
        buffers[i].append(buf, static_cast<std::size_t>(n));
        handle(clients[i], buffers[i]);
      }
    }
    for (const int c : clients) ::close(c);
  }
  void handle(int client, std::string& buf) {
    for (;;) {
      const std::size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return;
      const std::size_t cl = buf.find("Content-Length: ");
      const std::size_t length = cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
      if (buf.size() < end + 4 + length) return;
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(buf.substr(end + 4, length));
      }
      buf.erase(0, end + 4 + length);
      if (answer_) {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)::write(client, reply.data(), reply.size());
      }
    }
  }

  bool answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

TEST(PostActorComponent, DeliversInOrderOverOneConnectionAndGoesIdle) {
  MiniCollector collector(true);
  runtime::Runtime rt(1);
  PostConfig config;
  config.url = collector.url();
  auto result = spawn_post_actor(config);
  ASSERT_TRUE(result) << result.error();
  auto& spawned = *result;
  // Idle at once while nothing was offered.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.block_on(spawned.handle.wait_idle(10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "an idle actor must not wait out the limit";

  for (const char* t : {R"({"n":1})", R"({"n":2})", R"({"n":3})"}) {
    EXPECT_EQ(spawned.sender.offer(t), OfferResult::Accepted);
  }
  EXPECT_TRUE(rt.block_on(spawned.handle.wait_idle(10s)));
  EXPECT_EQ(collector.bodies(), (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  EXPECT_EQ(collector.connections(), 1);
}

TEST(PostActorComponent, WaitIdleGivesUpAfterItsLimit) {
  MiniCollector collector(false);  // takes the request, never answers
  runtime::Runtime rt(1);
  PostConfig config;
  config.url = collector.url();
  config.timeout_secs = 30;
  auto result = spawn_post_actor(config);
  ASSERT_TRUE(result) << result.error();
  auto& spawned = *result;
  EXPECT_EQ(spawned.sender.offer("{}"), OfferResult::Accepted);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt.block_on(spawned.handle.wait_idle(300ms)));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  // The actor thread stays blocked in its request; ending the test must not wait for it.
}

// The actor's thread may start long before the first snapshot is offered; it must wait for it
// rather than take the empty queue for a closed one.
TEST(PostActorComponent, DeliversASnapshotOfferedWellAfterTheStart) {
  MiniCollector collector(true);
  runtime::Runtime rt(1);
  PostConfig config;
  config.url = collector.url();
  auto result = spawn_post_actor(config);
  ASSERT_TRUE(result) << result.error();
  auto& spawned = *result;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(spawned.sender.offer(R"({"late":true})"), OfferResult::Accepted);
  EXPECT_TRUE(rt.block_on(spawned.handle.wait_idle(10s)));
  EXPECT_EQ(collector.bodies(), (std::vector<std::string>{R"({"late":true})"}));
}

}  // namespace
}  // namespace echovane::post_actor
