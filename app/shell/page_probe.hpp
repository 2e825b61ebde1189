// A measuring script for the page benchmark: a development build started with
// PELLOMIRE_PAGE_PROBE naming a script file and PELLOMIRE_PAGE_PROBE_OUT naming a results file
// injects the script into the page's own world and appends each line the script posts to the
// results file, so a benchmark can see the page's frames and screens from outside. Release
// builds and runs without the variables inject nothing and listen to nothing.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellomire::app {

class PageProbe {
 public:
  // The probe the environment asks for, or none; none too when its script cannot be read.
  static std::optional<PageProbe> from_environment();

  const std::string& script() const { return script_; }
  // Appends `line` and a line break to the results file at once, so a reader sees it whole.
  void write(std::string_view line) const;

 private:
  std::string script_;
  std::shared_ptr<std::FILE> out_;
};

}  // namespace pellomire::app
