/*
 * Runs coroutines on a shared io_context and blocking jobs on a separate pool, both created on
 * first use and never destroyed. Pauses go through a replaceable sleeper, or a real timer when
 * none is set. A coroutine that gets the asynchronous mutex is resumed by a post to its own
 * executor, so it never runs inside the call that released the lock.
 */
#include "core/base/runtime.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/log.hpp"
#include "platform/process.hpp"

namespace pellomire::core::runtime {

unsigned processors() {
  static const unsigned n = platform::usable_processors();
  return n;
}

namespace {

struct Runtime {
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued; without it the workers could end before
  // the first task arrives.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;

  Runtime() {
    platform::return_freed_memory();
    unsigned n = std::max(2u, processors());
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] { io.run(); });
    }
  }
};

// Left allocated on purpose: destroying the vector of still joinable threads at exit would call
// std::terminate.
Runtime& runtime() {
  static Runtime* r = new Runtime();
  return *r;
}

std::mutex& sleeper_mutex() {
  static std::mutex m;
  return m;
}

Sleeper& sleeper_slot() {
  static Sleeper s;
  return s;
}

}  // namespace

asio::io_context& io() {
  return runtime().io;
}
asio::any_io_executor executor() {
  return runtime().io.get_executor();
}

asio::thread_pool& blocking_pool() {
  // Enough threads that sixteen downloads and hashing jobs never wait for each other. Any of them
  // may take tens of MB for a while, and none keeps them.
  static auto* pool = [] {
    platform::return_freed_memory();
    // Twice the processors but at least 16: 4 processors give 16 threads, 12 give 24.
    return new asio::thread_pool(std::max(16u, processors() * 2));
  }();
  return *pool;
}

void set_sleeper(Sleeper s) {
  std::lock_guard lock(sleeper_mutex());
  sleeper_slot() = std::move(s);
}

void reset_sleeper() {
  set_sleeper(nullptr);
}

Task<void> sleep_for(Duration d) {
  Sleeper s;
  {
    // The sleeper is copied out so that the mutex is released before the co_await; the coroutine
    // may resume on another thread, which must not unlock it.
    std::lock_guard lock(sleeper_mutex());
    s = sleeper_slot();
  }
  if (s) {
    co_await s(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

void log_task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::target("pellomire_core::runtime").error("a background task failed: {}", ex.what());
  } catch (...) {
    log::target("pellomire_core::runtime").error("a background task failed");
  }
}

}  // namespace detail

void spawn(Task<void> t) {
  asio::co_spawn(executor(), std::move(t), [](std::exception_ptr e) {
    if (e) detail::log_task_failure(e);
  });
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler, executor());
        // Testing locked_ and joining the queue happen under one hold of m_, so an unlock cannot
        // slip between them and leave this waiter asleep.
        std::unique_lock lock(m_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.emplace_back(
            [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
      },
      asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::locked() const {
  std::lock_guard lock(m_);
  return locked_;
}

void AsyncMutex::unlock() {
  // Called only after m_ is released. locked_ turns false only when the queue is empty, so a
  // newcomer cannot overtake those waiting.
  detail::Callback next;
  {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The lock passes straight to the next waiter: it stays taken.
  next();
}

}  // namespace pellomire::core::runtime
