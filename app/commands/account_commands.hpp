// The signed-in account: login, register, session_check and logout, and what the game session
// uses to drop a session the server refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "core/base/runtime.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::app {

// `s` without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view s);

// The nickname rule, for a nickname already trimmed: 3 to 16 characters, each an ASCII letter,
// a digit or "_". None when it holds, else the player's message.
std::optional<std::string> check_nickname(std::string_view nickname);

// Signs the player out when the stored session is the one the server refused (the stored access
// token equals `refused`'s); a different account signed in meanwhile stays. Never fails; logs.
core::runtime::Task<void> forget_refused_session(AppState* state, core::Account refused);

}  // namespace pellomire::app
