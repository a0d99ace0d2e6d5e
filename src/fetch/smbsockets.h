// The TCP connections libsmbclient opens for one context, found by their peer
// address: libsmbclient owns its sockets and gives no handle to them, so the
// writer finds the sockets to the approved server that appeared after it
// started, and shuts them down when the job's context ends. Shutting a
// socket down (never closing it) makes libsmbclient's blocked call return
// while the descriptor stays libsmbclient's to close.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "netguard/addr.h"

namespace wendrel::fetch {

class smbSockets {
 public:
  // Notes the descriptors open now; `peer` and `port` name the server.
  smbSockets(const netguard::Addr& peer, uint16_t port);

  // Records the sockets to the server that were opened since construction
  // as this connection's. Called once the connection is up.
  void Adopt();
  // Whether any socket to the server was opened since construction.
  bool AnyFresh() const;
  // Shuts down both ways the adopted sockets, or before Adopt every fresh
  // one, each only while it still leads to the server. Safe from any thread.
  void Shutdown() const;

 private:
  std::vector<int> fresh() const;
  bool leadsToPeer(int fd) const;

  std::string peer_;  // address bytes as the kernel reports them
  uint16_t port_;
  std::set<int> before_;
  mutable std::mutex mu_;
  bool adopted_ = false;
  std::vector<int> fds_;
};

}  // namespace wendrel::fetch
