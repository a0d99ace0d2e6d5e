// The interposed C++ throw entry point: records the stack of every throw
// before the runtime starts unwinding (see sentry_stack.h). This file must
// not throw itself: g++ declares __cxa_throw implicitly in any unit with a
// throw expression, and the declaration here uses the same parameter types.
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>

namespace wendrel::logging::sentry::detail {

// Defined in sentry_stack.cpp; records into the thread's ring.
void recordThrow(void* obj, void* tinfo, void* const* pcs, int n) noexcept;

// Referenced from sentry_stack.cpp so that the linker always takes this
// file along with it: a sanitizer runtime that defines __cxa_throw ahead of
// the library would otherwise satisfy the reference and leave it out.
extern const int throwHookAnchor;
const int throwHookAnchor = 1;

namespace {
// backtrace() loads the unwinder on its first call; do that at start-up
// rather than inside the first throw.
[[maybe_unused]] const int unwinderLoaded = [] {
  void* pc[1];
  return backtrace(pc, 1);
}();
}  // namespace

}  // namespace wendrel::logging::sentry::detail

extern "C" {
// Present only in sanitizer builds: the sanitizer's own throw hook.
void __asan_handle_no_return() __attribute__((weak));

[[noreturn]] void __cxa_throw(void* obj, void* tinfo, void (*dest)(void*)) {
  using ThrowFn = void (*)(void*, void*, void (*)(void*));
  static std::atomic<ThrowFn> real{nullptr};
  void* pcs[64];
  int n = backtrace(pcs, 64);
  // Frame 0 is this function.
  if (n > 1) wendrel::logging::sentry::detail::recordThrow(obj, tinfo, pcs + 1, n - 1);
  ThrowFn fn = real.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!fn) __builtin_trap();  // a static C++ runtime: nothing to hand over to
    real.store(fn, std::memory_order_release);
  }
  if (__asan_handle_no_return) __asan_handle_no_return();
  fn(obj, tinfo, dest);
  __builtin_unreachable();
}
}
