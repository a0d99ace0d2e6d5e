/*
 * Holds duplicates of connected sockets so that another thread can cut them. One mutex covers the
 * list and the cut flag, so a socket added around a Shutdown is cut by one side or the other.
 */
#include "fetch/smbsockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace wendrel::fetch {

namespace {

// Device and inode identify the socket behind a descriptor, so duplicates with different numbers
// match; a failed fstat counts as no match.
bool sameSocket(int a, int b) {
  struct stat sa{}, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool smbSockets::Admit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !cut_;
}

void smbSockets::Add(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& have : fds_)
    if (sameSocket(have.get(), fd)) return;  // connect called again on the same socket
  base::UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) {
    // Without a duplicate the socket could not be cut later: cut it now.
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // Shutdown may have run after Admit said yes but before this call.
  if (cut_) ::shutdown(dup.get(), SHUT_RDWR);
  fds_.push_back(std::move(dup));
}

bool smbSockets::AnyConnected() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& fd : fds_) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // getpeername fails while a connect is still in progress.
    if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) return true;
  }
  return false;
}

void smbSockets::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  cut_ = true;
  for (const auto& fd : fds_) ::shutdown(fd.get(), SHUT_RDWR);
}

void smbSockets::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  fds_.clear();
}

}  // namespace wendrel::fetch
