// Stack traces for error reports, and the stack of a throw recorded where it
// was thrown.
//
// A C++ exception unwinds its stack before any handler runs, so the stack of
// a panic has to be taken at the throw. This package interposes the C++
// runtime's throw entry point (__cxa_throw): every throw on every thread,
// including throws inside the standard library (std::out_of_range from
// vector::at), first records its raw return addresses — a fixed array per
// thread, no allocation, no symbol lookup — keyed by the address of the thrown
// object, then hands over to the runtime's own entry point. A handler that
// holds the exception (an std::exception_ptr points at that same object) asks
// ThrowStack for the addresses and symbolises them only then. Each thread
// keeps its last few throws, so throws caught and handled inside destructors
// or library code after the interesting one do not push it out at once.
//
// Our own panics use Panic()/PanicError, which also carry their stack in the
// exception object itself, so they keep it even when rethrown on another
// thread (std::rethrow_exception) or after many nested throws.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "logging/sentry.h"

namespace wendrel::logging::sentry {

using RawStack = std::vector<void*>;

// The return addresses of the calling thread, innermost first, skipping
// `skip` frames above the caller.
RawStack CaptureRawStack(int skip = 0);

// The recorded throw stack of the exception, when this thread threw it
// recently (or it is a PanicError, which carries its own); empty otherwise.
RawStack ThrowStack(const std::exception_ptr& e);

// Protocol frames (outermost first, as the protocol orders them).
Stacktrace Symbolize(const RawStack& raw);

// A readable multi-line trace, innermost first ("#0 0x... in fn at file:line").
std::string StackText(const RawStack& raw);

// A C++ symbol or type name as it reads in source ("wendrel::Foo"); the name
// unchanged when it does not demangle, "" for null.
std::string Demangle(const char* name);

// The panic of this program's own code: a text and the stack of the throw.
class PanicError : public std::exception {
 public:
  explicit PanicError(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  const RawStack& stack() const { return stack_; }

 private:
  std::string message_;
  RawStack stack_;
};

// Throws PanicError with the text (Go's panic("...") with a string).
[[noreturn]] void Panic(std::string message);

}  // namespace wendrel::logging::sentry
