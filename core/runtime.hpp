// The task runtime: one io_context run by one thread per logical processor, a separate pool for
// blocking work, timers that tests can replace, and a FIFO asynchronous mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellomire::core::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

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

template <class R, class F>
auto blocking_op(F f) {
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [f = std::move(f)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler, executor());
          asio::post(blocking_pool(), [f = std::move(f), h = std::move(handler), ex]() mutable {
            f();
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable);
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(
        [f = std::move(f)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler, executor());
          asio::post(blocking_pool(), [f = std::move(f), h = std::move(handler), ex]() mutable {
            std::optional<R> r(f());
            asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable {
              std::move(h)(std::move(r));
            });
          });
        },
        asio::use_awaitable);
  }
}

}  // namespace detail

// Runs f on the blocking pool; the calling coroutine resumes on its own executor.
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

namespace detail {

// A time limit on work that cannot be stopped: whichever comes first, the work's end
// (`finish`) or the limit (the callback given to `start`, run on the runtime), wins; the other
// then finds nothing left to do. Measured on a real timer, never the test sleeper: a test that
// makes pauses instant must not make every limit pass at once.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  static std::shared_ptr<Deadline> start(Duration limit, Callback on_timeout);
  // True when the work came first (the timer is stopped); false when the limit passed already.
  bool finish();

  struct Impl;
  explicit Deadline(std::unique_ptr<Impl> impl);
  ~Deadline();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail

// Blocking work waited for at most a time limit.
template <class R>
struct Bounded {
  enum class Outcome : std::uint8_t { Done, TimedOut, Failed };
  Outcome outcome = Outcome::TimedOut;
  std::optional<R> value;  // Done
  std::string failure;     // Failed: what ended the work (its exception's text)
};

// Runs f on the blocking pool and waits for it at most `limit`. Work still running when the
// limit passes goes on to its end, and what it gives is dropped then; it must hold no lock
// that its caller would wait for.
template <class F>
auto blocking_within(F f, Duration limit) -> Task<Bounded<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using Result = Bounded<R>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [f = std::move(f), limit](auto handler) mutable {
        using Handler = decltype(handler);
        // Taken by exactly one side: the deadline decides which.
        struct Waiter {
          explicit Waiter(Handler h)
              : handler(std::move(h)), ex(asio::get_associated_executor(handler, executor())) {}
          Handler handler;
          asio::any_io_executor ex;
          void answer(Result r) {
            asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable {
              std::move(h)(std::move(r));
            });
          }
        };
        auto waiter = std::make_shared<Waiter>(std::move(handler));
        auto deadline = detail::Deadline::start(
            limit, detail::Callback([waiter] { waiter->answer(Result{}); }));
        asio::post(blocking_pool(), [f = std::move(f), waiter, deadline]() mutable {
          Result r;
          try {
            r.value.emplace(f());
            r.outcome = Result::Outcome::Done;
          } catch (const std::exception& e) {
            r.outcome = Result::Outcome::Failed;
            r.failure = e.what();
          } catch (...) {
            r.outcome = Result::Outcome::Failed;
            r.failure = "unknown exception";
          }
          if (deadline->finish()) waiter->answer(std::move(r));
        });
      },
      asio::use_awaitable);
}

// Every pause of the back end goes through the sleeper. Tests install one that records the
// pause and returns at once, so no test waits real seconds.
using Sleeper = std::function<Task<void>(Duration)>;
void set_sleeper(Sleeper s);
void reset_sleeper();
Task<void> sleep_for(Duration d);

// Starts a task on the runtime; an exception ends the process (tasks report errors as values).
void spawn(Task<void> t);

// Runs a task on the runtime and waits for it on the calling thread (never call it from a
// runtime thread).
template <class T>
T block_on(Task<T> t) {
  if constexpr (std::is_void_v<T>) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::co_spawn(
        executor(),
        [&]() -> Task<void> {
          co_await std::move(t);
          p.set_value();
        },
        asio::detached);
    f.get();
  } else {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(
        executor(), [&]() -> Task<void> { p.set_value(co_await std::move(t)); }, asio::detached);
    return f.get();
  }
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
