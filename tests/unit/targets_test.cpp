#include "client/targets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace echovane::client {
namespace {

TEST(ParseTarget, FormsAndReasons) {
  struct Case {
    std::string text;
    std::optional<TargetAddress> expected;  // none: refused with `reason`
    std::string reason;
  };
  const std::string port_reason = "is not a decimal integer in 1..=65535";
  const Case cases[] = {
      {"example.com", TargetAddress{"example.com", std::nullopt, false}, ""},
      {"10.0.0.1", TargetAddress{"10.0.0.1", std::nullopt, false}, ""},
      {"10.0.0.1:9000", TargetAddress{"10.0.0.1", 9000, false}, ""},
      {"host:65535", TargetAddress{"host", 65535, false}, ""},
      {"host:+7", TargetAddress{"host", 7, false}, ""},  // a "+" as in every other integer
      {"[::1]:9000", TargetAddress{"::1", 9000, true}, ""},
      {"[2001:db8::1]:1", TargetAddress{"2001:db8::1", 1, true}, ""},
      // A bare IPv6 address is all address: its last group is no port.
      {"::1", TargetAddress{"::1", std::nullopt, true}, ""},
      {"::1:9000", TargetAddress{"::1:9000", std::nullopt, true}, ""},
      {"host:0", std::nullopt, "target 'host:0': base port '0' " + port_reason},
      {"host:65536", std::nullopt, "target 'host:65536': base port '65536' " + port_reason},
      {"host:09000", std::nullopt, "target 'host:09000': base port '09000' " + port_reason},
      {"host:", std::nullopt, "target 'host:': base port '' " + port_reason},
      {"host:-1", std::nullopt, "target 'host:-1': base port '-1' " + port_reason},
      {"host: 9000", std::nullopt, "target 'host: 9000': base port ' 9000' " + port_reason},
      {"[::1]:0x10", std::nullopt, "target '[::1]:0x10': base port '0x10' " + port_reason},
      // The host part is judged as a target alone.
      {"a..b:9000", std::nullopt, "target 'a..b' is not a valid IP address or hostname (invalid label)"},
      {":9000", std::nullopt, "target '' is not a valid IP address or hostname (invalid label)"},
      {"host", TargetAddress{"host", std::nullopt, false}, ""},
      {"bad_host", std::nullopt, "target 'bad_host' is not a valid IP address or hostname (invalid characters)"},
      {"fe80::1%eth0", std::nullopt,
       "target 'fe80::1%eth0' is not a valid IP address or hostname (invalid characters)"},
      {"[::1]", std::nullopt, "target '[::1]': brackets without a base port: write [::1]:BASE_PORT or ::1"},
      {"[::1", std::nullopt, "target '[::1': no closing ']'"},
      {"[10.0.0.1]:80", std::nullopt, "target '[10.0.0.1]:80': '10.0.0.1' in brackets is not an IPv6 address"},
      {"[::1]9000", std::nullopt, "target '[::1]9000': unexpected '9000' after ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_target(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.reason);
    }
  }
}

TEST(TargetText, BracketsAnIPv6AddressAndFillsTheBasePort) {
  EXPECT_EQ(target_text(*parse_target("[::1]:7"), 9000), "[::1]:7");
  EXPECT_EQ(target_text(*parse_target("::1"), 9000), "[::1]:9000");
  EXPECT_EQ(target_text(*parse_target("host"), 9000), "host:9000");
  EXPECT_EQ(target_text(*parse_target("10.0.0.1:5"), 9000), "10.0.0.1:5");
}

// What a mesh's hosts file looks like: comments, blank lines, names, IPv6, CRLF line ends.
TEST(ParseTargetList, KeepsLineNumbersAndNames) {
  const std::string text =
      "# the lab mesh\n"
      "\n"
      "10.0.0.1 east\r\n"
      "  \t\n"
      "   # indented comment\n"
      "10.0.0.2:9100\n"
      "[2001:db8::2]:9000  west-2\n"
      "\thost.example\tcore.1";  // no line end at the end of the file
  const auto parsed = parse_target_list(text, 9000);
  ASSERT_TRUE(parsed) << parsed.error().reason;
  // Built one by one: GCC 12 at -O3 warns of an uninitialised string when a vector of these
  // is brace-initialised from a list.
  std::vector<Target> expected;
  const auto add = [&](std::string host, std::optional<std::uint16_t> port, bool v6, std::optional<std::string> name,
                       std::size_t line) {
    Target t;
    t.address.host = std::move(host);
    t.address.port = port;
    t.address.v6 = v6;
    t.name = std::move(name);
    t.line = line;
    expected.push_back(std::move(t));
  };
  add("10.0.0.1", std::nullopt, false, "east", 3);
  add("10.0.0.2", 9100, false, std::nullopt, 6);
  add("2001:db8::2", 9000, true, "west-2", 7);
  add("host.example", std::nullopt, false, "core.1", 8);
  EXPECT_EQ(*parsed, expected);
  const auto empty = parse_target_list("# nothing yet\n\n", 9000);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ParseTargetList, RefusesTheFirstBadLine) {
  struct Case {
    const char* name;
    std::string text;
    TargetListError error;
  };
  const std::string name65(65, 'n');
  const Case cases[] = {
      {"bad target",
       "10.0.0.1\nhost:0\na..b\n",
       {2, "target 'host:0': base port '0' is not a decimal integer in 1..=65535"}},
      {"bad host", "# c\n\na..b east\n", {3, "target 'a..b' is not a valid IP address or hostname (invalid label)"}},
      {"same text", "10.0.0.1\n10.0.0.2\n10.0.0.1\n", {3, "duplicate of line 1"}},
      // The run's base port stands for the ports not written.
      {"written base port", "h\n\nh:9000\n", {3, "duplicate of line 1"}},
      {"name case", "Host.Example\nhost.example:9000\n", {2, "duplicate of line 1"}},
      {"IPv6 forms", "[::1]:9000\n0:0::1\n", {2, "duplicate of line 1"}},
      {"same name", "10.0.0.1 east\n10.0.0.2 East\n", {2, "name 'East' is already used on line 1"}},
      {"bad name", "10.0.0.1 east/1\n", {1, "name 'east/1' contains invalid characters; only [a-zA-Z0-9_.-] allowed"}},
      {"long name", "10.0.0.1 " + name65 + "\n", {1, "name '" + name65 + "' exceeds 64 characters (got 65)"}},
      {"three fields", "10.0.0.1 east # primary\n", {1, "unexpected '#' after the name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_target_list(c.text, 9000);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
  // Another port of the same host is another target.
  EXPECT_TRUE(parse_target_list("h\nh:9001\n[::1]:1\n[::1]:2\n", 9000));
}

class TargetFile : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  const std::string& write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  std::string path_ = ::testing::TempDir() + "targets_" + std::to_string(::getpid()) + ".txt";
};

TEST_F(TargetFile, MessagesNameTheFileAndTheLine) {
  const auto ok = load_target_list(write("# mesh\n127.0.0.2 b\n"), 9000);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 1u);

  const auto bad = load_target_list(write("127.0.0.2\n127.0.0.2\n"), 9000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), path_ + ":2: duplicate of line 1");

  const auto none = load_target_list(write("# nothing\n"), 9000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), path_ + ": names no target");

  const std::string missing = path_ + ".missing";
  const auto unreadable = load_target_list(missing, 9000);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), missing + ": No such file or directory (os error 2)");
  const auto directory = load_target_list(::testing::TempDir(), 9000);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), ::testing::TempDir() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace echovane::client
