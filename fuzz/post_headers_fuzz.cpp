// What the post actor reads from the collector and from the configuration on its way to a
// request: Retry-After values, header names and values, the header set built from them, the
// Basic credentials, the trimmed body of a refusal, and the credentials hidden from a refusal's
// echoed body.
//
// Input layout, lines split at "\n": the collector URL, the auth secret, a Retry-After value,
// then "name:value" header entries; the whole input also goes through every single-text check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "post_actor/delivery.h"

using namespace echovane::post_actor;

namespace {

bool tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!tchar(c)) return false;
  }
  return true;
}

bool field_value(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string reference_base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(in[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(in[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

bool alnum_only(std::string_view s) {
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return !s.empty();
}

bool unicode_space_at_edge(std::string_view s) {
  // The trimmed text is valid UTF-8, so the first and last characters can be read directly.
  static constexpr std::string_view kSpaces[] = {
      "\t",           "\n",          "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",    "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto sp : kSpaces) {
    if (s.starts_with(sp) || s.ends_with(sp)) return true;
  }
  for (char c = '\x80'; c <= '\x8A'; ++c) {  // U+2000..U+200A
    const char en[] = {'\xE2', '\x80', c, '\0'};
    if (s.starts_with(en) || s.ends_with(en)) return true;
  }
  return false;
}

void check_single_text(std::string_view text) {
  FUZZ_CHECK(parse_retry_after(text) == fuzz::decimal_u64(text));
  if (const auto secs = parse_retry_after(text)) {
    const auto delay = overload_delay_secs(*secs);
    FUZZ_CHECK(delay >= 1 && delay <= 3600);
  }
  FUZZ_CHECK(is_header_name(text) == token(text));
  FUZZ_CHECK(is_header_value(text) == field_value(text));
  FUZZ_CHECK(base64_encode(text) == reference_base64(text));

  // A refusal's body as printed: always valid UTF-8, no white space at either end, and
  // reading it again changes nothing. Text that was valid to begin with only loses its ends.
  const std::string body = lossy_utf8_trimmed(text);
  FUZZ_CHECK(fuzz::valid_utf8(body));
  FUZZ_CHECK(!unicode_space_at_edge(body));
  FUZZ_CHECK(lossy_utf8_trimmed(body) == body);
  if (fuzz::valid_utf8(text)) FUZZ_CHECK(text.find(body) != std::string_view::npos);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

void check_headers(const PostConfig& config) {
  const auto base = build_base_headers(config);
  bool configured_authorization = false;
  for (const auto& [name, value] : config.headers) {
    if (token(name) && field_value(value) && same_name(name, "Authorization")) configured_authorization = true;
  }
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Only valid entries reach a request, one per name whatever the case.
    FUZZ_CHECK(token(base[i].first) && field_value(base[i].second));
    for (std::size_t j = i + 1; j < base.size(); ++j) FUZZ_CHECK(!same_name(base[i].first, base[j].first));
    // Every entry is the secret's or a configured one, unchanged.
    const auto configured = config.headers.find(base[i].first);
    const bool from_config = configured != config.headers.end() && configured->second == base[i].second;
    FUZZ_CHECK(from_config || (config.auth_secret && same_name(base[i].first, "Authorization")));
  }
  if (config.auth_secret && !configured_authorization) {
    FUZZ_CHECK(!base.empty() && base[0].first == "Authorization" &&
               base[0].second == "Basic " + reference_base64("echovane:" + *config.auth_secret));
  }
  const auto request = request_headers(base);
  std::size_t content_types = 0;
  for (const auto& [name, value] : request) content_types += same_name(name, "Content-Type") ? 1 : 0;
  FUZZ_CHECK(content_types == 1);
  FUZZ_CHECK(request.size() == base.size() + 1 || request.size() == base.size());
}

// The credential forms a refusal's body loses: the Base64 credential and the "user:secret" pair
// of each non-empty secret, and the secret itself from 8 bytes on.
void check_redaction(const PostConfig& config, std::string_view noise) {
  const Redactor redact(config);
  FUZZ_CHECK(redact.shown_url() == redact_url(config.url));
  std::vector<std::pair<std::string, std::string>> credentials;  // user, secret
  if (config.auth_secret) credentials.emplace_back("echovane", *config.auth_secret);
  // The password of scheme://user:password@host/...
  const auto scheme = config.url.find("://");
  if (scheme != std::string::npos) {
    const auto authority_end = std::min(config.url.find_first_of("/?#", scheme + 3), config.url.size());
    const auto at = config.url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= scheme + 3) {
      const std::string_view info = std::string_view(config.url).substr(scheme + 3, at - scheme - 3);
      const auto colon = info.find(':');
      if (colon != std::string_view::npos) {
        credentials.emplace_back(std::string(info.substr(0, colon)), std::string(info.substr(colon + 1)));
      }
    }
  }
  std::string body = std::string(noise) + " " + config.url + " ";
  for (const auto& [user, secret] : credentials) {
    body += secret + " " + user + ":" + secret + " " + reference_base64(user + ":" + secret) + " ";
  }
  body += std::string(noise);
  const std::string shown = redact.in_body(body);
  // Without credentials the body is left exactly as it was.
  if (std::none_of(credentials.begin(), credentials.end(), [](const auto& c) { return !c.second.empty(); })) {
    FUZZ_CHECK(shown == body);
  }
  // A credential made of letters and digits cannot be rebuilt from the "***" put in its place,
  // so once hidden it must be gone.
  const auto must_vanish = [&](std::string_view credential) {
    if (!alnum_only(credential)) return;
    FUZZ_CHECK(shown.find(credential) == std::string::npos);
  };
  for (const auto& [user, secret] : credentials) {
    if (secret.empty()) continue;
    must_vanish(reference_base64(user + ":" + secret));
    if (secret.size() >= 8) must_vanish(secret);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_single_text(text);

  const auto parts = lines(text);
  PostConfig config;
  config.url = std::string(parts[0]);
  if (parts.size() > 1) config.auth_secret = std::string(parts[1]);
  for (std::size_t i = 3; i < parts.size(); ++i) {
    const auto colon = parts[i].find(':');
    config.headers.insert_or_assign(
        std::string(parts[i].substr(0, colon)),
        colon == std::string_view::npos ? std::string() : std::string(parts[i].substr(colon + 1)));
  }
  check_headers(config);
  check_redaction(config, parts.size() > 2 ? parts[2] : std::string_view());

  // A 503 waits only for a usable Retry-After; a refusal's message is printable text.
  const AttemptResult overloaded{
      std::nullopt, 503, parts.size() > 2 ? std::optional<std::string>(parts[2]) : std::nullopt, {}};
  PostConfig plain;
  plain.url = "http://collector/";
  const Redactor no_credentials(plain);
  const auto outcome = classify_attempt(overloaded, no_credentials);
  const bool usable = overloaded.retry_after && parse_retry_after(*overloaded.retry_after);
  FUZZ_CHECK(std::holds_alternative<Overloaded>(outcome) == usable);
  if (!usable) FUZZ_CHECK(std::holds_alternative<Retryable>(outcome));
  const AttemptResult refused{std::nullopt, 404, std::nullopt, std::string(text)};
  const auto permanent = classify_attempt(refused, no_credentials);
  FUZZ_CHECK(std::holds_alternative<Permanent>(permanent));
  const auto& message = std::get<Permanent>(permanent).message;
  FUZZ_CHECK(message.starts_with("HTTP 404 Not Found (client error): ") && fuzz::valid_utf8(message));
  return 0;
}
