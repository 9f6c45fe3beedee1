#pragma once

// Coroutine types for the library's asynchronous sequences:
//   DetachedTask   fire-and-forget: calling the coroutine schedules it on the task
//                  pool and returns at once; nobody awaits, joins or cancels it.
//   Async<T>       a lazily started coroutine that another coroutine co_awaits;
//                  an exception inside it reaches the awaiting coroutine.
//   Completion<T>  turns one completion handler into one co_await; the awaiting
//                  coroutine is resumed on the task pool, never on the thread
//                  that called the handler.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/task_pool.h"

namespace ovc::platform {

inline void resumeOnTaskPool(std::coroutine_handle<> handle) {
  postToTaskPool([handle] { handle.resume(); });
}

struct DetachedTask {
  struct promise_type {
    DetachedTask get_return_object() noexcept { return {}; }
    auto initial_suspend() noexcept {
      struct ScheduleOnPool {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) const { resumeOnTaskPool(handle); }
        void await_resume() const noexcept {}
      };
      return ScheduleOnPool{};
    }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // A detached task's body handles its own errors, so nothing should arrive
    // here; if something does, ending loudly beats leaving its work half done
    // (a start that would claim to be starting forever).
    [[noreturn]] void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <class T>
class Async {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(Handle handle) const noexcept {
      return handle.promise().continuation;
    }
    void await_resume() const noexcept {}
  };

  struct PromiseBase {
    std::coroutine_handle<> continuation = std::noop_coroutine();
    std::exception_ptr exception;
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }
  };

  struct ValuePromise : PromiseBase {
    std::optional<T> value;
    void return_value(T v) { value.emplace(std::move(v)); }
  };
  struct VoidPromise : PromiseBase {
    void return_void() noexcept {}
  };

  struct promise_type : std::conditional_t<std::is_void_v<T>, VoidPromise, ValuePromise> {
    Async get_return_object() noexcept { return Async(Handle::from_promise(*this)); }
  };

  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  Async& operator=(Async&&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() {
    auto& promise = handle_.promise();
    if (promise.exception) std::rethrow_exception(promise.exception);
    if constexpr (!std::is_void_v<T>) return std::move(*promise.value);
  }

 private:
  explicit Async(Handle handle) : handle_(handle) {}
  Handle handle_;
};

// co_await Completion<R>([&](std::function<void(R)> handler) { service.op(..., handler); })
// The starter is called inside await_suspend and must arrange for the handler to be
// called exactly once, on any thread, possibly before the starter returns.
template <class R>
class Completion {
 public:
  using Handler = std::function<void(R)>;
  using Starter = std::function<void(Handler)>;

  explicit Completion(Starter starter) : starter_(std::move(starter)) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> awaiting) {
    auto slot = std::make_shared<std::optional<R>>();
    slot_ = slot;
    Starter starter = std::move(starter_);
    // From here on neither `this` nor the coroutine frame may be touched: the
    // handler can resume (and finish) the coroutine before starter() returns.
    starter([slot = std::move(slot), awaiting](R result) {
      slot->emplace(std::move(result));
      resumeOnTaskPool(awaiting);
    });
  }

  R await_resume() { return std::move(**slot_); }

 private:
  Starter starter_;
  std::shared_ptr<std::optional<R>> slot_;
};

}  // namespace ovc::platform
