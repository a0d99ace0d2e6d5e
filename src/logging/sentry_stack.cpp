#include "logging/sentry_stack.h"

#include <execinfo.h>

#include <cstring>
#include <typeinfo>

#include <boost/stacktrace/frame.hpp>
#include <fmt/format.h>

namespace wendrel::logging::sentry {

namespace {

constexpr int kRing = 4;
constexpr int kDepth = 63;

struct ThrowRecord {
  void* obj;
  void* tinfo;
  int n;
  void* pcs[kDepth];
};

// Zero-initialised, so reaching it never runs an initialiser.
struct ThrowRing {
  ThrowRecord rec[kRing];
  unsigned next;
};
thread_local ThrowRing tRing;

// The thrown object an exception_ptr refers to (libstdc++ and libc++ both
// hold exactly that pointer).
void* thrownObject(const std::exception_ptr& e) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* p = nullptr;
  std::memcpy(&p, &e, sizeof p);
  return p;
}

struct FrameInfo {
  void* addr;
  std::string name;
  std::string file;
  size_t line;
};

FrameInfo describe(void* pc) {
  // A return address points after the call; look up the call itself.
  auto* lookup = static_cast<char*>(pc) - 1;
  boost::stacktrace::frame f(lookup);
  FrameInfo fi{pc, f.name(), f.source_file(), f.source_line()};
  return fi;
}

}  // namespace

namespace detail {
extern const int throwHookAnchor;  // sentry_throw.cpp

void recordThrow(void* obj, void* tinfo, void* const* pcs, int n) noexcept {
  ThrowRecord& r = tRing.rec[tRing.next % kRing];
  tRing.next++;
  r.obj = obj;
  r.tinfo = tinfo;
  r.n = n < kDepth ? n : kDepth;
  for (int i = 0; i < r.n; ++i) r.pcs[i] = pcs[i];
}
}  // namespace detail

RawStack CaptureRawStack(int skip) {
  void* pcs[kDepth + 8];
  int n = backtrace(pcs, kDepth + 8);
  int from = 1 + skip;  // frame 0 is this function
  if (from >= n) return {};
  return RawStack(pcs + from, pcs + n);
}

RawStack ThrowStack(const std::exception_ptr& e) {
  // Keeps the interposed throw entry point linked in (see sentry_throw.cpp).
  if (!*static_cast<const volatile int*>(&detail::throwHookAnchor) || !e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const PanicError& p) {
    if (!p.stack().empty()) return p.stack();
  } catch (...) {
  }
  void* obj = thrownObject(e);
  const std::type_info* t = e.__cxa_exception_type();
  for (int k = 1; k <= kRing; ++k) {
    const ThrowRecord& r = tRing.rec[(tRing.next - k) % kRing];
    if (r.obj == obj && obj != nullptr && r.tinfo == static_cast<const void*>(t))
      return RawStack(r.pcs, r.pcs + r.n);
  }
  return {};
}

Stacktrace Symbolize(const RawStack& raw) {
  Stacktrace st;
  st.frames.reserve(raw.size());
  // The protocol lists the outermost frame first.
  for (auto it = raw.rbegin(); it != raw.rend(); ++it) {
    FrameInfo fi = describe(*it);
    Frame f;
    f.function = fi.name.empty() ? std::string("<unknown>") : fi.name;
    f.abs_path = fi.file;
    if (auto slash = fi.file.rfind('/'); slash != std::string::npos)
      f.filename = fi.file.substr(slash + 1);
    else
      f.filename = fi.file;
    f.lineno = static_cast<int>(fi.line);
    f.instruction_addr = fmt::format("{}", fmt::ptr(fi.addr));
    f.in_app = fi.name.rfind("wendrel::", 0) == 0;
    st.frames.push_back(std::move(f));
  }
  return st;
}

std::string StackText(const RawStack& raw) {
  std::string out;
  int i = 0;
  for (void* pc : raw) {
    FrameInfo fi = describe(pc);
    out += fmt::format("#{} {} in {}", i++, fmt::ptr(pc), fi.name.empty() ? "??" : fi.name);
    if (!fi.file.empty()) out += fmt::format(" at {}:{}", fi.file, fi.line);
    out += '\n';
  }
  return out;
}

PanicError::PanicError(std::string message) : message_(std::move(message)), stack_(CaptureRawStack(1)) {}

void Panic(std::string message) { throw PanicError(std::move(message)); }

}  // namespace wendrel::logging::sentry
