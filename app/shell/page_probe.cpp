/*
 * Reads a script and opens a results file named by the environment, then appends lines to that
 * file; a missing or empty variable, or a file that will not open, gives no probe.
 */
#include "app/shell/page_probe.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/base/build_info.hpp"

namespace pellomire::app {

std::optional<PageProbe> PageProbe::from_environment() {
  if (!core::build_info::kDevelopment) return std::nullopt;
  const char* script = std::getenv("PELLOMIRE_PAGE_PROBE");
  const char* results = std::getenv("PELLOMIRE_PAGE_PROBE_OUT");
  if (script == nullptr || *script == '\0' || results == nullptr || *results == '\0')
    return std::nullopt;
  std::ifstream in(script, std::ios::binary);
  if (!in) return std::nullopt;
  PageProbe probe;
  probe.script_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::FILE* out = std::fopen(results, "a");
  if (out == nullptr) return std::nullopt;
  // Copies of the probe share this stream, and the last one to go closes it.
  probe.out_.reset(out, &std::fclose);
  return probe;
}

void PageProbe::write(std::string_view line) const {
  std::fwrite(line.data(), 1, line.size(), out_.get());
  std::fputc('\n', out_.get());
  std::fflush(out_.get());
}

}  // namespace pellomire::app
