/*
 * Runs HTTP requests through the guarded transport against local test servers and checks which
 * connections are opened, reused, closed or refused. The fixture allows one loopback address, and
 * its get helper sends a request through a given transport or a new one. Where a request must be
 * refused, the tests check the error and, for a server that must not be reached, its connection
 * count. The TLS fixture adds a certificate authority that is shared by its tests.
 */
#include "netguard/guarded_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/task.h"

#include "netguard/netguard.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/fakeservice/tlsserver.h"
#include "tests/support/guardstate.h"

namespace wendrel::netguard {
namespace {

using fakeservice::HttpServer;
using fakeservice::RecordedRequest;
using fakeservice::Reply;
using httpclient::ErrorKind;
using httpclient::KindOf;

// Only 127.0.0.1/32 is reachable, on a managed runner.
class Guarded : public ::testing::Test {
 protected:
  void SetUp() override {
    guard_.AllowPrivateNetworks(false);
    ASSERT_FALSE(guard_.AllowCIDRs({"127.0.0.1/32"}));
  }
  // The default argument is evaluated on each call, so a call without a transport builds a new one
  // and reuses no earlier connection. Tests about reuse must pass their own.
  static base::Result<httpclient::Response> get(const std::string& url,
                                                std::shared_ptr<const httpclient::Transport> t = GuardedTransport()) {
    httpclient::Request req;
    req.url = url;
    return httpclient::Client(std::move(t)).Do(base::Context::Background(), req);
  }
  testsupport::ScopedGuardState guard_;
};

HttpServer::Handler answer(std::string body) {
  // The body is captured by value, because the handler is called after this function has returned.
  return [body](const RecordedRequest&) { return Reply::With(200, body); };
}

// An idle connection is closed once the idle timeout has passed, on time,
// with no further use of the transport; one in use again is kept.
TEST_F(Guarded, IdleConnectionsAreClosedOnTime) {
  using namespace std::chrono_literals;
  HttpServer srv(answer("ok"));
  srv.Start();
  httpclient::TransportOptions o = GuardedTransportOptions();
  o.idle_timeout = 300ms;  // 30 s in the product
  auto t = std::make_shared<const httpclient::Transport>(o);
  ASSERT_TRUE(get(srv.URL() + "/a", t).ok());
  ASSERT_TRUE(get(srv.URL() + "/b", t).ok());
  // Connections counts those opened so far and OpenConnections those open now. Both are 1 here
  // because the second request reused the first one's connection.
  EXPECT_EQ(srv.Connections(), 1u);
  EXPECT_EQ(srv.OpenConnections(), 1u);
  // No request is made during this wait, so the close has to come from the transport's own timer.
  EXPECT_TRUE(srv.WaitForOpenConnections(0, 10s)) << srv.OpenConnections();
  // The transport still works and opens a new connection.
  ASSERT_TRUE(get(srv.URL() + "/c", t).ok());
  // The total is 2: the connection that timed out and the one opened for the last request.
  EXPECT_EQ(srv.Connections(), 2u);
}

// At most 10 connections stay idle for the whole transport, however many
// were open at once.
TEST_F(Guarded, AtMostTenIdleConnectionsInAll) {
  using namespace std::chrono_literals;
  // Must be larger than the idle limit of 10, or there would be no surplus connections to close.
  constexpr int kParallel = 16;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Every request is held until all of them are in, so each has its own
  // connection.
  HttpServer srv([&](const RecordedRequest&) {
    std::unique_lock<std::mutex> l(mu);
    ++arrived;
    cv.notify_all();
    // Waiting releases the mutex, so the other handlers can get in and raise the count. The 10 s
    // limit keeps a missing request from hanging the test.
    cv.wait_for(l, 10s, [&] { return arrived >= kParallel; });
    return Reply::With(200, "ok");
  });
  srv.Start();
  auto t = GuardedTransport();
  std::vector<base::Task> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < kParallel; ++i)
    tasks.emplace_back("req", [&] {
      if (get(srv.URL() + "/x", t).ok()) ok++;
    });
  // The tasks use the server, the transport and the counter by reference, so they are joined
  // before the results are read.
  for (auto& task : tasks) task.Join();
  ASSERT_EQ(ok.load(), kParallel);
  EXPECT_EQ(srv.Connections(), static_cast<size_t>(kParallel));
  // Of the 16 connections, 6 are closed as surplus and 10 stay open.
  EXPECT_TRUE(srv.WaitForOpenConnections(10, 10s)) << srv.OpenConnections();
  // The ten kept are reused.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(get(srv.URL() + "/y", t).ok());
  // The arrival count has already reached 16, so the later requests are answered without being
  // held. The total stays at 16 because none of them needed a new connection.
  EXPECT_EQ(srv.Connections(), static_cast<size_t>(kParallel));
}

TEST_F(Guarded, AllowedLoopbackAddressIsReached) {
  HttpServer srv(answer("hello"));
  srv.Start();
  auto r = get(srv.URL() + "/");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "hello");
}

TEST_F(Guarded, RefusedAddressIsNeverDialled) {
  HttpServer other(answer("must not be reached"));
  // A real server listens on the refused address, so a failed request cannot be put down to a
  // closed port.
  other.Start("127.0.0.2");
  auto r = get("http://127.0.0.2:" + std::to_string(other.Port()) + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrAddressRefused)) << r.error().message();
  EXPECT_EQ(KindOf(r.error()), ErrorKind::AddressRefused);
  EXPECT_NE(r.error().message().find("dial tcp 127.0.0.2:" + std::to_string(other.Port()) +
                                     ": netguard: address refused"),
            std::string::npos)
      << r.error().message();
  // Zero connections shows that the refusal came before connect and not after it.
  EXPECT_EQ(other.Connections(), 0u);
}

// An allow-listed link-local prefix does not contain a zoned address: the
// scope of the address curl connects to reaches the check.
TEST_F(Guarded, ZonedAddressIsOutsideAnAllowListedPrefix) {
  ASSERT_FALSE(guard_.AllowCIDRs({"fe80::/10"}));
  for (bool selfHosted : {false, true}) {
    guard_.AllowPrivateNetworks(selfHosted);
    // In a URL the percent sign before a zone is itself escaped, so %25lo stands for the zone lo.
    auto r = get("http://[fe80::1%25lo]:9/");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrAddressRefused)) << r.error().message();
  }
}

TEST_F(Guarded, RedirectToRefusedAddressIsRefusedAtSecondHop) {
  HttpServer other(answer("must not be reached"));
  other.Start("127.0.0.2");
  std::string target = "http://127.0.0.2:" + std::to_string(other.Port()) + "/metadata";
  // The target is captured by value, so the handler has its own copy to send in the Location
  // header.
  HttpServer first([target](const RecordedRequest&) { return Reply::With(302, "", {{"Location", target}}); });
  first.Start();
  auto r = get(first.URL() + "/start");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrAddressRefused)) << r.error().message();
  // The one recorded request shows that the first hop was allowed and carried out; the refusal
  // belongs to the redirect's target.
  EXPECT_EQ(first.Requests().size(), 1u);
  EXPECT_EQ(other.Connections(), 0u);
}

TEST_F(Guarded, EveryAddressOfANameIsChecked) {
  // "localhost" resolves to 127.0.0.1 and ::1; ::1 is refused, so the
  // request goes to 127.0.0.1.
  HttpServer srv(answer("v4"));
  srv.Start("127.0.0.1");
  auto r = get("http://localhost:" + std::to_string(srv.Port()) + "/");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "v4");
  // With nothing allowed, every address is refused and so is the request.
  ASSERT_FALSE(guard_.AllowCIDRs({}));
  // This call builds a new transport, so it has to open a socket and meet the check under the new
  // settings instead of reusing the earlier connection.
  r = get("http://localhost:" + std::to_string(srv.Port()) + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrAddressRefused)) << r.error().message();
}

TEST_F(Guarded, ProxyVariablesAreIgnored) {
  HttpServer proxy(answer("proxied"));
  proxy.Start();
  HttpServer origin(answer("direct"));
  origin.Start();
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  ::setenv("ALL_PROXY", proxy.URL().c_str(), 1);
  // The transport is both built and used while the variables are set, so reading them at either
  // moment would show up in the result.
  auto t = GuardedTransport();
  auto r = get(origin.URL() + "/", t);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  // The checks come after the variables are cleared, because a failing ASSERT returns at once and
  // would leave them set for later tests.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(proxy.Requests().size(), 0u);
}

TEST_F(Guarded, OnlyHttpAndHttps) {
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1:70/", "scp://127.0.0.1/x",
                          "ldap://127.0.0.1/"}) {
    auto r = get(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(KindOf(r.error()), ErrorKind::UnsupportedScheme) << url << ": " << r.error().message();
  }
}

TEST_F(Guarded, RedirectToAnotherSchemeIsRefused) {
  // The first hop is plain HTTP to an allowed address, so the scheme rule must also be applied to
  // the Location it returns.
  HttpServer first([](const RecordedRequest&) { return Reply::With(302, "", {{"Location", "file:///etc/passwd"}}); });
  first.Start();
  auto r = get(first.URL() + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KindOf(r.error()), ErrorKind::UnsupportedScheme) << r.error().message();
}

class GuardedTLS : public Guarded {
 protected:
  // Runs once before the first test of the suite, so the tests share one set of certificates and
  // keys.
  static void SetUpTestSuite() { pki_ = new fakeservice::TestPKI(fakeservice::MakeTestPKI()); }
  static fakeservice::TestPKI* pki_;
};
fakeservice::TestPKI* GuardedTLS::pki_ = nullptr;

TEST_F(GuardedTLS, UntrustedCertificateFails) {
  fakeservice::TlsServer srv(pki_->certPem, pki_->keyPem, true);
  // The default options do not include the test CA, so the server's certificate has no known
  // issuer and the request must fail as a trust error.
  auto r = get(srv.URL() + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KindOf(r.error()), ErrorKind::TLSTrust) << r.error().message();
}

TEST_F(GuardedTLS, NegotiatesHttp2) {
  fakeservice::TlsServer srv(pki_->certPem, pki_->keyPem, true);
  auto o = GuardedTransportOptions();
  // Adding the test CA lets the handshake succeed, so the protocol choice can be observed.
  o.extra_ca_pem = pki_->caPem;
  auto r = get(srv.URL() + "/", std::make_shared<const httpclient::Transport>(o));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The client reports HTTP/2 as 20 and the server as h2, so the two sides are checked to agree.
  EXPECT_EQ(r->http_version, 20);
  EXPECT_EQ(srv.LastProtocol(), "h2");
}

}  // namespace
}  // namespace wendrel::netguard
