/*
 * Hands out named spdlog loggers that all write to one shared distributing sink. target() creates
 * a logger on first use and returns the same one afterwards. add_sink() and remove_sink() change
 * the shared sink, so loggers that already exist follow the change too.
 */
#include "core/base/log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

namespace pellomire::core::log {

namespace {

class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static const char* names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    const char* n = names[static_cast<int>(msg.level)];
    // Copies exactly five characters, so every name above must be padded to that width.
    dest.append(n, n + 5);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

struct Registry {
  std::mutex m;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// The registry is never deleted, so loggers stay usable while static objects are destroyed at
// exit.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag is registered first because set_pattern() compiles the pattern and looks up '*' while
  // doing so.
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

// One lock covers lookup and insertion, so two threads cannot create the same name twice. Entries
// are never erased, which keeps the returned reference valid.
spdlog::logger& target(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return *it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  auto [pos, _] = r.loggers.emplace(std::string(name), logger);
  return *pos->second;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(line_formatter());
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().sinks->remove_sink(sink);
}

}  // namespace pellomire::core::log
