// check_update: looks for a newer launcher on every region's file host, the active region
// first, and keeps what it found in the calling window's resource table for the shell's
// download and install.
#include <memory>

#include "app/commands/commands.hpp"
#include "app/updater.hpp"
#include "core/base/build_info.hpp"
#include "core/foundation/region.hpp"
#include "core/update/update.hpp"

namespace pellomire::app {

using core::runtime::Task;

namespace {

// Neither the result nor a failure is logged: the page polls, and a failed check is only the
// answer it gets.
Task<CommandResult> check_update(Context& ctx) {
  auto order = core::update::check_order(core::current_region(), core::region_table());
  auto endpoints = core::update::update_endpoints(order);
  if (!endpoints.ok()) co_return error_answer(endpoints.error());

  core::update::CheckOptions options;
  options.endpoints = std::move(endpoints).value();
  options.current_version = core::build_info::kVersion;
  auto found = co_await core::update::check(std::move(options));
  if (!found.ok()) co_return error_answer(found.error());
  if (!*found) co_return null_answer();

  core::update::FoundUpdate& u = **found;
  auto handle = std::make_shared<UpdateHandle>();
  handle->current_version = u.current_version;
  handle->version = u.version;
  handle->date = u.date;
  handle->body = u.body;
  handle->raw_json = u.raw_json;
  handle->url = u.package.url;
  handle->signature = u.package.signature;

  core::update::UpdateMetadata meta;
  meta.rid = ctx.app().resources().add(std::move(handle));
  meta.current_version = std::move(u.current_version);
  meta.version = std::move(u.version);
  meta.date = std::move(u.date);
  meta.body = std::move(u.body);
  meta.raw_json = std::move(u.raw_json);
  co_return json_answer(core::json::to_compact(meta));
}

}  // namespace

void register_update_commands(Dispatcher& d) {
  d.add_task("check_update", check_update);
}

}  // namespace pellomire::app
