/*
 * Filters, formats and writes log lines to standard error. A filter text is parsed into directives
 * and resolved to one level per target, which install() publishes together with the format and
 * colour flags in process-wide atomics. For each event, vwrite() formats the message, takes a
 * timestamp, builds one text or JSON line in memory and passes it on in a single write. vwrite()
 * does not look at the thresholds, so a caller that wants filtering has to test them first.
 */
#include "log/log.h"

#include <fmt/format.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/output.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "log/line.h"

namespace echovane::log {
namespace {

constexpr std::size_t kTargets = static_cast<std::size_t>(Target::Count);

// Set once by install(); atomics only so that a test installing twice stays race-free.
std::atomic<bool> g_json{false};
// Read for text lines only; JSON lines carry no colour.
std::atomic<bool> g_color{false};
// When SIGPIPE would kill the process, writes block it for their duration (see write_line).
std::atomic<bool> g_guard_sigpipe{true};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_color(Level l) noexcept {
  switch (l) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
    case Level::Off:
      break;
  }
  return {};
}

// Padded on the left to five characters, so the target starts in the same column whatever the
// level.
std::string_view padded_level(Level l) noexcept {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "  OFF";
}

// ---- filter ---------------------------------------------------------------------------

struct Directive {
  // A view into the text being parsed, so that text must outlive the directives.
  std::string_view target;  // empty for a bare level, which matches every target
  Level level;
};

std::string_view trim(std::string_view s) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Matches a whole word, ignoring ASCII case: "Warn" and "WARN" are accepted, "warning" is not,
// because the lengths must agree first.
std::optional<Level> parse_level(std::string_view word) noexcept {
  struct Name {
    std::string_view text;
    Level level;
  };
  static constexpr Name kNames[] = {{"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
                                    {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const Name& n : kNames) {
    if (n.text.size() != word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) {
      const char c = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
      same = c == n.text[i];
    }
    if (same) return n.level;
  }
  return std::nullopt;
}

// Checks the characters only, not whether such a target exists. "foo=debug" is therefore accepted
// and then matches nothing in resolve().
bool valid_target(std::string_view t) noexcept {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The directives of `text`, or nothing when any piece is malformed.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  // As an example, "warn,echovane::client=debug" gives an empty target at Warn, then
  // "echovane::client" at Debug. One malformed piece rejects the whole text.
  std::vector<Directive> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    // Empty pieces are skipped, so doubled or trailing commas do no harm.
    if (!piece.empty()) {
      // The split is at the first '='; a second one ends up in the level word and makes it fail.
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(piece);
        if (!level) return std::nullopt;
        out.push_back({{}, *level});
      } else {
        const std::string_view target = trim(piece.substr(0, eq));
        const auto level = parse_level(trim(piece.substr(eq + 1)));
        // An empty name, as in "=info", is refused here, so an empty target in the result can only
        // come from a bare level.
        if (!valid_target(target) || !level) return std::nullopt;
        out.push_back({target, *level});
      }
    }
    // This test has to come before the removal below: npos + 1 wraps to 0, which would remove
    // nothing and repeat the last piece forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// For every target the most specific matching directive decides: the longest target that is
// a text prefix of the event's target, a bare level below any named one, the later of equals.
// No matching directive leaves the target at Off.
Filter resolve(const std::vector<Directive>& directives) {
  // With "echovane=warn,echovane::client=debug" the client target gets Debug, as 16 matching
  // characters beat 8, and the other targets get Warn.
  Filter f;
  for (std::size_t i = 0; i < kTargets; ++i) {
    const std::string_view name = target_name(static_cast<Target>(i));
    std::optional<std::size_t> best;
    Level level = Level::Off;
    for (const Directive& d : directives) {
      // The prefix is plain text, not whole path segments: "echovane::s" covers both the server
      // and the socket target. An empty target is a prefix of every name.
      if (!name.starts_with(d.target)) continue;
      // `best` is optional because a bare level matches with length 0, which must differ from no
      // match yet. The >= lets a later directive of equal length win, so "info,debug" ends at
      // Debug.
      if (!best || d.target.size() >= *best) {
        best = d.target.size();
        level = d.level;
      }
    }
    f.threshold[i] = level;
  }
  return f;
}

Filter info_filter() {
  Filter f;
  f.threshold.fill(Level::Info);
  return f;
}

// ---- line building --------------------------------------------------------------------

using Buffer = fmt::memory_buffer;

void append(Buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// Takes an unsigned byte on purpose: where plain char is signed, UTF-8 bytes from 0x80 up would be
// negative and count as below 0x20.
bool is_control(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }

// Control characters would split a line or inject terminal escapes; they are written escaped.
void append_escaped(Buffer& out, std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_control(c)) {
      out.push_back(ch);
    } else if (c == '\n') {
      append(out, "\\n");
    } else if (c == '\r') {
      append(out, "\\r");
    } else if (c == '\t') {
      append(out, "\\t");
    } else {
      // Other control bytes become a two-digit hex escape; the byte 0x1b is written as the four
      // characters \x1b.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
}

// Text values are written bare unless that would make the line ambiguous to split.
bool needs_quotes(std::string_view s) noexcept {
  // Without quotes an empty value would leave nothing between '=' and the next blank.
  if (s.empty()) return true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || is_control(c)) return true;
  }
  return false;
}

void append_text_value(Buffer& out, const FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.push_back('-');
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          if (!needs_quotes(x)) {
            append(out, x);
            return;
          }
          out.push_back('"');
          for (const char ch : x) {
            // Quotes and backslashes inside the value get a backslash in front, so a reader can
            // tell them from the closing quote: say "hi" becomes "say \"hi\"".
            if (ch == '"' || ch == '\\') out.push_back('\\');
            if (is_control(static_cast<unsigned char>(ch))) {
              append_escaped(out, std::string_view(&ch, 1));
            } else {
              out.push_back(ch);
            }
          }
          out.push_back('"');
        } else if constexpr (std::is_same_v<T, bool>) {
          append(out, x ? "true" : "false");
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

// Builds a line such as: 2026-12-19T04:36:48.123456Z  INFO echovane::client: started count=3. The
// message is escaped but never quoted. Each coloured part is reset before the next begins, so no
// style runs on into the message or the values.
void append_text_line(Buffer& out, bool color, std::string_view timestamp, Level level, Target target,
                      std::string_view message, Fields fields) {
  if (color) append(out, kDim);
  append(out, timestamp);
  if (color) append(out, kReset);
  out.push_back(' ');
  if (color) append(out, level_color(level));
  append(out, padded_level(level));
  if (color) append(out, kReset);
  out.push_back(' ');
  if (color) append(out, kDim);
  append(out, target_name(target));
  out.push_back(':');
  if (color) append(out, kReset);
  out.push_back(' ');
  append_escaped(out, message);
  for (const Field& f : fields) {
    out.push_back(' ');
    if (color) append(out, kItalic);
    append_escaped(out, f.name);
    if (color) append(out, kReset);
    out.push_back('=');
    append_text_value(out, f.value);
  }
  out.push_back('\n');
}

// RapidJSON output stream over the line buffer.
struct BufferStream {
  using Ch = char;
  // Held by reference, so the buffer must outlive the stream and the writer on top of it.
  Buffer& out;
  void Put(char c) { out.push_back(c); }
  // RapidJSON expects this of an output stream; there is nothing to do, as Put() has already
  // stored each byte.
  void Flush() {}
};

// Writes `s` as an object key or as a string value; RapidJSON adds the quotes and the escapes.
template <typename W>
void json_string(W& w, std::string_view s, bool key) {
  // RapidJSON copies bytes as they are, so text that is not UTF-8 would make the line invalid.
  std::string repaired;
  // `safe` views either the input or `repaired`, which is declared outside the branch so that it
  // still exists when the writer reads it.
  std::string_view safe = s;
  if (!valid_utf8(s)) {
    repaired = repair_utf8(s);
    safe = repaired;
  }
  const auto len = static_cast<rapidjson::SizeType>(safe.size());
  if (key) {
    w.Key(safe.data(), len);
  } else {
    w.String(safe.data(), len);
  }
}

// The result has the shape
// {"timestamp":"...","level":"INFO","fields":{"message":"started","count":3},"target":"echovane::client"}.
// The event's fields share one object with the message, and numbers and booleans keep their JSON
// types.
void append_json_line(Buffer& out, std::string_view timestamp, Level level, Target target, std::string_view message,
                      Fields fields) {
  BufferStream stream{out};
  rapidjson::Writer<BufferStream> w(stream);
  w.StartObject();
  w.Key("timestamp");
  json_string(w, timestamp, false);
  w.Key("level");
  json_string(w, level_name(level), false);
  w.Key("fields");
  w.StartObject();
  w.Key("message");
  json_string(w, message, false);
  for (const Field& f : fields) {
    json_string(w, f.name, true);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            w.Null();
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            json_string(w, x, false);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(x);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            w.Uint64(x);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.Int64(x);
          } else {
            // JSON has no NaN or infinity; null keeps the line valid (as JSON.stringify does).
            if (std::isfinite(x)) {
              w.Double(x);
            } else {
              w.Null();
            }
          }
        },
        f.value);
  }
  w.EndObject();
  w.Key("target");
  json_string(w, target_name(target), false);
  w.EndObject();
  // RapidJSON escapes line breaks inside strings and this writer adds none between members, so
  // this is the line's only newline.
  out.push_back('\n');
}

// ---- writing --------------------------------------------------------------------------

// The line goes out under the lock every writer of standard error shares, so lines from
// different threads stay whole. A closed standard error must not end the program, so SIGPIPE
// is held back for the write and a signal it raised is taken off again.
void write_line(const char* data, std::size_t size) noexcept {
  sigset_t pipe_set;
  sigset_t old_set;
  bool masked = false;
  bool pipe_pending_before = false;
  if (g_guard_sigpipe.load(std::memory_order_relaxed)) {
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // The mask belongs to the calling thread, which is enough because a write's SIGPIPE goes to
    // the thread that wrote. If blocking fails, the line is still written, without the guard.
    masked = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set) == 0;
    if (masked) {
      sigset_t pending;
      // Notes a SIGPIPE that was already waiting before this write. It is not ours to remove, and
      // a second one would merge with it, since ordinary signals do not queue.
      pipe_pending_before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
  }
  const bool broken_pipe = write_stderr_checked(std::string_view(data, size)) == EPIPE;
  if (masked) {
    if (broken_pipe && !pipe_pending_before) {
      const timespec zero{};
      // The zero timeout makes this a poll, so it cannot hang if no signal is pending. Only an
      // interruption by another signal repeats it.
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    // Must follow the removal above: restoring the mask with our SIGPIPE still pending would
    // deliver it at once. Putting back the old mask, instead of unblocking, keeps SIGPIPE blocked
    // for a caller that had it so.
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
}

bool sigpipe_is_fatal() noexcept {
  struct sigaction sa {};
  // A null new action only queries the current one. If even that fails, the signal is taken to be
  // fatal, which costs no more than an unneeded guard.
  if (sigaction(SIGPIPE, nullptr, &sa) != 0) return true;
  // Anything but "ignore" counts, a custom handler included. The flag is tested first because with
  // SA_SIGINFO the handler is kept in sa_sigaction and sa_handler is not meaningful.
  return (sa.sa_flags & SA_SIGINFO) != 0 || sa.sa_handler != SIG_IGN;
}

}  // namespace

// These names are printed and are also what resolve() compares directives with, so changing one
// changes which filter texts reach it. All of them start with "echovane", so a directive for that
// name covers every target.
std::string_view target_name(Target t) noexcept {
  switch (t) {
    case Target::Echovane:
      return "echovane";
    case Target::Client:
      return "echovane::client";
    case Target::Server:
      return "echovane::server";
    case Target::Ringbuffer:
      return "echovane::ringbuffer";
    case Target::Socket:
      return "echovane::socket";
    case Target::PostActor:
      return "echovane::post_actor";
    case Target::Count:
      break;
  }
  return "echovane";
}

// The unpadded form, used in JSON lines; text lines take padded_level().
std::string_view level_name(Level l) noexcept {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

// Unlike filter_from_value(), this reports malformed text and then leaves `out` untouched. Text
// without any directive succeeds and sets every target to Off.
bool parse_filter(std::string_view text, Filter& out) {
  const auto directives = parse_directives(text);
  if (!directives) return false;
  out = resolve(*directives);
  return true;
}

Filter filter_from_environment() { return detail::filter_from_value(std::getenv("ECHOVANE_LOG")); }

void install(const Filter& filter, OutputFormat format, bool color) {
  g_json.store(format == OutputFormat::Json, std::memory_order_relaxed);
  g_color.store(color, std::memory_order_relaxed);
  // The signal's disposition is sampled here, not at each write; a later change goes unnoticed
  // until the next install.
  g_guard_sigpipe.store(sigpipe_is_fatal(), std::memory_order_relaxed);
  for (std::size_t i = 0; i < kTargets; ++i) {
    // Stored last and with release order: a thread that reads a new threshold with acquire also
    // sees the flags set above.
    detail::thresholds[i].store(static_cast<std::uint8_t>(filter.threshold[i]), std::memory_order_release);
  }
}

void install_from_environment(OutputFormat format) {
  const char* no_color = std::getenv("NO_COLOR");
  // Colour is on unless NO_COLOR holds a non-empty value; set but empty counts as unset.
  install(filter_from_environment(), format, no_color == nullptr || *no_color == '\0');
}

namespace detail {

// One level per target, kept as a number; zero until install() fills it in.
std::array<std::atomic<std::uint8_t>, static_cast<std::size_t>(Target::Count)> thresholds{};

Filter filter_from_value(const char* value) {
  if (value == nullptr) return info_filter();
  const std::string_view text(value);
  if (!valid_utf8(text)) return info_filter();
  // One bad piece discards the rest too: "debug,foo=loud" gives info for every target, not debug.
  const auto directives = parse_directives(text);
  // A value with no directive at all (empty, or only commas) would show nothing; that is never
  // what someone setting the variable means, so it counts as unset.
  if (!directives || directives->empty()) return info_filter();
  return resolve(*directives);
}

std::string timestamp_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return "<unknown time>";
  // The clock's own tick may be coarser than a nanosecond, so the sum needs the explicit cast
  // below.
  const auto since_epoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return rfc3339_utc_micros(WallTime(std::chrono::duration_cast<WallTime::duration>(since_epoch)));
}

// Uses only its arguments and ignores the installed format and colour, so equal input gives equal
// bytes.
std::string format_line(OutputFormat format, bool color, std::string_view timestamp, Level level, Target target,
                        std::string_view message, Fields fields) {
  Buffer out;
  if (format == OutputFormat::Json) {
    append_json_line(out, timestamp, level, target, message, fields);
  } else {
    append_text_line(out, color, timestamp, level, target, message, fields);
  }
  return fmt::to_string(out);
}

void vwrite(Level level, Target target, Fields fields, fmt::string_view format, fmt::format_args args) noexcept {
  // The function is noexcept, so a bad format string or a failed allocation that escaped this
  // block would end the program.
  try {
    Buffer message;
    // The message is formatted into its own buffer first, so that escaping also covers text that
    // came in through the arguments.
    fmt::vformat_to(std::back_inserter(message), format, args);
    const std::string ts = timestamp_now();
    const std::string_view msg(message.data(), message.size());
    Buffer line;
    if (g_json.load(std::memory_order_relaxed)) {
      append_json_line(line, ts, level, target, msg, fields);
    } else {
      append_text_line(line, g_color.load(std::memory_order_relaxed), ts, level, target, msg, fields);
    }
    // The finished line, newline included, goes out in one call, so an exception while building it
    // leaves no partial output.
    write_line(line.data(), line.size());
  } catch (...) {
    // Logging never fails the caller; a line that cannot be built is lost.
  }
}

}  // namespace detail
}  // namespace echovane::log
