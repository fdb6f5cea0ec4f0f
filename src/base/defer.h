#pragma once
// Defer: runs a callable when the scope that holds it ends, on every return
// path and while unwinding, so clean-up sits next to what it undoes.
//
//   auto close = ferrow::Defer([&] { f.Close(); });
//   ...
//   close.dismiss();  // the clean-up is no longer wanted
//
// Guards run in the reverse order of their declaration, like any local. A
// guard moves (a function may return one; the moved-from guard no longer
// runs) but never copies: a copy would run the clean-up twice. The callable
// runs from a destructor, so it must not throw.

#include <type_traits>
#include <utility>

namespace ferrow {

template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  Defer(Defer&& o) noexcept(std::is_nothrow_move_constructible_v<F>)
      : f_(std::move(o.f_)), armed_(std::exchange(o.armed_, false)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  Defer& operator=(Defer&&) = delete;
  ~Defer() {
    if (armed_) f_();
  }

  // Keeps the callable from running.
  void dismiss() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
Defer(F) -> Defer<F>;

}  // namespace ferrow
