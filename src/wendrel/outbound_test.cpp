/*
 * Drives webhook calls through runOutbound over real loopback sockets and compares the Result and
 * its log with the requests that in-process servers recorded. The fixture's server picks its
 * answer by request path, so a test chooses its scenario through the path in its payload. Tests
 * that need a closed port, TLS or a proxy start servers of their own. Loopback has to be admitted
 * by the address guard before a call through the default transport can connect. Several tests
 * share one demand: neither the token nor the URL may show in the error or the log, however the
 * call fails.
 */
#include "wendrel/outbound.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/strings.h"
#include "netguard/guarded_transport.h"
#include "netguard/netguard.h"
#include "runlog/runlog.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/fakeservice/tlsserver.h"
#include "tests/support/guardstate.h"

namespace wendrel::wendrel {
namespace {

using namespace std::chrono_literals;
using fakeservice::RecordedRequest;
using fakeservice::Reply;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// gtest builds a new fixture for each test, so options changed and requests recorded by one test
// do not carry over to the next.
class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(guard_.AllowCIDRs({"127.0.0.1/32"}));
    server_.Start();
  }

  // path is appended to the server's origin, so it starts with a slash. An empty bearer stands for
  // a call without a token.
  runnerjob::QuennetOutboundPayload payload(const std::string& path, std::string bearer = "tok-secret-1") {
    runnerjob::QuennetOutboundPayload p;
    p.URL = server_.URL() + path;
    p.Bearer = std::move(bearer);
    p.Body.bytes = kBody;
    return p;
  }
  // Builds a new client from opts_ each time, so a test changes the options before it calls. The
  // log is read from the result's ServiceLog.
  runnerjob::Result call(const runnerjob::QuennetOutboundPayload& p) const {
    return runOutbound(runlog::With(base::Context::Background(), runlog::New()), outboundClient(opts_), p);
  }

  // Raw JSON with odd spacing, escapes and non-ASCII: it must arrive as it is.
  const std::string kBody = "{ \"a\" :1,\"s\":\"\\u00e9\xc3\xa9 <&>\" ,\n \"n\":[1.50, 2e3] }";
  // Left as it is, this means the guarded transport and the 15 s limit.
  OutboundOptions opts_;
  testsupport::ScopedGuardState guard_;
  // Declared last, so it is destroyed before the members its handler could use. It starts only in
  // SetUp, when the fixture is fully built.
  fakeservice::HttpServer server_{[this](const RecordedRequest& r) { return handle(r); }};

  // An unknown path ends in 404, so a mistyped path in a test shows up as a failed call and not as
  // a success.
  Reply handle(const RecordedRequest& r) {
    if (r.path == "/ok") return Reply::With(204);
    if (r.path == "/fail") return Reply::With(500, "nope");
    if (r.path == "/stray") {
      Reply rep = Reply::With(204);
      rep.stray = "{}";  // a body where 204 allows none
      return rep;
    }
    if (r.path.rfind("/redirect/", 0) == 0) {
      // "/redirect/" is 10 characters long, so "/redirect/307" leaves "307". The target is
      // relative and stays on this server.
      int code = std::stoi(r.path.substr(10));
      return Reply::With(code, "", {{"Location", "/ok"}});
    }
    // Same port but another loopback address, one outside the allowed /32.
    if (r.path == "/to-refused")
      return Reply::With(302, "", {{"Location", "http://127.0.0.2:" + std::to_string(server_.Port()) + "/ok"}});
    if (r.path == "/slow-body") {
      Reply slow = Reply::With(200, std::string(15, 'b'));
      slow.trickle = 60ms;  // headers at once, the body over about 900 ms
      return slow;
    }
    // No answer ever comes, so only the client's own time limit ends the call.
    if (r.path == "/hang") {
      Reply h;
      h.hang = true;
      return h;
    }
    return Reply::With(404);
  }
};

TEST_F(OutboundTest, SuccessSendsTheRawBodyWithBearer) {
  runnerjob::Result r = call(payload("/ok"));
  EXPECT_EQ(r.Status, "success");
  // For a webhook, OutputPath holds the status text, not a path.
  EXPECT_EQ(r.OutputPath, "webhook 204");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, "");
  EXPECT_TRUE(contains(r.ServiceLog, "  delivering webhook to 127.0.0.1:" + std::to_string(server_.Port()) + "\n"))
      << r.ServiceLog;
  // The check stops before the elapsed time, which differs from run to run.
  EXPECT_TRUE(contains(r.ServiceLog, "  webhook 204 in ")) << r.ServiceLog;
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // Equal to the byte, odd spacing included, which rules out the body being parsed and written
  // again on the way.
  EXPECT_EQ(reqs[0].body, kBody);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-secret-1");
}

// The reported time runs to the answer's headers; the body is still read to
// its end before the call returns.
TEST_F(OutboundTest, ElapsedTimeEndsAtTheHeaders) {
  auto start = base::Clock::now();
  runnerjob::Result r = call(payload("/slow-body"));
  auto took = base::Clock::now() - start;
  EXPECT_EQ(r.Status, "success");
  // The body takes about 15 × 60 = 900 ms to arrive, so at least 800 ms shows that it was read to
  // its end although it is dropped.
  EXPECT_GE(took, 800ms);
  auto at = r.ServiceLog.find("  webhook 200 in ");
  ASSERT_NE(at, std::string::npos) << r.ServiceLog;
  // The searched prefix is 17 characters long, so the text starts at at + 17 and runs up to the
  // newline.
  std::string text = r.ServiceLog.substr(at + 17, r.ServiceLog.find('\n', at) - at - 17);
  auto elapsed = base::ParseDuration(text);
  ASSERT_TRUE(elapsed.ok()) << text;
  // Lies well between the headers, which come at once, and the end of the body at about 900 ms, so
  // timing the wrong one would fail here.
  EXPECT_LT(*elapsed, 600ms) << text;
}

TEST_F(OutboundTest, EmptyBearerSendsNoAuthorization) {
  runnerjob::Result r = call(payload("/ok", ""));
  EXPECT_EQ(r.Status, "success");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The header must be missing altogether, not sent as "Bearer" with nothing after it.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

TEST_F(OutboundTest, NonSuccessStatusFails) {
  runnerjob::Result r = call(payload("/fail"));
  EXPECT_EQ(r.Status, "failed");
  // The status text is kept on a failure too; runOutbound adds it after building the failed
  // result.
  EXPECT_EQ(r.OutputPath, "webhook 500");
  EXPECT_FALSE(r.ExitCode);
  EXPECT_EQ(r.Error, "webhook returned status 500");
  // An answer outside 2xx leaves two lines: this one with the time taken, then the FAILED line
  // with the error.
  EXPECT_TRUE(contains(r.ServiceLog, "  webhook 500 after ")) << r.ServiceLog;
  EXPECT_TRUE(contains(r.ServiceLog, "  FAILED: webhook returned status 500\n")) << r.ServiceLog;
}

// A peer that answers 204 and still sends a body: the next call to it, on
// the process's one transport, gets its own answer, not those bytes.
TEST_F(OutboundTest, StrayBodyAfterA204DoesNotSpoilTheNextCall) {
  // Both calls of a round must share a transport, because a connection kept open between them is
  // where leftover bytes could be taken for the next answer.
  opts_.transport = netguard::GuardedTransport();
  for (int i = 0; i < 3; i++) {
    runnerjob::Result ok = call(payload("/stray"));
    EXPECT_EQ(ok.Status, "success") << ok.Error;
    // Without this wait the next call could run before the stray bytes were sent, and the test
    // would pass without having tested anything. The count grows over the rounds, hence i + 1.
    ASSERT_TRUE(server_.WaitForStrayBytes(i + 1, 5s));
    runnerjob::Result failed = call(payload("/fail"));
    EXPECT_EQ(failed.Status, "failed");
    EXPECT_EQ(failed.Error, "webhook returned status 500");
    EXPECT_FALSE(contains(failed.ServiceLog, "scheme")) << failed.ServiceLog;
  }
}

TEST_F(OutboundTest, RedirectsChangeMethodAsGoDoes) {
  // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat the method and
  // the body.
  struct Case {
    int code;
    std::string method;
    bool body;
  } cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
  for (const auto& c : cases) {
    // All cases use one server, so old requests are cleared to make the count of two, the redirect
    // and its target, hold for each case.
    server_.ClearRequests();
    runnerjob::Result r = call(payload("/redirect/" + std::to_string(c.code)));
    EXPECT_EQ(r.Status, "success") << c.code << " " << r.Error;
    // The status reported is that of the final answer, not of the redirect.
    EXPECT_EQ(r.OutputPath, "webhook 204") << c.code;
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u) << c.code;
    EXPECT_EQ(reqs[1].path, "/ok");
    EXPECT_EQ(reqs[1].method, c.method) << c.code;
    EXPECT_EQ(reqs[1].body, c.body ? kBody : "") << c.code;
  }
}

TEST_F(OutboundTest, RedirectToARefusedAddressIsRefusedAtDialTime) {
  runnerjob::Result r = call(payload("/to-refused"));
  EXPECT_EQ(r.Status, "failed");
  // rfind with position 0 can match only at the start, so this reads as "begins with".
  EXPECT_EQ(r.Error.rfind("webhook delivery failed: ", 0), 0u) << r.Error;
  // The guard's reason survives even though the URL around it is replaced.
  EXPECT_TRUE(contains(r.Error, "netguard: address refused")) << r.Error;
  // Only the first hop arrived; the refused one sent no request here.
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_TRUE(contains(r.ServiceLog, "  FAILED: webhook delivery failed: ")) << r.ServiceLog;
}

TEST_F(OutboundTest, TimeLimit) {
  // Has to be set before call(), which builds the client from opts_.
  opts_.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  runnerjob::Result r = call(payload("/hang"));
  // Ten times the limit leaves room for a slow machine, yet still fails if the default of 15 s
  // were in force.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error.rfind("webhook delivery failed: ", 0), 0u) << r.Error;
  EXPECT_FALSE(r.ExitCode);
}

TEST_F(OutboundTest, TokenAndURLNeverShowEvenInTransportErrors) {
  // A closed port: the transport error quotes the URL.
  fakeservice::HttpServer closed([](const RecordedRequest&) { return Reply::With(200); });
  closed.Start();
  // The URL is taken while the server runs, because its port is needed; after Stop nothing is
  // meant to answer there.
  std::string url = closed.URL() + "/hook/sekrit-path?k=v";
  closed.Stop();
  runnerjob::QuennetOutboundPayload p;
  p.URL = url;
  p.Bearer = "bearer-sekrit";
  p.Body.bytes = "{}";
  runnerjob::Result r = call(p);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error.rfind("webhook delivery failed: ", 0), 0u) << r.Error;
  // "sekrit" is part of both the path and the bearer, so one search covers both, in the error and
  // in the log.
  for (const std::string& s : {r.Error, r.ServiceLog}) {
    EXPECT_FALSE(contains(s, "sekrit")) << s;
    EXPECT_FALSE(contains(s, url)) << s;
  }
  // Shows that the URL was replaced by the mask text, and not that the error merely lost its
  // details.
  EXPECT_TRUE(contains(r.Error, std::string(runlog::kMaskText))) << r.Error;
}

// Neither the URL nor a redirect target shows in any form (raw, with its
// password replaced, quoted with escapes) in the result's error or the run
// log, whatever failed.
TEST_F(OutboundTest, URLNeverShowsInAnyForm) {
  // One marker goes into every URL or redirect target and into every bearer, so a single search
  // finds a leak from any of them.
  const std::string secret = "S3CR3T";
  int closedPort;
  {
    // Started only to obtain a port number. It goes out of scope before the cases run, so that
    // dialling the port finds no listener.
    fakeservice::HttpServer tmp([](const RecordedRequest&) { return Reply::With(200); });
    tmp.Start();
    closedPort = tmp.Port();
  }
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
  fakeservice::TestPKI pki = fakeservice::MakeTestPKI();
  // Its certificate comes from the test's own authority, which the default transport is not told
  // about, so the handshake fails.
  fakeservice::TlsServer untrusted(pki.certPem, pki.keyPem, false);
  // http -> https redirects whose targets carry the secret in their query,
  // then a TLS failure (certificate not trusted) or a dial failure.
  fakeservice::HttpServer redirector([&](const RecordedRequest& r) {
    // The handler refers to untrusted and closed, which are declared before redirector and so
    // outlive it.
    if (r.path == "/to-tls") return Reply::With(302, "", {{"Location", untrusted.URL() + "/next?token=" + secret}});
    return Reply::With(307, "", {{"Location", "https://" + closed + "/next?token=" + secret}});
  });
  redirector.Start();
  struct Case {
    // prefix tells which stage refused the call: "build webhook request" comes from CheckURL
    // before anything is sent, "webhook delivery failed" from the client. Control characters stop
    // at the first stage, while a double quote passes it and fails at the dial.
    std::string name, url, prefix;
  } cases[] = {
      {"user info", "http://user:" + secret + "@" + closed + "/hook", "webhook delivery failed: "},
      {"double quote", "http://" + closed + "/hook?k=\"" + secret, "webhook delivery failed: "},
      {"tab", "http://" + closed + "/hook\t" + secret, "build webhook request: "},
      {"CR", "http://" + closed + "/hook\r" + secret, "build webhook request: "},
      {"LF", "http://" + closed + "/hook\n" + secret, "build webhook request: "},
      {"DEL", "http://" + closed + "/hook\x7f" + secret, "build webhook request: "},
      {"redirect then TLS failure", redirector.URL() + "/to-tls?token=" + secret, "webhook delivery failed: "},
      {"redirect then dial failure", redirector.URL() + "/to-closed?token=" + secret, "webhook delivery failed: "},
  };
  for (const auto& c : cases) {
    runnerjob::QuennetOutboundPayload p;
    p.URL = c.url;
    p.Bearer = "bearer-" + secret;
    p.Body.bytes = "{}";
    runnerjob::Result r = call(p);
    EXPECT_EQ(r.Status, "failed") << c.name;
    EXPECT_EQ(r.Error.rfind(c.prefix, 0), 0u) << c.name << ": " << r.Error;
    // The mask text must stand between the quotes where the error would otherwise quote the URL.
    EXPECT_TRUE(contains(r.Error, "\"" + std::string(runlog::kMaskText) + "\"")) << c.name << ": " << r.Error;
    EXPECT_FALSE(contains(r.Error, secret)) << c.name << ": " << r.Error;
    // The log also names the host it delivers to, so the user info case checks that the password
    // is left out of that line.
    EXPECT_FALSE(contains(r.ServiceLog, secret)) << c.name << ": " << r.ServiceLog;
  }
}

TEST_F(OutboundTest, URLWithoutHost) {
  runnerjob::QuennetOutboundPayload p;
  // Has neither scheme nor host, so the log falls back to a fixed phrase and CheckURL then refuses
  // the call.
  p.URL = "/just/a/path";
  p.Body.bytes = "{}";
  runnerjob::Result r = call(p);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_TRUE(contains(r.ServiceLog, "  delivering webhook to the configured endpoint\n")) << r.ServiceLog;
  EXPECT_EQ(r.Error.rfind("build webhook request: ", 0), 0u) << r.Error;
  EXPECT_FALSE(contains(r.Error, "/just/a/path"));
}

// Go refuses a URL with a control character; a NUL must not cut the URL
// short and post to what comes before it.
TEST_F(OutboundTest, URLWithANulIsRefusedNotPosted) {
  // Starts from a path that answers 204, so a URL cut short at the NUL would show as a success
  // with a recorded request.
  runnerjob::QuennetOutboundPayload p = payload("/ok");
  // The NUL is added as a one-character string because a literal would end at it and add nothing.
  p.URL += std::string(1, '\0') + "/more";
  runnerjob::Result r = call(p);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error.rfind("build webhook request: ", 0), 0u) << r.Error;
  EXPECT_TRUE(contains(r.Error, "net/url: invalid control character in URL")) << r.Error;
  // The refusal comes before any connection, so the server has seen nothing.
  EXPECT_TRUE(server_.Requests().empty());
  for (const std::string& s : {r.Error, r.ServiceLog}) EXPECT_FALSE(contains(s, "/more")) << s;
}

TEST(OutboundHostTest, Cases) {
  // want is the host as written: letter case, IPv6 brackets and even a bare trailing colon are
  // kept, and only the user information is dropped.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://user:pw@example.com:8443/x?y=1", "example.com:8443"},
      {"http://example.com", "example.com"},
      {"http://[::1]:8080/p", "[::1]:8080"},
      {"HTTPS://Host.Example/#f", "Host.Example"},
      {"/path/only", "the configured endpoint"},
      {"example.com/x", "the configured endpoint"},
      {"", "the configured endpoint"},
      {"http:///nohost", "the configured endpoint"},
      {"http://bad host/", "the configured endpoint"},
      {"http://example.com/a\nb", "the configured endpoint"},
      {"http://example.com:80x/", "the configured endpoint"},
      {"http://example.com:/", "example.com:"},
      {"http://[::1]x/", "the configured endpoint"},
      {"http://[::1/", "the configured endpoint"},
      {"http://[::1]/", "[::1]"},
      {"http://[::1]:x/", "the configured endpoint"},
      {"http://a:b:80/", "a:b:80"},
  };
  // Two routes lead to the fallback phrase: the URL does not parse, as with port 80x, or it parses
  // without a host, as with "example.com/x", which is all path.
  for (const auto& c : cases) EXPECT_EQ(outboundHost(c.url), c.want) << c.url;
}

// Redirect chains over named hosts: the outbound transport is pointed at a
// loopback server acting as an HTTP proxy, so every host name reaches it and
// the request target names the host each hop went to.
TEST(OutboundRedirectTest, BearerFollowsGoDomainRule) {
  const std::string body = "{\"x\":1}";
  // A client that goes through an HTTP proxy sends the full URL as the request target, which is
  // how one server can play every host.
  fakeservice::HttpServer proxy([](const RecordedRequest& r) {
    const std::string& t = r.target;
    // 307 keeps the method and the body on each hop, so both can be checked on the last request.
    auto redirect = [](std::string to) { return Reply::With(307, "", {{"Location", std::move(to)}}); };
    if (t == "http://hooks.example.test/same") return redirect("/end");
    if (t == "http://hooks.example.test/sub") return redirect("http://api.hooks.example.test/end");
    if (t == "http://hooks.example.test/other") return redirect("http://other.example.test/end");
    if (t == "http://hooks.example.test/lookalike") return redirect("http://evilhooks.example.test/end");
    if (t == "http://hooks.example.test/away-and-back") return redirect("http://other.example.test/back");
    if (t == "http://other.example.test/back") return redirect("http://hooks.example.test/end");
    if (t == "http://api.hooks.example.test/parent") return redirect("http://hooks.example.test/end");
    // The size test comes first because t.size() - 4 would wrap round on a shorter target.
    if (t.size() > 4 && t.compare(t.size() - 4, 4, "/end") == 0) return Reply::With(204);
    return Reply::With(404);
  });
  proxy.Start();
  httpclient::TransportOptions o;
  // Returns the same proxy whatever the URL, so the client dials only that address and the host
  // names need no lookup.
  o.proxy = [url = proxy.URL()](std::string_view) { return url; };
  OutboundOptions viaProxy;
  // Takes the place of the guarded transport, which is why no allow list is set in this test.
  viaProxy.transport = std::make_shared<const httpclient::Transport>(o);
  const httpclient::Client client = outboundClient(viaProxy);
  struct Case {
    std::string start, final;
    // Whether the last hop still carries the token. It is kept for the same host or a subdomain
    // and dropped for a parent or another host. "evilhooks.example.test" ends in the first host's
    // text but not after a dot, so it counts as another host.
    bool bearer;
  } cases[] = {
      {"http://hooks.example.test/same", "http://hooks.example.test/end", true},
      {"http://hooks.example.test/sub", "http://api.hooks.example.test/end", true},
      {"http://hooks.example.test/other", "http://other.example.test/end", false},
      {"http://hooks.example.test/lookalike", "http://evilhooks.example.test/end", false},
      // Once dropped, the bearer stays dropped even back on the first host.
      {"http://hooks.example.test/away-and-back", "http://hooks.example.test/end", false},
      {"http://api.hooks.example.test/parent", "http://hooks.example.test/end", false},
  };
  for (const auto& c : cases) {
    proxy.ClearRequests();
    runnerjob::QuennetOutboundPayload p;
    p.URL = c.start;
    p.Bearer = "tok-redirect";
    p.Body.bytes = body;
    runnerjob::Result r = runOutbound(runlog::With(base::Context::Background(), runlog::New()), client, p);
    EXPECT_EQ(r.Status, "success") << c.start << ": " << r.Error;
    auto reqs = proxy.Requests();
    // At least two, because the away-and-back case makes three requests.
    ASSERT_GE(reqs.size(), 2u) << c.start;
    EXPECT_EQ(reqs.front().Header("Authorization"), "Bearer tok-redirect") << c.start;
    EXPECT_EQ(reqs.back().target, c.final) << c.start;
    EXPECT_EQ(reqs.back().method, "POST") << c.start;
    EXPECT_EQ(reqs.back().body, body) << c.start;
    // A missing header reads as an empty string here.
    EXPECT_EQ(reqs.back().Header("Authorization"), c.bearer ? "Bearer tok-redirect" : "") << c.start;
  }
}

TEST(OutboundRedirectTest, HttpsToHttpIsFollowedWithoutTheBearer) {
  fakeservice::TestPKI pki = fakeservice::MakeTestPKI();
  fakeservice::HttpServer plain([](const RecordedRequest&) { return Reply::With(204); });
  plain.Start();
  fakeservice::TlsServer tls(pki.certPem, pki.keyPem, false);
  // Same host, only the scheme changes: the domain rule alone would keep it.
  tls.SetRedirect(plain.URL() + "/insecure");
  httpclient::TransportOptions o;
  // Makes the test authority trusted, so the handshake succeeds and the call gets as far as the
  // redirect.
  o.extra_ca_pem = pki.caPem;
  OutboundOptions withTestCA;
  withTestCA.transport = std::make_shared<const httpclient::Transport>(o);
  runnerjob::QuennetOutboundPayload p;
  p.URL = tls.URL() + "/start";
  p.Bearer = "tok-downgrade";
  p.Body.bytes = "{}";
  runnerjob::Result r =
      runOutbound(runlog::With(base::Context::Background(), runlog::New()), outboundClient(withTestCA), p);
  EXPECT_EQ(r.Status, "success") << r.Error;
  EXPECT_EQ(r.OutputPath, "webhook 204");
  // The TLS server answered the first hop only; the second went to the plain server.
  EXPECT_EQ(tls.Answered(), 1);
  auto reqs = plain.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/insecure");
  EXPECT_EQ(reqs[0].method, "GET");  // after a 302
  // The host rule would have kept the token here; it is dropped by the
  // drop_auth_on_https_downgrade option that outboundClient sets.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}


}  // namespace
}  // namespace wendrel::wendrel
