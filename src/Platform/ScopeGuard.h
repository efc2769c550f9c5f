// A clean-up that runs when its scope ends, however it ends, unless it was
// dismissed first: the clean-up-then-rethrow blocks written as one object.
//
//   int fd = ::open(...);
//   TScopeGuard closeFd([&] { ::close(fd); });
//   Write(fd);           // throws: the file is closed, the error goes on
//   closeFd.Dismiss();   // from here on the caller owns fd
//
// A clean-up that fails while an exception unwinds the scope is dropped, so
// that the error that ended the scope is the one reported; a clean-up that
// fails on a normal exit raises its own error.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace replidex {

template <class F>
class TScopeGuard {
 public:
  explicit TScopeGuard(F cleanUp) noexcept(std::is_nothrow_move_constructible_v<F>)
      : clean_up_(std::move(cleanUp)), unwinding_(std::uncaught_exceptions()) {}
  ~TScopeGuard() noexcept(false) {
    if (!active_) return;
    if (std::uncaught_exceptions() > unwinding_) {
      try {
        clean_up_();
      } catch (...) {
        // The error unwinding the scope is the one to report.
      }
    } else {
      clean_up_();
    }
  }
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;

  // The clean-up will not run.
  void Dismiss() noexcept { active_ = false; }

 private:
  F clean_up_;
  int unwinding_;  // exceptions in flight when the guard was made
  bool active_ = true;
};

}  // namespace replidex
