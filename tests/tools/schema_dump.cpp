// Prints the row tables from which each mode writes its records and lines, as one JSON object,
// so that the end-to-end tests (tests/e2e/schema.py) and the documentation checks read the
// keys, the text names, their order and when each is shown from the binary's own tables
// instead of keeping copies of them:
//
//   {"server": {"plain": [ROW, ...], "allow": [...], "rate": [...], "allow_rate": [...]},
//    "client": {"plain": [...], "percentiles": [...], "kernel": [...], "percentiles_kernel": [...],
//               "extended": [...], "percentiles_extended": [...], "kernel_extended": [...],
//               "percentiles_kernel_extended": [...], "one_way": [...]}}
//
// with ROW = {"key", "name", "kind": "counter"|"gauge", "format": "count"|"round_trip",
// "interval": "always"|"non_zero"|"non_zero_in_parentheses", "interval_place", "final_place",
// "presence": "always"|"once_counted", "signed": true|false}, rows in table order (the order of the
// record's figures).
#include <fmt/format.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "client/report.h"
#include "common/stamp_source.h"
#include "report/record.h"
#include "server/report.h"

namespace {

using echovane::report::Format;
using echovane::report::Kind;
using echovane::report::Presence;
using echovane::report::Row;
using echovane::report::Show;
using echovane::report::Table;

std::string_view kind_name(Kind k) { return k == Kind::Counter ? "counter" : "gauge"; }

std::string_view format_name(Format f) { return f == Format::Count ? "count" : "round_trip"; }

std::string_view show_name(Show s) {
  switch (s) {
    case Show::Always:
      return "always";
    case Show::NonZero:
      return "non_zero";
    case Show::NonZeroInParentheses:
      return "non_zero_in_parentheses";
    case Show::Never:
      return "never";
  }
  return "?";
}

std::string_view presence_name(Presence p) { return p == Presence::Always ? "always" : "once_counted"; }

// Keys and names are snake_case words; a JSON string needs no escaping for them, and anything
// else in a table is a fault the dump refuses to hide.
std::string quoted(std::string_view word) {
  for (const char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      throw std::runtime_error(fmt::format("table word '{}' is not snake_case", word));
    }
  }
  return fmt::format("\"{}\"", word);
}

std::string rows_json(const Table& table) {
  std::string out = "[";
  for (const Row& r : table) {
    if (out.size() > 1) out += ",";
    out += fmt::format(
        R"({{"key":{},"name":{},"kind":"{}","format":"{}","interval":"{}","interval_place":{},"final_place":{},"presence":"{}","signed":{}}})",
        quoted(r.key), quoted(r.name), kind_name(r.kind), format_name(r.format), show_name(r.interval),
        r.interval_place, r.final_place, presence_name(r.presence), r.is_signed);
  }
  return out + "]";
}

template <std::size_t N>
std::string variants_json(const std::pair<std::string_view, Table> (&variants)[N]) {
  std::string out = "{";
  for (const auto& [name, table] : variants) {
    if (out.size() > 1) out += ",";
    out += fmt::format("{}:{}", quoted(name), rows_json(table));
  }
  return out + "}";
}

}  // namespace

int main() {
  using echovane::StampSource;
  using echovane::client::client_table;
  using echovane::server::ExtraRows;
  using echovane::server::server_table;
  try {
    const std::pair<std::string_view, Table> server[] = {
        {"plain", server_table()},
        {"allow", server_table(ExtraRows{.not_allowed = true})},
        {"rate", server_table(ExtraRows{.rate_limited = true})},
        {"allow_rate", server_table(ExtraRows{.not_allowed = true, .rate_limited = true})},
    };
    const std::pair<std::string_view, Table> client[] = {
        {"plain", client_table(false, StampSource::User)},
        {"percentiles", client_table(true, StampSource::User)},
        {"kernel", client_table(false, StampSource::Kernel)},
        {"percentiles_kernel", client_table(true, StampSource::Kernel)},
        {"extended", client_table(false, StampSource::User, true)},
        {"percentiles_extended", client_table(true, StampSource::User, true)},
        {"kernel_extended", client_table(false, StampSource::Kernel, true)},
        {"percentiles_kernel_extended", client_table(true, StampSource::Kernel, true)},
        {"one_way", client_table(false, StampSource::User, true, true)},
    };
    fmt::print("{{\"server\":{},\"client\":{}}}\n", variants_json(server), variants_json(client));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "schema_dump: %s\n", e.what());
    return 1;
  }
  return 0;
}
