// Log targets. Every module writes through a logger named by its module path
// ("pellomire_core::download"); all of them share the sinks installed at start-up.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace pellomire::core::log {

spdlog::logger& target(std::string_view name);

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The line format: UTC time with six digits of fraction, the level in five characters, the
// target, ": " and the message.
std::unique_ptr<spdlog::formatter> line_formatter();

}  // namespace pellomire::core::log
