/*
 * Turns notices, states, log records and progress into compact JSON and hands them to the
 * AppHandle under the event names of the header. Log records take a route of their own: their
 * payloads are appended as text, so that a whole batch can share one buffer, while the other
 * events go through to_compact. Progress passes through ProgressReporter first, which drops
 * ordinary reports that follow the last sent one too closely. The reporter's last stage and last
 * send time are the state kept here, each under its own mutex.
 */
#include "app/events.hpp"

namespace pellomire::core::json {

// The final branch stands for SignedOut, the one alternative left; a new alternative in the
// variant needs its own branch, or it goes out as signedOut.
void Codec<app::RemoteNotice>::encode(Writer& w, const app::RemoteNotice& n) {
  w.begin_object();
  if (auto* c = std::get_if<app::RemoteNotice::Closed>(&n.v)) {
    w.key("kind");
    w.string("closed");
    w.key("pack");
    w.string(c->pack);
    w.key("message");
    json::encode(w, c->message);
  } else if (auto* b = std::get_if<app::RemoteNotice::Banned>(&n.v)) {
    w.key("kind");
    w.string("banned");
    w.key("message");
    w.string(b->message);
  } else {
    w.key("kind");
    w.string("signedOut");
  }
  w.end_object();
}

}  // namespace pellomire::core::json

namespace pellomire::app {

using core::json::to_compact;

void emit_pack_state(AppHandle& app, const std::string& pack, PackState state) {
  app.emit(kStateEvent, to_compact(PackStatePayload{pack, state}));
}

void emit_remote(AppHandle& app, const RemoteNotice& notice) {
  app.emit(kRemoteEvent, to_compact(notice));
}

namespace {

// What every log event of a pack begins with: {"pack":..,"record":
std::string log_event_head(std::string_view pack) {
  std::string head = R"({"pack":)";
  core::json::quote_into(head, pack);
  head += R"(,"record":)";
  return head;
}

// Closes the object that the head left open. It appends and never clears, so payloads can lie back
// to back in one buffer.
void append_log_event_payload(std::string& out, std::string_view head,
                              const core::LogRecord& record) {
  out += head;
  core::append_log_record_json(out, record);
  out += '}';
}

}  // namespace

std::string log_event_payload(std::string_view pack, const core::LogRecord& record) {
  // The texts, the names and values around them, and a little for escapes.
  auto size = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  std::string out;
  out.reserve(160 + pack.size() + record.message.size() + size(record.logger) +
              size(record.thread) + size(record.throwable));
  append_log_event_payload(out, log_event_head(pack), record);
  return out;
}

void emit_log_record(AppHandle& app, const std::string& pack, const core::LogRecord& record) {
  app.emit_log(kLogEvent, pack, log_event_payload(pack, record));
}

core::RecordSink log_record_sink(AppHandle& app, std::string pack) {
  // The head is built once for the sink, not for each record. `app` is held by reference and must
  // outlive the sink; the pack name is copied.
  return {[head = log_event_head(pack)](std::string& into, const core::LogRecord& r) {
            append_log_event_payload(into, head, r);
          },
          [&app, pack](std::string_view payloads, std::span<const std::size_t> ends) {
            app.emit_logs(kLogEvent, pack, payloads, ends);
          },
          app.kept_log_records()};
}

void emit_tuning_hint(AppHandle& app, const TuningHint& hint) {
  app.emit(kTuningHintEvent, to_compact(hint));
}

namespace {
constexpr auto kWindow = std::chrono::milliseconds(100);
}

ProgressReporter::ProgressReporter(AppHandle& app, Clock clock)
    : app_(app),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  last_sent_ = clock_() - kWindow;
}

void ProgressReporter::report(core::ProgressPayload p) {
  bool changed;
  {
    std::lock_guard lock(stage_mutex_);
    changed = !last_stage_ || *last_stage_ != p.stage;
    last_stage_ = p.stage;
  }
  // A total of 0 never counts as complete. A forced report also restarts the window: after sends
  // at 0 ms and, on a stage change, at 30 ms, an ordinary report at 110 ms is dropped and one at
  // 130 ms passes.
  bool must = changed || (p.total > 0 && p.done >= p.total);
  {
    std::lock_guard lock(sent_mutex_);
    auto now = clock_();
    if (!must) {
      // A clock that reads earlier than the last send counts as no time elapsed.
      auto elapsed = now > last_sent_ ? now - last_sent_ : std::chrono::steady_clock::duration(0);
      // A dropped report is not kept for later.
      if (elapsed < kWindow) return;
    }
    last_sent_ = now;
  }
  // Sent with both locks released, so a slow emit holds up no other reporting thread.
  app_.emit(kProgressEvent, to_compact(p));
}

std::shared_ptr<ProgressReporter> new_progress_reporter(AppHandle& app,
                                                        ProgressReporter::Clock clock) {
  return std::make_shared<ProgressReporter>(app, std::move(clock));
}

}  // namespace pellomire::app
