// The running process: its executable, a restart in place, and threads with a stack of a
// chosen size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellomire::platform {

// The executable this process was started from, as it was named at start-up: read once, so
// that a file renamed over it later (a self-update) is what a restart runs.
const std::filesystem::path& current_executable();

// Replaces this process with a new run of `executable` with the arguments (without the
// program name). Returns only on failure, with the system's reason.
std::string restart_process(const std::filesystem::path& executable,
                            const std::vector<std::string>& args);

// Runs `fn` on a new thread with a stack of `stack_size` bytes and waits for it to end. None
// when the thread ran, else why it could not be created; an exception of `fn` is thrown again
// on the calling thread.
std::optional<std::string> run_on_thread_with_stack(std::size_t stack_size, const std::string& name,
                                                    const std::function<void()>& fn);

}  // namespace pellomire::platform
