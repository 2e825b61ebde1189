# The libraries' heavy headers (Asio, nlohmann-json, spdlog and fmt, GoogleTest, the standard
# library's) are parsed once for a group of targets that are compiled with the same options, and
# every source of the group starts from the parsed state instead of reading them again. The
# group's first target makes the precompiled header; the others reuse it, so their options and
# the definitions their libraries bring must be those of the first (a reused header made with
# other options stops the build at -Winvalid-pch).
# A build through ccache keeps them off by default: ccache does not cache a source compiled with
# a precompiled header, and its cache is the faster road for a build that is made again and again.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(_pch_default OFF)
else()
  set(_pch_default ON)
endif()
option(PELLOMIRE_PRECOMPILED_HEADERS "parse the libraries' heavy headers once for many sources"
       ${_pch_default})

set(PELLOMIRE_PCH_STANDARD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <exception> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
  <optional> <set> <sstream> <stdexcept> <string> <string_view> <system_error> <thread>
  <tuple> <type_traits> <unordered_map> <utility> <variant> <vector>)
set(PELLOMIRE_PCH_CORE
  ${PELLOMIRE_PCH_STANDARD}
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/logger.h>)

# pellomire_precompile(TARGET HEADERS ...): TARGET makes the group's header.
function(pellomire_precompile target)
  if(PELLOMIRE_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# pellomire_reuse_precompiled(TARGET FROM): TARGET's sources start from FROM's header.
function(pellomire_reuse_precompiled target from)
  if(PELLOMIRE_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
