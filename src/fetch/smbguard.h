// Keeps libsmbclient inside the runner's rules. The library opens its own
// sockets (to the server the writer names, and to whatever server a DFS
// referral names) and reads its settings from the environment and the host's
// smb.conf files; it has no switch for either. This executable therefore
// defines connect, getenv and secure_getenv itself (exported, so the shared
// libraries bind to them). While an smbScope is active on the calling thread:
//   - every IPv4/IPv6 connect must pass the egress guard's dial-time check;
//     a refused one fails with ECONNREFUSED and is noted in the scope;
//   - every TCP socket let through is recorded in the scope's smbSockets,
//     when it has one (the writer's connection the call works for), so the
//     writer can cut exactly the connections of that connection; once they
//     were cut, no new one is opened for it;
//   - the environment reads as empty, except HOME, KRB5_CONFIG and
//     HX509_CONFIG, which name the writer's own private directory and files,
//     so the library loads the writer's smb.conf (and empty Kerberos
//     settings), never the host's or the user's, and no host variable
//     (PASSWD, PASSWD_FILE, USER...) reaches it.
// Outside a scope, and on every other thread, the three functions behave
// exactly as the C library's, at the cost of one thread-local read.
//
//   smbScope scope(conn->socks.get());    // around libsmbclient calls
//   if (base::Error r = smbScope::Refusal()) …  // after a failed call
#pragma once

#include <string>

#include "base/error.h"

namespace wendrel::fetch {

class smbSockets;

class smbScope {
 public:
  // Activates the rules on this thread until destroyed, recording the
  // sockets opened meanwhile in `sockets` (when null, in the outer scope's).
  // Scopes nest; a refusal noted by an inner scope is handed to the outer
  // one at its end.
  explicit smbScope(smbSockets* sockets = nullptr);
  ~smbScope();
  smbScope(const smbScope&) = delete;
  smbScope& operator=(const smbScope&) = delete;

  // The first connection refused in the innermost active scope of this
  // thread ("dial tcp 127.0.0.2:445: netguard: address refused: …"), or nil
  // when none was (or no scope is active).
  static base::Error Refusal();

  // Called by the connect hook.
  static void noteRefused(base::Error err);
  // The sockets of the innermost active scope of this thread, or null.
  static smbSockets* Sockets();

 private:
  smbScope* outer_;
  smbSockets* sockets_;
  base::Error refused_;
};

// Makes sure the private directory (HOME inside a scope) and its files exist,
// recreating any that went missing; nil on success, else the reason. Call it
// before each new libsmbclient context: every new context loads the
// configuration again.
base::Error smbEnsureConfig();

// The writer's own smb.conf, which every new context loads in place of the
// host's (exposed for the tests).
std::string smbConfigPath();

}  // namespace wendrel::fetch
