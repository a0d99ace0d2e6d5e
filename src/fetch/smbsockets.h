// The TCP connections libsmbclient opens for one of the writer's
// connections: to the server named, and to every server a DFS referral
// leads to. libsmbclient owns its sockets and gives no handle to them, so
// the connect hook (smbguard.cpp) hands each one it lets through, while a
// scope records for this connection, to Add, which keeps a duplicate of the
// descriptor. Shutdown shuts those sockets down both ways (never closes
// them): libsmbclient's blocked call returns, its descriptors stay its own
// to close, and a duplicate names the very socket recorded even after the
// library closed its descriptor and the number was reused.
#pragma once

#include <mutex>
#include <vector>

#include "base/fd.h"

namespace wendrel::fetch {

class smbSockets {
 public:
  // Whether a new connection may be opened for this connection: false once
  // it was shut down. Safe from any thread.
  bool Admit() const;
  // Records the socket `fd` was just connected (or is connecting); shut
  // down at once when Shutdown ran meanwhile.
  void Add(int fd);
  // Whether any recorded socket has reached its server.
  bool AnyConnected() const;
  // Shuts every recorded socket down both ways, and any added later. Safe
  // from any thread.
  void Shutdown();
  // Drops the duplicates, once libsmbclient closed its connections.
  void Close();

 private:
  mutable std::mutex mu_;
  bool cut_ = false;
  std::vector<base::UniqueFd> fds_;
};

}  // namespace wendrel::fetch
