// The five events the back end sends to the page, their payloads and the progress reporter.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "core/base/progress.hpp"
#include "core/foundation/config.hpp"
#include "core/launch/game_output.hpp"
#include "core/launch/gamelog.hpp"

namespace pellomire::app {

inline constexpr std::string_view kStateEvent = "pellomire://state";
inline constexpr std::string_view kProgressEvent = "pellomire://progress";
inline constexpr std::string_view kLogEvent = "pellomire://log";
inline constexpr std::string_view kRemoteEvent = "pellomire://remote";
inline constexpr std::string_view kTuningHintEvent = "pellomire://tuning-hint";

struct PackStatePayload {
  std::string pack;
  PackState state = PackState::Idle;
};

struct RemoteNotice {
  struct Closed {
    std::string pack;
    std::optional<std::string> message;
  };
  struct Banned {
    std::string message;
  };
  struct SignedOut {};
  std::variant<Closed, Banned, SignedOut> v;
};

struct TuningHint {
  std::string pack;
  bool slow = false;
  std::optional<core::Tier> tier;
  std::uint32_t median = 0;
  std::uint32_t low = 0;
  bool shaders = false;
};

void emit_pack_state(AppHandle& app, const std::string& pack, PackState state);
void emit_remote(AppHandle& app, const RemoteNotice& notice);
void emit_log_record(AppHandle& app, const std::string& pack, const core::LogRecord& record);
// The log event's payload: {"pack": .., "record": ..}.
std::string log_event_payload(std::string_view pack, const core::LogRecord& record);
// The sink that sends the records of a pack's game to the page as log events.
core::RecordSink log_record_sink(AppHandle& app, std::string pack);
void emit_tuning_hint(AppHandle& app, const TuningHint& hint);

// The progress sink of one launch: it forwards a report to the page or drops it, so the page
// sees about ten ordinary reports a second plus every stage change and every completed step.
class ProgressReporter : public core::ProgressSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProgressReporter(AppHandle& app, Clock clock = nullptr);
  void report(core::ProgressPayload p) override;

 private:
  AppHandle& app_;
  Clock clock_;
  std::mutex sent_mutex_;
  std::chrono::steady_clock::time_point last_sent_;
  std::mutex stage_mutex_;
  std::optional<core::ProgressStage> last_stage_;
};

std::shared_ptr<ProgressReporter> new_progress_reporter(AppHandle& app,
                                                        ProgressReporter::Clock clock = nullptr);

}  // namespace pellomire::app

namespace pellomire::core::json {

template <>
struct Record<app::PackStatePayload> {
  static constexpr std::string_view expecting = "struct PackStatePayload";
  static constexpr auto fields = Fields{field("pack", &app::PackStatePayload::pack),
                                        field("state", &app::PackStatePayload::state)};
};

template <>
struct Record<app::TuningHint> {
  static constexpr std::string_view expecting = "struct TuningHint";
  static constexpr auto fields = Fields{
      field("pack", &app::TuningHint::pack), field("slow", &app::TuningHint::slow),
      field("tier", &app::TuningHint::tier), field("median", &app::TuningHint::median),
      field("low", &app::TuningHint::low),   field("shaders", &app::TuningHint::shaders),
  };
};

// Tagged by `kind`, which comes first.
template <>
struct Codec<app::RemoteNotice> {
  static bool decode(Cursor& c, app::RemoteNotice&) { return c.fail_here("not readable"); }
  static void encode(Writer& w, const app::RemoteNotice& n);
};

}  // namespace pellomire::core::json
