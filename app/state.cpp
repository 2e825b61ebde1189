#include "app/state.hpp"

#include "core/build_info.hpp"
#include "core/dirs.hpp"
#include "core/log.hpp"
#include "core/version.hpp"

namespace pellomire::app {

namespace asio = boost::asio;

std::shared_ptr<CloseSignal> CloseSignal::make() {
  std::shared_ptr<CloseSignal> c(new CloseSignal());
  c->self_ = c;
  return c;
}

CloseSignal::Receiver CloseSignal::subscribe() {
  std::lock_guard lock(m_);
  return Receiver(self_.lock(), generation_);
}

std::size_t CloseSignal::send() {
  std::vector<core::runtime::detail::Callback> woken;
  {
    std::lock_guard lock(m_);
    ++generation_;
    woken.swap(waiters_);
  }
  for (auto& w : woken)
    w();
  return woken.size();
}

core::runtime::Task<void> CloseSignal::Receiver::recv() {
  auto& ch = *channel_;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&ch, this](auto handler) {
        auto ex = asio::get_associated_executor(handler, core::runtime::executor());
        std::unique_lock lock(ch.m_);
        if (ch.generation_ > seen_) {
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        ch.waiters_.emplace_back(
            [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
      },
      asio::use_awaitable);
  std::lock_guard lock(ch.m_);
  seen_ = ch.generation_;
}

AppState::AppState(std::filesystem::path root)
    : data_root(std::move(root)),
      pack_states(std::make_shared<std::pair<std::mutex, std::map<std::string, PackState>>>()),
      close_signal(CloseSignal::make()),
      device_reports(std::make_shared<DeviceReports>()) {}

core::Result<std::unique_ptr<AppState>> make_app_state() {
  std::string version = core::build_info::kVersion;
  auto& lib = core::log::target("pellomire_lib");
  lib.info("Pellomire {}", version);
  core::set_launcher_version(version);
  PM_TRY(auto root, core::find_data_root());
  PM_TRY_VOID(core::check_data_root(root));
  core::log::target("pellomire_lib::state").info("data folder: {}", core::path_text(root));
  return std::make_unique<AppState>(std::move(root));
}

}  // namespace pellomire::app
