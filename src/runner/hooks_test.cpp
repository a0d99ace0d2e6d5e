/*
 * Drives the relay through real loopback connections, with a fake service playing the authorising
 * side. The fixture points TMPDIR at a directory of its own, so that listing it shows which bodies
 * are staged at that moment, and shortens the deadline and poll interval. A test sets the
 * service's answer, calls start(), sends raw HTTP and compares the answer, the results posted for
 * the jobs, the log and the staged files. TearDown fails any test that leaves a body behind. The
 * last tests call the plain helper functions directly.
 */
#include "runner/hooks.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/hex.h"
#include "fetch/records.h"
#include "runner/runner_testing.h"
#include "runner/supervise.h"
#include "tests/support/capturelogs.h"
#include "tests/support/guardstate.h"
#include "tests/support/tempdir.h"
#include "tests/support/testutil.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using fakeservice::RecordedRequest;
using fakeservice::Reply;
using fakeservice::Route;
using testsupport::CaptureLogs;
using testing::FuncExecutor;
using testing::waitUntil;

// One answer of the listener, read to the end of the connection.
struct Answer {
  // Stays 0 when the connection ended before a complete header arrived.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Returns a connected loopback socket, or -1 when nothing listens yet, which start() uses to probe
// the port. The caller closes it, or leaves that to readAnswer.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Ends a read after ten seconds without data, so that a relay that never answers fails the test
  // instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void sendAll(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Reads until the peer closes or the receive timeout ends the loop, then closes fd; the descriptor
// must not be used afterwards.
Answer readAnswer(int fd) {
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
  a.status = std::atoi(raw.substr(9, 3).c_str());
  // Starts after the status line. Each round takes one header line up to its line break, and the
  // loop stops at the blank line that ends the header.
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = std::string(base::TrimSpace(line.substr(colon + 1)));
    pos = eol + 2;
  }
  a.body = raw.substr(end + 4);
  return a;
}

// Builds a raw request. Giving length announces a different size from the one sent: an empty body
// with length 10 leaves the relay waiting for ten bytes.
std::string request(const std::string& method, const std::string& path, const std::string& body,
                    const std::map<std::string, std::string>& headers = {}, std::optional<size_t> length = {}) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: runner\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  r += "Content-Length: " + std::to_string(length.value_or(body.size())) + "\r\n\r\n" + body;
  return r;
}

// The exact error answer of the listener: the same text under both keys and a final newline. The
// text is not escaped, so it must not contain quotes.
std::string errorBody(const std::string& text) { return "{\"error\":\"" + text + "\",\"message\":\"" + text + "\"}\n"; }

// Signs as the sending system would, so that the expected signature does not come from the code
// under test.
std::string hmacHex(const std::string& key, const std::string& msg) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &n);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), n));
}

class HookRelayTest : public testing::JobTest {
 protected:
  HookRelayTest() : JobTest("replica-1") {}
  // jr_ has to be complete before start(), because hookHandler copies it; a client or context set
  // later would not reach the relay.
  void SetUp() override {
    JobTest::SetUp();
    tmp_.emplace("hooks-test");
    dir_ = tmp_->path();
    // The old value is kept for TearDown, since the environment belongs to the whole process and
    // later tests read it too.
    if (const char* t = std::getenv("TMPDIR")) savedTmp_ = t;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    // Short enough for the stalled-body test to finish quickly. A test that holds bodies open on
    // purpose sets a longer one.
    timings_.set([](RunnerTimings& t) { t.hookBodyDeadlineOverride = 300ms; });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancelRunner_ = cancel;
    jr_.ctx = ctx;
    jr_.poll = 10ms;
  }

  // The order matters: the listener stops first so that no new delivery arrives, cancelling then
  // frees dispatches still waiting for a slot, and the waits let dispatches and jobs finish. Only
  // after that does an entry in the directory mean a body was left behind.
  void TearDown() override {
    if (stop_) stop_();
    cancelRunner_();
    jr_.jobs->Wait();
    joinJobTasksForTest();
    EXPECT_TRUE(waitUntil([&] { return staged().empty(); })) << "a staged body was left behind";
    if (savedTmp_)
      ::setenv("TMPDIR", savedTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // The listener gets the background context, not the runner's, so cancelRunner_ leaves it
  // answering; stop_ ends it.
  void start(int64_t maxBody = 1 << 20) {
    port_ = testsupport::FreePort();
    stop_ = startHealthServer(base::Context::Background(), "127.0.0.1:" + std::to_string(port_), pub_, priv_,
                              jr_.hookHandler(gate_, maxBody), "", "");
    // Connects until the listener accepts, then closes the probe without sending a request, so
    // that tests do not race its start.
    ASSERT_TRUE(waitUntil([&] {
      int fd = dial(port_);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }));
  }

  Answer roundTrip(const std::string& raw) {
    int fd = dial(port_);
    EXPECT_GE(fd, 0);
    sendAll(fd, raw);
    return readAnswer(fd);
  }

  // The service's authorisation answers, by handler.
  void authorize(std::function<Reply(const RecordedRequest&)> h) { svc_.SetHandler(Route::Other, std::move(h)); }
  static Reply authorized(const std::string& json) { return Reply::With(200, json, {{"Content-Type", "application/json"}}); }

  // Lists everything in the temporary directory, directories included, which the test that swaps a
  // body for a directory relies on.
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().string());
    return out;
  }

  std::string jobsJSON(const std::vector<ClaimedJob>& jobs) {
    std::string s = "[";
    for (size_t i = 0; i < jobs.size(); ++i) s += (i ? "," : "") + EncodeClaimedJob(jobs[i]);
    return s + "]";
  }

  // The `error` text of each posted result in order of arrival. Two failed jobs give two entries,
  // so the length also tells how many were reported.
  std::vector<std::string> failedTexts() {
    std::vector<std::string> out;
    for (const auto& r : svc_.Requests(Route::Result)) out.push_back(testsupport::Member(r.body, "error"));
    return out;
  }

  base::CancelFunc cancelRunner_;
  std::function<void()> stop_;
  int port_ = 0;
  std::optional<testsupport::TempDir> tmp_;  // the relay's temporary directory
  std::string dir_;
  std::optional<std::string> savedTmp_;
};

// The service's handler records the paths it is asked about. One entry at the end proves that
// neither the GET nor the bad slugs got as far as authorisation.
TEST_F(HookRelayTest, MethodAndSlug) {
  std::vector<std::string> slugs;
  authorize([&](const RecordedRequest& r) {
    slugs.push_back(r.path);
    return authorized(R"({"runs":["r-1"]})");
  });
  start();
  Answer get = roundTrip(request("GET", "/hooks/abc", ""));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers["allow"], "POST");
  EXPECT_EQ(get.body, errorBody("this endpoint accepts POST only"));

  // In turn: too short, leading hyphen, upper case, a slash inside, and empty once the slashes are
  // trimmed.
  for (const char* bad : {"/hooks/ab", "/hooks/-abc", "/hooks/ABC", "/hooks/abc/def", "/hooks/"}) {
    SCOPED_TRACE(bad);
    Answer a = roundTrip(request("POST", bad, "x"));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, errorBody("no such webhook"));
  }
  // The trailing slash is trimmed before the slug is checked, so this reaches the same webhook as
  // /hooks/abc.
  Answer ok = roundTrip(request("POST", "/hooks/abc/", "{}", {{"Content-Type", "application/json"}}));
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(ok.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(ok.body, "{\"runs\":[\"r-1\"]}\n");
  ASSERT_EQ(slugs, std::vector<std::string>{"/api/runner/hooks/abc/authorize"});
  auto sent = svc_.Requests(Route::Other);
  // contentLength is the number of bytes staged, 2 for "{}". Headers that were not sent arrive as
  // empty strings.
  EXPECT_EQ(sent[0].body,
            R"({"contentType":"application/json","contentLength":2,"sourceIp":"127.0.0.1","authorization":"",)"
            R"("plvTimestamp":"","plvSignature":""})");
}

TEST_F(HookRelayTest, FifthConcurrentDeliveryIsRefused) {
  CaptureLogs logs;
  authorize([](const RecordedRequest&) { return authorized("{}"); });
  // The fixture's 300 ms could end the four held deliveries before the fifth arrives and free
  // their slots.
  timings_.set([](RunnerTimings& t) { t.hookBodyDeadlineOverride = 10s; });
  start();
  // Four deliveries whose bodies have not arrived hold the four slots.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = dial(port_);
    ASSERT_GE(fd, 0);
    // Announces ten bytes and sends none, which keeps the relay reading and its slot taken.
    sendAll(fd, request("POST", "/hooks/abc", "", {}, 10));
    held.push_back(fd);
  }
  // A slot is taken before its file is created, so four files prove that all four slots are in
  // use.
  ASSERT_TRUE(waitUntil([&] { return staged().size() == 4; }));
  Answer a = roundTrip(request("POST", "/hooks/abc", "x"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers["retry-after"], "5");
  EXPECT_EQ(a.body,
            errorBody("this runner is already receiving as many webhook deliveries as it accepts at once; retry shortly"));
  auto warn = logs.find("hook: refusing a delivery; all staging slots are in use");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attr("slots"), "4");
  EXPECT_EQ(warn[0].attr("slug"), "abc");
  // The callers give up: each staged body goes.
  for (int fd : held) {
    ::shutdown(fd, SHUT_WR);
    // Closing the sending side cuts the body at 0 of 10 bytes. That is a read failure, hence 400
    // and not 408.
    EXPECT_EQ(readAnswer(fd).status, 400);
  }
  EXPECT_TRUE(waitUntil([&] { return staged().empty(); }));
}

// With a limit of 10, ten bytes pass and eleven do not. The relay reads one byte past the limit,
// which is how it tells the two apart.
TEST_F(HookRelayTest, BodySizeBoundary) {
  authorize([](const RecordedRequest&) { return authorized("{}"); });
  start(10);
  EXPECT_EQ(roundTrip(request("POST", "/hooks/abc", "0123456789")).status, 202);
  Answer big = roundTrip(request("POST", "/hooks/abc", "0123456789A"));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, errorBody("the request body is larger than this runner accepts (10 bytes)"));
  EXPECT_EQ(svc_.Requests(Route::Other).size(), 1u);  // the oversized body was never authorised
}

TEST_F(HookRelayTest, StalledBodyTimesOut) {
  CaptureLogs logs;
  start();
  int fd = dial(port_);
  ASSERT_GE(fd, 0);
  // Sends 3 of 100 bytes and keeps the connection open, so only the deadline can end the read.
  sendAll(fd, request("POST", "/hooks/abc", "abc", {}, 100));
  auto t0 = std::chrono::steady_clock::now();
  Answer a = readAnswer(fd);
  EXPECT_EQ(a.status, 408);
  EXPECT_EQ(a.body, errorBody("the request body did not arrive within the time this runner allows"));
  // Far above the 300 ms deadline, yet below the socket's own ten-second timeout, so the relay has
  // to be the one that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(logs.count("hook: failed to stage the request body"), 1u);
  EXPECT_TRUE(svc_.Requests(Route::Other).empty());
}

// Each case queues one service reply. Statuses in the pass-through set keep their number, and
// their text when it is a usable string; the others become 502 with a fixed text, so that
// "internal detail" does not reach the caller.
TEST_F(HookRelayTest, AuthorizationFailures) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string retryAfter;
    std::string text;
  } cases[] = {
      {"429 with text", Reply::With(429, R"({"error":"slow down"})", {{"Retry-After", "30"}}), 429, "30", "slow down"},
      {"429 empty", Reply::With(429, ""), 429, "", "this webhook request was refused"},
      {"404 error not a string", Reply::With(404, R"({"error":5})"), 404, "", "this webhook request was refused"},
      {"402 empty error", Reply::With(402, R"({"error":""})"), 402, "", "this webhook request was refused"},
      {"500", Reply::With(500, R"({"error":"internal detail"})"), 502, "",
       "could not reach the Plovara service to authorize this request"},
      {"400 is not passed through", Reply::With(400, R"({"error":"bad"})"), 502, "",
       "could not reach the Plovara service to authorize this request"},
  };
  start();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.QueueReply(Route::Other, tc.reply);
    Answer a = roundTrip(request("POST", "/hooks/abc", "payload"));
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.headers.count("retry-after") ? a.headers["retry-after"] : "", tc.retryAfter);
    EXPECT_EQ(a.body, errorBody(tc.text));
    // The body is removed before the answer is written, so no waiting is needed here.
    EXPECT_TRUE(staged().empty());
  }
}

// The relay's own failures as the caller, the waiting jobs and the log see
// them. Each is injected from here: a temporary directory that does not
// exist, a staged body removed (or replaced by a directory) while the service
// authorises it, a body cut short by the caller.
TEST_F(HookRelayTest, StagingFailures) {
  enum class Inject { kNone, kNoTempDir, kRemoveStaged, kStagedIsADirectory };
  struct Case {
    const char* name;
    Inject inject;
    bool cutBody;     // the caller announces 10 bytes, sends 3 and closes
    bool selfHosted;  // private networks allowed
    std::string authorizeJSON;  // "" -> a 429 refusal
    int status;
    std::string text;
    std::vector<std::string> failed;  // the results posted for the jobs
    std::string log;
    logging::Level level;
  };
  // The secret has to be present, because without one the relay skips verify and would not re-open
  // the file.
  const std::string twoJobs =
      R"({"hmacSecret":"whsec-1","runs":["r"],"jobs":)" + jobsJSON({job("j1"), job("j2")}) + "}";
  const Case cases[] = {
      {"staging file cannot be created", Inject::kNoTempDir, false, false, "{}", 500,
       "could not stage the request body", {}, "hook: could not stage the request body", logging::kError},
      {"body cut short", Inject::kNone, true, false, "{}", 400, "failed to read the request body", {},
       "hook: failed to stage the request body", logging::kWarn},
      {"staged body gone before its signature check", Inject::kRemoveStaged, false, false, twoJobs, 500,
       "could not verify the request",
       {"the runner could not read the received body", "the runner could not read the received body"},
       "hook: could not re-open the staged body to verify its signature", logging::kError},
      {"staged body cannot be removed on a self-hosted runner", Inject::kStagedIsADirectory, false, true, "", 429,
       "this webhook request was refused", {}, "hook: could not remove the staged request body", logging::kWarn},
      {"staged body cannot be removed on a managed runner", Inject::kStagedIsADirectory, false, false, "", 429,
       "this webhook request was refused", {}, "hook: could not remove the staged request body", logging::kError},
  };
  start();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CaptureLogs logs;
    testsupport::ScopedGuardState guard;
    guard.AllowPrivateNetworks(tc.selfHosted);
    // Results of earlier cases would otherwise be counted in failedTexts().
    svc_.ClearRequests();
    std::vector<std::string> replaced;  // staged bodies turned into directories
    // Runs while the relay waits for its authorisation: the body is staged and closed by then but
    // not yet re-opened, the one moment when the file can be swapped from outside.
    authorize([&](const RecordedRequest&) {
      for (const auto& p : staged()) {
        if (tc.inject == Inject::kRemoveStaged) std::filesystem::remove(p);
        if (tc.inject == Inject::kStagedIsADirectory) {
          // unlink refuses a directory with an error other than ENOENT, so removeStagedBody has to
          // log it. A file that is merely gone would pass in silence.
          std::filesystem::remove(p);
          std::filesystem::create_directories(p + "/keep");
          replaced.push_back(p);
        }
      }
      return tc.authorizeJSON.empty() ? Reply::With(429, "") : authorized(tc.authorizeJSON);
    });
    // The temporary directory is looked up for each delivery, so the change works on a listener
    // that is already running. It is set back right after the answer.
    if (tc.inject == Inject::kNoTempDir) ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
    Answer a;
    if (tc.cutBody) {
      int fd = dial(port_);
      ASSERT_GE(fd, 0);
      sendAll(fd, request("POST", "/hooks/abc", "abc", {}, 10));
      ::shutdown(fd, SHUT_WR);
      a = readAnswer(fd);
    } else {
      a = roundTrip(request("POST", "/hooks/abc", "payload"));
    }
    ::setenv("TMPDIR", dir_.c_str(), 1);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, errorBody(tc.text));
    // The jobs' results were posted before the answer went out.
    EXPECT_EQ(failedTexts(), tc.failed);
    // Exactly one record, at the level of the case: the same removal failure is a warning when
    // private networks are allowed and an error when they are not.
    auto rec = logs.find(tc.log);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].level, tc.level);
    EXPECT_NE(rec[0].attr("error"), "");
    // The relay could not remove these, and left in place they would fail the check below and the
    // one in TearDown.
    for (const auto& p : replaced) std::filesystem::remove_all(p);
    EXPECT_TRUE(staged().empty());
  }
}

TEST_F(HookRelayTest, ServiceDownIs502) {
  CaptureLogs logs;
  ReplicaInfo replica;
  // Nothing listens on the free port, so the request fails without any HTTP status. It is logged
  // as status 0 and answered with 502. The client is replaced before start() because the handler
  // copies the runner.
  jr_.client = std::make_shared<serverClient>("http://127.0.0.1:" + std::to_string(testsupport::FreePort()),
                                              "plvr_test", replica);
  start();
  Answer a = roundTrip(request("POST", "/hooks/abc", "payload"));
  EXPECT_EQ(a.status, 502);
  auto rec = logs.find("hook: authorize failed");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].attr("status"), "0");
}

// The key is right but the signed text is ".other" while the body is "body", so only the
// comparison can fail. Both jobs must be reported failed and neither may run.
TEST_F(HookRelayTest, SignatureMismatchFailsEveryJobBeforeThe401) {
  CaptureLogs logs;
  std::atomic<int> ran{0};
  exec_->run = [&](const base::Context&, std::string_view) {
    ++ran;
    return runnerjob::Result{.Status = "success"};
  };
  authorize([&](const RecordedRequest&) {
    return authorized(R"({"hmacSecret":"whsec-1","runs":["r"],"jobs":)" + jobsJSON({job("j1"), job("j2")}) + "}");
  });
  start();
  std::string ts = std::to_string(base::Time::Now().unix_seconds);
  Answer a = roundTrip(request("POST", "/hooks/abc", "body",
                               {{"X-PLV-Timestamp", ts}, {"X-PLV-Signature", hmacHex("whsec-1", ts + ".other")}}));
  // The results were posted before the answer went out.
  EXPECT_EQ(failedTexts(), (std::vector<std::string>{"inbound signature mismatch", "inbound signature mismatch"}));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, errorBody("unauthorized"));
  auto rec = logs.find("hook: signature rejected");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].attr("reason"), "signature mismatch");
  EXPECT_EQ(rec[0].attr("ip"), "127.0.0.1");
  // Searches every attribute of every record, so that the secret cannot slip into the log under an
  // unexpected key.
  for (const auto& r : logs.records())
    for (const auto& at : r.attrs) EXPECT_EQ(at.value.Resolve().Text().find("whsec-1"), std::string::npos) << r.msg;
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(svc_.Requests(Route::Ack).empty());
}

// Follows one signed delivery to its end: the job finds the staged file through its context, with
// the right content and mode 0600, and the file goes once the job is done.
TEST_F(HookRelayTest, SignedDeliveryRunsItsJobWithTheStagedBody) {
  std::atomic<bool> sawBody{false};
  std::string seenPath;
  exec_->run = [&](const base::Context& ctx, std::string_view) {
    if (auto* p = ctx.Value(fetch::inboundBodyPathKey)) {
      seenPath = *p;
      sawBody = testsupport::ReadFile(*p) == "signed body";
      // The mode is checked while the job runs, because the file no longer exists afterwards.
      struct stat st {};
      if (::stat(p->c_str(), &st) == 0 && (st.st_mode & 0777) != 0600) sawBody = false;
    }
    return runnerjob::Result{.Status = "success"};
  };
  authorize([&](const RecordedRequest&) {
    return authorized(R"({"hmacSecret":"whsec-1","runs":["r"],"jobs":)" + jobsJSON({job("j1")}) + "}");
  });
  start();
  // The signature covers the plain decimal number, a dot and the body, not the header's own text,
  // so a leading "+0" must still verify.
  std::string ts = "+0" + std::to_string(base::Time::Now().unix_seconds);  // read as the canonical number
  std::string canonical = std::to_string(base::Time::Now().unix_seconds);
  Answer a = roundTrip(request("POST", "/hooks/abc", "signed body",
                               {{"X-PLV-Timestamp", ts}, {"X-PLV-Signature", hmacHex("whsec-1", canonical + ".signed body")}}));
  EXPECT_EQ(a.status, 202) << a.body;
  // The 202 goes out before the job starts, so its result has to be waited for.
  ASSERT_TRUE(waitUntil([&] { return svc_.Requests(Route::Result).size() == 1; }));
  jr_.jobs->Wait();
  EXPECT_TRUE(sawBody.load());
  EXPECT_EQ(std::filesystem::path(seenPath).filename().string().rfind("plv-hook-", 0), 0u);
  EXPECT_TRUE(svc_.Requests(Route::Ack).empty());  // pre-claimed: never acknowledged
  EXPECT_TRUE(waitUntil([&] { return staged().empty(); }));
}

// An empty job list starts no dispatch, so serve itself has to remove the body. The caller still
// gets 202, since the runs were accepted.
TEST_F(HookRelayTest, AcceptedWithoutJobsRemovesTheBody) {
  CaptureLogs logs;
  authorize([](const RecordedRequest&) { return authorized(R"({"runs":["a","b"],"jobs":[]})"); });
  start();
  Answer a = roundTrip(request("POST", "/hooks/abc", "x"));
  EXPECT_EQ(a.status, 202);
  EXPECT_TRUE(staged().empty());
  auto rec = logs.find("hook: authorized but no job was pre-claimed for this runner");
  ASSERT_EQ(rec.size(), 1u);
  // Two runs without a job for this runner: the log counts runs, not jobs.
  EXPECT_EQ(rec[0].attr("runs"), "2");
  // No runs at all: null.
  authorize([](const RecordedRequest&) { return authorized("{}"); });
  EXPECT_EQ(roundTrip(request("POST", "/hooks/abc", "x")).body, "{\"runs\":null}\n");
}

// With one run slot the second job may start only after the first ends. The caller's 202 does not
// wait for either.
TEST_F(HookRelayTest, JobsWaitForARunSlot) {
  gate_->setLimit(1);
  std::atomic<int> running{0}, maxRunning{0}, started{0};
  std::atomic<bool> release{false};
  exec_->run = [&](const base::Context&, std::string_view) {
    int now = ++running;
    maxRunning = std::max(maxRunning.load(), now);
    ++started;
    while (!release) std::this_thread::sleep_for(1ms);
    --running;
    return runnerjob::Result{.Status = "success"};
  };
  authorize([&](const RecordedRequest&) { return authorized(R"({"jobs":)" + jobsJSON({job("j1"), job("j2")}) + "}"); });
  start();
  EXPECT_EQ(roundTrip(request("POST", "/hooks/abc", "x")).status, 202);
  ASSERT_TRUE(waitUntil([&] { return started == 1; }));
  // Several times the 10 ms poll interval, so the dispatch has asked for the slot repeatedly and
  // been refused.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 1);  // the second waits for the slot
  // Both jobs share one file, and it has to outlive the first of them.
  EXPECT_EQ(staged().size(), 1u);
  // Lets both jobs return. The first frees its slot, the next poll takes it for the second, and
  // the second job's end removes the body.
  release = true;
  ASSERT_TRUE(waitUntil([&] { return svc_.Requests(Route::Result).size() == 2; }));
  jr_.jobs->Wait();
  EXPECT_EQ(maxRunning.load(), 1);
  EXPECT_TRUE(waitUntil([&] { return staged().empty(); }));
}

// A limit of 0 keeps the dispatch waiting on its first job until the runner is cancelled. Both
// jobs are then reported failed, which works only because the results are posted on a context
// detached from the cancelled one.
TEST_F(HookRelayTest, ShutdownWhileADispatchWaits) {
  CaptureLogs logs;
  gate_->setLimit(0);
  authorize([&](const RecordedRequest&) { return authorized(R"({"jobs":)" + jobsJSON({job("j1"), job("j2")}) + "}"); });
  start();
  EXPECT_EQ(roundTrip(request("POST", "/hooks/abc", "x")).status, 202);
  std::this_thread::sleep_for(30ms);
  // The dispatch still owns the body while it waits.
  EXPECT_EQ(staged().size(), 1u);
  cancelRunner_();
  jr_.jobs->Wait();  // the dispatch is counted
  EXPECT_EQ(failedTexts(), (std::vector<std::string>{"the runner shut down before this job could start",
                                                     "the runner shut down before this job could start"}));
  EXPECT_EQ(logs.count("hook: shutting down before a webhook job could start; reporting it failed"), 2u);
  EXPECT_TRUE(staged().empty());
  // A new delivery is refused while the runner shuts down.
  Answer a = roundTrip(request("POST", "/hooks/abc", "x"));
  // The listener still runs, as it does not depend on the cancelled context, so the refusal comes
  // from serve's own shutdown check.
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers["retry-after"], "5");
}

// 7929856 is 121 times 65536, the first size above the floor; one byte less still rounds down to
// 120. 256 MiB gives 4096 seconds.
TEST(HookBodyReadDeadline, GrowsWithTheLargestBody) {
  EXPECT_EQ(hookBodyReadDeadline(10), 120s);
  EXPECT_EQ(hookBodyReadDeadline(7929855), 120s);
  EXPECT_EQ(hookBodyReadDeadline(7929856), 121s);
  EXPECT_EQ(hookBodyReadDeadline(268435456), 4096s);
}

// Lengths 3 and 64 pass while 2 and 65 fail. A hyphen may stand inside but not in front, and upper
// case, underscore and dot are refused.
TEST(HookSlug, Pattern) {
  for (const std::string& ok : {std::string("abc"), std::string("a-b"), std::string("0ab"), std::string(64, 'a')})
    EXPECT_TRUE(validHookSlug(ok)) << ok;
  for (const char* bad : {"ab", "-ab", "Abc", "a_b", "a.b", ""}) EXPECT_FALSE(validHookSlug(bad)) << bad;
  EXPECT_FALSE(validHookSlug(std::string(65, 'a')));
}

// The brackets of an IPv6 address are dropped together with the port. An address without a port
// cannot be split and is used whole, trimmed of spaces.
TEST(HookSourceIP, HostOrTrimmedAddress) {
  HookRequest r;
  r.remoteAddr = "[::1]:5000";
  EXPECT_EQ(hookSourceIP(r), "::1");
  r.remoteAddr = " 10.0.0.1 ";
  EXPECT_EQ(hookSourceIP(r), "10.0.0.1");
}

}  // namespace
}  // namespace wendrel::runner
