/*
 * Wraps Linux descriptor calls; Create and WriteAll turn a failure into an Error with the errno
 * text.
 */
#include "base/fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>

#include "base/errno_text.h"

namespace wendrel::base {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it, or fd_ would name a closed one.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<Waker> Waker::Create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return New("eventfd: " + ErrnoText(errno));
  return Waker(UniqueFd(fd));
}

void Waker::Wake() const {
  uint64_t one = 1;
  ssize_t n = ::write(fd_.get(), &one, sizeof one);
  (void)n;  // EAGAIN: the counter is full and the poller is woken already
}

bool Waker::Drain() const {
  uint64_t v = 0;
  // One read takes the whole counter and zeroes it, so several wakes clear together; at zero the
  // non-blocking read fails instead of waiting.
  return ::read(fd_.get(), &v, sizeof v) > 0;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return New("write: " + ErrnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string SystemTempDir() {
  const char* d = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return d != nullptr && *d != '\0' ? d : "/tmp";
}

}  // namespace wendrel::base
