/*
 * Exercises the local HTTP listener end to end, over real loopback sockets and mostly through a
 * cpp-httplib client. The fixture gives each test a port, a key pair and a shortened shutdown
 * time, and puts the shared timings back afterwards. Starting the listener returns before the port
 * is bound, so a test polls until a request succeeds, or until the expected failure is logged,
 * before it asserts anything else. Set-up failures can be seen only in the log, which is why those
 * tests capture it. Socket and thread checks read this process's own entries under /proc, so they
 * need Linux.
 */
#include "runner/listener.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capturelogs.h"
#include "runner/timings.h"
#include "tests/support/testutil.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;

// A fresh key pair for sealed boxes. libsodium has to be initialised before other calls;
// sodium_init returns 1 when that was already done, so only a negative result aborts.
struct Keys {
  runnerjob::Key pub, priv;
  Keys() {
    if (sodium_init() < 0) std::abort();
    crypto_box_keypair(pub.data(), priv.data());
  }
};

// Encrypts `plain` so that only the holder of the matching private key can open it. The output is
// crypto_box_SEALBYTES (48) longer than the input: a 32-byte one-time public key and a 16-byte
// authentication tag, so 5 bytes become 53.
std::string seal(const runnerjob::Key& pub, std::string_view plain) {
  std::string out(plain.size() + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(plain.data()),
                  plain.size(), pub.data());
  return out;
}

// Waits until the listener accepts connections.
bool waitUp(httplib::Client& c) {
  // Up to 200 tries with 10 ms between them, so about 2 s when connections are refused at once. A
  // false result is left for the caller to assert on.
  for (int i = 0; i < 200; ++i) {
    if (auto r = c.Get("/healthz")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Timings are shared by the whole process, so the fixture saves them in SetUp and restores them in
// TearDown. A test may therefore change them freely without affecting the next one.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Timings();
    RunnerTimings t = saved_;
    // Bounds how long a stop can wait for requests still in progress, so a test that leaves a
    // connection open ends quickly.
    t.listenerShutdown = 500ms;
    SetTimings(t);
    port_ = FreePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override { SetTimings(saved_); }
  RunnerTimings saved_;
  int port_ = 0;
  std::string addr_;
  Keys keys_;
};

TEST_F(ListenerTest, Routes) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stop = startHealthServer(ctx, addr_, keys_.pub, keys_.priv, nullptr, "", "");
  httplib::Client c("127.0.0.1", port_);
  ASSERT_TRUE(waitUp(c));

  // The cases pin down exact path matching: a query string is ignored, while a trailing slash
  // makes a different path and gives 404. /healthz accepts GET and POST alike, but /wake-verify
  // refuses GET and PUT with 405 and an empty body.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/healthz", 200, "ok"},
      {"POST", "/healthz", 200, "ok"},
      {"GET", "/healthz?probe=1", 200, "ok"},
      {"GET", "/healthz/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/wake-verify", 405, ""},
      {"PUT", "/wake-verify", 405, ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = tc.method == "GET" ? c.Get(tc.path) : tc.method == "POST" ? c.Post(tc.path, "x", "text/plain")
                                                                        : c.Put(tc.path, "x", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.status == 200) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  auto head = c.Head("/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(c.Get("/healthz")->body, "ok");  // the connection is still in step
  stop();
  stop();  // a second stop does nothing more
  // The result converts to false when no response arrived, which shows that the port no longer
  // answers.
  EXPECT_FALSE(c.Get("/healthz"));
  // The context is still live up to here, so the shutdown checked above came from stop() and not
  // from the context's end.
  cancel();
}

TEST_F(ListenerTest, WakeVerifyEchoesTheNonce) {
  testsupport::CaptureLogs logs;
  auto stop = startHealthServer(base::Context::Background(), addr_, keys_.pub, keys_.priv, nullptr, "", "");
  httplib::Client c("127.0.0.1", port_);
  ASSERT_TRUE(waitUp(c));

  // Unknown fields in the challenge are ignored: `extra` is absent from the answer, which is
  // compared byte for byte including its final newline.
  auto r = c.Post("/wake-verify", seal(keys_.pub, R"({"nonce":"n-1","extra":true})"), "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"nonce\":\"n-1\"}\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");

  // A challenge that opens but has no nonce is still proof of the key, so it gets 200 with an
  // empty nonce and not 400.
  r = c.Post("/wake-verify", seal(keys_.pub, R"({"other":1})"), "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"nonce\":\"\"}\n");

  Keys foreign;
  std::string tampered = seal(keys_.pub, R"({"nonce":"n-2"})");
  // Flipping one bit is enough, because the box is authenticated: opening fails as a whole and
  // never yields altered text.
  tampered[tampered.size() - 1] ^= 1;
  // The JSON is 10 + 4097 + 2 = 4109 bytes and sealing adds 48, giving 4157. That is above
  // kWakeChallengeMax (4096), so the listener sees only a cut-off box, which cannot be
  // authenticated.
  std::string big = seal(keys_.pub, std::string(R"({"nonce":")") + std::string(4097, 'a') + "\"}");
  struct Case {
    const char* name;
    std::string body;
  } bad[] = {
      {"foreign key", seal(foreign.pub, R"({"nonce":"n-1"})")},
      {"tampered", tampered},
      {"oversized", big},
      {"not json", seal(keys_.pub, "nonce")},
      {"empty", ""},
  };
  // Each case must look the same from outside, 400 with an empty body, whether the box failed to
  // open or its content was not JSON. Only the log records the failure.
  for (auto& tc : bad) {
    SCOPED_TRACE(tc.name);
    // The capture spans the whole test, so each case compares with the count before it and expects
    // exactly one more record.
    size_t before = logs.count("wake-verify: failed to open challenge");
    // A new connection per case keeps unread bytes of the oversized body from affecting the
    // request that follows.
    httplib::Client c2("127.0.0.1", port_);
    auto r2 = c2.Post("/wake-verify", tc.body, "application/octet-stream");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 400);
    EXPECT_EQ(r2->body, "");
    EXPECT_EQ(logs.count("wake-verify: failed to open challenge"), before + 1);
  }
  // The nonce never reaches the log.
  for (auto& rec : logs.records())
    for (auto& a : rec.attrs) EXPECT_EQ(a.value.Resolve().Text().find("n-1"), std::string::npos);
  stop();
}

TEST_F(ListenerTest, WakeVerifyWithoutKeysIs503) {
  auto stop = startHealthServer(base::Context::Background(), addr_, std::nullopt, std::nullopt, nullptr, "", "");
  httplib::Client c("127.0.0.1", port_);
  ASSERT_TRUE(waitUp(c));
  // "x" is no valid sealed box, yet the answer is 503 and not 400: absent keys take precedence
  // over a bad challenge.
  auto r = c.Post("/wake-verify", "x", "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "");
  stop();
}

// The listening socket and accepted connections are close-on-exec, so a
// script the runner starts never inherits them.
TEST_F(ListenerTest, SocketsAreCloseOnExec) {
  auto stop = startHealthServer(base::Context::Background(), addr_, keys_.pub, keys_.priv, nullptr, "", "");
  httplib::Client c("127.0.0.1", port_);
  ASSERT_TRUE(waitUp(c));
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Without the blank line the request is incomplete, so the server keeps the accepted socket open
  // while the descriptors are examined. The write below leaves out the array's terminating NUL.
  const char partial[] = "GET /healthz HTTP/1.1\r\nHost: x\r\n";  // held open: no blank line
  ASSERT_GT(write(client, partial, sizeof partial - 1), 0);
  // The runner's own sockets are those whose local port is the listener's.
  auto serverSockets = [&] {
    std::vector<int> fds;
    // Descriptors that are not sockets make getsockname fail and are skipped. Client ends are left
    // out by the port test, since their local port is an ephemeral one and the listener's port is
    // their peer.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::atoi(e.path().filename().c_str());
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (fd != client && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
          local.sin_family == AF_INET && ntohs(local.sin_port) == port_)
        fds.push_back(fd);
    }
    return fds;
  };
  std::vector<int> fds;
  // connect() can succeed as soon as the kernel has queued the connection, before the server
  // accepts it. The loop therefore waits up to about 1 s for a second descriptor to appear beside
  // the listening one.
  for (int i = 0; i < 200 && (fds = serverSockets()).size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(fds.size(), 2u) << "listener and accepted connection";
  for (int fd : fds) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  close(client);
  stop();
}

TEST_F(ListenerTest, OversizedHeaderIsRefused) {
  auto stop = startHealthServer(base::Context::Background(), addr_, keys_.pub, keys_.priv, nullptr, "", "");
  httplib::Client c("127.0.0.1", port_);
  ASSERT_TRUE(waitUp(c));
  // 70,000 bytes exceed the 65,536-byte header limit, while the 60,000 used below leave room for
  // the request line and the other headers. Together they bracket the limit.
  auto r = c.Get("/healthz", {{"X-Big", std::string(70000, 'a')}});
  // The server may close while the client is still sending, in which case there is no response to
  // inspect.
  if (r) {
    EXPECT_EQ(r->status, 431);  // or the connection is closed
  }
  auto ok = c.Get("/healthz", {{"X-Fits", std::string(60000, 'a')}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  stop();
}

TEST_F(ListenerTest, SlowHeadersAndIdleConnectionsAreClosed) {
  // The shorter limits are set before the listener starts, so they hold from its first connection.
  RunnerTimings t = Timings();
  t.listenerHeaderTimeout = 100ms;
  t.listenerIdleTimeout = 150ms;
  SetTimings(t);
  auto stop = startHealthServer(base::Context::Background(), addr_, keys_.pub, keys_.priv, nullptr, "", "");
  httplib::Client c("127.0.0.1", port_);
  ASSERT_TRUE(waitUp(c));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string part = "GET /healthz HTTP/1.1\r\nHost: x\r\n";  // never finished
  // MSG_NOSIGNAL turns a connection already closed by the server into an error return, where a
  // plain send could raise SIGPIPE and end the test process.
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  char buf[256];
  auto t0 = std::chrono::steady_clock::now();
  // The socket has no receive timeout, so this blocks until the server acts. 0 means an orderly
  // close and -1 a reset; a positive count would mean that an answer was sent to the unfinished
  // request.
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the server closes
  EXPECT_LE(n, 0);
  // 2 s leaves ample slack over the 100 ms limit, yet is well below the usual 10 s, so it also
  // shows that the shortened limit is in force.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(fd);
  stop();
}

TEST_F(ListenerTest, PortInUseIsLoggedAndNothingElseHappens) {
  testsupport::CaptureLogs logs;
  auto stop1 = startHealthServer(base::Context::Background(), addr_, keys_.pub, keys_.priv, nullptr, "", "");
  httplib::Client c("127.0.0.1", port_);
  ASSERT_TRUE(waitUp(c));
  auto stop2 = startHealthServer(base::Context::Background(), addr_, keys_.pub, keys_.priv, nullptr, "", "");
  // The bind failure happens in the background and stop2 does not report it, so the log is polled
  // for up to about 1 s.
  for (int i = 0; i < 200 && logs.count("runner health server failed") == 0; ++i) std::this_thread::sleep_for(5ms);
  auto recs = logs.find("runner health server failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, logging::kError);
  EXPECT_EQ(recs[0].attr("addr"), addr_);
  EXPECT_EQ(recs[0].attr("tls"), "false");
  EXPECT_NE(recs[0].attr("error").find("address already in use"), std::string::npos) << recs[0].attr("error");
  stop2();  // stopping a listener that never started returns at once
  // A certificate without a key file serves plain HTTP, but the failure
  // still says a certificate was configured.
  auto stop3 = startHealthServer(base::Context::Background(), addr_, keys_.pub, keys_.priv, nullptr, "/nonexistent/c.pem", "");
  // The capture still holds the first failure, so this waits for a second record, which is then
  // read at index 1.
  for (int i = 0; i < 200 && logs.count("runner health server failed") < 2; ++i) std::this_thread::sleep_for(5ms);
  recs = logs.find("runner health server failed");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].attr("tls"), "true");
  EXPECT_NE(recs[1].attr("error").find("address already in use"), std::string::npos) << recs[1].attr("error");
  stop3();
  // The first listener has held the port throughout and must still answer after two failed starts
  // and their stops.
  auto r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  stop1();
}

// The inodes of this process's TCP sockets in the LISTEN state.
std::set<std::string> ownListeningSockets() {
  // Works in two passes: collect the inodes of this process's sockets from its descriptor links,
  // then keep those that the kernel's TCP tables show as listening.
  std::set<std::string> own;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // A link reads "socket:[12345]", 14 characters: skipping 8 and taking 14 - 9 = 5 leaves
    // "12345". A descriptor closed since the directory was read sets `ec` and is passed over.
    if (!ec && target.rfind("socket:[", 0) == 0) own.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> listening;
  // These tables also list other processes' sockets, hence the match against `own`. A table that
  // cannot be opened simply adds nothing.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // Columns are split at white space and the inode is the tenth; anything after it is ignored.
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // 0A is the kernel's hexadecimal code for LISTEN.
      if (state == "0A" && own.count(inode)) listening.insert(inode);
    }
  }
  return listening;
}

// The names of this process's threads.
std::multiset<std::string> threadNames() {
  // A multiset, because threads may share a name and the callers check how many carry it.
  std::multiset<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = testsupport::ReadFile(e.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

TEST_F(ListenerTest, EmptyAddressStartsNothing) {
  // A baseline, since the process may already hold listening sockets that have nothing to do with
  // this test.
  const auto before = ownListeningSockets();
  auto stop = startHealthServer(base::Context::Background(), "", keys_.pub, keys_.priv, nullptr, "", "");
  // Time for a listener started in the background to bind.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ownListeningSockets(), before);
  EXPECT_EQ(threadNames().count("health-server"), 0u);
  // Calling an empty std::function would throw, so this also shows that a usable stop operation is
  // returned when nothing was started.
  stop();

  // The same probes see a listener that is started.
  auto started = startHealthServer(base::Context::Background(), addr_, keys_.pub, keys_.priv, nullptr, "", "");
  httplib::Client c("127.0.0.1", port_);
  ASSERT_TRUE(waitUp(c));
  EXPECT_EQ(ownListeningSockets().size(), before.size() + 1);
  EXPECT_EQ(threadNames().count("health-server"), 1u);
  started();
}

TEST_F(ListenerTest, ContextEndShutsDown) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stop = startHealthServer(ctx, addr_, keys_.pub, keys_.priv, nullptr, "", "");
  httplib::Client c("127.0.0.1", port_);
  ASSERT_TRUE(waitUp(c));
  cancel();
  bool down = false;
  // Each round uses a new client, so it tests whether new connections are served. The connection
  // timeout is 0 s plus 100,000 µs, or 100 ms, which keeps one attempt from stalling the loop.
  for (int i = 0; i < 200 && !down; ++i) {
    httplib::Client c2("127.0.0.1", port_);
    c2.set_connection_timeout(0, 100000);
    down = !c2.Get("/healthz");
    if (!down) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(down);
  // The context has already shut the listener down; stop() must still return.
  stop();
}

TEST_F(ListenerTest, ServesTLSWhenBothFilesAreSet) {
  // The process ID in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("hr-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key +
                    " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto stop = startHealthServer(base::Context::Background(), addr_, keys_.pub, keys_.priv, nullptr, cert, key);
  httplib::SSLClient c("127.0.0.1", port_);
  c.set_ca_cert_path(cert.c_str());
  // The certificate is self-signed for localhost while the client dials 127.0.0.1. With
  // verification off, the test shows that TLS is spoken, not that the certificate is accepted.
  c.enable_server_certificate_verification(false);
  bool up = false;
  // The same polling as waitUp, written out because that helper takes a plain httplib::Client.
  for (int i = 0; i < 200 && !up; ++i) {
    if (auto r = c.Get("/healthz")) {
      up = true;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ok");
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(up);
  httplib::Client plain("127.0.0.1", port_);
  auto r = plain.Get("/healthz");
  // How a TLS port rejects plain HTTP is left open: no response or any status but 200 will do.
  EXPECT_TRUE(!r || r->status != 200);
  stop();

  // A missing key file is a start failure, logged.
  testsupport::CaptureLogs logs;
  // A different port from the first listener's, with a valid certificate, so the missing key file
  // is the fault under test.
  int port2 = FreePort();
  auto stop2 = startHealthServer(base::Context::Background(), "127.0.0.1:" + std::to_string(port2), keys_.pub,
                                 keys_.priv, nullptr, cert, (dir / "missing.pem").string());
  for (int i = 0; i < 200 && logs.count("runner health server failed") == 0; ++i) std::this_thread::sleep_for(5ms);
  auto recs = logs.find("runner health server failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].attr("tls"), "true");
  stop2();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wendrel::runner
