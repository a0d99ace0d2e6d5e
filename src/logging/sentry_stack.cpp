#include "logging/sentry_stack.h"

#include <execinfo.h>

#include <cstring>
#include <typeinfo>

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>

#ifdef WENDREL_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif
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

#ifdef WENDREL_HAVE_LIBBACKTRACE
// One libbacktrace state for the process, made thread-safe by libbacktrace
// itself: the debug information is read once, not once per thread.
void ignoreError(void*, const char*, int) {}

backtrace_state* btState() {
  static backtrace_state* st = backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  return st;
}

struct PcInfo {
  void* pc;
  std::vector<FrameInfo>* out;
};

// libbacktrace is C: no exception (an allocation failure) may cross it.
int onPcInfo(void* data, uintptr_t, const char* file, int line, const char* fn) {
  try {
    auto* d = static_cast<PcInfo*>(data);
    if (!fn && !file) return 0;
    d->out->push_back(FrameInfo{d->pc, Demangle(fn), file ? file : "", static_cast<size_t>(line > 0 ? line : 0)});
    return 0;
  } catch (...) {
    return 1;  // stops the lookup; the frame goes without a name
  }
}

void onSymInfo(void* data, uintptr_t, const char* sym, uintptr_t, uintptr_t) {
  try {
    if (sym) *static_cast<std::string*>(data) = Demangle(sym);
  } catch (...) {
  }
}
#endif

// The frames of one return address: more than one when calls were inlined
// into it (innermost first).
std::vector<FrameInfo> describe(void* pc) {
  // A return address points after the call; look up the call itself.
  auto lookup = reinterpret_cast<uintptr_t>(pc) - 1;
  std::vector<FrameInfo> out;
#ifdef WENDREL_HAVE_LIBBACKTRACE
  if (backtrace_state* st = btState()) {
    PcInfo d{pc, &out};
    backtrace_pcinfo(st, lookup, onPcInfo, ignoreError, &d);
    // The symbol table names the function that holds the address with its
    // full qualified name (debug information may give a short one); it is
    // the outermost of the inlined frames.
    std::string sym;
    backtrace_syminfo(st, lookup, onSymInfo, ignoreError, &sym);
    if (!out.empty()) {
      if (!sym.empty()) out.back().name = sym;
      return out;
    }
    if (!sym.empty()) return {FrameInfo{pc, sym, "", 0}};
  }
#endif
  // Names of exported symbols only (dladdr).
  boost::stacktrace::frame f(reinterpret_cast<void*>(lookup));
  out.push_back(FrameInfo{pc, f.name(), "", 0});
  return out;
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
    auto infos = describe(*it);
    // Outermost first: the inlined frames of one address in reverse.
    for (auto fit = infos.rbegin(); fit != infos.rend(); ++fit) {
      const FrameInfo& fi = *fit;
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
  }
  return st;
}

std::string StackText(const RawStack& raw) {
  std::string out;
  int i = 0;
  for (void* pc : raw) {
    for (const FrameInfo& fi : describe(pc)) {
      out += fmt::format("#{} {} in {}", i++, fmt::ptr(pc), fi.name.empty() ? "??" : fi.name);
      if (!fi.file.empty()) out += fmt::format(" at {}:{}", fi.file, fi.line);
      out += '\n';
    }
  }
  return out;
}

PanicError::PanicError(std::string message) : message_(std::move(message)), stack_(CaptureRawStack(1)) {}

void Panic(std::string message) { throw PanicError(std::move(message)); }

std::string Demangle(const char* name) {
  if (!name) return "";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !d) return name;
  std::string out(d);
  std::free(d);
  return out;
}

}  // namespace wendrel::logging::sentry
