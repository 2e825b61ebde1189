/*
 * Wakes waiting coroutines through a generation counter, and builds the application state at
 * start-up. Each send raises the counter and empties the waiter map; a receiver compares the
 * counter with the value it last saw, so a message sent between two waits is still noticed. One
 * mutex guards the counter and the map.
 */
#include "app/state.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>

#include "core/base/build_info.hpp"
#include "core/base/log.hpp"
#include "core/base/version.hpp"
#include "core/foundation/dirs.hpp"

namespace pellomire::app {

namespace asio = boost::asio;

std::shared_ptr<CloseSignal> CloseSignal::make() {
  std::shared_ptr<CloseSignal> c(new CloseSignal());
  // `subscribe` and the cancellation handler lock this weak pointer to get an owner; a shared one
  // would keep the channel alive for ever.
  c->self_ = c;
  return c;
}

CloseSignal::Receiver CloseSignal::subscribe() {
  std::lock_guard lock(m_);
  return Receiver(self_.lock(), generation_);
}

std::size_t CloseSignal::send() {
  std::map<std::uint64_t, core::runtime::detail::Callback> woken;
  {
    std::lock_guard lock(m_);
    ++generation_;
    // Taking the waiters out under the lock makes this call their sole owner, and they are then
    // called with the mutex free.
    woken.swap(waiters_);
  }
  for (auto& [id, w] : woken)
    w();
  return woken.size();
}

core::runtime::Task<void> CloseSignal::Receiver::recv() {
  auto& ch = *channel_;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&ch, this](auto handler) {
        auto ex = asio::get_associated_executor(handler, core::runtime::executor());
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(ch.m_);
        // Check and registration share one lock, so a send cannot slip between them and be missed.
        // With `seen_` at 3 and the counter at 5, the wait ends at once.
        if (ch.generation_ > seen_) {
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { h(boost::system::error_code()); });
          return;
        }
        auto aborted = std::make_shared<bool>(false);
        const std::uint64_t id = ch.next_waiter_++;
        ch.waiters_.emplace(id, [h = std::move(handler), ex, aborted]() mutable {
          // Posting resumes the receiver on its own executor, not inside `send` or the
          // cancellation.
          asio::post(ex, [h = std::move(h), aborted]() mutable {
            h(*aborted ? boost::system::error_code(asio::error::operation_aborted)
                       : boost::system::error_code());
          });
        });
        if (slot.is_connected()) {
          // The channel outlives the wait: the receiver that waits holds it.
          slot.assign([c = ch.self_.lock(), id, aborted](asio::cancellation_type) {
            core::runtime::detail::Callback waiter;
            {
              std::lock_guard l(c->m_);
              auto it = c->waiters_.find(id);
              // Whoever removes the entry completes the wait, so the handler runs once: if a send
              // took it first, the cancellation does nothing.
              if (it == c->waiters_.end()) return;
              waiter = std::move(it->second);
              c->waiters_.erase(it);
              *aborted = true;
            }
            waiter();
          });
        }
      },
      asio::use_awaitable);
  std::lock_guard lock(ch.m_);
  // Jumps to the latest generation, which merges several sends into one. A cancelled wait throws
  // before this point and leaves `seen_` as it was.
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
