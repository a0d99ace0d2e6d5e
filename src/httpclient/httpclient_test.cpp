#include "httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/task.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/fakeservice/tlsserver.h"

namespace wendrel::httpclient {
namespace {

using namespace std::chrono_literals;
using fakeservice::HttpServer;
using fakeservice::RecordedRequest;
using fakeservice::Reply;

std::shared_ptr<const Transport> plainTransport() { return std::make_shared<const Transport>(TransportOptions{}); }

// A server whose answers a test sets through `reply`.
struct scripted {
  std::function<Reply(const RecordedRequest&)> reply = [](const RecordedRequest&) { return Reply::With(200, "ok"); };
  HttpServer srv{[this](const RecordedRequest& r) { return reply(r); }};
  scripted() { srv.Start(); }
};

TEST(Transport, SendsGoLikeRequestAndReadsAnswer) {
  scripted s;
  s.reply = [](const RecordedRequest&) {
    return Reply::With(201, R"({"a":1})", {{"X-Answer", "yes"}, {"Retry-After", "7"}});
  };
  Client c(plainTransport());
  Request req;
  req.method = "POST";
  req.url = s.srv.URL() + "/p/a%2Fb/../c?x=1";
  req.body = std::string(2000, 'b');  // large enough that libcurl would ask for 100-continue
  req.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
  auto r = c.Do(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"a":1})");
  EXPECT_EQ(r->Header("x-answer"), "yes");
  EXPECT_EQ(r->Header("Retry-After"), "7");
  EXPECT_EQ(r->http_version, 11);
  auto got = s.srv.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/p/a%2Fb/../c?x=1");  // dot segments are not squashed
  EXPECT_EQ(got[0].body, req.body);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer k");
  EXPECT_TRUE(got[0].HasHeader("X-Empty"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
  EXPECT_FALSE(got[0].HasHeader("Accept"));
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));  // no form type added
}

TEST(Transport, PostWithoutBodySendsZeroLength) {
  scripted s;
  Request req;
  req.method = "POST";
  req.url = s.srv.URL() + "/";
  ASSERT_TRUE(plainTransport()->RoundTrip(base::Context::Background(), req).ok());
  EXPECT_EQ(s.srv.Requests().at(0).Header("Content-Length"), "0");
}

// One pooled handle serves requests of every kind in turn: nothing one
// request set (method, body, time limit, compression) carries over to the
// next, and compression is asked for only where an answer is read.
TEST(Transport, EachRequestOnAReusedHandleIsItsOwn) {
  scripted s;
  s.reply = [](const RecordedRequest& r) { return Reply::With(200, r.method == "HEAD" ? "" : "answer"); };
  struct Case {
    std::string method, body;
    bool discard;
    Headers headers;
    bool disableCompression;
    std::string wantMethod, wantBody, wantLength, wantAcceptEncoding;
  } cases[] = {
      {"HEAD", "", false, {}, false, "HEAD", "", "", ""},
      {"GET", "", false, {}, false, "GET", "", "", "gzip"},
      {"POST", "x=1", false, {}, false, "POST", "x=1", "3", "gzip"},
      {"PUT", "put", true, {}, false, "PUT", "put", "3", ""},
      {"DELETE", "", false, {}, false, "DELETE", "", "", "gzip"},
      {"GET", "", false, {{"Range", "bytes=0-1"}}, false, "GET", "", "", ""},
      {"POST", "", false, {}, false, "POST", "", "0", "gzip"},
      {"GET", "", false, {{"Accept-Encoding", "br"}}, false, "GET", "", "", "br"},
      {"GET", "", false, {}, true, "GET", "", "", ""},
      {"POST", "y", false, {}, true, "POST", "y", "1", ""},
      {"GET", "", false, {}, false, "GET", "", "", "gzip"},
  };
  auto compressed = plainTransport();
  TransportOptions plain;
  plain.disable_compression = true;
  auto uncompressed = std::make_shared<const Transport>(plain);
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(n));
    Request req;
    req.method = c.method;
    req.url = s.srv.URL() + "/same";
    req.body = c.body;
    req.discard_body = c.discard;
    req.headers = c.headers;
    auto r = (c.disableCompression ? uncompressed : compressed)->RoundTrip(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, c.method == "HEAD" || c.discard ? "" : "answer");
    auto got = s.srv.Requests();
    ASSERT_EQ(got.size(), ++n);
    EXPECT_EQ(got.back().method, c.wantMethod);
    EXPECT_EQ(got.back().body, c.wantBody);
    EXPECT_EQ(got.back().Header("Content-Length"), c.wantLength);
    EXPECT_EQ(got.back().Header("Accept-Encoding"), c.wantAcceptEncoding);
  }
  EXPECT_EQ(s.srv.Connections(), 2u);  // one per Transport
}

// A time limit of one request does not stay with its handle.
TEST(Transport, RequestLimitDoesNotCarryOver) {
  scripted s;
  s.reply = [](const RecordedRequest& r) {
    Reply rep = Reply::With(200, "late");
    if (r.path == "/slow") rep.delay = 300ms;
    return rep;
  };
  auto t = plainTransport();
  Request limited;
  limited.url = s.srv.URL() + "/fast";
  limited.timeout = 200ms;
  ASSERT_TRUE(t->RoundTrip(base::Context::Background(), limited).ok());
  Request slow;
  slow.url = s.srv.URL() + "/slow";
  auto r = t->RoundTrip(base::Context::Background(), slow);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "late");
  EXPECT_EQ(s.srv.Connections(), 1u);
}

TEST(Transport, ReusesConnections) {
  scripted s;
  auto t = plainTransport();
  for (int i = 0; i < 5; i++) {
    Request req;
    req.url = s.srv.URL() + "/x";
    ASSERT_TRUE(t->RoundTrip(base::Context::Background(), req).ok());
  }
  EXPECT_EQ(s.srv.Connections(), 1u);
}

// A request on any thread reuses the idle connection another thread opened.
TEST(Transport, ReusesConnectionsAcrossThreads) {
  scripted s;
  auto t = plainTransport();
  for (int i = 0; i < 5; i++) {
    bool ok = false;
    base::Task task("req" + std::to_string(i), [&] {
      Request req;
      req.url = s.srv.URL() + "/x";
      auto r = t->RoundTrip(base::Context::Background(), req);
      ok = r.ok() && r->status == 200;
    });
    task.Join();
    EXPECT_TRUE(ok) << i;
  }
  EXPECT_EQ(s.srv.Connections(), 1u);
}

// Connections left idle for longer than the idle timeout are closed, not reused.
TEST(Transport, DropsConnectionsIdleLongerThanIdleTimeout) {
  scripted s;
  TransportOptions o;
  o.idle_timeout = 20ms;
  auto t = std::make_shared<const Transport>(o);
  Request req;
  req.url = s.srv.URL() + "/x";
  ASSERT_TRUE(t->RoundTrip(base::Context::Background(), req).ok());
  ASSERT_TRUE(t->RoundTrip(base::Context::Background(), req).ok());
  EXPECT_EQ(s.srv.Connections(), 1u);
  std::this_thread::sleep_for(60ms);
  ASSERT_TRUE(t->RoundTrip(base::Context::Background(), req).ok());
  EXPECT_EQ(s.srv.Connections(), 2u);
}

// A peer that sends bytes after an answer that has no body: the connection
// they came on is closed, and the next request to the origin gets its own
// answer on a new one.
TEST(Transport, StrayBytesAfterABodilessAnswerAreNotReadAsTheNextAnswer) {
  struct Case {
    int status;
    std::string method;
  } cases[] = {{204, "GET"}, {304, "GET"}, {200, "HEAD"}, {204, "POST"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    scripted s;
    s.reply = [&](const RecordedRequest& r) {
      if (r.path != "/first") return Reply::With(500, "own answer");
      Reply rep = Reply::With(c.status);
      rep.stray = "xx";
      return rep;
    };
    auto t = plainTransport();
    Request first;
    first.method = c.method;
    first.url = s.srv.URL() + "/first";
    auto r1 = t->RoundTrip(base::Context::Background(), first);
    ASSERT_TRUE(r1.ok()) << r1.error().message();
    EXPECT_EQ(r1->status, c.status);
    ASSERT_TRUE(s.srv.WaitForStrayBytes(1, 5s));
    Request next;
    next.url = s.srv.URL() + "/next";
    auto r2 = t->RoundTrip(base::Context::Background(), next);
    ASSERT_TRUE(r2.ok()) << r2.error().message();
    EXPECT_EQ(r2->status, 500);
    EXPECT_EQ(r2->body, "own answer");
    EXPECT_EQ(s.srv.Connections(), 2u);
    // A clean connection is still reused.
    ASSERT_TRUE(t->RoundTrip(base::Context::Background(), next).ok());
    EXPECT_EQ(s.srv.Connections(), 2u);
  }
}

TEST(Transport, RefusesOtherSchemesWithoutDialling) {
  auto t = plainTransport();
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
    Request req;
    req.url = url;
    auto r = t->RoundTrip(base::Context::Background(), req);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(KindOf(r.error()), ErrorKind::UnsupportedScheme) << url;
  }
  Request req;
  req.url = "file:///etc/passwd";
  auto r = t->RoundTrip(base::Context::Background(), req);
  EXPECT_EQ(r.error().message(), R"(Get "file:///etc/passwd": unsupported protocol scheme "file")");
}

// A loopback listener that answers the first connection with fixed bytes
// (whatever the request was) and closes it.
class rawAnswer {
 public:
  explicit rawAnswer(std::string bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    task_ = base::Task("raw-answer", [this, bytes = std::move(bytes)] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);  // the request's head (small requests only)
      (void)!::write(c, bytes.data(), bytes.size());
      ::close(c);
    });
  }
  ~rawAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    task_.Join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  base::Task task_;
};

// Each kind of failure, from a real failure on loopback.
TEST(Transport, ClassifiesFailures) {
  // A port with nothing listening: bind one, read its number, close it.
  int port;
  {
    HttpServer tmp([](const RecordedRequest&) { return Reply::With(200); });
    tmp.Start();
    port = tmp.Port();
  }
  rawAnswer nothing("");
  rawAnswer cutStatusLine("HTTP/1.1 20");
  rawAnswer cutHeaders("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n");
  rawAnswer notHTTP("xxHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    std::string name, url;
    ErrorKind kind;
    std::string detail;  // "" when the text is not checked
  } cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(port) + "/", ErrorKind::ConnectionRefused,
       "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"},
      // The kernel refuses a TCP connection to the broadcast address before
      // anything is sent.
      {"unreachable", "http://255.255.255.255:80/", ErrorKind::DialFailed,
       "dial tcp 255.255.255.255:80: connect: network is unreachable"},
      {"closed before any answer", nothing.URL(), ErrorKind::ConnectionClosed, "EOF"},
      {"cut status line", cutStatusLine.URL(), ErrorKind::ConnectionClosed, ""},
      {"cut headers", cutHeaders.URL(), ErrorKind::ConnectionClosed, ""},
      // Bytes before the status line: an answer that is not HTTP, not a
      // request for another scheme.
      {"not an HTTP answer", notHTTP.URL(), ErrorKind::Other, "malformed HTTP response"},
  };
  auto t = plainTransport();
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    auto r = t->RoundTrip(base::Context::Background(), req);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(KindOf(r.error()), c.kind) << c.name << ": " << r.error().message();
    auto* te = base::As<TransportError>(r.error());
    ASSERT_NE(te, nullptr) << c.name;
    EXPECT_EQ(te->op, "Get") << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(te->detail, c.detail) << c.name;
      EXPECT_EQ(r.error().message(), "Get \"" + c.url + "\": " + c.detail) << c.name;
    }
    EXPECT_EQ(DescribeWithURL(base::Errorf("wrapped: {}", r.error()), "X"), "Get \"X\": " + te->detail) << c.name;
  }
}

TEST(Transport, UnresolvableNameIsADNSFailure) {
  // A label over 63 bytes cannot be put in a query: the resolver fails it
  // without sending anything, so the test stays on this machine.
  const std::string host = std::string(64, 'a') + ".example";
  Request req;
  req.url = "http://" + host + "/";
  auto r = plainTransport()->RoundTrip(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KindOf(r.error()), ErrorKind::DNS) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": dial tcp: lookup " + host + ": no such host");
}

TEST(Transport, ErrorTextHidesTheURLPassword) {
  int port;
  {
    HttpServer tmp([](const RecordedRequest&) { return Reply::With(200); });
    tmp.Start();
    port = tmp.Port();
  }
  Request req;
  req.url = "http://user:s3cret-pw@127.0.0.1:" + std::to_string(port) + "/p?q=1";
  auto r = plainTransport()->RoundTrip(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  const std::string msg = r.error().message();
  EXPECT_EQ(msg.rfind("Get \"http://user:***@127.0.0.1:" + std::to_string(port) + "/p?q=1\": ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("s3cret-pw"), std::string::npos) << msg;
}

// A URL that does not parse is quoted with its password hidden, whichever
// reader refuses it.
TEST(CheckURL, RefusesWithoutShowingThePassword) {
  struct Case {
    std::string url, err;
  } cases[] = {
      {"https://u:s3 cret@h/", R"(parse "https://u:xxxxx@h/": net/url: invalid userinfo)"},
      {"https://u:s3cret@h:8a/", R"(parse "https://u:xxxxx@h:8a/": invalid port ":8a" after host)"},
      {"https://u:s3cret@h/\x01", R"(parse "https://u:xxxxx@h/\x01": net/url: invalid control character in URL)"},
      {"/u:s3cret@h", R"(parse "/u:s3cret@h": invalid URL)"},  // relative: no user information to hide
  };
  for (const auto& c : cases) {
    auto err = CheckURL(c.url);
    ASSERT_TRUE(err) << c.url;
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(KindOf(err), ErrorKind::BadRequest);
  }
  EXPECT_FALSE(CheckURL("https://u:s3cret@h:8443/p?q=1#f"));
}

// libcurl reads a C string: a URL holding a NUL is refused whole, never sent
// cut short at the NUL.
TEST(Transport, URLWithANulIsRefusedNotCut) {
  std::atomic<int> hits{0};
  HttpServer srv([&](const RecordedRequest&) {
    hits++;
    return Reply::With(200);
  });
  srv.Start();
  const std::string url = srv.URL() + "/p" + std::string(1, '\0') + "/rest";
  auto check = CheckURL(url);
  ASSERT_TRUE(check);
  EXPECT_EQ(check.message(), "parse " + base::Quote(url) + ": net/url: invalid control character in URL");
  Request req;
  req.method = "POST";
  req.url = url;
  auto r = plainTransport()->RoundTrip(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KindOf(r.error()), ErrorKind::BadRequest) << r.error().message();
  EXPECT_EQ(hits.load(), 0);
}

TEST(Transport, KeepsStatusWhenBodyIsCutOrBounded) {
  scripted s;
  s.reply = [](const RecordedRequest& r) {
    Reply rep = Reply::With(503, std::string(100, 'x'));
    if (r.path == "/cut") rep.cut_body_at = 10;
    return rep;
  };
  auto t = plainTransport();
  Request req;
  req.url = s.srv.URL() + "/cut";
  auto r = t->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, std::string(10, 'x'));
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(KindOf(r->body_error), ErrorKind::ConnectionClosed);

  req.url = s.srv.URL() + "/long";
  req.max_body = 16;
  r = t->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(r->truncated);
  EXPECT_FALSE(r->body_error);
  EXPECT_EQ(r->body, std::string(16, 'x'));

  // Read past the limit to the end instead: the same bound on what is kept,
  // and the connection serves the next request.
  const size_t conns = s.srv.Connections();
  req.read_excess = true;
  for (int i = 0; i < 2; ++i) {
    r = t->RoundTrip(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->truncated);
    EXPECT_FALSE(r->body_error);
    EXPECT_EQ(r->body, std::string(16, 'x'));
  }
  EXPECT_EQ(s.srv.Connections(), conns + 1);
}

// A discarded body is read to its end, past any size bound, and nothing of
// it is kept; headers_at marks the headers, not the end of the body.
TEST(Transport, DiscardedBodyIsReadToItsEndAndDropped) {
  scripted s;
  s.reply = [](const RecordedRequest&) {
    Reply rep = Reply::With(200, std::string(12, 'z'));
    rep.trickle = 20ms;
    return rep;
  };
  Request req;
  req.url = s.srv.URL() + "/slow";
  req.discard_body = true;
  req.max_body = 4;
  auto start = base::Clock::now();
  auto r = plainTransport()->RoundTrip(base::Context::Background(), req);
  auto end = base::Clock::now();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->truncated);
  EXPECT_FALSE(r->body_error);
  EXPECT_GE(end - start, 200ms);  // the whole trickled body was read
  EXPECT_GT(r->headers_at, start);
  EXPECT_LT(r->headers_at - start, end - start - 150ms);
}

TEST(Transport, CancelEndsRequestHangingBeforeHeaders) {
  scripted s;
  s.reply = [](const RecordedRequest&) {
    Reply rep;
    rep.hang = true;
    return rep;
  };
  auto t = plainTransport();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int64_t> cancelledAt{0};
  base::Task canceller("canceller", [&, cancel = cancel] {
    s.srv.WaitForRequests(1, 5s);
    cancelledAt = base::Clock::now().time_since_epoch().count();
    cancel();
  });
  Request req;
  req.url = s.srv.URL() + "/hang";
  auto r = t->RoundTrip(ctx, req);
  auto returned = base::Clock::now().time_since_epoch().count();
  canceller.Join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Canceled)) << r.error().message();
  EXPECT_EQ(KindOf(r.error()), ErrorKind::Canceled);
  EXPECT_LT(returned - cancelledAt.load(), std::chrono::duration_cast<base::Duration>(1s).count());  // woken, not polled
}

TEST(Transport, RequestLimitEndsTricklingBody) {
  scripted s;
  s.reply = [](const RecordedRequest&) {
    Reply rep = Reply::With(200, std::string(1000, 'y'));
    rep.trickle = 20ms;
    return rep;
  };
  Request req;
  req.url = s.srv.URL() + "/slow";
  req.timeout = 600ms;  // the headers come at once, the body would take 20 s
  auto start = base::Clock::now();
  auto r = plainTransport()->RoundTrip(base::Context::Background(), req);
  auto took = base::Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error);
  EXPECT_TRUE(IsTimeout(r->body_error)) << r->body_error.message();
  EXPECT_LT(r->body.size(), 1000u);
  EXPECT_LT(took, 5s);
}

TEST(Client, OverallLimitCoversTheWholeExchange) {
  scripted s;
  s.reply = [](const RecordedRequest&) {
    Reply rep;
    rep.hang = true;
    return rep;
  };
  Client c(plainTransport(), ClientOptions{100ms});
  Request req;
  req.url = s.srv.URL() + "/";
  auto r = c.Do(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeout(r.error()));
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
  EXPECT_EQ(r.error().message(), "Get \"" + req.url +
                                     "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

struct redirectCase {
  int status;
  std::string method;
  std::string wantMethod;
  bool wantBody;
};

TEST(Client, RedirectsRewriteMethodAsGoDoes) {
  for (const auto& tc : std::vector<redirectCase>{{301, "POST", "GET", false},
                                                  {302, "POST", "GET", false},
                                                  {303, "PUT", "GET", false},
                                                  {303, "HEAD", "HEAD", false},
                                                  {307, "POST", "POST", true},
                                                  {308, "PUT", "PUT", true}}) {
    scripted s;
    int st = tc.status;
    s.reply = [st](const RecordedRequest& r) {
      if (r.path == "/from") return Reply::With(st, "", {{"Location", "/to"}});
      return Reply::With(200, "landed");
    };
    Client c(plainTransport());
    Request req;
    req.method = tc.method;
    req.url = s.srv.URL() + "/from";
    req.body = "payload";
    req.headers = {{"Content-Type", "application/json"}};
    auto r = c.Do(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->url, s.srv.URL() + "/to");
    auto got = s.srv.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, tc.wantMethod) << tc.status << " " << tc.method;
    EXPECT_EQ(got[1].body, tc.wantBody ? "payload" : "") << tc.status;
    EXPECT_EQ(got[1].HasHeader("Content-Type"), tc.wantBody) << tc.status;
  }
}

TEST(Client, StopsAfterTenRedirects) {
  scripted s;
  std::atomic<int> n{0};
  s.reply = [&](const RecordedRequest&) {
    return Reply::With(302, "", {{"Location", "/r" + std::to_string(++n)}});
  };
  Client c(plainTransport());
  Request req;
  req.url = s.srv.URL() + "/r0";
  auto r = c.Do(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KindOf(r.error()), ErrorKind::TooManyRedirects);
  EXPECT_NE(r.error().message().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(s.srv.Requests().size(), 11u);
}

TEST(Client, DropsCredentialsOnRedirectToAnotherHost) {
  scripted other;
  scripted s;
  std::string otherPort = std::to_string(other.srv.Port());
  s.reply = [&](const RecordedRequest& r) {
    if (r.path == "/same") return Reply::With(307, "", {{"Location", "/landed"}});
    if (r.path == "/away") return Reply::With(307, "", {{"Location", "http://localhost:" + otherPort + "/x"}});
    return Reply::With(200);
  };
  Client c(plainTransport());
  for (std::string path : {"/same", "/away"}) {
    Request req;
    req.url = s.srv.URL() + path;
    req.headers = {{"Authorization", "Bearer secret"}, {"X-Runner-Replica", "r1"}};
    ASSERT_TRUE(c.Do(base::Context::Background(), req).ok());
  }
  auto same = s.srv.Requests();
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[1].Header("Authorization"), "Bearer secret");
  auto away = other.srv.Requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].HasHeader("Authorization"));
  EXPECT_EQ(away[0].Header("X-Runner-Replica"), "r1");
}

struct proxyCase {
  ProxyConfig cfg;
  std::string url;
  std::string want;
};

TEST(Proxy, FollowsGoRules) {
  ProxyConfig base{"http://hp:1", "https://sp:2", ""};
  auto with = [&](std::string noProxy) {
    ProxyConfig c = base;
    c.no_proxy = std::move(noProxy);
    return c;
  };
  std::vector<proxyCase> cases = {
      {base, "http://example.com/x", "http://hp:1"},
      {base, "https://example.com/x", "https://sp:2"},
      {base, "http://localhost:8080/", ""},
      {base, "http://127.0.0.2/", ""},
      {base, "http://[::1]:80/", ""},
      {with("example.com"), "http://example.com/", ""},
      {with("example.com"), "http://api.example.com/", ""},
      {with("example.com"), "http://notexample.com/", "http://hp:1"},
      {with(".example.com"), "http://example.com/", "http://hp:1"},
      {with("*.example.com"), "http://a.example.com/", ""},
      {with("example.com:8080"), "http://example.com:8080/", ""},
      {with("example.com:8080"), "http://example.com/", "http://hp:1"},
      {with("10.0.0.0/8"), "http://10.1.2.3/", ""},
      {with("10.0.0.0/8"), "http://11.1.2.3/", "http://hp:1"},
      {with("192.0.2.1"), "http://192.0.2.1:99/", ""},
      {with(" foo.org , *"), "http://x.y/", ""},
      {with("*"), "https://x.y/", ""},
      {ProxyConfig{"hp:3128", "", ""}, "http://x.y/", "http://hp:3128"},
      {ProxyConfig{"hp:3128", "", ""}, "https://x.y/", ""},
      {ProxyConfig{"http://hp:1", "", "", true}, "http://x.y/", ""},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(ProxyFromConfig(tc.cfg)(tc.url), tc.want) << tc.url << " no_proxy=" << tc.cfg.no_proxy;
}

TEST(Proxy, EnvironmentUpperCaseFirstAndRequestsGoThroughIt) {
  scripted proxy;
  proxy.reply = [](const RecordedRequest&) { return Reply::With(200, "via proxy"); };
  ::setenv("HTTP_PROXY", proxy.srv.URL().c_str(), 1);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ::unsetenv("REQUEST_METHOD");
  TransportOptions o;
  o.proxy = ProxyFromEnvironment();
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  Transport t(o);
  Request req;
  req.url = "http://service.example.test/api/runner/heartbeat";
  auto r = t.RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  auto got = proxy.srv.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "http://service.example.test/api/runner/heartbeat");
}

TEST(Transport, IgnoresProxyVariablesWithoutAProxyRule) {
  scripted proxy;
  scripted origin;
  ::setenv("http_proxy", proxy.srv.URL().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.srv.URL().c_str(), 1);
  Transport t(TransportOptions{});
  Request req;
  req.url = origin.srv.URL() + "/direct";
  auto r = t.RoundTrip(base::Context::Background(), req);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(proxy.srv.Requests().size(), 0u);
  EXPECT_EQ(origin.srv.Requests().size(), 1u);
}

TEST(Transport, DialCheckSeesEveryConnection) {
  scripted s;
  std::vector<std::string> seen;
  TransportOptions o;
  o.dial_check = [&](std::string_view net, std::string_view addr) -> base::Error {
    seen.push_back(std::string(net) + " " + std::string(addr));
    return {};
  };
  Transport t(o);
  Request req;
  req.url = s.srv.URL() + "/";
  ASSERT_TRUE(t.RoundTrip(base::Context::Background(), req).ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "tcp4 127.0.0.1:" + std::to_string(s.srv.Port()));
}

TEST(Transport, ConcurrentUseFromManyTasks) {
  scripted s;
  auto t = plainTransport();
  std::atomic<int> ok{0};
  std::vector<base::Task> tasks;
  for (int i = 0; i < 4; i++)
    tasks.emplace_back("req" + std::to_string(i), [&] {
      for (int j = 0; j < 10; j++) {
        Request req;
        req.url = s.srv.URL() + "/c";
        auto r = t->RoundTrip(base::Context::Background(), req);
        if (r.ok() && r->status == 200) ok++;
      }
    });
  for (auto& task : tasks) task.Join();
  EXPECT_EQ(ok.load(), 40);
  // At most one connection per request in flight at once.
  EXPECT_LE(s.srv.Connections(), 4u);
}

// ---- TLS ----

class TLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new fakeservice::TestPKI(fakeservice::MakeTestPKI()); }
  static fakeservice::TestPKI* pki_;
};
fakeservice::TestPKI* TLS::pki_ = nullptr;

TEST_F(TLS, UntrustedCertificateIsATrustError) {
  fakeservice::TlsServer srv(pki_->certPem, pki_->keyPem, false);
  Request req;
  req.url = srv.URL() + "/";
  auto r = Transport(TransportOptions{}).RoundTrip(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KindOf(r.error()), ErrorKind::TLSTrust) << r.error().message();
}

TEST_F(TLS, NegotiatesHttp2WithTrustedTestCA) {
  fakeservice::TlsServer srv(pki_->certPem, pki_->keyPem, true);
  TransportOptions o;
  o.extra_ca_pem = pki_->caPem;
  Transport t(o);
  Request req;
  req.url = srv.URL() + "/h2";
  auto r = t.RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->http_version, 20);
  EXPECT_EQ(srv.LastProtocol(), "h2");
}

TEST_F(TLS, FallsBackToHttp1) {
  fakeservice::TlsServer srv(pki_->certPem, pki_->keyPem, false);
  TransportOptions o;
  o.extra_ca_pem = pki_->caPem;
  Request req;
  req.url = srv.URL() + "/h1";
  auto r = Transport(o).RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->http_version, 11);
  EXPECT_EQ(srv.LastProtocol(), "http/1.1");
}

TEST_F(TLS, HttpsToHttpRedirectRefusedWhenAsked) {
  scripted plain;
  fakeservice::TlsServer srv(pki_->certPem, pki_->keyPem, false);
  srv.SetRedirect(plain.srv.URL() + "/insecure");
  TransportOptions o;
  o.extra_ca_pem = pki_->caPem;
  auto t = std::make_shared<const Transport>(o);
  Request req;
  req.url = srv.URL() + "/start";
  auto refused = Client(t, ClientOptions{0s, 10, true}).Do(base::Context::Background(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(KindOf(refused.error()), ErrorKind::UnsupportedScheme) << refused.error().message();
  EXPECT_EQ(plain.srv.Requests().size(), 0u);
  auto followed = Client(t).Do(base::Context::Background(), req);
  ASSERT_TRUE(followed.ok()) << followed.error().message();
  EXPECT_EQ(plain.srv.Requests().size(), 1u);
}

TEST_F(TLS, HttpsToHttpRedirectDropsCredentialsWhenAsked) {
  scripted plain;
  fakeservice::TlsServer srv(pki_->certPem, pki_->keyPem, false);
  srv.SetRedirect(plain.srv.URL() + "/insecure");
  TransportOptions o;
  o.extra_ca_pem = pki_->caPem;
  auto t = std::make_shared<const Transport>(o);
  ClientOptions co;
  co.drop_auth_on_https_downgrade = true;
  for (bool drop : {true, false}) {
    plain.srv.ClearRequests();
    co.drop_auth_on_https_downgrade = drop;
    Request req;
    req.url = srv.URL() + "/start";
    req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Runner-Replica", "r1"}};
    auto r = Client(t, co).Do(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto got = plain.srv.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].HasHeader("Authorization"), !drop);
    EXPECT_EQ(got[0].HasHeader("Cookie"), !drop);
    EXPECT_EQ(got[0].Header("X-Runner-Replica"), "r1");
  }
}

TEST(Escape, PathSegmentAndQuery) {
  EXPECT_EQ(PathSegmentEscape("../../shutdown"), "%2E%2E%2F%2E%2E%2Fshutdown");
  EXPECT_EQ(PathSegmentEscape(".."), "%2E%2E");
  EXPECT_EQ(PathSegmentEscape("job-1_a~b"), "job-1_a~b");
  EXPECT_EQ(PathSegmentEscape("a b?c#d%"), "a%20b%3Fc%23d%25");
  EXPECT_EQ(QueryEscape("run&x=1 2"), "run%26x%3D1+2");
}

}  // namespace
}  // namespace wendrel::httpclient
