// Owners of file descriptors: UniqueFd closes the one descriptor it holds, and
// Waker is an eventfd(2) that one thread signals and another polls, to wake a
// thread blocked in poll(2) (a context that ended, output that arrived).
//
// Neither type is shared between threads by itself; a Waker's Wake() may be
// called from any thread while its owner polls fd().
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::base {

// The single owner of a file descriptor; -1 holds none. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A non-blocking, close-on-exec eventfd used as a wake-up signal.
class Waker {
 public:
  // Opens the eventfd; fails with "eventfd: <errno text>".
  static Result<Waker> Create();

  // Readable (POLLIN) once Wake() was called and until Drain().
  int fd() const { return fd_.get(); }
  // Signals the poller; never blocks (a full counter already wakes it).
  void Wake() const;
  // Clears the signal; returns true when it was set.
  bool Drain() const;

 private:
  explicit Waker(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Writes all of `data` to `fd`, again after EINTR and short writes; fails
// with "write: <errno text>".
Error WriteAll(int fd, std::string_view data);

// The system's directory for temporary files: $TMPDIR, else /tmp.
std::string SystemTempDir();

}  // namespace wendrel::base
