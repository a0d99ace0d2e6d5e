/*
 * Checks the connect and environment hooks by calling connect, getenv and secure_getenv directly,
 * with no SMB server involved. Loopback listeners show whether a connection really arrived, so a
 * refusal is proved at both ends. Calls are repeated inside and outside a scope, since only a
 * scope on the calling thread may change their outcome. The last test deletes the private
 * directory and has smbEnsureConfig build another.
 */
#include "fetch/smbguard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "netguard/netguard.h"
#include "tests/support/guardstate.h"
#include "tests/support/tempdir.h"
#include "tests/support/testutil.h"

namespace wendrel::fetch {
namespace {

// A listening socket on addr (any free port).
struct Listener {
  // Non-blocking, so that accept4 in Pending fails at once when nothing waits instead of hanging
  // the test.
  base::UniqueFd fd;
  sockaddr_in addr{};
  explicit Listener(const char* ip) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    // The port is still zero here, so the kernel picks a free one; getsockname below writes it
    // back into addr for dial to use.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  }
  // Whether a connection is waiting to be accepted.
  bool Pending() const {
    // Takes the connection off the queue and closes it, so each true answer accounts for one dial.
    base::UniqueFd c(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return c.valid();
  }
};

// connect(2) to l; 0 or errno.
int dial(const Listener& l) {
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // errno is read before s is destroyed, as closing the socket could change it.
  return ::connect(s.get(), reinterpret_cast<const sockaddr*>(&l.addr), sizeof l.addr) == 0 ? 0 : errno;
}

TEST(SMBScope, ConnectsPassTheGuardOnlyInsideAScope) {
  testsupport::ScopedGuardState guard;
  ASSERT_FALSE(guard.AllowCIDRs({"127.0.0.1/32"}));
  Listener other("127.0.0.2");
  const std::string hp = "127.0.0.2:" + std::to_string(ntohs(other.addr.sin_port));

  EXPECT_EQ(dial(other), 0);  // no scope: the guard is not asked
  EXPECT_TRUE(other.Pending());
  {
    smbScope outer;
    {
      smbScope inner;
      EXPECT_EQ(dial(other), ECONNREFUSED);
      EXPECT_EQ(smbScope::Refusal().message(),
                "dial tcp " + hp +
                    ": netguard: address refused: refusing to connect to non-routable or metadata address 127.0.0.2");
      // Another thread is never held to this thread's scope.
      int elsewhere = -1;
      std::thread([&] { elsewhere = dial(other); }).join();
      EXPECT_EQ(elsewhere, 0);
      EXPECT_TRUE(other.Pending());
    }
    // The inner scope's refusal is the outer one's once it ends.
    EXPECT_TRUE(base::Is(smbScope::Refusal(), netguard::ErrAddressRefused));
    // An earlier refusal does not block later connects to approved addresses in the same scope.
    Listener approved("127.0.0.1");
    EXPECT_EQ(dial(approved), 0);
    EXPECT_TRUE(approved.Pending());
  }
  EXPECT_FALSE(smbScope::Refusal());
  // The Pending calls above drained the two connections dialled without a scope, so anything still
  // queued would be the refused one.
  EXPECT_FALSE(other.Pending());  // the refused attempt never reached it
}

TEST(SMBScope, LocalSocketsAreNotChecked) {
  testsupport::TempDir dir("smbscope");
  const std::string path = dir.file("s");
  base::UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.get(), 1), 0);
  smbScope scope;
  base::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  EXPECT_FALSE(smbScope::Refusal());
}

TEST(SMBScope, EnvironmentInsideAndOutside) {
  ASSERT_FALSE(smbEnsureConfig());
  ::setenv("WENDREL_SMBSCOPE_X", "x-value", 1);
  EXPECT_STREQ(std::getenv("WENDREL_SMBSCOPE_X"), "x-value");
  EXPECT_EQ(std::getenv("WENDREL_SMBSCOPE_"), nullptr);  // a prefix of a name is not the name
  EXPECT_EQ(std::getenv(""), nullptr);
  const char* home = std::getenv("HOME");
  {
    smbScope scope;
    EXPECT_EQ(std::getenv("WENDREL_SMBSCOPE_X"), nullptr);
    EXPECT_EQ(secure_getenv("WENDREL_SMBSCOPE_X"), nullptr);
    const std::string h = std::getenv("HOME");
    EXPECT_EQ(h + "/.smb/smb.conf", smbConfigPath());
    EXPECT_STREQ(secure_getenv("HOME"), h.c_str());
    EXPECT_EQ(testsupport::ReadFile(std::getenv("KRB5_CONFIG")), "");
  }
  // Compares pointers, not text: outside a scope the lookup gives back the very entry it gave
  // before. This also holds when HOME is unset and both are null.
  EXPECT_EQ(std::getenv("HOME"), home);
  ::unsetenv("WENDREL_SMBSCOPE_X");
  EXPECT_EQ(std::getenv("WENDREL_SMBSCOPE_X"), nullptr);
}

// A private directory that went away (a cleaner of the temporary directory)
// is made again before the next context.
TEST(SMBScope, MissingConfigurationIsMadeAgain) {
  ASSERT_FALSE(smbEnsureConfig());
  const std::string before = smbConfigPath();
  // Strips smb.conf and then .smb, which leaves the directory that HOME names inside a scope.
  const std::filesystem::path home = std::filesystem::path(before).parent_path().parent_path();
  std::filesystem::remove_all(home);
  ASSERT_FALSE(smbEnsureConfig());
  const std::string after = smbConfigPath();
  // The replacement has a new name, so a path fetched before smbEnsureConfig can be stale
  // afterwards.
  EXPECT_NE(after, before);
  EXPECT_NE(testsupport::ReadFile(after).find("[global]"), std::string::npos);
  // Masked to the permission bits, the mode must be exactly 0700: nothing for group or others.
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(after).parent_path().parent_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace wendrel::fetch
