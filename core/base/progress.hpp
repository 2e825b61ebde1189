// Progress of a launch's preparation, reported through one sink that the shell implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/json.hpp"

namespace pellomire::core {

enum class ProgressStage : std::uint8_t { Metadata, Java, Minecraft, Loader, Content, Launch };
enum class ProgressUnit : std::uint8_t { Bytes, Items };

struct ProgressPayload {
  ProgressStage stage = ProgressStage::Metadata;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  ProgressUnit unit = ProgressUnit::Bytes;
  std::optional<std::string> detail;
};

// Downloads and the preparation report through this; they know nothing of what is behind it.
// `report` may be called from any thread and returns at once.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(ProgressPayload p) = 0;
};

// The name of a stage in the summary log line of a download batch.
std::string_view stage_label(ProgressStage s);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct EnumNames<ProgressStage> {
  static constexpr std::string_view expecting = "enum ProgressStage";
  static constexpr std::array<std::string_view, 6> names{"metadata", "java",    "minecraft",
                                                         "loader",   "content", "launch"};
};

template <>
struct EnumNames<ProgressUnit> {
  static constexpr std::string_view expecting = "enum ProgressUnit";
  static constexpr std::array<std::string_view, 2> names{"bytes", "items"};
};

template <>
struct Record<ProgressPayload> {
  static constexpr std::string_view expecting = "struct ProgressPayload";
  static constexpr auto fields = Fields{
      field("stage", &ProgressPayload::stage),   field("done", &ProgressPayload::done),
      field("total", &ProgressPayload::total),   field("unit", &ProgressPayload::unit),
      field("detail", &ProgressPayload::detail),
  };
};

}  // namespace pellomire::core::json
