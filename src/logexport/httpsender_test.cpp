/*
 * Tests the shared HTTP sender by setting its hooks directly, without a concrete sink, against a
 * collector on loopback whose answers each test scripts. Most cases run a batch through Send and
 * compare two things: what the collector received and the sentence TenantFacing makes of the
 * error. The helpers for budgets, header lines and redaction are called on their own. The guard's
 * address list and private-network flag are process-wide, so the tests that change them set them
 * before sending and put them back, or the next test would run under the wrong rules.
 */
#include "logexport/httpsender.h"

#include <gtest/gtest.h>

#include <chrono>

#include "logexport/split.h"
#include "logexport/tenantfacing.h"
#include "netguard/guarded_transport.h"
#include "netguard/netguard.h"
#include "tests/fakeservice/collector.h"
#include "tests/fakeservice/tlsserver.h"

namespace wendrel::logexport {
namespace {

using namespace std::chrono_literals;
using fakeservice::CollectedRequest;
using fakeservice::Collector;
using fakeservice::CollectorAnswer;
using Kind = CollectorAnswer::Kind;

// Only the message is filled in, as the body format used by these tests writes nothing else.
std::vector<Event> events(std::vector<std::string> messages) {
  std::vector<Event> out;
  for (auto& m : messages) {
    Event e;
    e.Message = m;
    out.push_back(e);
  }
  return out;
}

CollectorAnswer reply(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> h = {}) {
  CollectorAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(h);
  return a;
}

// One PKI for the collector and the client's extra CA; two separate calls to MakeTestPKI would
// give a CA that does not vouch for the server.
const fakeservice::TestPKI& pki() {
  static const fakeservice::TestPKI p = fakeservice::MakeTestPKI();
  return p;
}

// Loopback opened to the guard; the log-export client trusts the test CA.
class HTTPSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.1/32"}));
    auto o = netguard::GuardedTransportOptions();
    o.extra_ca_pem = pki().caPem;
    opts_.transport = std::make_shared<httpclient::Transport>(o);
  }
  void TearDown() override {
    (void)netguard::SetAllowedCIDRs({});
  }

  // A sender whose body is the messages, one per line.
  httpSender sender(const std::string& url, Settings secrets = {}) {
    // The sender takes the transport from opts_, so this may be called only once SetUp has run.
    // Tests then add headers, sign, check or split to the returned copy.
    httpSender s(opts_);
    s.name = "Splunk";
    s.url = url;
    s.contentType = "text/plain";
    s.format = [](std::span<const Event> es) -> base::Result<std::string> {
      std::string b;
      for (auto& e : es) b += e.Message + "\n";
      return b;
    };
    // The secrets serve redaction alone here; none of them is put into the request.
    s.redact = newRedactor("x", {}, secrets);
    return s;
  }

  Options opts_;
  Collector tls_{pki().certPem, pki().keyPem};
  base::Context bg_ = base::Context::Background();
};

// Follows one request through buildRequest: the configured user-agent replaces the default despite
// its case, "a\r\nb\n" loses its line breaks and becomes "ab", and the signing hook sees the
// finished body, "one\ntwo\n", whose 8 bytes it reports.
TEST_F(HTTPSenderTest, PostsTheBodyWithItsHeaders) {
  auto s = sender(tls_.Origin() + "/ingest");
  s.headers = {{"x-tenant", "t1"}, {"user-agent", "custom/2"}, {"X-Folded", "a\r\nb\n"}};
  s.sign = [](const std::string& body) { return HeaderMap{{"X-Sig", std::to_string(body.size())}}; };
  ASSERT_FALSE(s.Send(bg_, events({"one", "two"})));
  auto reqs = tls_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const CollectedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/ingest");
  EXPECT_EQ(r.body, "one\ntwo\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("User-Agent"), "custom/2");  // a configured header replaces the default
  EXPECT_EQ(r.Header("X-Tenant"), "t1");
  EXPECT_EQ(r.Header("X-Folded"), "ab");
  EXPECT_EQ(r.Header("X-Sig"), "8");
}

TEST_F(HTTPSenderTest, DefaultUserAgent) {
  auto s = sender(tls_.Origin() + "/");
  ASSERT_FALSE(s.Send(bg_, events({"x"})));
  EXPECT_EQ(tls_.Requests().at(0).Header("User-Agent"), "plovara-logexport/1");
}

// The names are written in differing case because the match ignores it. Such lines are dropped and
// the delivery succeeds, with the client's own Host and a Content-Length of 4 for "abc\n".
TEST_F(HTTPSenderTest, FramingHeadersCannotBeConfigured) {
  auto s = sender(tls_.Origin() + "/");
  s.headers = {{"host", "evil.example"}, {"Content-Length", "1"}, {"transfer-encoding", "chunked"}, {"TRAILER", "X"}};
  ASSERT_FALSE(s.Send(bg_, events({"abc"})));
  auto r = tls_.Requests().at(0);
  EXPECT_EQ(r.body, "abc\n");
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(tls_.Port()));
  EXPECT_EQ(r.Header("Content-Length"), "4");
  EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
  EXPECT_FALSE(r.HasHeader("Trailer"));
}

TEST_F(HTTPSenderTest, UnsendableHeaderFailsBeforeAnythingIsSent) {
  // The NUL case needs the explicit length 3, since a string made from the bare literal would end
  // after "a".
  for (HeaderMap h : {HeaderMap{{"Bad Name", "v"}}, HeaderMap{{"X-Nul", std::string("a\0b", 3)}},
                      HeaderMap{{"X-Del", "a\x7f"}}, HeaderMap{{"X(y)", "v"}}}) {
    auto s = sender(tls_.Origin() + "/");
    s.headers = h;
    base::Error err = s.Send(bg_, events({"x"}));
    ASSERT_TRUE(err) << h.begin()->first;
    // A bad header name or value is not explained to the tenant; it falls under the generic
    // sentence.
    EXPECT_EQ(TenantFacing(err), std::string(kGenericSentence));
  }
  // No connection at all shows that the failure came from building the request, before the client
  // was called.
  EXPECT_EQ(tls_.Connections(), 0);
  // A tab inside a value is allowed.
  auto s = sender(tls_.Origin() + "/");
  s.headers = {{"X-Tab", "a\tb"}};
  EXPECT_FALSE(s.Send(bg_, events({"x"})));
}

// A split hook is set to show that Send does not call for chunks of an empty batch; sendOne then
// returns success without formatting.
TEST_F(HTTPSenderTest, EmptyBatchSendsNothing) {
  auto s = sender(tls_.Origin() + "/");
  s.split = [](std::span<const Event> es) {
    return splitForLimits(es, 1, 100, 0, [](const Event&) { return int64_t{1}; });
  };
  EXPECT_FALSE(s.Send(bg_, {}));
  EXPECT_EQ(tls_.Connections(), 0);
}

// Covers the wording of httpFailure: white space collapsed, no colon after an empty body, the
// secret replaced, and HTML quoted as it stands.
TEST_F(HTTPSenderTest, StatusFailures) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {500, "  two\n words  ", "Splunk returned 500: two words"},
      {401, "", "Splunk returned 401"},
      {400, "bad token hunter2-secret in request", "Splunk returned 400: bad token [redacted] in request"},
      {403, "<html>\n<body>Login</body>\n</html>", "Splunk returned 403: <html> <body>Login</body> </html>"},
  };
  for (const auto& c : cases) {
    // The handler refers to the loop's case, which is alive for as long as the Send below it runs.
    tls_.SetHandler([&](const CollectedRequest&) { return reply(c.status, c.body); });
    auto s = sender(tls_.Origin() + "/", {{"token", "hunter2-secret"}});
    EXPECT_EQ(TenantFacing(s.Send(bg_, events({"x"}))), c.want);
  }
}

// The hook can turn a 200 into a failure. It receives the number of events in the request, here 3,
// and its error is returned unchanged.
TEST_F(HTTPSenderTest, CheckSeesA2xxAnswer) {
  tls_.SetHandler([](const CollectedRequest&) { return reply(200, "<html>login</html>", {{"Content-Type", "text/html"}}); });
  auto s = sender(tls_.Origin() + "/");
  size_t seen = 0;
  s.check = [&](const httpclient::Response& a, std::string_view body, size_t sent) -> base::Error {
    seen = sent;
    if (a.Header("Content-Type") == "text/html") return tenantError("Splunk answered with a web page: " + std::string(body));
    return {};
  };
  EXPECT_EQ(TenantFacing(s.Send(bg_, events({"a", "b", "c"}))), "Splunk answered with a web page: <html>login</html>");
  EXPECT_EQ(seen, 3u);
}

// The status line arrives in full and only the body breaks off, so this reaches the body_error
// branch and not the transport failures.
TEST_F(HTTPSenderTest, CutOffAnswer) {
  tls_.SetHandler([](const CollectedRequest&) {
    auto a = reply(200, "{\"ok\":");
    a.kind = Kind::CutBody;
    return a;
  });
  auto s = sender(tls_.Origin() + "/");
  EXPECT_EQ(TenantFacing(s.Send(bg_, events({"x"}))), "Splunk accepted the connection but the response was cut off");
}

// A decoded answer is kept up to its bound (1 MiB and 2 KiB per event sent),
// the rest read and dropped.
TEST_F(HTTPSenderTest, LongAnswerIsDrainedNotKept) {
  // The answer is 3 MiB, while a request of one event keeps 1 MiB + 2 KiB = 1,050,624 bytes, so
  // most of it has to be read and dropped.
  const std::string big(3u << 20, 'z');
  tls_.SetHandler([&](const CollectedRequest&) { return reply(200, big); });
  auto s = sender(tls_.Origin() + "/");
  size_t kept = 0;
  // Setting a check is what raises the limit; without one, sendOne keeps kMaxAnswerBody.
  s.check = [&](const httpclient::Response&, std::string_view body, size_t) {
    kept = body.size();
    return base::Error();
  };
  ASSERT_FALSE(s.Send(bg_, events({"x"})));
  EXPECT_EQ(kept, kMaxAnswerBody + kAnswerBytesPerEvent);
  // The rest was read, so the connection serves the next request too.
  ASSERT_FALSE(s.Send(bg_, events({"y"})));
  EXPECT_EQ(tls_.Connections(), 1);
}

TEST_F(HTTPSenderTest, TimeOutReportsTheRealBudget) {
  tls_.SetHandler([](const CollectedRequest&) {
    CollectorAnswer a;
    a.kind = Kind::Hang;
    return a;
  });
  auto s = sender(tls_.Origin() + "/");
  // The context's 1.2 s is shorter than the request limit and so becomes the budget, rounded to
  // "1s". A little time lost before the request starts does no harm: what is left still prints as
  // "1s" down to 950 ms.
  auto [ctx, cancel] = base::WithTimeout(bg_, 1200ms);
  base::Error err = s.Send(ctx, events({"x"}));
  cancel();
  EXPECT_EQ(TenantFacing(err), "the endpoint did not answer within 1s");
}

// The cases sit on the edges: halves round up (12.5 s, 450 ms), 960 ms is rounded in tenths and
// yet reaches a full second, 40 ms falls to zero, and a deadline beyond 30 s or already past gives
// the whole limit.
TEST(SendBudget, RoundsWhatWasLeft) {
  struct Case {
    base::Duration left;
    std::string want;
  } cases[] = {
      {12400ms, "12s"}, {440ms, "400ms"}, {960ms, "1s"},     {5min, "30s"},  {12500ms, "13s"},
      {1500ms, "2s"},   {450ms, "500ms"}, {30s, "30s"},      {29600ms, "30s"}, {40ms, "0s"},
      {-3s, "30s"},
  };
  // One start for the deadline and for sendBudget, so the time left is exact and does not depend
  // on the test's speed.
  const base::TimePoint start = base::Clock::now();
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), start + c.left);
    EXPECT_EQ(budgetText(sendBudget(ctx, start)), c.want) << c.want;
    cancel();
  }
  EXPECT_EQ(budgetText(sendBudget(base::Context::Background(), start)), "30s");
}

TEST_F(HTTPSenderTest, SplitBatchStopsAtTheFirstFailure) {
  int n = 0;
  // The second request fails, so chunk index 1 is reported as "request 2 of 3".
  tls_.SetHandler([&](const CollectedRequest&) { return ++n == 2 ? reply(400, "bad event") : reply(200); });
  auto s = sender(tls_.Origin() + "/");
  // At most 2 events per request divides the five into a+b, c+d and e.
  s.split = [](std::span<const Event> es) {
    return splitForLimits(es, 2, 1000, 0, [](const Event&) { return int64_t{1}; });
  };
  base::Error err = s.Send(bg_, events({"a", "b", "c", "d", "e"}));
  EXPECT_EQ(TenantFacing(err),
            "Splunk returned 400: bad event (request 2 of 3; the earlier ones were delivered and will be sent again)");
  auto reqs = tls_.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // the third was never sent
  EXPECT_EQ(reqs[0].body, "a\nb\n");
  EXPECT_EQ(reqs[1].body, "c\nd\n");

  n = 1;  // the first request of the next batch fails: no suffix
  tls_.SetHandler([&](const CollectedRequest&) { return reply(400, "bad event"); });
  EXPECT_EQ(TenantFacing(s.Send(bg_, events({"a", "b", "c"}))), "Splunk returned 400: bad event");
}

// Two rules are tested together: the status must be 307 or 308, and scheme, host and port must
// match. A redirect that breaks either one is returned as the answer, and its status becomes the
// failure.
TEST_F(HTTPSenderTest, FollowsOnlySameOriginRedirectsThatKeepTheRequest) {
  const std::string port = std::to_string(tls_.Port());
  tls_.SetHandler([&](const CollectedRequest& r) {
    if (r.target == "/307") return reply(307, "", {{"Location", "/final"}});
    // An upper-case scheme is still the same origin.
    if (r.target == "/308-case") return reply(308, "", {{"Location", "HTTPS://127.0.0.1:" + port + "/final"}});
    if (r.target == "/302") return reply(302, "moved", {{"Location", "/final"}});
    if (r.target == "/303") return reply(303, "", {{"Location", "/final"}});
    if (r.target == "/301") return reply(301, "", {{"Location", "/final"}});
    // localhost reaches the same listener on the same port, but the host differs as text, and that
    // is what counts.
    if (r.target == "/other-origin") return reply(307, "", {{"Location", "https://localhost:" + port + "/final"}});
    if (r.target == "/loop") return reply(307, "", {{"Location", "/loop"}});
    return reply(200);
  });
  struct Case {
    std::string path, want;  // want "" for success
  } cases[] = {
      {"/307", ""},
      {"/308-case", ""},
      {"/302", "Splunk returned 302: moved"},
      {"/303", "Splunk returned 303"},
      {"/301", "Splunk returned 301"},
      {"/other-origin", "Splunk returned 307"},
      {"/loop", std::string(kGenericSentence)},
  };
  for (const auto& c : cases) {
    // The collector keeps its requests across the cases, so each one counts from here.
    size_t before = tls_.Requests().size();
    auto s = sender(tls_.Origin() + c.path, {{"api_key", "key-123456"}});
    s.headers = {{"Authorization", "Bearer key-123456"}};
    EXPECT_EQ(TenantFacing(s.Send(bg_, events({"x"}))), c.want) << c.path;
    auto reqs = tls_.Requests();
    if (c.path == "/loop") {
      // Running out of hops is a failure of the client and not an answer, hence the generic
      // sentence in the table.
      EXPECT_EQ(reqs.size() - before, 11u);  // the first request and ten hops
      continue;
    }
    if (!c.want.empty()) {
      // A single request means that neither the body nor the Authorization header went on to the
      // redirect's target.
      EXPECT_EQ(reqs.size() - before, 1u) << c.path;
      continue;
    }
    ASSERT_EQ(reqs.size() - before, 2u) << c.path;
    // The hop must repeat the method, body and credentials; a redirect turned into a GET would
    // lose the events.
    const CollectedRequest& hop = reqs.back();
    EXPECT_EQ(hop.target, "/final");
    EXPECT_EQ(hop.method, "POST");
    EXPECT_EQ(hop.body, "x\n");
    EXPECT_EQ(hop.Header("Authorization"), "Bearer key-123456");
  }
}

// A missing port counts as the scheme's default, 443 or 80. The same port under another scheme is
// a different origin, and "h.evil" shows that hosts are compared whole and not by prefix.
TEST(SameOrigin, DefaultPortsAndCase) {
  EXPECT_TRUE(httpclient::SameOrigin("https://h/a", "https://H:443/b"));
  EXPECT_TRUE(httpclient::SameOrigin("http://h:80/a", "HTTP://h/b"));
  EXPECT_FALSE(httpclient::SameOrigin("https://h/a", "http://h:443/b"));
  EXPECT_FALSE(httpclient::SameOrigin("https://h/a", "https://h:8443/b"));
  EXPECT_FALSE(httpclient::SameOrigin("https://h/a", "https://h.evil/b"));
}

// Three lines are dropped: no colon, no name, and a value that is empty once trimmed. "X-A" takes
// its later value, while "x-a" stays a separate entry, as this map compares names exactly;
// buildRequest merges them later.
TEST(ParseHeaderLines, Lines) {
  HeaderMap got = parseHeaderLines(
      "X-A: 1\n"
      "no colon here\n"
      ": no name\n"
      "X-Empty:   \n"
      " X-B :  two words \r\n"
      "X-A: replaced\n"
      "x-a: other case\n"
      "X-Colon: a:b\n");
  HeaderMap want = {{"X-A", "replaced"}, {"x-a", "other case"}, {"X-B", "two words"}, {"X-Colon", "a:b"}};
  EXPECT_EQ(got, want);
}

// "  a\r\nb \n" first loses its breaks, giving "  ab ", and then its outer blanks. A tab inside
// the value stays.
TEST(SanitizeHeaderValue, DropsLineBreaksThenTrims) {
  EXPECT_EQ(sanitizeHeaderValue("  a\r\nb \n"), "ab");
  EXPECT_EQ(sanitizeHeaderValue("\t x\ty \t"), "x\ty");
}

// Letters after the first of each part are lowered too, so abbreviations are not kept:
// "dd-api-key" gives "Dd-Api-Key".
TEST(CanonicalHeaderName, GoForm) {
  EXPECT_EQ(canonicalHeaderName("x-plv-signature"), "X-Plv-Signature");
  EXPECT_EQ(canonicalHeaderName("CONTENT-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderName("dd-api-key"), "Dd-Api-Key");
}

TEST(RedactRequestURL, KeepsKindAndCause) {
  base::Error cause = base::New("connect: connection refused");
  // The text holds the value as a quoted URL shows it, with a backslash before the quotation mark,
  // while the list below has it raw. The match therefore relies on the escaped form that
  // redactForms adds.
  base::Error e = base::Typed(httpclient::TransportError{httpclient::ErrorKind::ConnectionRefused, 7},
                              "Post \"https://h/tok-abc\\\"def/x\": connection refused", cause);
  base::Error r = redactRequestURL(e, {"tok-abc\"def"});
  EXPECT_EQ(r.message(), "Post \"https://h/[redacted]/x\": connection refused");
  EXPECT_EQ(httpclient::KindOf(r), httpclient::ErrorKind::ConnectionRefused);
  EXPECT_EQ(r.Unwrap(), cause);
  // With nothing to replace, the same error comes back and is not rebuilt.
  EXPECT_EQ(redactRequestURL(e, {"absent-value"}), e);
}

// ---- real failures, each worded by its fixed sentence ----

TEST(RealFailures, GuardRefusesLoopbackOnAManagedRunnerWithNothingDialled) {
  (void)netguard::SetAllowedCIDRs({});
  // The earlier setting is kept and put back after the delivery, as the flag applies to the whole
  // process.
  bool prev = netguard::SetPrivateNetworksAllowed(false);
  Collector c;
  // Options without a transport make exportClient fall back to the process's guarded transport,
  // the one under test here.
  httpSender s(Options{});
  s.name = "the endpoint";
  s.url = c.Origin() + "/";
  s.format = [](std::span<const Event>) -> base::Result<std::string> { return std::string("x"); };
  base::Error err = s.Send(base::Context::Background(), events({"x"}));
  netguard::SetPrivateNetworksAllowed(prev);
  EXPECT_EQ(TenantFacing(err), "that address is private \u2014 deliver through a wendrel, or use a public endpoint");
  // The refusal has to come before dialling; a connection that was opened and then dropped would
  // be counted.
  EXPECT_EQ(c.Connections(), 0);
}

TEST_F(HTTPSenderTest, TransportFailures) {
  int closedPort;
  {
    // The collector takes a free port and releases it when the block ends, so nothing is listening
    // there when the test connects.
    Collector gone;
    closedPort = gone.Port();
  }
  auto other = fakeservice::MakeTestPKI();  // a CA the client does not trust
  Collector selfSigned(other.certPem, other.keyPem);
  // Its certificate comes from the PKI the client accepts, so the handshake succeeds and the
  // failure is the closed connection and not TLS.
  Collector closing(pki().certPem, pki().keyPem);
  closing.SetHandler([](const CollectedRequest&) {
    CollectorAnswer a;
    a.kind = Kind::CloseBeforeReply;
    return a;
  });
  // The broadcast address, let through the guard for this test: the
  // kernel refuses the connection before anything is sent.
  ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.1/32", "255.255.255.255/32"}));
  // The unresolvable name has a label of 64 letters, one more than DNS allows, so the case does
  // not depend on what a resolver knows about a real name.
  struct Case {
    std::string name, url, want;
  } cases[] = {
      {"unreachable address", "https://255.255.255.255:443/", std::string(kUnreachableSentence)},
      {"unresolvable name", "https://" + std::string(64, 'a') + ".example/", std::string(kDNSSentence)},
      {"closed port", "https://127.0.0.1:" + std::to_string(closedPort) + "/", std::string(kConnRefusedSentence)},
      {"self-signed certificate", selfSigned.Origin() + "/", std::string(kTLSSentence)},
      {"closed before answering", closing.Origin() + "/", std::string(kClosedSentence)},
  };
  for (const auto& c : cases) {
    // Each case differs only in its URL; the sentence is chosen from the kind of transport error,
    // and the sender's name "Splunk" plays no part in it.
    auto s = sender(c.url);
    EXPECT_EQ(TenantFacing(s.Send(bg_, events({"x"}))), c.want) << c.name;
  }
}

}  // namespace
}  // namespace wendrel::logexport
