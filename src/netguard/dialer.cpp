// The system resolver bound to a context, and the TCP dialer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "base/task.h"
#include "netguard/lookup.h"
#include "netguard/netguard.h"

namespace wendrel::netguard {

namespace {

// Go's text for a connect that ran out of time.
constexpr std::string_view kIOTimeout = "i/o timeout";

// Fills `ss` with the address and port to connect to; an IPv6 zone names
// the interface (by name, or by index when numeric). Returns its length.
socklen_t toSockaddr(const Addr& a, uint16_t port, sockaddr_storage* ss) {
  // Expects ss to be zeroed by the caller, since only some fields are set. The address bytes are
  // already in network order, so only the port needs converting.
  if (a.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, a.bytes(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, a.bytes(), 16);
  if (!a.Zone().empty()) {
    unsigned idx = if_nametoindex(a.Zone().c_str());
    // Tried only when no interface has that name. Nine digits at most keep the value within an
    // unsigned int. A zone that matches neither way leaves the scope at 0.
    if (idx == 0 && a.Zone().size() <= 9 && a.Zone().find_first_not_of("0123456789") == std::string::npos)
      idx = static_cast<unsigned>(std::stoul(a.Zone()));  // a numeric zone is the interface index
    in6->sin6_scope_id = idx;
  }
  return sizeof(sockaddr_in6);
}

using namespace std::chrono_literals;

ResolvedAddr fromSockaddr(const sockaddr* sa);

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ctxText(const base::Context& ctx) { return NetContextText(ctx); }

// err matters only for EAI_SYSTEM, where the real reason is in errno, so the caller has to save it
// right after the lookup.
std::string gaiText(int rc, int err) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_SYSTEM:
      return base::ErrnoText(err);
    default:
      return lowerFirst(gai_strerror(rc));
  }
}

// Copies the raw address bytes, so the result outlives the list that sa points into. For other
// families ip stays empty, which toAddr turns into an invalid address.
ResolvedAddr fromSockaddr(const sockaddr* sa) {
  ResolvedAddr r;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    r.ip.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    r.ip.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      // Falls back to the index as a number when the interface has no name; toSockaddr accepts
      // either form.
      r.zone = if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
    }
  }
  return r;
}

ResolvedAddr fromAddr(const Addr& a) {
  ResolvedAddr r;
  r.ip.assign(reinterpret_cast<const char*>(a.bytes()), a.size());
  r.zone = a.Zone();
  return r;
}

// The byte count alone decides the family. Any other length gives the invalid address, which Dial
// skips.
Addr toAddr(const ResolvedAddr& r) {
  if (r.ip.size() == 4) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), r.ip.data(), 4);
    return Addr::From4(b);
  }
  if (r.ip.size() == 16) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), r.ip.data(), 16);
    return Addr::From16(b, r.zone);
  }
  return {};
}

// Numeric port, or a service name from the services database.
base::Result<uint16_t> lookupPort(std::string_view network, const std::string& port) {
  // The five-digit limit keeps stoul from overflowing. 70000 gets past it but exceeds 65535, and
  // since it begins with a digit it is not looked up as a service name either, so it ends as an
  // unknown port.
  if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long v = std::stoul(port);
    if (v <= 65535) return static_cast<uint16_t>(v);
  }
  servent se{};
  servent* res = nullptr;
  char buf[1024];
  if (!port.empty() && port.find_first_of("0123456789") != 0 &&
      getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof(buf), &res) == 0 && res)
    return ntohs(static_cast<uint16_t>(res->s_port));
  return base::Errorf("lookup {}/{}: unknown port", network, port);
}

// Waits until `fd` is writable, the context ends or `until` passes.
// Returns 0, or the reason as text.
std::string waitConnected(int fd, int wake, std::chrono::steady_clock::time_point until,
                          const base::Context& ctx) {
  for (;;) {
    if (ctx.IsDone()) return ctxText(ctx);
    // Worked out again on each round, so an interrupted poll does not extend the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::string(kIOTimeout);
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    // The cast above rounds down, and the extra millisecond makes up for it: with 1.7 ms left,
    // poll waits 2 ms instead of waking early. The cap keeps the value within poll's int.
    int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoText(errno);
    }
    // Checked before the socket, so an ended context wins even if the connection completed at the
    // same moment.
    if (p[1].revents) return ctxText(ctx);
    if (p[0].revents) {
      // A writable socket only means the attempt is over. SO_ERROR tells whether it succeeded, and
      // an empty string reports success.
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) return "connect: " + base::ErrnoText(errno);
      if (soerr != 0) return "connect: " + base::ErrnoText(soerr);
      return "";
    }
  }
}

}  // namespace

namespace {

// One blocking getaddrinfo for all IPv4 and IPv6 addresses of `host`.
base::Result<std::vector<ResolvedAddr>> getaddrinfoResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  errno = 0;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Saved at once, before another call can change errno.
  int err = errno;
  if (rc != 0) return base::Errorf("lookup {}: {}", host, gaiText(rc, err));
  std::vector<ResolvedAddr> addrs;
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) addrs.push_back(fromSockaddr(ai->ai_addr));
  freeaddrinfo(res);
  if (addrs.empty()) return base::Errorf("lookup {}: no such host", host);
  return addrs;
}

// The process's lookups; never destroyed (the process ends with _exit).
LookupPool& systemLookups() {
  // Initialization of a local static is thread-safe, so concurrent first callers share one pool.
  static auto* p = new LookupPool(getaddrinfoResolve, LookupPool::Options{});
  return *p;
}

}  // namespace

// A literal address, with its zone if it has one, is answered directly without using the pool,
// even when the context has already ended.
base::Result<std::vector<ResolvedAddr>> SystemResolve(const base::Context& ctx, std::string_view host) {
  if (auto lit = Addr::Parse(host)) return std::vector<ResolvedAddr>{fromAddr(*lit)};
  if (ctx.IsDone()) return base::Errorf("lookup {}: {}", host, ctxText(ctx));
  return systemLookups().Resolve(ctx, host);
}

// Resolves the host, then tries its addresses one after another until one connects. On success the
// caller owns the returned descriptor, which is in blocking mode. If none connects, the error is
// that of the first address that failed, unless the context ends before a further attempt.
base::Result<int> Dialer::Dial(const base::Context& ctx, std::string_view network,
                               std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return base::Errorf("dial {}: unknown network {}", network, network);
  auto deadline = base::NowPlus(timeout);
  auto [dctx, cancel] = timeout > 0ms ? base::WithDeadline(ctx, deadline) : base::WithCancel(ctx);
  // The context may carry a deadline other than the one computed above, and the time shares below
  // must be based on the one that ends the dial.
  if (auto d = dctx.Deadline()) deadline = *d;

  std::string host, port;
  if (auto err = base::SplitHostPort(address, &host, &port)) return base::Errorf("dial {}: {}", network, err);
  auto portNum = lookupPort(network, port);
  if (!portNum) return base::Errorf("dial {}: {}", network, portNum.error());

  auto resolved = resolver ? resolver(dctx, host) : SystemResolve(dctx, host);
  if (!resolved) {
    // A lookup cut short by the context says nothing about the name, so it is not marked as a DNS
    // failure.
    if (dctx.IsDone()) return base::Errorf("dial {}: {}", network, resolved.error());
    return base::Typed(DialError{DialFailure::DNS}, fmt::format("dial {}: {}", network, resolved.error().message()),
                       resolved.error());
  }
  std::vector<Addr> addrs;
  for (const auto& r : *resolved) {
    Addr a = toAddr(r);
    if (!a.IsValid()) continue;
    bool v4 = a.Unmap().Is4();
    if ((network == "tcp4" && !v4) || (network == "tcp6" && v4)) continue;
    addrs.push_back(a.Unmap());
  }
  if (addrs.empty())
    return base::Errorf("dial {}: address {}: no suitable address found", network, host);

  // Gives poll a descriptor that becomes readable when the context ends, so a pending connect can
  // be interrupted.
  auto waker = base::Waker::Create();
  if (!waker.ok()) return base::Errorf("dial {}: {}", network, waker.error());
  const int wake = waker->fd();
  // Declared after the waker, so it is unregistered (and any running
  // callback finished) before the descriptor closes.
  auto reg = dctx.OnDone([&w = *waker] { w.Wake(); });

  base::Error first;
  for (size_t i = 0; i < addrs.size(); i++) {
    const Addr& a = addrs[i];
    std::string target = base::JoinHostPort(a.String(), std::to_string(*portNum));
    // Records why this address failed. An error from the control hook is wrapped as it is; any
    // other reason gets a DialError kind.
    auto fail = [&](const std::string& why, const base::Error& cause = {}) {
      base::Error e;
      if (cause) {
        e = base::Errorf("dial {} {}: {}", network, target, cause);
      } else {
        DialFailure kind = DialFailure::Other;
        // The kind is found by comparing text, so this must match the wording used by
        // waitConnected and by the direct connect failure below.
        if (why == "connect: " + base::ErrnoText(ECONNREFUSED)) kind = DialFailure::ConnectionRefused;
        if (why == kIOTimeout) kind = DialFailure::Timeout;
        e = base::Typed(DialError{kind}, "dial " + std::string(network) + " " + target + ": " + why);
      }
      // Later failures do not replace the first one.
      if (!first) first = e;
    };
    // An ended context would stop each remaining address too, so the loop is left at once.
    if (dctx.IsDone()) {
      return base::New("dial " + std::string(network) + " " + target + ": " + ctxText(dctx));
    }
    // Each remaining address gets an equal share of the time left, at least 2 s.
    auto now = std::chrono::steady_clock::now();
    // With 30 s left and three addresses, the first gets 10 s. If it fails after 1 s, the second
    // gets 29 / 2 = 14.5 s. With only 3 s left the share would be 1 s, so 2 s is used instead,
    // though never past the deadline.
    auto share = (deadline - now) / static_cast<int64_t>(addrs.size() - i);
    auto until = share < 2s ? std::min(deadline, now + 2s) : now + share;

    if (control) {
      // The hook judges the address with its zone (from a literal or the
      // resolver's scope id): a zoned address is in no allow-listed prefix.
      std::string judged = base::JoinHostPort(a.String(), std::to_string(*portNum));
      // Runs before a socket exists and on the same address that connect uses, with no second
      // lookup in between. A refusal only skips this address.
      if (auto err = control(a.Is4() ? "tcp4" : "tcp6", judged)) {
        fail("", err);
        continue;
      }
    }
    // Non-blocking, so that connect returns at once and the wait can be limited by time and
    // context.
    int fd = ::socket(a.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      fail("socket: " + base::ErrnoText(errno));
      continue;
    }
    sockaddr_storage ss{};
    const socklen_t sslen = toSockaddr(a, *portNum, &ss);
    std::string why;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sslen) < 0) {
      // After EINTR the connection attempt carries on in the background, so it is waited for like
      // EINPROGRESS and not started again.
      if (errno == EINPROGRESS || errno == EINTR)
        why = waitConnected(fd, wake, until, dctx);
      else
        why = "connect: " + base::ErrnoText(errno);
    }
    if (!why.empty()) {
      ::close(fd);
      fail(why);
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (keep_alive > 0ms) {
      // Anything under a second would round down to 0, which is not a valid keep-alive interval.
      int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()));
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
    }
    // Non-blocking mode was needed only for the bounded connect, so it is switched off before the
    // descriptor is handed over.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  // Reached only after every address has failed. The list was not empty and each skipped address
  // went through fail, so an error is set.
  return first;
}

// Attaches guardControl as the hook, so each address is judged after resolution and just before
// its connection attempt.
Dialer GuardedDialer() {
  Dialer d;
  d.timeout = kDialTimeout;
  d.keep_alive = kDialKeepAlive;
  d.control = guardControl;
  return d;
}

}  // namespace wendrel::netguard
