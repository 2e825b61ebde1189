// The JSON library's two document types under the community's names: `Json` for what it reads
// and answers, `OrderedJson` where the members keep the order they were written or sent in.
#pragma once

#include <nlohmann/json.hpp>

namespace pellomire::community {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace pellomire::community
