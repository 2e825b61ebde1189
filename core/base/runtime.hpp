// The task runtime: one io_context run by one thread per logical processor, a separate pool for
// blocking work, timers that tests can replace, and a FIFO asynchronous mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellomire::core::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The processors this process may run on (fewer than the machine has when the system or the
// player holds it to some): the runtime runs a worker thread on each.
unsigned processors();
// The runtime's io_context, started with its worker threads on first use.
asio::io_context& io();
asio::any_io_executor executor();
// The pool that runs blocking work (file I/O, hashing, archive extraction, surveys).
asio::thread_pool& blocking_pool();

namespace detail {

// A move-only callable, for handlers kept in queues.
class Callback {
 public:
  Callback() = default;
  template <class F>
  explicit Callback(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() {
    auto p = std::move(p_);
    (*p)();
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void operator()() = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void operator()() override { f(); }
    F f;
  };
  std::unique_ptr<Base> p_;
};

// A job that throws hands its exception to the waiting coroutine, which rethrows it: nothing
// escapes into the pool's threads, where it would end the process.
template <class R, class F>
auto blocking_op(F f) {
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [f = std::move(f)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler, executor());
          asio::post(blocking_pool(), [f = std::move(f), h = std::move(handler), ex]() mutable {
            std::exception_ptr failure;
            try {
              f();
            } catch (...) {
              failure = std::current_exception();
            }
            asio::post(ex, [h = std::move(h), failure]() mutable { std::move(h)(failure); });
          });
        },
        asio::use_awaitable);
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::exception_ptr, std::optional<R>)>(
        [f = std::move(f)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler, executor());
          asio::post(blocking_pool(), [f = std::move(f), h = std::move(handler), ex]() mutable {
            std::exception_ptr failure;
            std::optional<R> r;
            try {
              r.emplace(f());
            } catch (...) {
              failure = std::current_exception();
            }
            asio::post(ex, [h = std::move(h), failure, r = std::move(r)]() mutable {
              std::move(h)(failure, std::move(r));
            });
          });
        },
        asio::use_awaitable);
  }
}

// Logs ERROR for a task that ended by an exception.
void log_task_failure(std::exception_ptr e);

}  // namespace detail

// Runs f on the blocking pool; the calling coroutine resumes on its own executor. An exception
// of f is rethrown in the calling coroutine.
template <class F>
auto blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::blocking_op<void>(std::move(f));
  } else {
    std::optional<R> r = co_await detail::blocking_op<R>(std::move(f));
    co_return std::move(*r);
  }
}

using Duration = std::chrono::milliseconds;

// What the player reads when a task or a job ended by an exception nobody planned for; the
// log has the detail.
inline constexpr std::string_view kUnexpectedFailure =
    "Непредвиденная ошибка лаунчера, подробности в журнале launcher.log";

// How a blocking job waited for with a time limit did not give its result.
struct JobFailure {
  bool timed_out = false;
  // The job's own failure (it threw), in English for the log; empty for a time-out. The player
  // reads kUnexpectedFailure instead.
  std::string text;
};

// Runs f on the blocking pool and waits for it at most `limit`, counted from now on the real
// clock (the test sleeper does not shorten it). A job still running when the limit passes goes
// on; its result is dropped when it ends, and nothing here waits for it or holds a lock for it.
// The calling coroutine resumes on its own executor.
template <class F>
auto blocking_within(Duration limit, F f)
    -> Task<std::pair<std::optional<std::invoke_result_t<F&>>, JobFailure>>;

// Every pause of the back end goes through the sleeper. Tests install one that records the
// pause and returns at once, so no test waits real seconds.
using Sleeper = std::function<Task<void>(Duration)>;
void set_sleeper(Sleeper s);
void reset_sleeper();
Task<void> sleep_for(Duration d);

// Starts a task on the runtime. Tasks report errors as values; one that throws all the same
// is logged at ERROR and ends alone, and the process goes on.
void spawn(Task<void> t);

// Runs a task on the runtime and waits for it on the calling thread (never call it from a
// runtime thread); an exception of the task is rethrown here.
template <class T>
T block_on(Task<T> t) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(
      executor(),
      [&]() -> Task<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p.set_value();
          } else {
            p.set_value(co_await std::move(t));
          }
        } catch (...) {
          p.set_exception(std::current_exception());
        }
      },
      asio::detached);
  return f.get();
}

namespace detail {

// What the job and its timer share; the first of them to end answers the waiting coroutine.
template <class R>
struct BoundedJob {
  std::mutex m;
  bool ended = false;
  std::optional<R> value;
  JobFailure failure;
  Callback resume;

  // Gives the outcome to the waiter unless the other side ended first; true when it was taken.
  template <class Fill>
  bool end(Fill fill) {
    Callback r;
    {
      std::lock_guard lock(m);
      if (ended) return false;
      ended = true;
      fill(*this);
      r = std::move(resume);
    }
    if (r) r();
    return true;
  }
};

}  // namespace detail

template <class F>
auto blocking_within(Duration limit, F f)
    -> Task<std::pair<std::optional<std::invoke_result_t<F&>>, JobFailure>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "blocking_within needs a job with a result");
  auto shared = std::make_shared<detail::BoundedJob<R>>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler, executor());
        {
          std::lock_guard lock(shared->m);
          shared->resume = detail::Callback(
              [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
        }
        auto timer = std::make_shared<asio::steady_timer>(executor(), limit);
        timer->async_wait([shared, timer](const boost::system::error_code& ec) {
          if (ec) return;  // cancelled: the job ended first
          shared->end([](detail::BoundedJob<R>& s) { s.failure.timed_out = true; });
        });
        asio::post(blocking_pool(), [shared, timer, f = std::move(f)]() mutable {
          std::optional<R> value;
          JobFailure failure;
          try {
            value.emplace(f());
          } catch (const std::exception& e) {
            failure.text = std::string("the job failed: ") + e.what();
          } catch (...) {
            failure.text = "the job failed";
          }
          bool taken = shared->end([&](detail::BoundedJob<R>& s) {
            s.value = std::move(value);
            s.failure = std::move(failure);
          });
          if (taken) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        });
      },
      asio::use_awaitable);
  std::lock_guard lock(shared->m);
  co_return std::pair{std::move(shared->value), std::move(shared->failure)};
}

// A value handed from one task to another once: the first `send` wins and later ones are
// refused; one `receive` waits for it. Either side may run on any thread.
template <class T>
class OneShot {
 public:
  // False when a value was sent already (this one is dropped).
  bool send(T value) {
    detail::Callback resume;
    {
      std::lock_guard lock(m_);
      if (sent_) return false;
      sent_ = true;
      value_.emplace(std::move(value));
      resume = std::move(waiter_);
    }
    if (resume) resume();
    return true;
  }

  bool sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }

  // Waits for the value; call it once.
  Task<T> receive() {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler, executor());
          std::unique_lock lock(m_);
          auto deliver = [this, h = std::move(handler), ex]() mutable {
            asio::post(ex, [h = std::move(h), v = std::move(*value_)]() mutable {
              std::move(h)(std::move(v));
            });
          };
          if (sent_) {
            lock.unlock();
            deliver();
            return;
          }
          waiter_ = detail::Callback(std::move(deliver));
        },
        asio::use_awaitable);
  }

 private:
  mutable std::mutex m_;
  bool sent_ = false;
  std::optional<T> value_;
  detail::Callback waiter_;
};

// The handle of a task started with `spawn_joinable`. The task runs whether or not anybody
// joins it; dropping the handle only discards its result.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<OneShot<std::optional<T>>> result)
      : result_(std::move(result)) {}

  bool valid() const { return result_ != nullptr; }
  bool finished() const { return result_ && result_->sent(); }
  // Waits for the task's result; none when the task ended by an exception. Call it once.
  Task<std::optional<T>> join() {
    auto result = std::move(result_);
    co_return co_await result->receive();
  }

 private:
  std::shared_ptr<OneShot<std::optional<T>>> result_;
};

// Starts a task on the runtime now and gives the handle through which its result is awaited.
template <class T>
JoinHandle<T> spawn_joinable(Task<T> t) {
  auto result = std::make_shared<OneShot<std::optional<T>>>();
  asio::co_spawn(executor(), std::move(t), [result](std::exception_ptr e, T value) {
    if (e) {
      detail::log_task_failure(e);
      result->send(std::nullopt);
    } else {
      result->send(std::optional<T>(std::move(value)));
    }
  });
  return JoinHandle<T>(std::move(result));
}

// An asynchronous mutex that hands the lock over in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  bool locked() const;

 private:
  void unlock();

  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<detail::Callback> waiters_;
};

}  // namespace pellomire::core::runtime
