/*
 * Checks the guarded dialer end to end on loopback: a target is parsed or resolved, its candidate
 * addresses go through the control hook, and only an accepted one is connected. Listener supplies
 * real sockets, while replaced resolver and control callbacks feed in chosen addresses or record
 * what the hook is given. Many error texts are compared in full, so rewording a dial error breaks
 * these tests. The guard settings outlive a single test, so the fixture clears them before and
 * after each one.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "netguard/netguard.h"

namespace wendrel::netguard {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a kernel-chosen port.
class Listener {
 public:
  // The zeroed sockaddr asks for port 0, which makes the kernel pick a free port; getsockname then
  // reads back the one it chose. SOCK_NONBLOCK lets TryAccept return -1 at once instead of waiting
  // when no connection is queued.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Accepts one pending connection, or returns -1 when none is queued.
  int TryAccept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port with nothing listening on it.
int closedPort() {
  // The port number is copied out before the destructor closes the socket, so a later connect to
  // it is answered with a refusal.
  Listener l;
  return l.port();
}

class DialerTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Returns void because the ASSERT macros leave the function with a plain return. A setter result
  // that tests false means the setting was accepted.
  static void Reset() {
    ASSERT_FALSE(SetAllowedCIDRs({}));
    ASSERT_FALSE(SetSiteCIDRs(""));
    SetAbsoluteDenyAddrs({});
    SetPrivateNetworksAllowed(false);
  }
};

// Gives the raw address bytes as a string, the form ResolvedAddr carries in its ip field. The text
// must be a valid address, since the parse result is dereferenced unchecked.
std::string raw4(const char* s) {
  auto a = *Addr::Parse(s);
  return std::string(reinterpret_cast<const char*>(a.bytes()), a.size());
}

TEST_F(DialerTest, RefusesLoopbackAtDialTimeWithoutConnecting) {
  Listener l;
  auto r = GuardedDialer().Dial(base::Context::Background(), "tcp", l.addr());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrAddressRefused));
  EXPECT_EQ(r.error().message(), "dial tcp " + l.addr() +
                                     ": netguard: address refused: refusing to connect to non-routable or "
                                     "metadata address 127.0.0.1");
  // The kernel completes a handshake and queues the connection without any accept call, so an
  // empty queue shows that no connect was made.
  EXPECT_LT(l.TryAccept(), 0);  // nothing reached the listener
  // Self-hosted mode does not open loopback either.
  SetPrivateNetworksAllowed(true);
  EXPECT_TRUE(Is(GuardedDialer().Dial(base::Context::Background(), "tcp", l.addr()).error(), ErrAddressRefused));
}

TEST_F(DialerTest, ConnectsWhenAllowListed) {
  ASSERT_FALSE(SetAllowedCIDRs({"127.0.0.0/8"}));
  Listener l;
  auto r = GuardedDialer().Dial(base::Context::Background(), "tcp", "localhost:" + std::to_string(l.port()));
  ASSERT_TRUE(r) << r.error().message();
  int fd = *r;
  // The caller gets a blocking, close-on-exec descriptor, whatever mode the dialer used while
  // connecting.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  int ka = 0;
  socklen_t len = sizeof(ka);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &ka, &len);
  EXPECT_EQ(ka, 1);
  int peer = -1;
  // Polls for up to 100 rounds of 1 ms, because the listener is non-blocking and would report an
  // empty queue at once.
  for (int i = 0; i < 100 && peer < 0; i++) {
    peer = l.TryAccept();
    if (peer < 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::write(fd, "hi", 2), 2);
  char buf[2];
  // With O_NONBLOCK cleared, the read below waits for the two bytes instead of failing when they
  // have not arrived yet.
  int fl = fcntl(peer, F_GETFL);
  fcntl(peer, F_SETFL, fl & ~O_NONBLOCK);
  ASSERT_EQ(::read(peer, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
  ::close(peer);
  ::close(fd);
}

TEST_F(DialerTest, ChecksEveryResolvedAddressAndReturnsFirstError) {
  ASSERT_FALSE(SetAllowedCIDRs({"127.0.0.1/32"}));
  Listener l;
  Dialer d = GuardedDialer();
  std::vector<std::string> seen;
  // Records each call and then passes on guardControl's own verdict, so the dial behaves as it
  // would without the recording.
  d.control = [&](std::string_view network, std::string_view address) {
    seen.emplace_back(std::string(network) + " " + std::string(address));
    return guardControl(network, address);
  };
  d.resolver = [](const base::Context&, std::string_view) -> base::Result<std::vector<ResolvedAddr>> {
    return std::vector<ResolvedAddr>{{raw4("127.0.0.2"), ""}, {raw4("127.0.0.1"), ""}};
  };
  auto port = std::to_string(l.port());
  auto r = d.Dial(base::Context::Background(), "tcp", "svc.test:" + port);
  ASSERT_TRUE(r) << r.error().message();
  ::close(*r);
  ASSERT_EQ(seen.size(), 2u);
  // The hook is told the family of the address, tcp4, although the caller asked for plain tcp.
  EXPECT_EQ(seen[0], "tcp4 127.0.0.2:" + port);
  EXPECT_EQ(seen[1], "tcp4 127.0.0.1:" + port);

  // Both refused: the first attempt's error.
  ASSERT_FALSE(SetAllowedCIDRs({}));
  // The same dialer now refuses both addresses, which shows that guardControl uses the settings in
  // force at the time of the call.
  r = d.Dial(base::Context::Background(), "tcp", "svc.test:" + port);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrAddressRefused));
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.2:" + port +
                                     ": netguard: address refused: refusing to connect to non-routable or "
                                     "metadata address 127.0.0.2");
}

TEST_F(DialerTest, ControlHookSeesTheZone) {
  Dialer d = GuardedDialer();
  std::vector<std::string> seen;
  d.control = [&](std::string_view network, std::string_view address) {
    seen.emplace_back(std::string(network) + " " + std::string(address));
    return ErrAddressRefused;  // stop before connecting
  };
  auto raw6 = [](const char* s) {
    auto a = *Addr::Parse(s);
    return std::string(reinterpret_cast<const char*>(a.bytes()), a.size());
  };
  d.resolver = [&](const base::Context&, std::string_view) -> base::Result<std::vector<ResolvedAddr>> {
    // A zone is given to a link-local and to a global address, so the test shows that it reaches
    // the hook for both kinds.
    return std::vector<ResolvedAddr>{{raw6("fe80::1"), "lo"}, {raw6("2001:db8::5"), "1"}};
  };
  EXPECT_FALSE(d.Dial(base::Context::Background(), "tcp", "svc.test:443"));
  d.resolver = nullptr;  // a zoned literal
  EXPECT_FALSE(d.Dial(base::Context::Background(), "tcp", "[fe80::2%lo]:443"));
  // A refusal by the hook moves the dial on to the next address, so both resolved addresses appear
  // in order, followed by the literal from the second dial.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"tcp6 [fe80::1%lo]:443", "tcp6 [2001:db8::5%1]:443", "tcp6 [fe80::2%lo]:443"}));
}

// With fe80::/10 allow-listed, a zoned link-local address is still refused:
// the prefix does not contain it.
TEST_F(DialerTest, ZonedLinkLocalUnderAnAllowListIsRefused) {
  ASSERT_FALSE(SetAllowedCIDRs({"fe80::/10"}));
  for (bool selfHosted : {false, true}) {
    SetPrivateNetworksAllowed(selfHosted);
    auto r = GuardedDialer().Dial(base::Context::Background(), "tcp", "[fe80::1%lo]:443");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrAddressRefused)) << r.error().message();
    // The searched text ends at fe80::1, so it matches whether or not the message goes on to print
    // the zone.
    EXPECT_NE(r.error().message().find("refusing to connect to non-routable or metadata address fe80::1"),
              std::string::npos)
        << r.error().message();
  }
}

TEST_F(DialerTest, ZonedLiteralOfADenyAddressIsRefused) {
  SetPrivateNetworksAllowed(true);
  ASSERT_FALSE(SetDenyAddrsFromCSV("2001:db8::5"));
  // The deny entry has no zone while the targets carry one, as a name and as a number. Both must
  // still match the entry.
  for (const char* target : {"[2001:db8::5%eth0]:443", "[2001:db8::5%1]:443"}) {
    auto r = GuardedDialer().Dial(base::Context::Background(), "tcp", target);
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(Is(r.error(), ErrAddressRefused)) << r.error().message();
    EXPECT_NE(r.error().message().find("refusing to connect to non-routable or metadata address 2001:db8::5"),
              std::string::npos)
        << r.error().message();
  }
}

TEST_F(DialerTest, DialErrors) {
  ASSERT_FALSE(SetAllowedCIDRs({"127.0.0.0/8"}));
  auto ctx = base::Context::Background();
  Dialer d = GuardedDialer();
  // The address is allow-listed, so the guard lets it through and the failure comes from connect
  // itself. That is why the error must not count as ErrAddressRefused.
  int p = closedPort();
  auto r = d.Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:" + std::to_string(p) + ": connect: connection refused");
  EXPECT_FALSE(Is(r.error(), ErrAddressRefused));

  // These targets fail before an address is chosen, so the message names only the network after
  // "dial" and not an address to connect to.
  EXPECT_EQ(d.Dial(ctx, "udp", "127.0.0.1:53").error().message(), "dial udp: unknown network udp");
  EXPECT_EQ(d.Dial(ctx, "tcp", "127.0.0.1").error().message(),
            "dial tcp: address 127.0.0.1: missing port in address");
  EXPECT_EQ(d.Dial(ctx, "tcp", "127.0.0.1:nosuchservice").error().message(),
            "dial tcp: lookup tcp/nosuchservice: unknown port");
  // An IPv4 literal leaves no candidate once the network is limited to IPv6.
  EXPECT_EQ(d.Dial(ctx, "tcp6", "127.0.0.1:80").error().message(),
            "dial tcp6: address 127.0.0.1: no suitable address found");

  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  // The port is still closed, so the cancellation text shows that an ended context is reported in
  // place of the connection refusal.
  r = d.Dial(cctx, "tcp", "127.0.0.1:" + std::to_string(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:" + std::to_string(p) + ": operation was canceled");
}

TEST_F(DialerTest, TimeoutCoversNameResolution) {
  Dialer d = GuardedDialer();
  d.timeout = 50ms;
  std::atomic<bool> ended{false};
  d.resolver = [&](const base::Context& ctx, std::string_view host) -> base::Result<std::vector<ResolvedAddr>> {
    // The background context passed to Dial has no deadline, so this wait returns only if the
    // dialer hands the resolver a context bounded by its own 50 ms timeout.
    ctx.Wait();  // a resolver that never answers
    ended = true;
    return base::New("lookup " + std::string(host) + ": i/o timeout");
  };
  auto start = std::chrono::steady_clock::now();
  auto r = d.Dial(base::Context::Background(), "tcp", "slow.test:443");
  ASSERT_FALSE(r);
  EXPECT_TRUE(ended);
  // The bound is far above 50 ms so that a slow machine does not fail the test, yet it still
  // catches a dial that ignores the timeout for long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.error().message(), "dial tcp: lookup slow.test: i/o timeout");
}

// A plain TEST is enough here, because resolving a name does not depend on the allow or deny
// settings that the fixture resets.
TEST(SystemResolve, LiteralsLocalNamesAndEndedContext) {
  auto ctx = base::Context::Background();
  auto r = SystemResolve(ctx, "127.0.0.1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ip, raw4("127.0.0.1"));

  r = SystemResolve(ctx, "fe80::1%lo");
  ASSERT_TRUE(r);
  // The zone is split off the literal: the ip field holds just the 16 address bytes and the zone
  // travels beside them.
  EXPECT_EQ((*r)[0].ip.size(), 16u);
  EXPECT_EQ((*r)[0].zone, "lo");

  r = SystemResolve(ctx, "localhost");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->empty());
  for (const auto& a : *r) EXPECT_TRUE(a.ip.size() == 4 || a.ip.size() == 16);

  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  // The context has already ended, so the error must give the cancellation as its reason rather
  // than a failed lookup of the name.
  r = SystemResolve(cctx, "some-name.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lookup some-name.test: operation was canceled");
}

}  // namespace
}  // namespace wendrel::netguard
