// Whether the signed-in player is a tester, as the community's launcher API tells.
#pragma once

#include <string>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/foundation/config.hpp"

namespace pellomire::core {

struct Access {
  bool tester = false;
};

// Asks `{auth_url}/api/launcher/access` with the account's token (30 s for the whole
// request, its retries after a transient failure included). A service without the route (404)
// counts the player as no tester.
runtime::Task<Result<bool>> check_access(std::string auth_url, Account account);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<Access> {
  static constexpr std::string_view expecting = "struct Access";
  static constexpr auto fields = Fields{field("tester", &Access::tester)};
};

}  // namespace pellomire::core::json
