/*
 * Renders a snapshot into records once and hands the same records to each sink in list order. The
 * standard output sink prints the JSON or the text side of each group, while the collector sink
 * queues JSON for interval snapshots only. Final records reach the collector through forwarded(),
 * and after close() that sink ignores both calls.
 */
#include "report/pipeline.h"

#include "common/output.h"

namespace echovane::report {

Records TableMode::write(const Snapshot& s) const {
  return Records{RecordGroup{{json_record(table_, s, tag_, labels_)}, {text_line(table_, s, tag_)}}};
}

void StdoutSink::snapshot(const Snapshot&, const Records& records) {
  for (const RecordGroup& group : records) {
    if (output_ == OutputFormat::Json) {
      for (const std::string& record : group.json) write_stdout(record + '\n');
    } else {
      for (const std::string& line : group.text) write_stdout(line);
    }
  }
}

std::vector<std::string> collector_texts(const Records& records) {
  std::vector<std::string> texts;
  for (const RecordGroup& group : records) {
    // front() needs at least one record, so a group with text alone yields no collector text.
    if (group.json.empty()) continue;
    std::string text = group.json.front();
    for (std::size_t i = 1; i < group.json.size(); ++i) {
      text += '\n';
      text += group.json[i];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

void CollectorSink::snapshot(const Snapshot& s, const Records& records) {
  if (s.event != Event::Stat || !sender_) return;
  for (std::string& text : collector_texts(records)) sender_->offer_snapshot(std::move(text));
}

void CollectorSink::forwarded(std::vector<std::string>& texts) {
  // A full queue drops the final records without a line, as it always has.
  if (!sender_) return;
  for (std::string& text : texts) (void)sender_->offer(std::move(text));
}

Snapshot Pipeline::stamped(Event event) const {
  Snapshot s;
  s.event = event;
  s.wall = std::chrono::system_clock::now();
  // Uptime comes from the steady clock, so setting the wall clock does not disturb it.
  s.uptime_ms = uptime_ms(start, std::chrono::steady_clock::now());
  return s;
}

void Pipeline::publish(const Snapshot& s) const {
  const Records records = mode->write(s);
  for (const auto& sink : sinks) sink->snapshot(s, records);
}

}  // namespace echovane::report
