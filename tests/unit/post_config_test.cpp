#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "post_actor/config.h"

namespace echovane::post_actor {
namespace {

// Only url is required. An absent auth_secret stays without a value, which differs from an empty
// one, and absent headers give an empty map.
TEST(PostConfigParse, UrlAloneTakesEveryDefault) {
  const auto r = parse_post_config(R"({"url": "http://c/x"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->url, "http://c/x");
  EXPECT_FALSE(r->auth_secret.has_value());
  EXPECT_TRUE(r->headers.empty());
  EXPECT_EQ(r->timeout_secs, 5u);
  EXPECT_EQ(r->max_queue_size, 86400u);
  EXPECT_EQ(r->initial_sleep_ms, 500u);
  EXPECT_EQ(r->max_sleep_ms, 64000u);
}

TEST(PostConfigParse, ExampleLoadsWithItsOwnValues) {
  const auto r = parse_post_config(kExampleConfig);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->url, "http://localhost:3000/api/v1/collect");
  EXPECT_EQ(r->auth_secret, "swordfishkey");
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers.at("X-Echovane-Source"), "echovane");
  // Eleven lines and no line end after the last.
  EXPECT_EQ(std::count(kExampleConfig.begin(), kExampleConfig.end(), '\n'), 10);
  // A last character of '}' shows that the ten counted line ends all lie inside the text.
  EXPECT_EQ(kExampleConfig.back(), '}');
}

TEST(PostConfigParse, EveryFieldAndTheLooseParts) {
  const auto r = parse_post_config(R"({
    "other": [1, {"url": 3}, [null]], "x": {"a": {"b": -1.5}}, "n": 1e99,
    "url": "u\u00e9", "auth_secret": "", "headers": {"A": "1", "B": "2", "A": "3"},
    "timeout_secs": 0, "max_queue_size": 18446744073709551615,
    "initial_sleep_ms": -0, "max_sleep_ms": 7
  })");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->url, "u\xc3\xa9");
  EXPECT_EQ(r->auth_secret, "");
  EXPECT_EQ(r->headers.size(), 2u);
  EXPECT_EQ(r->headers.at("A"), "3");  // the later of two equal keys wins
  EXPECT_EQ(r->timeout_secs, 0u);
  EXPECT_EQ(r->max_queue_size, 18446744073709551615u);
  EXPECT_EQ(r->initial_sleep_ms, 0u);
  EXPECT_EQ(r->max_sleep_ms, 7u);
}

// An array fills the fields in the order url, auth_secret, headers, timeout_secs, max_queue_size,
// initial_sleep_ms, max_sleep_ms. Missing trailing elements take their defaults, and null in
// second place means no secret.
TEST(PostConfigParse, ArrayFormTakesFieldsByPosition) {
  auto r = parse_post_config(R"(["http://a"])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->url, "http://a");
  EXPECT_EQ(r->max_sleep_ms, 64000u);

  r = parse_post_config(R"(["http://a", null, {"H": "v"}, 1, 2, 3, 4])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->auth_secret.has_value());
  EXPECT_EQ(r->headers.at("H"), "v");
  EXPECT_EQ(r->timeout_secs, 1u);
  EXPECT_EQ(r->max_queue_size, 2u);
  EXPECT_EQ(r->initial_sleep_ms, 3u);
  EXPECT_EQ(r->max_sleep_ms, 4u);
}

// text is a std::string rather than a C string because two cases hold a NUL byte and pass their
// length explicitly.
struct BadCase {
  const char* name;
  std::string text;
  std::string message;  // the whole parse message, position included
};

TEST(PostConfigParse, RefusedDocuments) {
  // Columns count from 1. A wrong number is reported at its first character, a wrong string, null
  // or repeated key at its last: in the "duplicate" case the second "timeout_secs" fills columns
  // 33 to 46, hence 46. Input that stops early is reported one past its last byte, so the 11 bytes
  // of the unterminated object give column 12. A field set to null still counts as seen, and a
  // number given for auth_secret is named by kind without its value, in the object and the array
  // form alike.
  const BadCase cases[] = {
      {"missing url at the closing brace", "{\n  \"timeout_secs\": 5,\n  \"headers\": {}\n}",
       "missing field `url` at line 4 column 1"},
      {"duplicate", R"({"url": "a", "timeout_secs": 1, "timeout_secs": 2})",
       "duplicate field `timeout_secs` at line 1 column 46"},
      {"duplicate after null", R"({"url": "a", "auth_secret": null, "auth_secret": "s"})",
       "duplicate field `auth_secret` at line 1 column 47"},
      {"float", R"({"url": "a", "timeout_secs": 5.0})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 30"},
      {"string number", R"({"url": "a", "timeout_secs": "5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 32"},
      {"negative", R"({"url": "a", "timeout_secs": -1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {"too large", R"({"url": "a", "max_sleep_ms": 18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 30"},
      {"null number", R"({"url": "a", "max_sleep_ms": null})", "invalid type: null, expected u64 at line 1 column 33"},
      {"queue size 0", "{\"url\": \"a\",\n \"max_queue_size\": 0}",
       "invalid value: integer `0`, expected a queue size of at least 1 at line 2 column 20"},
      {"url number", R"({"url": 5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"url null", R"({"url": null})", "invalid type: null, expected a string at line 1 column 12"},
      {"header number", R"({"url": "a", "headers": {"X": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 31"},
      {"headers null", R"({"url": "a", "headers": null})", "invalid type: null, expected a map at line 1 column 28"},
      {"headers array", R"({"url": "a", "headers": []})", "invalid type: sequence, expected a map at line 1 column 25"},
      {"secret shown by kind only", R"({"url": "a", "auth_secret": 123456})",
       "invalid type: integer, expected a string at line 1 column 29"},
      {"top-level string", R"("x")", "invalid type: string \"x\", expected struct PostConfig at line 1 column 3"},
      {"top-level number", " 7", "invalid type: integer `7`, expected struct PostConfig at line 1 column 2"},
      {"empty array", "[\n]", "invalid length 0, expected struct PostConfig with 7 elements at line 2 column 1"},
      {"eight elements", R"(["a", null, {}, 1, 2, 3, 4, 5])",
       "invalid length 8, expected struct PostConfig with 7 elements at line 1 column 29"},
      {"array wrong type", R"(["a", 5])", "invalid type: integer, expected a string at line 1 column 7"},
      {"empty", "", "unexpected end of input at line 1 column 1"},
      {"white space only", " \n\t", "unexpected end of input at line 2 column 2"},
      {"unterminated object", "{\"url\": \"a\"", "unexpected end of input at line 1 column 12"},
      {"trailing", "{\"url\": \"a\"} x", "trailing characters at line 1 column 14"},
      {"byte-order mark", "\xef\xbb\xbf{\"url\": \"a\"}", "expected value at line 1 column 1"},
      {"comment", "{\"url\": \"a\" /* c */}", "expected `,` or `}` at line 1 column 13"},
      {"NUL after document", std::string("{\"url\": \"a\"}\0x", 14), "trailing characters at line 1 column 13"},
      {"NUL inside a string", std::string("{\"url\": \"a\0\"}", 13), "unexpected NUL byte at line 1 column 11"},
      {"raw control character", "{\"url\": \"a\tb\"}",
       "control character (\\u0009) while parsing a string at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_post_config(c.text);
    // Stops at the first document that loads, because error() only makes sense on a failed result.
    ASSERT_FALSE(r.ok()) << "loaded: " << c.text;
    EXPECT_EQ(r.error(), c.message);
  }
}

// The 100000 open brackets would exhaust the stack if skipping a value took one call per level.
// The expected error is the plain end of input, so a nesting limit with its own message would fail
// here too.
TEST(PostConfigParse, DeepNestingInAnIgnoredKeyDoesNotCrash) {
  const std::string deep(100000, '[');
  const auto r = parse_post_config("{\"junk\": " + deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("unexpected end of input"), std::string::npos) << r.error();
}

class PostConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/echovane_cfg_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  std::string path_;
};

TEST_F(PostConfigFile, LoadsAFile) {
  write(R"({"url": "http://c"})");
  const auto r = load_post_config(path_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->url, "http://c");
}

TEST_F(PostConfigFile, ErrorsNameThePath) {
  write("{}");
  auto r = load_post_config(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to parse config '" + path_ + "': missing field `url` at line 1 column 2");

  // Bad UTF-8 is reported as a read failure without line or column, so the check comes ahead of
  // parsing.
  write("{\"url\": \"\xff\"}");
  r = load_post_config(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to read config '" + path_ + "': stream did not contain valid UTF-8");

  // Overlong and surrogate forms are not UTF-8 either.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    // The first two sequences are an overlong '/' and the surrogate U+D800. The third would be
    // U+110000, one past the last code point, and the fourth is a three-byte form cut short by the
    // closing quote.
    write(std::string("{\"url\": \"") + bad + "\"}");
    r = load_post_config(path_);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("failed to read config"), std::string::npos) << r.error();
  }

  r = load_post_config("/nonexistent/echovane.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to read config '/nonexistent/echovane.json': No such file or directory (os error 2)");

  // On Linux a directory can be opened for reading and fails only at the read itself, so errors of
  // both steps have to carry their errno text.
  r = load_post_config("/tmp");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to read config '/tmp': Is a directory (os error 21)");
}

}  // namespace
}  // namespace echovane::post_actor
