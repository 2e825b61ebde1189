// The running process: its executable, a restart in place, threads with a stack of a chosen
// size, and what its allocator keeps of the memory it frees.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pellomire::platform {

// The executable this process was started from, as it was named at start-up: read once, so
// that a file renamed over it later (a self-update) is what a restart runs.
const std::filesystem::path& current_executable();

// This process told apart from every other process of the computer, now and later (a process
// number is given again once its process has ended): a text of digits and ".", fit for a file
// name.
const std::string& process_mark();
// Whether the process a mark names is running; a text that is no mark names none.
bool process_running(std::string_view mark);

// Replaces this process with a new run of `executable` with the arguments (without the
// program name). Returns only on failure, with the system's error.
std::error_code restart_process(const std::filesystem::path& executable,
                                const std::vector<std::string>& args);

// The processors this process may run on: fewer than the computer has when the system or the
// player holds it to some. At least one.
unsigned usable_processors();

// From now on the memory any thread frees goes back to the system once more than a little of it
// lies free at the end of what that thread's allocator holds. Left to itself, the allocator
// learns from the large blocks it sees freed to keep that much for each thread, and a pool of
// many threads that each take tens of MB now and then would hold all of it for good.
void return_freed_memory();

// Gives back to the system the free memory the allocators of all threads hold between blocks
// still in use: after work that took much of it for a while.
void release_free_memory();

// Runs `fn` on a new thread with a stack of `stack_size` bytes and waits for it to end. None
// when the thread ran, else why it could not be created; an exception of `fn` is thrown again
// on the calling thread.
std::optional<std::string> run_on_thread_with_stack(std::size_t stack_size, const std::string& name,
                                                    const std::function<void()>& fn);

}  // namespace pellomire::platform
