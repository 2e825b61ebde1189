// Records of the game's output, as the game log screen and the "pellomire://log" event carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace pellomire::core {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error, Fatal, Raw };

struct LogRecord {
  // Whole milliseconds since 1970-01-01 UTC.
  std::optional<std::uint64_t> time;
  LogLevel level = LogLevel::Raw;
  std::optional<std::string> logger;
  std::optional<std::string> thread;
  std::string message;
  std::optional<std::string> throwable;
};

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct EnumNames<LogLevel> {
  static constexpr std::string_view expecting = "enum LogLevel";
  static constexpr std::array<std::string_view, 7> names{"trace", "debug", "info", "warn",
                                                         "error", "fatal", "raw"};
};

// The writer of a record: members in this order, absent ones as null.
template <>
struct Record<LogRecord> {
  static constexpr std::string_view expecting = "struct LogRecord";
  static constexpr auto fields = std::tuple{
      field("time", &LogRecord::time),       field("level", &LogRecord::level),
      field("logger", &LogRecord::logger),   field("thread", &LogRecord::thread),
      field("message", &LogRecord::message), field("throwable", &LogRecord::throwable),
  };
};

}  // namespace pellomire::core::json
