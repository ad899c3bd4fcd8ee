#pragma once
// The pure parts of delivering one snapshot: classifying an attempt, the back-off schedule,
// Retry-After, request headers and what messages may show of the credentials. No I/O here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "post_actor/config.h"

namespace echovane::post_actor {

// The collector took the snapshot (final status outside 400-599).
struct Delivered {};
// 503 with a plain decimal Retry-After, in seconds as announced (not yet bounded).
struct Overloaded {
  std::uint64_t seconds = 0;
};
// 4xx: the payload is dropped after printing `message`.
struct Permanent {
  std::string message;
};
// No response, or any other 5xx: retried after back-off.
struct Retryable {
  std::string message;
};
using PostOutcome = std::variant<Delivered, Overloaded, Permanent, Retryable>;

// What one HTTP attempt produced, as the client saw it.
struct AttemptResult {
  std::optional<std::string> transport_error;  // set when no complete response arrived
  // Status line of the final response after redirections, 0 before one arrived; kept when the
  // transfer failed after it.
  long status = 0;
  std::optional<std::string> retry_after;  // first Retry-After value of the final response
  std::string body;                        // the final response's body (bounded)
};

// A Retry-After value that is a whole number of seconds: optional "+", decimal digits, fits
// in 64 bits. Dates, fractions, signs and blanks inside give nothing.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
// The sleep a 503 asks for, bounded to 1..3600 seconds.
std::uint64_t overload_delay_secs(std::uint64_t announced) noexcept;

// The time-out, in whole seconds, that one HTTP attempt is given for a configured
// `timeout_secs`: at most the century every duration from input is capped at, and at most what
// libcurl takes (INT_MAX milliseconds, about 24.8 days), since it refuses a longer one and the
// attempt would then have no time-out at all.
long attempt_timeout_seconds(std::uint64_t timeout_secs) noexcept;

// min(initial_ms * 2^min(attempt, 32), max_ms), without overflow.
std::uint64_t backoff_base_ms(std::uint64_t initial_ms, std::uint64_t max_ms, std::uint32_t attempt) noexcept;
// base * factor truncated to whole milliseconds, saturating at 2^64 - 1.
std::uint64_t jittered_ms(std::uint64_t base_ms, double factor) noexcept;

// RFC 9110 reason phrase, or "<unknown status code>".
std::string_view reason_phrase(long status) noexcept;

// A header field name is an RFC 9110 token; a value has no control character but HTAB.
bool is_header_name(std::string_view name) noexcept;
bool is_header_value(std::string_view value) noexcept;

// RFC 4648 standard alphabet, padded.
std::string base64_encode(std::string_view bytes);

// The headers every request carries on top of Content-Type, in sending order: Authorization
// from the secret, then the valid configured entries, each replacing an earlier one of the
// same name (names compared without regard to case). Invalid entries are left out silently.
std::vector<std::pair<std::string, std::string>> build_base_headers(const PostConfig& config);
// The request's header set: Content-Type application/json, then `base` replacing by name.
std::vector<std::pair<std::string, std::string>> request_headers(
    const std::vector<std::pair<std::string, std::string>>& base);

// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD, and trims Unicode white space.
std::string lossy_utf8_trimmed(std::string_view bytes);

// The URL with the password of its user-info replaced by "***".
std::string redact_url(std::string_view url);

// What a message may show of the credentials: the URL only in its redacted form, and a
// collector's response body only after the credentials it could echo are taken out. Built once
// from the configuration.
class Redactor {
 public:
  explicit Redactor(const PostConfig& config);
  const std::string& shown_url() const noexcept { return shown_url_; }
  // Replaces by "***", for the auth secret (user `echovane`) and for the URL's password (its
  // user name): the Base64 credential, the "user:secret" pair, and the secret on its own when it
  // is at least 8 bytes long. A shorter secret would match ordinary text such as a status code
  // or a count, so it is hidden only inside the longer forms. Nothing else is changed.
  std::string in_body(std::string body) const;

 private:
  std::string shown_url_;
  // Longest first, so that a secret inside a longer credential does not leave a remainder.
  std::vector<std::string> hidden_;
};

// Step C of an attempt. Messages show the URL as `redact` shows it, and a refusal's body with
// the credentials `redact` hides in it.
PostOutcome classify_attempt(const AttemptResult& r, const Redactor& redact);

}  // namespace echovane::post_actor
