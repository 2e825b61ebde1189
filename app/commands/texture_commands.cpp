// player_textures, texture_preview, pick_png, set_texture and clear_texture: the profile
// screen's skin and cape. Nothing here writes launcher.json.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/commands.hpp"
#include "app/commands/commands_log.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/error.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/settings.hpp"
#include "platform/files.hpp"

namespace pellomire::app {

using core::runtime::Task;
namespace asio = boost::asio;

namespace {

// The settings together with an account already known to be present, so callers need not test the
// optional inside the config again. The account is a separate copy; the config keeps its own.
struct SignedIn {
  core::Config config;
  core::Account account;
};

// Reads the settings on each call and keeps nothing between calls, so a command sees a sign-in or
// sign-out made just before it. Both failures, unreadable settings and no account, come back as a
// CommandError that PM_CO_TRY hands on as the command's answer.
Task<core::Result<SignedIn, CommandError>> require_account(std::filesystem::path root) {
  auto config = co_await core::read_config(root);
  if (!config.ok()) co_return CommandError{config.error().display()};
  if (!config->account) co_return CommandError{"Нужно войти в аккаунт"};
  // Copied out before the config is moved from in the return below, because the account lives
  // inside that config.
  core::Account account = *config->account;
  co_return SignedIn{std::move(config).value(), std::move(account)};
}

Task<CommandResult> player_textures(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  auto root = state->data_root;
  PM_CO_TRY(SignedIn in, co_await require_account(root));
  std::string auth_url = in.config.auth_url;
  std::string uuid = in.account.uuid;
  auto textures = co_await core::auth::profile_textures(auth_url, uuid);
  if (!textures.ok()) co_return error_answer(textures.error());
  co_return json_answer(core::json::to_compact(*textures));
}

Task<CommandResult> texture_preview(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(bool cape, ctx.boolean("cape"));
  auto root = state->data_root;
  PM_CO_TRY(SignedIn in, co_await require_account(root));
  std::string auth_url = in.config.auth_url;
  std::string uuid = in.account.uuid;
  auto textures = co_await core::auth::profile_textures(auth_url, uuid);
  if (!textures.ok()) co_return error_answer(textures.error());
  // A profile without the requested texture is an ordinary state: the answer is null, not an
  // error, and nothing is downloaded.
  std::optional<std::string> url = cape ? textures->cape_url : textures->skin_url;
  if (!url) co_return null_answer();
  std::string address = *url;
  // The download is held to core::bounds::kTexture because the whole image is kept in memory and
  // then grows by about a third as base64: 3000 bytes become 4000 characters.
  auto image = co_await core::get_bytes(address, core::bounds::kTexture);
  if (!image.ok()) co_return error_answer(image.error());
  // Labelled PNG whatever the server sent: the page only ever draws it as an image.
  co_return json_answer(core::json::quote("data:image/png;base64," + core::base64_encode(*image)));
}

// Arguments and sign-in are checked before the file is touched. The file is then read on a
// blocking thread, and its bytes are moved into the upload, so what was measured is exactly what
// is sent.
Task<CommandResult> set_texture(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(std::string path, ctx.required_text("path"));
  PM_CO_TRY(bool cape, ctx.boolean("cape"));
  PM_CO_TRY(bool slim, ctx.boolean("slim"));
  auto root = state->data_root;
  PM_CO_TRY(SignedIn in, co_await require_account(root));

  // No real skin or cape comes near the bound: a larger file is refused before it is read, and
  // one within it is read once and sent from where it was read.
  struct Read {
    std::error_code ec;
    std::string bytes;
    std::optional<std::string> too_big;
  };
  // Runs away from the coroutine's thread, so it owns copies of the path and the bound. Every
  // outcome travels in Read: too_big for a refusal, ec for a failed read, otherwise the bytes.
  auto read = [file = core::utf8_path(path), bound = core::build_settings().texture_max_bytes]() {
    Read r;
    // With a size the text names it; without one, the file overran the bound during the read and
    // its true length is unknown, so only the limit is named.
    auto refuse = [&](std::optional<std::uint64_t> size) {
      const std::string name = core::path_text(file.filename());
      const std::string most = core::byte_size_text(bound);
      r.too_big = size ? fmt::format(
                             "файл «{}» слишком большой для скина или плаща: {}, а можно "
                             "не больше {}",
                             name, core::byte_size_text(*size), most)
                       : fmt::format(
                             "файл «{}» слишком большой для скина или плаща: можно не "
                             "больше {}",
                             name, most);
      return std::move(r);
    };
    // A failed size query is not an error in itself. It only skips the early refusal and the
    // reservation; the read below then reports the real error or meets the bound.
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(file, unknown);
    if (!unknown && size > bound) return refuse(size);
    if (!unknown) r.bytes.reserve(static_cast<std::size_t>(size));
    // Read one byte past the bound: a file that grows meanwhile, or that is no regular file,
    // is held to it as well.
    r.ec = platform::read_file_prefix(file, r.bytes, static_cast<std::size_t>(bound) + 1);
    // With a bound of 1000, up to 1001 bytes are asked for: 1000 received bytes pass, while 1001
    // prove that the file is larger.
    if (!r.ec && r.bytes.size() > bound) return refuse(std::nullopt);
    return r;
  };
  Read file = co_await core::runtime::blocking(std::move(read));
  if (file.too_big) co_return error_answer(*file.too_big);
  if (file.ec)
    co_return error_answer("не удалось прочитать файл: " + core::SourceError::os(file.ec).text);

  std::string auth_url = in.config.auth_url;
  core::Account account = in.account;
  auto done =
      co_await core::auth::upload_texture(auth_url, account, cape, slim, std::move(file.bytes));
  if (!done.ok()) co_return error_answer(done.error());
  co_return null_answer();
}

Task<CommandResult> clear_texture(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(bool cape, ctx.boolean("cape"));
  auto root = state->data_root;
  PM_CO_TRY(SignedIn in, co_await require_account(root));
  std::string auth_url = in.config.auth_url;
  core::Account account = in.account;
  auto done = co_await core::auth::delete_texture(auth_url, account, cape);
  if (!done.ok()) co_return error_answer(done.error());
  co_return null_answer();
}

// The dialog's answer on its way from the main thread to the waiting task; none when the
// dialog's callback went away without answering.
using DialogAnswer = std::optional<AppHandle::PickResult>;

// A one-shot channel: the first send resumes the waiting task, later ones are dropped.
class DialogChannel {
 public:
  // Stores what resumes the task and must run before the first send: an answer sent earlier would
  // find no callback, and no later send would make up for it. The handler is posted to its own
  // executor, or to the runtime's when it has none, so the task does not continue inside the
  // thread that called send.
  template <class Handler>
  void wait(Handler handler) {
    auto ex = asio::get_associated_executor(handler, core::runtime::executor());
    std::lock_guard lock(m_);
    // Captures the bare channel pointer, so whoever calls send must own the channel while the
    // callback runs; DialogSender does so through its shared_ptr.
    resume_ = core::runtime::detail::Callback([this, h = std::move(handler), ex]() mutable {
      asio::post(
          ex, [h = std::move(h), v = std::move(value_)]() mutable { std::move(h)(std::move(v)); });
    });
  }

  // May be called from any thread. The flag, the value and the callback change hands under one
  // lock, so of two competing senders exactly one resumes the task.
  void send(DialogAnswer answer) {
    core::runtime::detail::Callback resume;
    {
      std::lock_guard lock(m_);
      if (sent_) return;
      sent_ = true;
      value_ = std::move(answer);
      resume = std::move(resume_);
    }
    // Run after the lock is released. The callback reads value_ without locking, which holds
    // because sent_ is already set and no later send writes it.
    if (resume) resume();
  }

 private:
  std::mutex m_;
  bool sent_ = false;
  DialogAnswer value_;
  core::runtime::detail::Callback resume_;
};

// Held by the dialog's callback: closes the channel without an answer when the callback is
// dropped unanswered.
struct DialogSender {
  explicit DialogSender(std::shared_ptr<DialogChannel> c) : channel(std::move(c)) {}
  DialogSender(const DialogSender&) = delete;
  DialogSender& operator=(const DialogSender&) = delete;
  // After a real answer this send finds sent_ set and does nothing; otherwise it is what keeps the
  // task from waiting forever.
  ~DialogSender() { channel->send(std::nullopt); }
  std::shared_ptr<DialogChannel> channel;
};

// Turns the callback-style dialog into something a coroutine can await. The task suspends, the
// dialog is opened on the main thread, and the answer comes back through the channel. The app is
// held by reference and must outlive the dialog.
Task<DialogAnswer> ask_for_file(AppHandle& app, AppHandle::FileDialog dialog) {
  auto channel = std::make_shared<DialogChannel>();
  auto initiate = [&app, channel, dialog = std::move(dialog)](auto handler) mutable {
    channel->wait(std::move(handler));
    // Shared by the posted closure and the dialog's callback, including copies of it. The channel
    // is closed unanswered only when the last holder goes, which also covers a posted closure that
    // is destroyed without having run.
    auto sender = std::make_shared<DialogSender>(channel);
    app.post_to_main([&app, sender, dialog = std::move(dialog)]() mutable {
      auto done = [sender](AppHandle::PickResult r) { sender->channel->send(std::move(r)); };
      app.pick_file(dialog, std::move(done));
    });
  };
  DialogAnswer answer =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(DialogAnswer)>(
          std::move(initiate), asio::use_awaitable);
  co_return answer;
}

// Three outcomes are kept apart: a dialog that failed or vanished is an error, a dialog ended
// without a file is null, and a chosen file is its path as a JSON string. The file itself is not
// opened here.
Task<CommandResult> pick_png(Context& ctx) {
  AppHandle::FileDialog dialog{"Выберите файл", "Изображение PNG", {"png"}};
  auto answer = co_await ask_for_file(ctx.app(), dialog);
  if (!answer) co_return error_answer("диалог выбора файла закрылся неожиданно");
  if (!answer->ok()) {
    logger().warn("the file dialog failed: {}", answer->error());
    co_return error_answer("диалог выбора файла закрылся неожиданно");
  }
  const std::optional<std::filesystem::path>& chosen = answer->value();
  if (!chosen) co_return null_answer();
  co_return json_answer(core::json::quote(core::path_text(*chosen)));
}

}  // namespace

void register_texture_commands(Dispatcher& d) {
  d.add_task("player_textures", player_textures);
  d.add_task("texture_preview", texture_preview);
  d.add_task("pick_png", pick_png);
  d.add_task("set_texture", set_texture);
  d.add_task("clear_texture", clear_texture);
}

}  // namespace pellomire::app
