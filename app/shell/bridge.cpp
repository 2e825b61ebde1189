/*
 * Takes a call from the page, parses it and routes it by the prefix of its name: prefixed names
 * are served here if the build grants them, the rest go to the dispatcher. An update takes two
 * calls linked through the app's resources: the download stores a package and answers with its id,
 * and the install needs that id beside the update's own. Both run as spawned tasks and answer
 * later, while the other shell operations answer before they return.
 */
#include "app/shell/bridge.hpp"

#include <fmt/format.h>

#include "app/updater.hpp"
#include "core/base/json.hpp"
#include "core/base/runtime.hpp"

namespace pellomire::app {

namespace {

using core::json::quote;

// The update, root and progress are taken by value so that they live in the coroutine's frame
// across suspension. The app is a bare pointer and must outlive the task.
core::runtime::Task<CommandResult> run_download(AppHandle* app, UpdateHandle update,
                                                std::filesystem::path root,
                                                DownloadProgress progress) {
  auto r = co_await download_update(update, root, progress);
  if (!r.ok()) co_return error_answer(r.error());
  auto package = std::make_shared<UpdatePackage>(std::move(r).value());
  ResourceId rid = app->resources().add(std::move(package));
  co_return json_answer(std::to_string(rid));
}

core::runtime::Task<CommandResult> run_install(std::shared_ptr<UpdatePackage> package) {
  // Installs from a copy, because the resource table may still share the original.
  UpdatePackage copy = *package;
  auto r = co_await install_update(copy);
  co_return r.ok() ? null_answer() : error_answer(r.error());
}

// Writes one event as JSON by hand; the last two braces close the data and the whole. A 512-byte
// chunk on channel 7 gives {"channel":7,"event":"Progress","data":{"chunkLength":512}}. A start of
// unknown length has empty data.
std::string download_event_json(std::uint32_t channel, const DownloadEvent& e) {
  std::string out = "{\"channel\":" + std::to_string(channel) + ",\"event\":";
  switch (e.kind) {
    case DownloadEvent::Kind::Started:
      out += "\"Started\",\"data\":{";
      if (e.content_length) out += "\"contentLength\":" + std::to_string(*e.content_length);
      out += "}}";
      break;
    case DownloadEvent::Kind::Progress:
      out += "\"Progress\",\"data\":{\"chunkLength\":" + std::to_string(e.chunk_length) + "}}";
      break;
    case DownloadEvent::Kind::Finished:
      out += "\"Finished\",\"data\":{}}";
      break;
  }
  return out;
}

}  // namespace

std::string reply_json(const CommandResult& r) {
  // A value is pasted in unquoted, so it must be JSON already; an error is plain text and is
  // quoted here.
  return r.ok() ? "{\"ok\":" + r.value() + "}" : "{\"error\":" + quote(r.error().text) + "}";
}

void Bridge::call_message(std::string_view message, Respond respond) {
  // With exceptions off, bad JSON comes back as a discarded value, which the next check must rule
  // out before looking for the name.
  nlohmann::json m = nlohmann::json::parse(message, nullptr, false);
  if (m.is_discarded() || !m.is_object() || !m.contains("name") || !m["name"].is_string()) {
    respond(error_answer("the bridge received a malformed call"));
    return;
  }
  std::string name = m["name"].get<std::string>();
  nlohmann::json args = m.contains("args") ? m["args"] : nlohmann::json::object();
  call(name, std::move(args), std::move(respond));
}

void Bridge::call(const std::string& name, nlohmann::json args, Respond respond) {
  // A name shorter than the prefix just compares unequal. A prefixed name never reaches the
  // dispatcher, and one not granted gets the same answer as an unknown command.
  if (std::string_view(name).substr(0, shell_op::kPrefix.size()) == shell_op::kPrefix) {
    if (!context_.page_operations.contains(name)) {
      respond(error_answer(command_not_found(name)));
      return;
    }
    shell_operation(name, std::move(args), std::move(respond));
    return;
  }
  // The invocation takes the callback with it, so a copy stays here for a name the dispatcher
  // turns down. Answering once relies on a refused invocation leaving its own copy uncalled.
  Respond kept = respond;
  Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.respond = std::move(respond);
  if (!dispatcher_.invoke_dispatch(std::move(inv))) kept(error_answer(command_not_found(name)));
}

void Bridge::shell_operation(const std::string& name, nlohmann::json args, Respond respond) {
  Context ctx(app_, dispatcher_.state(), name, std::move(args), false);
  if (name == shell_op::kVersion) return respond(json_answer(quote(context_.version)));
  if (name == shell_op::kMinimize) {
    window_.minimize();
    return respond(null_answer());
  }
  if (name == shell_op::kToggleMaximize) {
    window_.toggle_maximize();
    return respond(null_answer());
  }
  if (name == shell_op::kClose) {
    window_.close();
    return respond(null_answer());
  }
  if (name == shell_op::kIsMaximized)
    return respond(json_answer(window_.is_maximized() ? "true" : "false"));
  if (name == shell_op::kStartDragging) {
    window_.start_dragging();
    return respond(null_answer());
  }
  // Control comes back only when the restart failed, hence an error answer without a check.
  if (name == shell_op::kRestart) return respond(error_answer(window_.restart()));
  if (name == shell_op::kHoldLogRecords) {
    auto hold = ctx.boolean("hold");
    if (!hold.ok()) return respond(std::move(hold).error());
    auto stream = ctx.optional_text("stream");
    if (!stream.ok()) return respond(std::move(stream).error());
    // A missing stream becomes the empty name, which browser mode matches to no listener.
    app_.hold_log_records(stream->value_or(""), *hold);
    return respond(null_answer());
  }
  if (name == shell_op::kResourceClose) {
    auto rid = ctx.value<ResourceId>("rid");
    if (!rid.ok()) return respond(std::move(rid).error());
    if (!app_.resources().close(*rid))
      return respond(error_answer(fmt::format("ресурс {} не найден", *rid)));
    return respond(null_answer());
  }
  if (name == shell_op::kUpdateDownload) {
    auto rid = ctx.value<ResourceId>("rid");
    if (!rid.ok()) return respond(std::move(rid).error());
    auto channel = ctx.value<std::uint32_t>("channel");
    if (!channel.ok()) return respond(std::move(channel).error());
    auto update = app_.resources().get<UpdateHandle>(*rid);
    if (!update) return respond(error_answer("нечего скачивать: обновление не найдено"));
    auto state = ctx.state();
    if (!state.ok()) return respond(std::move(state).error());
    AppHandle* app = &app_;
    std::uint32_t ch = *channel;
    // Progress can arrive after this function has returned, so the lambda holds copies of the
    // pointer and the channel, not references to locals.
    DownloadProgress progress = [app, ch](const DownloadEvent& e) {
      app->emit(kUpdateDownloadEvent, download_event_json(ch, e));
    };
    core::runtime::spawn(
        answer_task(name, run_download(app, *update, (*state)->data_root, std::move(progress)),
                    std::move(respond)));
    return;
  }
  if (name == shell_op::kUpdateInstall) {
    auto rid = ctx.value<ResourceId>("rid");
    if (!rid.ok()) return respond(std::move(rid).error());
    auto package_rid = ctx.value<ResourceId>("packageRid");
    if (!package_rid.ok()) return respond(std::move(package_rid).error());
    auto package = app_.resources().get<UpdatePackage>(*package_rid);
    // The update's id is only checked to be still held; what gets installed is the package. The
    // task shares ownership of it, so closing its id meanwhile does not free it.
    if (!app_.resources().get<UpdateHandle>(*rid) || !package)
      return respond(error_answer("нечего устанавливать: обновление не скачано"));
    core::runtime::spawn(answer_task(name, run_install(std::move(package)), std::move(respond)));
    return;
  }
  // Reached by a granted name that has no branch above.
  respond(error_answer(command_not_found(name)));
}

}  // namespace pellomire::app
