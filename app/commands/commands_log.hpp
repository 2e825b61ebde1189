// The log the command handlers write to.
#pragma once

#include <spdlog/logger.h>

#include "core/base/log.hpp"

namespace pellomire::app {

inline spdlog::logger& logger() {
  return core::log::target("pellomire_lib::commands");
}

}  // namespace pellomire::app
