// The runner service through the real binary: a child process of
// `wendrel` against the stand-in service on loopback, its intervals
// shortened with PLV_RUNNER_TEST_TIMINGS, its process log read as JSON lines
// from its standard output. The binary is WENDREL_BINARY (from the build),
// or the path in the environment variable of that name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/fakeservice/fakeservice.h"

extern char** environ;

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeJob;
using fakeservice::FakeService;
using fakeservice::Reply;
using fakeservice::Route;

std::string binaryPath() {
  if (const char* p = std::getenv("WENDREL_BINARY"); p && *p) return p;
  return WENDREL_BINARY;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string member(const std::string& body, std::string_view key) {
  auto doc = base::json::Parse(body);
  if (!doc.ok()) return "<bad json>";
  const base::json::Value* v = doc->root().Find(key);
  if (!v) return "";
  return v->kind() == base::json::Kind::String ? v->text() : std::string(v->raw());
}

// One runner process; its standard output (JSON log lines) is collected.
class Runner {
 public:
  Runner(const std::string& url, std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env = {
        {"PLV_RUNNER_SERVER_URL", url},
        {"PLV_RUNNER_KEY", "plvr_binary_test_key"},
        {"PLV_RUNNER_ALLOW_INSECURE", "true"},
        {"PLV_RUNNER_HTTP_ADDR", "127.0.0.1:" + std::to_string(freePort())},
        {"PLV_RUNNER_SENTRY", "off"},
        {"PLV_LOG_FORMAT", "json"},
        {"PLV_LOG_LEVEL", "debug"},
        {"PLV_NETGUARD_ALLOW_CIDRS", "127.0.0.0/8"},
        {"PLV_RUNNER_TEST_TIMINGS",
         "poll=20ms,heartbeat=50ms,ack=20ms,status=30ms,pusher=20ms,result=20ms,drain=300ms,listener=200ms"},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
    };
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = binaryPath();
    char* argv[] = {bin.data(), nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> l(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  ~Runner() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  bool started() const { return pid_ > 0; }
  void signal(int sig) { kill(pid_, sig); }

  // The exit status, once the process has ended within `d`.
  std::optional<int> wait(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  // The log records whose "msg" is `msg`.
  std::vector<std::string> records(std::string_view msg) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> found;
    size_t pos = 0;
    while (pos < out_.size()) {
      size_t nl = out_.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string line = out_.substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line[0] == '{' && member(line, "msg") == msg) found.push_back(line);
    }
    return found;
  }
  std::string output() {
    std::lock_guard<std::mutex> l(mu_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds d = 10000ms) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A local script task (the stand-in reports the runner self-hosted).
std::string scriptTask(const std::string& script) {
  std::string s = R"({"_type":"quennet_task","runId":"11111111-2222-3333-4444-555555555555",)"
                  R"("taskId":"11111111-2222-3333-4444-666666666666","taskName":"t","execMode":"local",)"
                  R"("scriptSource":"inline","timeoutS":60,"script":)";
  base::json::AppendString(s, script);
  return s + "}";
}

size_t claimsOf(FakeService& svc, const std::string& lane) {
  size_t n = 0;
  for (auto& r : svc.Requests(Route::Claim))
    if (r.QueryParam("purpose") == lane) ++n;
  return n;
}

TEST(RunnerBinary, TwelveFailedFirstHeartbeatsEndWithStatus1) {
  FakeService svc;
  svc.SetReply(Route::Heartbeat, Reply{.status = 503, .body = "down"});
  auto t0 = std::chrono::steady_clock::now();
  Runner r(svc.URL(), {});
  ASSERT_TRUE(r.started());
  auto st = r.wait(20s);
  ASSERT_TRUE(st) << r.output();
  EXPECT_EQ(*st, 1);
  // Every failure, the twelfth too, is followed by one poll interval (20 ms).
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 12 * 20ms);
  EXPECT_EQ(svc.Requests(Route::Heartbeat).size(), 12u);
  EXPECT_EQ(r.records("initial heartbeat failed, retrying").size(), 12u);
  auto failed = r.records("startup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(member(failed[0], "error").rfind("initial heartbeat after 12 attempts: ", 0), 0u) << failed[0];
}

TEST(RunnerBinary, FirstHeartbeatAnswered409EndsAtOnce) {
  FakeService svc;
  svc.SetReply(Route::Heartbeat, Reply{.status = 409, .body = "over max_replicas"});
  Runner r(svc.URL(), {});
  auto st = r.wait(10s);
  ASSERT_TRUE(st) << r.output();
  EXPECT_EQ(*st, 1);
  EXPECT_EQ(svc.Requests(Route::Heartbeat).size(), 1u);
  auto failed = r.records("startup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(member(failed[0], "error").rfind("runner refused by server: ", 0), 0u);
}

TEST(RunnerBinary, ConcurrencySizing) {
  struct Case {
    const char* override;  // PLV_RUNNER_CONCURRENCY, "" for unset
    int answer;
    int expected;
  } cases[] = {{"", 0, 1}, {"3", 10, 3}, {"", 4, 4}};
  for (auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.override) + "/" + std::to_string(tc.answer));
    FakeService svc;
    svc.SetHeartbeatAnswer(R"({"maxConcurrent":)" + std::to_string(tc.answer) + R"(,"origin":"self_hosted"})");
    std::map<std::string, std::string> env;
    if (*tc.override) env["PLV_RUNNER_CONCURRENCY"] = tc.override;
    Runner r(svc.URL(), env);
    ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 2, 10s));
    r.signal(SIGTERM);
    auto st = r.wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    auto hb = svc.Requests(Route::Heartbeat);
    EXPECT_EQ(member(hb[0].body, "effectiveConcurrency"), *tc.override ? tc.override : "0");
    EXPECT_EQ(member(hb[1].body, "effectiveConcurrency"), std::to_string(tc.expected));
  }
}

TEST(RunnerBinary, FullRunGateThenShutdownDrainsAndReports) {
  FakeService svc;
  svc.SetHeartbeatAnswer(R"({"maxConcurrent":1,"origin":"self_hosted"})");
  Runner r(svc.URL(), {});
  ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 1, 10s));
  svc.AddJob(FakeJob{.JobID = "long", .Type = "quennet_task", .Plaintext = scriptTask("sleep 30"), .Lane = "run"});
  ASSERT_TRUE(svc.WaitFor(Route::Ack, 1, 10s)) << r.output();
  std::this_thread::sleep_for(100ms);
  size_t run0 = claimsOf(svc, "run"), test0 = claimsOf(svc, "test");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(claimsOf(svc, "run"), run0);       // the run gate is full
  EXPECT_GT(claimsOf(svc, "test"), test0 + 3);  // test claims go on
  r.signal(SIGTERM);
  auto st = r.wait(10s);
  ASSERT_TRUE(st) << r.output();
  EXPECT_EQ(*st, 0);
  auto rs = svc.Requests(Route::Result);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(member(rs[0].body, "error"), "the runner shut down before this job finished");
  EXPECT_EQ(svc.Requests(Route::Shutdown).size(), 1u);
  EXPECT_EQ(r.records("shutdown complete").size(), 1u);
}

TEST(RunnerBinary, AcknowledgementAttempts) {
  struct Case {
    const char* name;
    std::vector<int> acks;
    size_t expectAcks;
    bool result;
  } cases[] = {{"two failures then success", {503, 503}, 3, true}, {"409", {409}, 1, false}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeService svc;
    for (int s : tc.acks) svc.QueueReply(Route::Ack, Reply{.status = s, .body = "x"});
    Runner r(svc.URL(), {});
    ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 1, 10s));
    svc.AddJob(FakeJob{.JobID = "a", .Type = "quennet_task", .Plaintext = scriptTask("echo hi"), .Lane = "run"});
    ASSERT_TRUE(svc.WaitFor(Route::Ack, tc.expectAcks, 10s));
    if (tc.result) {
      ASSERT_TRUE(svc.WaitFor(Route::Result, 1, 10s)) << r.output();
      EXPECT_EQ(member(svc.Requests(Route::Result)[0].body, "status"), "success");
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(svc.Requests(Route::Result).empty());
    }
    EXPECT_EQ(svc.Requests(Route::Ack).size(), tc.expectAcks);
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(10s).value_or(-1), 0);
  }
}

TEST(RunnerBinary, CancelledRegularJobPostsNoResult) {
  FakeService svc;
  svc.SetJobStatus("c", "cancelled");
  Runner r(svc.URL(), {});
  ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 1, 10s));
  svc.AddJob(FakeJob{.JobID = "c", .Type = "quennet_task", .Plaintext = scriptTask("sleep 30"), .Lane = "run"});
  ASSERT_TRUE(waitUntil([&] { return !r.records("job context ended; skipping result post").empty(); })) << r.output();
  EXPECT_TRUE(svc.Requests(Route::Result).empty());
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(10s).value_or(-1), 0);
  EXPECT_TRUE(svc.Requests(Route::Result).empty());
}

TEST(RunnerBinary, RefusedResultIsNotRetried) {
  for (int status : {400, 409}) {
    SCOPED_TRACE(status);
    FakeService svc;
    svc.SetReply(Route::Result, Reply{.status = status, .body = "refused"});
    Runner r(svc.URL(), {});
    ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 1, 10s));
    svc.AddJob(FakeJob{.JobID = "x", .Type = "quennet_task", .Plaintext = scriptTask("true"), .Lane = "run"});
    ASSERT_TRUE(waitUntil([&] { return !r.records("runner: server refused this result; not retrying").empty(); }))
        << r.output();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(svc.Requests(Route::Result).size(), 1u);
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(10s).value_or(-1), 0);
  }
}

TEST(RunnerBinary, TestJobResultIsPosted) {
  FakeService svc;
  Runner r(svc.URL(), {});
  ASSERT_TRUE(svc.WaitFor(Route::Heartbeat, 1, 10s));
  std::string task = scriptTask("echo never-run");
  svc.AddJob(FakeJob{.JobID = "probe", .Type = "test", .Purpose = "test",
                     .Plaintext = R"({"_type":"test","mode":"test_quennet_task","quennet":)" + task + "}",
                     .Lane = "test"});
  ASSERT_TRUE(svc.WaitFor(Route::Result, 1, 10s)) << r.output();
  auto rs = svc.Requests(Route::Result);
  EXPECT_EQ(rs[0].jobID, "probe");
  EXPECT_EQ(member(rs[0].body, "status"), "success") << rs[0].body;
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(10s).value_or(-1), 0);
}

}  // namespace
}  // namespace wendrel
