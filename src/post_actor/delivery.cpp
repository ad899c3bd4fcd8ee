#include "post_actor/delivery.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "common/duration.h"
#include "common/uint128.h"
#include "common/utf8.h"

namespace echovane::post_actor {
namespace {

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test must come first: std::equal gets no end for b and would read past a shorter one.
bool same_name(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Keeps at most one entry per name, ignoring ASCII case. A match is overwritten in place, so it
// keeps its position but takes the new spelling as well as the new value.
void put_replacing(std::vector<std::pair<std::string, std::string>>& set, std::string name, std::string value) {
  const auto it = std::find_if(set.begin(), set.end(), [&](const auto& e) { return same_name(e.first, name); });
  if (it != set.end()) {
    *it = {std::move(name), std::move(value)};
  } else {
    set.emplace_back(std::move(name), std::move(value));
  }
}

// Unicode White_Space.
bool is_unicode_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The user-info part "user:password" of a URL, as [start, end) offsets, if it has one.
std::optional<std::pair<std::size_t, std::size_t>> user_info_span(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme_end + 3;
  // The authority stops at the first '/', '?' or '#', so an '@' in a path or query is not taken
  // for the end of user info. With none of them, find_first_of gives npos and min falls back to
  // the URL's length.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
  // The last '@' counts, so a password that itself contains '@' lies wholly inside the span.
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return std::make_pair(start, at);
}

}  // namespace

PostOutcome classify_attempt(const AttemptResult& r, const Redactor& redact) {
  // A refusal is final once its status line is in, even when the rest of the answer is then
  // lost: retrying would only be refused again, and would hold back every later snapshot.
  if (r.status >= 400 && r.status <= 499) {
    const std::string body = r.transport_error ? std::string() : redact.in_body(lossy_utf8_trimmed(r.body));
    return Permanent{fmt::format("HTTP {} {} (client error): {}", r.status, reason_phrase(r.status), body)};
  }
  if (r.transport_error) return Retryable{fmt::format("request failed: {}", *r.transport_error)};
  if (r.status == 503 && r.retry_after) {
    if (const auto secs = parse_retry_after(*r.retry_after)) return Overloaded{*secs};
  }
  if (r.status >= 500 && r.status <= 599) {
    return Retryable{fmt::format("HTTP error: server error status {} {} for url ({})", r.status,
                                 reason_phrase(r.status), redact.shown_url())};
  }
  return Delivered{};
}

// Accepts only a count of seconds. The HTTP-date form contains letters and spaces and so yields
// nullopt, as does a number too large for 64 bits.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  // Only visible ASCII and tab make a usable header value at all.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  // std::from_chars takes no leading '+', so one is removed here: "+5" gives 5, while "+" and
  // "++5" fail the digit test below.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return secs;
}

std::uint64_t overload_delay_secs(std::uint64_t announced) noexcept {
  return std::clamp<std::uint64_t>(announced, 1, 3600);
}

long attempt_timeout_seconds(std::uint64_t timeout_secs) noexcept {
  // The longest whole number of seconds whose milliseconds fit an int: with 32 bits, 2147483 s is
  // 2147483000 ms, just under INT_MAX.
  constexpr std::int64_t kCurlLongest = INT_MAX / 1000;
  return static_cast<long>(std::min<std::int64_t>(duration_from_seconds(timeout_secs).count(), kCurlLongest));
}

// Doubles per attempt up to the cap. With 500 and 64000, attempt 0 gives 500, attempt 3 gives
// 4000, attempt 7 reaches 64000 and later ones stay there. An initial value of 0 stays 0.
std::uint64_t backoff_base_ms(std::uint64_t initial_ms, std::uint64_t max_ms, std::uint32_t attempt) noexcept {
  // Bounding the exponent keeps the shift defined however high the attempt count climbs.
  const unsigned k = std::min<std::uint32_t>(attempt, 32);
  // initial < 2^64 and 2^k <= 2^32, so the product fits in 96 bits.
  const Uint128 product = static_cast<Uint128>(initial_ms) << k;
  return product > max_ms ? max_ms : static_cast<std::uint64_t>(product);
}

std::uint64_t jittered_ms(std::uint64_t base_ms, double factor) noexcept {
  const double d = static_cast<double>(base_ms) * factor;
  // Written as a negation so that NaN, for which each comparison is false, also ends as 0.
  if (!(d > 0.0)) return 0;
  // The limit is 2^64, the first double beyond the range; converting it or anything larger to
  // uint64_t would be undefined.
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(d);
}

std::string_view reason_phrase(long status) noexcept {
  // RFC 9110 section 15, with the codes its companions add to the IANA registry.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

bool is_header_name(std::string_view name) noexcept {
  // RFC 9110 5.6.2: token = 1*tchar.
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// Refusing CR and LF keeps a value from ending its header line and starting another. Tab, bytes
// from 0x80 up and an empty value pass.
bool is_header_value(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != 0x09) || u == 0x7F;
  });
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator;
  // the returned length leaves it out.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<std::pair<std::string, std::string>> build_base_headers(const PostConfig& config) {
  std::vector<std::pair<std::string, std::string>> set;
  if (config.auth_secret) {
    set.emplace_back("Authorization", "Basic " + base64_encode("echovane:" + *config.auth_secret));
  }
  // Runs after the Authorization entry is added, so a configured header of that name, in any case,
  // replaces the derived one. Entries with an unusable name or value are skipped without an error.
  for (const auto& [name, value] : config.headers) {
    if (!is_header_name(name) || !is_header_value(value)) continue;
    put_replacing(set, name, value);
  }
  return set;
}

std::vector<std::pair<std::string, std::string>> request_headers(
    const std::vector<std::pair<std::string, std::string>>& base) {
  // The default goes in first so that a configured Content-Type can replace it.
  std::vector<std::pair<std::string, std::string>> set{{"Content-Type", "application/json"}};
  for (const auto& [name, value] : base) put_replacing(set, name, value);
  return set;
}

std::string lossy_utf8_trimmed(std::string_view s) {
  const std::size_t bytes = s.size();
  // Trimming works on code points because spaces such as U+00A0 or U+3000 take several bytes in
  // UTF-8.
  std::u32string cps;
  cps.reserve(bytes);
  while (!s.empty()) {
    const Utf8Character ch = next_utf8_character(s);
    cps.push_back(ch.code_point);
    s.remove_prefix(ch.length);
  }
  std::size_t first = 0;
  std::size_t last = cps.size();
  while (first < last && is_unicode_space(cps[first])) ++first;
  while (last > first && is_unicode_space(cps[last - 1])) --last;
  std::string out;
  out.reserve(bytes);
  for (std::size_t j = first; j < last; ++j) append_utf8(out, cps[j]);
  return out;
}

std::string redact_url(std::string_view url) {
  const auto span = user_info_span(url);
  if (!span) return std::string(url);
  const std::size_t colon = url.substr(0, span->second).find(':', span->first);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(span->second));
}

Redactor::Redactor(const PostConfig& config) : shown_url_(redact_url(config.url)) {
  constexpr std::size_t kMinSearchedSecret = 8;
  const auto hide = [&](std::string_view user, std::string_view secret) {
    // An empty secret hides nothing, and its pair "user:" is ordinary text.
    if (secret.empty()) return;
    const std::string pair = fmt::format("{}:{}", user, secret);
    // The encoded pair is what the Authorization header carries, so an echoed header is masked as
    // well.
    hidden_.push_back(base64_encode(pair));
    hidden_.push_back(pair);
    // A short secret could match ordinary words in a body, so below 8 bytes it is hidden only as
    // part of its pair.
    if (secret.size() >= kMinSearchedSecret) hidden_.emplace_back(secret);
  };
  if (const auto span = user_info_span(config.url)) {
    const std::string_view info = std::string_view(config.url).substr(span->first, span->second - span->first);
    const std::size_t colon = info.find(':');
    if (colon != std::string_view::npos) hide(info.substr(0, colon), info.substr(colon + 1));
  }
  if (config.auth_secret) hide("echovane", *config.auth_secret);
  // Longest first, since a pair contains its secret: masking the secret first would break up the
  // pair, leaving "echovane:***" where the whole should become "***".
  std::stable_sort(hidden_.begin(), hidden_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Redactor::in_body(std::string body) const {
  constexpr std::string_view kMask = "***";
  for (const auto& from : hidden_) {
    std::size_t pos = 0;
    while ((pos = body.find(from, pos)) != std::string::npos) {
      body.replace(pos, from.size(), kMask);
      // Resumes after the mask, so inserted text is not searched again for the same string. The
      // loop ends because no hidden string is empty; an empty one would match at every position.
      pos += kMask.size();
    }
  }
  return body;
}

}  // namespace echovane::post_actor
