#include "fetch/smbsockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace wendrel::fetch {

namespace {

std::set<int> openFds() {
  std::set<int> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc/self/fd"), closedir);
  if (!d) return out;
  const int own = dirfd(d.get());
  while (dirent* e = readdir(d.get())) {
    int fd = -1;
    const char* end = e->d_name + std::strlen(e->d_name);
    if (auto [p, ec] = std::from_chars(e->d_name, end, fd); ec == std::errc() && p == end && fd != own)
      out.insert(fd);
  }
  return out;
}

}  // namespace

smbSockets::smbSockets(const netguard::Addr& peer, uint16_t port)
    : peer_(reinterpret_cast<const char*>(peer.bytes()), peer.size()), port_(port), before_(openFds()) {}

bool smbSockets::leadsToPeer(int fd) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return ntohs(a->sin_port) == port_ && peer_.size() == 4 && std::memcmp(&a->sin_addr, peer_.data(), 4) == 0;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (ntohs(a->sin6_port) != port_) return false;
    if (peer_.size() == 16) return std::memcmp(&a->sin6_addr, peer_.data(), 16) == 0;
    // An IPv4 server reached through a mapped address.
    return peer_.size() == 4 && IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) &&
           std::memcmp(reinterpret_cast<const char*>(&a->sin6_addr) + 12, peer_.data(), 4) == 0;
  }
  return false;
}

std::vector<int> smbSockets::fresh() const {
  std::vector<int> out;
  for (int fd : openFds())
    if (!before_.count(fd) && leadsToPeer(fd)) out.push_back(fd);
  return out;
}

void smbSockets::Adopt() {
  auto f = fresh();
  std::lock_guard<std::mutex> lock(mu_);
  fds_ = std::move(f);
  adopted_ = true;
}

bool smbSockets::AnyFresh() const { return !fresh().empty(); }

void smbSockets::Shutdown() const {
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (adopted_) fds = fds_;
  }
  if (fds.empty()) fds = fresh();
  for (int fd : fds)
    if (leadsToPeer(fd)) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace wendrel::fetch
