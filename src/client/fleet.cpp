#include "client/fleet.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "client/probe.h"
#include "client/run_steps.h"
#include "client/summary.h"
#include "client/target_log.h"
#include "client/targets.h"
#include "common/memory_release.h"
#include "common/nothrow.h"
#include "common/output.h"
#include "common/time_value.h"
#include "log/log.h"
#include "metrics/sink.h"
#include "post_actor/actor.h"
#include "report/reporter.h"
#include "ringbuffer/ring_buffer.h"
#include "runtime/random.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "socket/fd_limit.h"
#include "socket/resolve.h"
#include "socket/stamps.h"
#include "socket/udp.h"

namespace echovane::client {

void label_target_records(report::Records& records, const FleetReport::Member& member) {
  const std::string prefix = fmt::format("target={} ", member.target);
  for (report::RecordGroup& group : records) {
    for (report::Record& r : group) {
      r.labels.push_back({"target", member.target, true});
      r.labels.push_back({"source", member.source, false});
      if (member.name) r.labels.push_back({"target_name", *member.name, false});
      r.prefix = prefix;
    }
  }
}

void FleetReport::add(std::shared_ptr<Member> member) {
  entries_.push_back(Entry{std::move(member), {}, false, false});
}

void FleetReport::finish(const Member* member) {
  for (Entry& e : entries_) {
    if (e.member.get() == member) e.finished = true;
  }
}

namespace {

// The tick's frame (event, time, uptime) without figures, for one target's reading.
report::Snapshot frame_of(const report::Snapshot& s) {
  report::Snapshot f;
  f.event = s.event;
  f.wall = s.wall;
  f.uptime_ms = s.uptime_ms;
  return f;
}

}  // namespace

void FleetReport::take_interval(report::Snapshot& s) {
  if (std::erase_if(entries_, [](const Entry& e) { return e.final_taken; }) > 0) {
    // Targets have left the run: what their reports held goes back to the system, and the
    // room they took in the list with it.
    entries_.shrink_to_fit();
    release_free_memory();
  }
  for (Entry& e : entries_) {
    e.snapshot = frame_of(s);
    if (e.finished) {
      // Its sessions have stopped: it says its last, as a run's end would.
      e.snapshot.event = report::Event::Final;
      e.member->report->take_final(e.snapshot);
      e.final_taken = true;
    } else {
      e.member->report->take_interval(e.snapshot);
    }
  }
}

void FleetReport::take_final(report::Snapshot& s) {
  std::erase_if(entries_, [](const Entry& e) { return e.final_taken; });
  for (Entry& e : entries_) {
    e.snapshot = frame_of(s);
    e.member->report->take_final(e.snapshot);
    e.final_taken = true;
  }
}

report::Records FleetReport::write(const report::Snapshot&) const {
  report::Records all;
  for (const Entry& e : entries_) {
    report::Records own = e.member->report->write(e.snapshot);
    label_target_records(own, *e.member);
    for (report::RecordGroup& g : own) all.push_back(std::move(g));
  }
  return all;
}

void FleetReport::each_run_distribution(
    const std::function<void(const std::string&, const ringbuffer::DistributionSums&)>& visit) const {
  if (!scratch_) scratch_ = std::make_unique<ringbuffer::DistributionSums>();
  for (const Entry& e : entries_) {
    e.member->report->read_run_distribution(*scratch_);
    visit(e.member->target, *scratch_);
  }
}

namespace {

using namespace run_steps;
using namespace std::chrono_literals;
using asio::ip::udp;
using log::Level;

enum class TargetState {
  Starting,  // resolving, probing, setting up its sockets
  Running,   // its sessions run
  Dropped,   // it failed before measuring
  Skipped,   // its address is --source's
  Stopped,   // the run stopped it (a stop, or the target left the file)
};

// One target of the run, from its start task to its end.
struct FleetTarget {
  // The workers its probe and sessions run on, when not the runtime's: the targets a reload of
  // the file adds share a set of their own. Declared first, so that it goes last, after the
  // sockets and tasks that were placed there.
  std::shared_ptr<runtime::WorkerSet> own_workers;
  Target target;         // as written, its base port filled in
  std::string text;      // "host:port"
  std::string identity;  // what makes two targets the same
  TargetState state = TargetState::Starting;
  bool probing = false;  // waiting for its probe's reply
  std::shared_ptr<ProbeStop> probe_stop = std::make_shared<ProbeStop>();
  runtime::TaskHandle starter;
  std::shared_ptr<FleetReport::Member> member;  // once running
  std::vector<runtime::TaskHandle> sessions;
  bool leaving = false;  // no longer wanted: its start task stops at its next step
};

struct Fleet {
  Fleet(runtime::Runtime& r, ClientSettings s, asio::any_io_executor ex)
      : rt(r), settings(std::move(s)), wake(ex), report(std::make_shared<FleetReport>()) {}
  runtime::Runtime& rt;
  ClientSettings settings;
  StampSource stamps = StampSource::User;
  asio::steady_timer wake;  // the run's loop waits on it; a target's change cancels it
  std::shared_ptr<FleetReport> report;
  std::vector<std::shared_ptr<FleetTarget>> targets;
  // The workers of the targets that reloads have added, while any of them is left. When the
  // last has gone, the set ends with it, and the next reload that adds targets starts a new
  // one: so a run whose file grows and shrinks again gives back what its added targets took,
  // including what their contexts and threads would otherwise keep (see WorkerSet).
  std::weak_ptr<runtime::WorkerSet> added_workers;
  bool stopping = false;
  bool measured = false;  // some target has run sessions

  void notify() { wake.cancel(); }
  bool any_dropped() const {
    return std::any_of(targets.begin(), targets.end(), [](const auto& t) { return t->state == TargetState::Dropped; });
  }
  bool any_left() const {
    return std::any_of(targets.begin(), targets.end(), [](const auto& t) {
      return t->state == TargetState::Starting || t->state == TargetState::Running;
    });
  }
};

void end_start(Fleet& fleet, FleetTarget& t, TargetState state) {
  t.state = state;
  t.probing = false;
  fleet.notify();
}

// Resolves, probes and sets up one target, then spawns its sessions and adds it to the report.
asio::awaitable<void> start_target(std::shared_ptr<Fleet> fleet, std::shared_ptr<FleetTarget> t) {
  const ClientSettings& s = fleet->settings;
  runtime::WorkerSet& workers = t->own_workers ? *t->own_workers : fleet->rt.workers();
  const auto resolved = co_await socket::resolve_target(t->target.address.host, address_family(s));
  if (fleet->stopping || t->leaving) co_return end_start(*fleet, *t, TargetState::Stopped);
  if (!resolved) {
    emit_for(t->text, Level::Error, "{}", resolved.error());
    co_return end_start(*fleet, *t, TargetState::Dropped);
  }
  const asio::ip::address ip = resolved->ip;
  const auto source = source_address(s);
  if (source && ip == *source) {
    // Every host of a mesh can run with the same file: its own line is left out.
    emit_for(t->text, Level::Info, "Skipping target {}: its address is --source {}", t->text, *s.source);
    co_return end_start(*fleet, *t, TargetState::Skipped);
  }
  const std::uint16_t base_port = t->target.address.port.value_or(s.base_port);
  PortRange range;
  if (!s.no_probe) {
    // --duration bounds the run as a whole: the run drops the targets still probing when it ends.
    std::optional<ProbeLimit> limit;
    if (s.probe_timeout) limit = ProbeLimit{ProbeLimit::Kind::ProbeTimeout, *s.probe_timeout};
    ProbeSettings probe{t->target.address.host, base_port, s.key, limit};
    probe.family = address_family(s);
    probe.source = source;
    probe.extended = s.extended;
    probe.traffic_class = traffic_class(s);
    probe.log_target = t->text;
    probe.stop = t->probe_stop;
    probe.socket_context = &workers.next();
    t->probing = true;
    auto probed = co_await probe_server(std::move(probe));
    t->probing = false;
    if (!probed) {
      // A connection error is logged already; a stopped probe is the run's doing.
      if (probed.error().kind == ProbeFailure::Stopped) co_return end_start(*fleet, *t, TargetState::Stopped);
      if (probed.error().kind != ProbeFailure::Connection) emit_for(t->text, Level::Error, "{}", probed.error().text);
      co_return end_start(*fleet, *t, TargetState::Dropped);
    }
    range = *probed;
  } else {
    const auto last = socket::last_port_of(base_port, s.num_sessions);
    if (!last) {
      emit_for(t->text, Level::Error, "{}", last.error());
      co_return end_start(*fleet, *t, TargetState::Dropped);
    }
    range = PortRange{base_port, *last};
  }
  if (fleet->stopping || t->leaving) co_return end_start(*fleet, *t, TargetState::Stopped);

  const auto start_port = static_cast<std::uint16_t>(runtime::random_range(range.first, range.last));
  auto prepared = prepare_sockets(workers, ip, session_ports(range, start_port, s.num_sessions), s);
  if (!prepared) co_return end_start(*fleet, *t, TargetState::Dropped);
  StampSource stamps = fleet->stamps;
  if (stamps == StampSource::Kernel) stamps = enable_stamps(*prepared, s.recv_buffer.has_value());
  std::error_code local_ec;
  const udp::endpoint local = prepared->front().socket.local_endpoint(local_ec);
  std::shared_ptr<ExtendedRun> extended;
  if (s.extended) {
    extended = std::make_shared<ExtendedRun>();
    extended->server = socket::endpoint_text(udp::endpoint(ip, base_port));
    if (!s.no_probe && !range.extended) {
      extended->turn_plain();
      warn_plain_server(extended->server);
    }
  }
  RunningSessions running =
      co_await spawn_sessions(fleet->rt, std::move(*prepared), s, stamps, extended, false, t->text);
  auto member = std::make_shared<FleetReport::Member>();
  member->target = t->text;
  member->source = local_ec ? std::string() : local.address().to_string();
  member->name = t->target.name;
  member->report = client_report(running, s, stamps, extended);
  member->report->name_in_logs(t->text);
  fleet->report->add(member);
  t->member = std::move(member);
  t->sessions = std::move(running.tasks);
  fleet->measured = true;
  end_start(*fleet, *t, TargetState::Running);
}

void start(Fleet& fleet, std::shared_ptr<Fleet> shared, Target target,
           std::shared_ptr<runtime::WorkerSet> workers = nullptr) {
  auto t = std::make_shared<FleetTarget>();
  t->own_workers = std::move(workers);
  const std::uint16_t base_port = fleet.settings.base_port;
  t->text = target_text(target.address, base_port);
  t->identity = target_identity(target.address, base_port);
  t->target = std::move(target);
  auto& main = fleet.rt.main();
  t->starter = runtime::spawn(main.get_executor(), main, runtime::next_task_id(), start_target(std::move(shared), t));
  fleet.targets.push_back(std::move(t));
}

// As a run of one target says it, with the number of targets in place of the target; `extra`
// (the time-stamp source, only when it was asked for) goes after no_probe.
template <typename... Extra>
void log_fleet_start(const ClientSettings& s, std::size_t targets, Extra... extra) {
  const Rate total{s.rate.milli * s.num_sessions * targets};
  log::emit_fields(Level::Info, log::Target::Client,
                   {log::Field{"targets", std::uint64_t{targets}}, log::Field{"num_sessions", s.num_sessions},
                    seconds_field("interval", s.interval), rate_field("rate", s.rate), rate_field("total_rate", total),
                    log::Field{"no_probe", s.no_probe}, extra..., log::Field{"tag", s.tag}},
                   "Starting client");
  log_window_mode(s);
  ringbuffer::warn_rounded_capacity(window_capacity(s), std::size_t{s.num_sessions} * targets);
}

// The command line's targets, then the file's; a file target that is also on the command line
// is measured once.
Result<std::vector<Target>, std::string> wanted_targets(const ClientSettings& s) {
  std::vector<Target> all = s.targets;
  if (!s.targets_file) return all;
  auto listed = load_target_list(*s.targets_file, s.base_port);
  if (!listed) return Err{std::move(listed).error()};
  for (Target& t : *listed) {
    const std::string id = target_identity(t.address, s.base_port);
    const bool known = std::any_of(all.begin(), all.end(),
                                   [&](const Target& a) { return target_identity(a.address, s.base_port) == id; });
    if (!known) all.push_back(std::move(t));
  }
  return all;
}

// What tells that the targets file has changed: its inode, size and change times. None when
// it cannot be read.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The targets file as last seen.
struct FileWatch {
  std::string path;
  std::optional<FileStamp> seen;
};

// Stops one target: its start task ends at its next step, its sessions are stopped and
// joined, and its final records go out with the next tick; then the run forgets it, and
// what it held (sockets, windows, counters, its report) is freed.
asio::awaitable<void> remove_target(std::shared_ptr<Fleet> fleet, std::shared_ptr<FleetTarget> t) {
  t->leaving = true;
  t->probe_stop->stop();
  (void)co_await t->starter.join();
  if (t->member) {
    co_await runtime::stop_all(t->sessions, [&t](const runtime::JoinResult& r) { log_session_end(r, t->text); });
    fleet->report->finish(t->member.get());
  }
  std::erase(fleet->targets, t);
}

// The workers for targets a reload adds: the set of earlier added targets while any is left,
// else a new one as large as the runtime's. None, with a WARN line, when no thread can be
// started: the added targets then run on the runtime's workers.
std::shared_ptr<runtime::WorkerSet> added_workers(Fleet& fleet) {
  if (auto running = fleet.added_workers.lock()) return running;
  try {
    auto set = std::make_shared<runtime::WorkerSet>(fleet.rt.worker_count());
    fleet.added_workers = set;
    return set;
  } catch (const std::system_error& e) {
    log::emit(Level::Warn, log::Target::Client,
              "could not start workers for the added targets ({}); they share the "
              "first targets' workers",
              e.what());
    return nullptr;
  }
}

// Reads the targets file again when it has changed: the targets no longer in it stop, the new
// ones start. A file that cannot be read or is invalid leaves the targets as they are, with one
// ERROR line for each change.
asio::awaitable<void> reread_targets(std::shared_ptr<Fleet> fleet, FileWatch& watch) {
  const std::optional<FileStamp> now = stamp_of(watch.path);
  if (now == watch.seen) co_return;
  watch.seen = now;
  auto wanted = wanted_targets(fleet->settings);
  if (!wanted) {
    log::emit(Level::Error, log::Target::Client, "{}", wanted.error());
    co_return;
  }
  const std::uint16_t base_port = fleet->settings.base_port;
  std::vector<std::string> ids;
  ids.reserve(wanted->size());
  for (const Target& t : *wanted) ids.push_back(target_identity(t.address, base_port));
  std::vector<std::shared_ptr<FleetTarget>> leaving;
  for (const auto& t : fleet->targets) {
    if (std::find(ids.begin(), ids.end(), t->identity) == ids.end()) leaving.push_back(t);
  }
  std::size_t added = 0;
  std::shared_ptr<runtime::WorkerSet> workers;
  bool placed = false;  // `workers` chosen for this reload's targets
  for (std::size_t i = 0; i < wanted->size(); ++i) {
    const bool known =
        std::any_of(fleet->targets.begin(), fleet->targets.end(), [&](const auto& t) { return t->identity == ids[i]; });
    if (known) continue;
    if (!placed) {
      workers = added_workers(*fleet);
      placed = true;
    }
    start(*fleet, fleet, std::move((*wanted)[i]), workers);
    ++added;
  }
  const std::size_t removed = leaving.size();
  for (const auto& t : leaving) co_await remove_target(fleet, t);
  if (removed > 0) {
    // The removed targets' sockets, sessions and windows are freed with the last references to
    // them: what they took goes back to the system (their reports follow when their final
    // records have gone out).
    leaving.clear();
    fleet->targets.shrink_to_fit();
    release_free_memory();
  }
  socket::ensure_fd_limit(fleet->targets.size() * (std::size_t{fleet->settings.num_sessions} + 1) * 2);
  log::emit(Level::Info, log::Target::Client, "targets from {}: {} added, {} removed", watch.path, added, removed);
}

// Waits for the stop signal or the end of --duration and wakes the run's loop.
asio::awaitable<void> watch_for_stop(std::shared_ptr<Fleet> fleet, runtime::InterruptListener& interrupt,
                                     std::optional<std::chrono::steady_clock::time_point> end,
                                     std::shared_ptr<std::optional<bool>> by_deadline) {
  *by_deadline = co_await runtime::wait_for_shutdown(interrupt, log::Target::Client, "sessions", end);
  fleet->notify();
}

}  // namespace

asio::awaitable<int> run_fleet(runtime::Runtime& rt, ClientSettings settings) {
  const auto start_time = std::chrono::steady_clock::now();
  const auto ex = co_await asio::this_coro::executor;
  std::optional<FileWatch> watch;
  if (settings.targets_file) {
    watch = FileWatch{*settings.targets_file, stamp_of(*settings.targets_file)};
    // Targets come and go for as long as the run lasts: what they took must go back when they leave.
    keep_allocator_lean();
  }
  auto wanted = wanted_targets(settings);
  if (!wanted) {
    write_error(wanted.error());
    co_return 1;
  }
  std::optional<socket::StampWarmup> stamp_warmup;
  const StampSource stamps = start_stamps(settings.timestamps, stamp_warmup);
  if (settings.timestamps) {
    log_fleet_start(settings, wanted->size(), log::Field{"timestamps", stamp_source_name(stamps)});
  } else {
    log_fleet_start(settings, wanted->size());
  }
  if (!source_is_local(ex, settings)) co_return 1;
  auto publisher = post_actor::start_publishing(settings.post_config);
  if (!publisher) {
    write_error(publisher.error());
    co_return 1;
  }
  // Every target's sessions and its probe, and some room for the file's growth.
  socket::ensure_fd_limit(wanted->size() * (std::size_t{settings.num_sessions} + 1) * 2);

  auto fleet = std::make_shared<Fleet>(rt, settings, ex);
  fleet->stamps = stamps;
  report::ReportSetup setup{fleet->report, settings.output, duration_from(settings.interval), start_time,
                            log::Target::Client};
  // Every series names its target, the round-trip histogram too.
  metrics::TargetHistograms histograms;
  if (settings.percentiles) {
    histograms = [mode = fleet->report](const metrics::TargetVisit& visit) { mode->each_run_distribution(visit); };
  }
  metrics::add_endpoint_sink(setup, settings.metrics, metrics::Mode::Client, {}, std::move(histograms));
  if (settings.duration) setup.duration = duration_from(*settings.duration);
  // Every target's summary block, written as its final records go out, printed at the end.
  std::shared_ptr<TargetSummaries> summaries;
  if (settings.summary) {
    summaries = std::make_shared<TargetSummaries>(summary_colour());
    setup.sinks.push_back(std::make_unique<TargetSummaryKeeper>(summaries));
  }
  report::Reporter reporter = report::Reporter::start(rt, std::move(setup), std::move(publisher).value());
  const auto end = reporter.end();

  for (Target& t : *wanted) start(*fleet, fleet, std::move(t));

  // The stop signal is listened for once a target measures: until then a stop signal ends the
  // process at once, as it does while a run of one target probes.
  std::optional<runtime::InterruptListener> interrupt;
  runtime::TaskHandle watcher;
  auto by_deadline = std::make_shared<std::optional<bool>>();
  bool duration_reached = false;
  // The file is checked once per interval, half-way between the ticks' grid points.
  const auto interval = duration_from(settings.interval);
  auto next_check = start_time + interval + interval / 2;
  // No target is left to measure, none failed, and the file may bring some: the run waits.
  bool waiting = false;
  for (;;) {
    if (!interrupt && (fleet->measured || waiting)) {
      interrupt.emplace(ex);
      if (settings.drain) interrupt->drain_on_stop();
      watcher =
          runtime::spawn(ex, rt.main(), runtime::next_task_id(), watch_for_stop(fleet, *interrupt, end, by_deadline));
    }
    if (by_deadline->has_value()) {
      duration_reached = **by_deadline;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (watch && now >= next_check) {
      co_await reread_targets(fleet, *watch);
      while (next_check <= std::chrono::steady_clock::now()) next_check += interval;
      continue;
    }
    if (!fleet->any_left()) {
      // A mesh host whose file names only itself, or whose peers have all been taken out of
      // it, waits for the file to change: ending here would take it out of the mesh for good.
      if (!watch || fleet->any_dropped()) break;
      if (!waiting) {
        waiting = true;
        log::emit(Level::Info, log::Target::Client, "no target left to measure; waiting for {} to change", watch->path);
        continue;
      }
    } else {
      waiting = false;
    }
    if (!interrupt && end && now >= *end) {
      log::emit(Level::Info, log::Target::Client, "Duration reached, stopping {}", "sessions");
      duration_reached = true;
      break;
    }
    auto wake_at = !interrupt && end ? *end : asio::steady_timer::time_point::max();
    if (watch) wake_at = std::min(wake_at, next_check);
    fleet->wake.expires_at(wake_at);
    (void)co_await fleet->wake.async_wait(runtime::use_nothrow);
  }
  if (duration_reached && end) co_await reporter.published_through(*end);

  // The stop: the targets still probing are dropped (by the duration, with an ERROR line),
  // every start task ends, then every running target's sessions stop together.
  fleet->stopping = true;
  for (const auto& t : fleet->targets) {
    if (t->probing && duration_reached && settings.duration) {
      emit_for(t->text, Level::Error, "no valid probe reply from {} within --duration {}", t->text,
               seconds_text(*settings.duration));
    }
    t->probe_stop->stop();
  }
  for (const auto& t : fleet->targets) (void)co_await t->starter.join();
  std::vector<runtime::TaskHandle> sessions;
  std::vector<const std::string*> owners;  // each session's target, for its end's line
  for (const auto& t : fleet->targets) {
    for (auto& task : t->sessions) {
      sessions.push_back(std::move(task));
      owners.push_back(&t->text);
    }
    t->sessions.clear();
  }
  // Sessions are joined in order: the n-th end is the n-th session's.
  std::size_t ended = 0;
  const auto log_end = [&](const runtime::JoinResult& r) { log_session_end(r, *owners[ended++]); };
  if (interrupt && settings.drain) {
    reporter.stop_ticks();
    co_await report::drain_sessions(rt, *interrupt, log::Target::Client, sessions, log_end);
  } else {
    co_await runtime::stop_all(sessions, log_end);
  }
  if (!watcher.finished()) watcher.cancel();
  (void)co_await watcher.join();
  co_await reporter.finish();
  if (summaries) write_stderr(summaries->text());
  co_return fleet->measured || waiting ? 0 : 1;
}

}  // namespace echovane::client
