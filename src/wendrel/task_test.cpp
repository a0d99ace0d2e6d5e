#include "wendrel/task.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/task.h"
#include "netguard/netguard.h"
#include "procstream/procstream.h"
#include "runlog/runlog.h"
#include "tests/support/guardstate.h"
#include "tests/support/tempdir.h"
#include "tests/support/testutil.h"

namespace wendrel::wendrel {
namespace {

using namespace std::chrono_literals;
using testsupport::OpenFdCount;
using testsupport::ProcessGone;
const std::string M(runlog::kMaskText);

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Scripts run in a scratch TMPDIR, so that leftover script files show.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", dir_.c_str(), 1);
    guard_.AllowPrivateNetworks(true);
  }
  void TearDown() override { unsetenv("TMPDIR"); }
  size_t filesInTmp() const {
    size_t n = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d))
      if (std::string_view(e->d_name).rfind("plv-quennet-", 0) == 0) ++n;
    closedir(d);
    return n;
  }
  static runnerjob::QuennetTaskPayload inlineTask(std::string script, std::string name = "t") {
    runnerjob::QuennetTaskPayload p;
    p.TaskName = std::move(name);
    p.ExecMode = "local";
    p.ScriptSource = "inline";
    p.Script = std::move(script);
    return p;
  }
  // Runs with a job context carrying a fresh run log; returns the result.
  runnerjob::Result run(const runnerjob::QuennetTaskPayload& p, bool test = false,
                        base::Context ctx = base::Context::Background()) const {
    return runTask(runlog::With(ctx, runlog::New()), opts_, test, p);
  }

  testsupport::TempDir tmp_{"wendrel-task-test"};
  const std::string dir_ = tmp_.path();
  testsupport::ScopedGuardState guard_;
  Options opts_;
};

TEST_F(TaskTest, ExitCodesHeadersAndClosingLines) {
  struct Case {
    const char* name;
    std::string script, taskName;
    std::string status;
    std::optional<int32_t> code;
    std::string error, header, closing;
  } cases[] = {
      {"success", "echo hi", "t", "success", 0, "", "remote task \"t\" - exec local, script inline, timeout 1h0m0s\n",
       "completed in "},
      {"exit 3", "echo before; exit 3", "", "failed", 3, "exit status 3",
       "remote task \"remote task\" - exec local, script inline, timeout 1h0m0s\n", "exited 3 after "},
      {"killed by a signal", "kill -9 $$", "sig", "failed", std::nullopt, "signal: killed",
       "remote task \"sig\" - exec local, script inline, timeout 1h0m0s\n", "FAILED after "},
  };
  for (const auto& c : cases) {
    runnerjob::Result r = run(inlineTask(c.script, c.taskName));
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.ExitCode, c.code) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_TRUE(contains(r.ServiceLog, c.header)) << c.name << ": " << r.ServiceLog;
    EXPECT_TRUE(contains(r.ServiceLog, "  " + c.closing)) << c.name << ": " << r.ServiceLog;
    EXPECT_EQ(r.ServiceLog.substr(12, 2), "  ") << c.name;  // "HH:MM:SS.mmm  "
  }
  EXPECT_EQ(filesInTmp(), 0u);
}

TEST_F(TaskTest, ModesAndScriptPaths) {
  auto p = inlineTask("true");
  p.ExecMode = "LOCAL";
  runnerjob::Result r = run(p);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "unsupported exec mode \"LOCAL\"");
  EXPECT_FALSE(r.ExitCode);

  std::string path = dir_ + "/script.sh";
  std::ofstream(path) << "echo from file $1\nexit 5\n";
  auto byPath = inlineTask("");
  byPath.ScriptSource = "path";
  byPath.ScriptPath = path;
  r = run(byPath);
  EXPECT_EQ(r.ExitCode, 5);
  EXPECT_TRUE(contains(r.ServiceLog, "\nfrom file\n")) << r.ServiceLog;

  // A path that looks like an option is still the script.
  std::string dashed = dir_ + "/-c";
  std::ofstream(dashed) << "echo dashed $#\nexit 6\n";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);  // the script starts in the runner's working directory
  byPath.ScriptPath = "-c";
  r = run(byPath);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(r.ExitCode, 6) << r.Error;
  EXPECT_TRUE(contains(r.ServiceLog, "\ndashed 0\n")) << r.ServiceLog;

  byPath.ScriptPath = " \t ";
  r = run(byPath);
  EXPECT_EQ(r.Error, "this task has no script path");
  EXPECT_TRUE(contains(r.ServiceLog, ": this task has no script path\n"));
}

TEST_F(TaskTest, TestModeRunsBashTrueOnly) {
  auto p = inlineTask("echo must-not-run; exit 9", "probe");
  p.TimeoutS = 600;
  runnerjob::Result r = run(p, true);
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Data, "");
  EXPECT_TRUE(contains(r.ServiceLog, "  testing remote task \"probe\" (exec local)\n"));
  EXPECT_FALSE(contains(r.ServiceLog, "must-not-run"));
  EXPECT_EQ(filesInTmp(), 0u);
}

TEST(TaskTimeoutTest, Limits) {
  EXPECT_EQ(taskTimeout(TaskLimits{}, 0, false), 1h);
  EXPECT_EQ(taskTimeout(TaskLimits{}, -5, false), 1h);
  EXPECT_EQ(taskTimeout(TaskLimits{}, 90, false), 90s);
  EXPECT_EQ(taskTimeout(TaskLimits{}, 600, true), 60s);
  EXPECT_EQ(taskTimeout(TaskLimits{}, 30, true), 30s);
  EXPECT_EQ(taskTimeout(TaskLimits{}, 0, true), 60s);
  EXPECT_EQ(taskTimeout(TaskLimits{}, INT64_MAX, false),
            std::chrono::nanoseconds(int64_t(100) * 365 * 86400 * 1000000000));
}

TEST_F(TaskTest, SecretsAreMaskedInTheLogAndTheError) {
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE\nbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
      "-----END OPENSSH PRIVATE KEY-----";
  auto p = inlineTask("echo \"token=$API_TOKEN\"; printf '%s\\n' \"$DEPLOY_KEY\"; echo \"$PLAIN\"; "
                      "bash /nonexistent/$API_TOKEN; exit 2");
  p.EnvVars = {{"API_TOKEN", "tok-9f8e7d"}, {"DEPLOY_KEY", key}, {"PLAIN", "visible"}};
  p.SecretEnvVars = {"API_TOKEN", "DEPLOY_KEY", "MISSING"};
  runnerjob::Result r = run(p);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_FALSE(contains(r.ServiceLog, "tok-9f8e7d"));
  EXPECT_FALSE(contains(r.ServiceLog, "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE"));
  EXPECT_FALSE(contains(r.ServiceLog, "BEGIN OPENSSH"));
  EXPECT_TRUE(contains(r.ServiceLog, "\ntoken=" + M + "\n"));
  EXPECT_TRUE(contains(r.ServiceLog, "\nvisible\n"));
  EXPECT_TRUE(contains(r.ServiceLog, "/nonexistent/" + M)) << r.ServiceLog;
  EXPECT_TRUE(contains(r.ServiceLog, "  environment: API_TOKEN, DEPLOY_KEY, PLAIN\n"));
}

TEST_F(TaskTest, SecretInAnErrorTextIsMasked) {
  auto p = inlineTask("");
  p.ScriptSource = "path";
  p.ScriptPath = "   ";
  p.EnvVars = {{"S", "script path"}};
  p.SecretEnvVars = {"S"};
  runnerjob::Result r = run(p);
  EXPECT_EQ(r.Error, "this task has no " + M);
  EXPECT_TRUE(contains(r.ServiceLog, "FAILED after ")) << r.ServiceLog;
  EXPECT_FALSE(contains(r.ServiceLog, "script path"));
}

TEST_F(TaskTest, BinaryOutputReachesTheLogByteForByte) {
  runnerjob::Result r = run(inlineTask("printf 'a\\000b\\377\\376\\r\\nz'"));
  EXPECT_EQ(r.Status, "success");
  EXPECT_TRUE(contains(r.ServiceLog, std::string("\na\0b\xff\xfe\nz\n", 8))) << r.ServiceLog;
}

TEST_F(TaskTest, EnvironmentIsTheRunnersWithoutItsKeyThenTheTasks) {
  setenv("PLV_RUNNER_KEY", "runner-key-must-not-leak", 1);
  setenv("WENDREL_TEST_KEEP", "from-runner", 1);
  setenv("WENDREL_TEST_OVERRIDE", "from-runner", 1);
  auto p = inlineTask("echo \"key=${PLV_RUNNER_KEY-unset} keep=$WENDREL_TEST_KEEP over=$WENDREL_TEST_OVERRIDE\"");
  p.EnvVars = {{"WENDREL_TEST_OVERRIDE", "from-task"}};
  runnerjob::Result r = run(p);
  unsetenv("PLV_RUNNER_KEY");
  unsetenv("WENDREL_TEST_KEEP");
  unsetenv("WENDREL_TEST_OVERRIDE");
  EXPECT_TRUE(contains(r.ServiceLog, "\nkey=unset keep=from-runner over=from-task\n")) << r.ServiceLog;
}

TEST(ScriptEnvTest, LaterEntriesWin) {
  std::vector<std::string> env = {"A=1", "PLV_RUNNER_KEY=k", "B=2", "A=3", "C=4"};
  EXPECT_EQ(scriptEnv(env, {{"C", "task"}, {"D", "x=y"}}),
            (std::vector<std::string>{"B=2", "A=3", "C=task", "D=x=y"}));
  EXPECT_EQ(envList({{"b", "2"}, {"B", "1"}, {"a", ""}}), (std::vector<std::string>{"B=1", "a=", "b=2"}));
}

TEST(PayloadSecretsTest, Order) {
  runnerjob::QuennetTaskPayload p;
  p.EnvVars = {{"X", "xv"}, {"Y", "yv"}};
  p.SecretEnvVars = {"Y", "NONE", "X"};
  EXPECT_EQ(payloadSecrets(p), (std::vector<std::string>{"yv", "", "xv"}));
  p.SSH = runnerjob::QuennetSSH{};
  p.SSH->PrivateKey = "pk";
  p.SSH->Password = "pw";
  EXPECT_EQ(payloadSecrets(p), (std::vector<std::string>{"pk", "pw", "yv", "", "xv"}));
}

TEST(ExitCodeOfTest, Cases) {
  EXPECT_EQ(exitCodeOf({}), 0);
  EXPECT_EQ(exitCodeOf(base::Typed(procstream::ExitError{7, 0}, "exit status 7")), 7);
  EXPECT_EQ(exitCodeOf(base::Typed(procstream::ExitError{-1, 9}, "signal: killed")), std::nullopt);
  EXPECT_EQ(exitCodeOf(base::New("start: boom")), std::nullopt);
}

TEST_F(TaskTest, ManagedRunnerRefusesWithoutTouchingTheFileSystem) {
  guard_.AllowPrivateNetworks(false);
  runnerjob::Result r = run(inlineTask("echo hi"));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, std::string(kManagedRunnerRefusal));
  EXPECT_FALSE(r.ExitCode);
  EXPECT_TRUE(contains(r.ServiceLog, "FAILED after ")) << r.ServiceLog;
  EXPECT_EQ(filesInTmp(), 0u);
  // A test of a local task is refused the same way.
  r = run(inlineTask("echo hi"), true);
  EXPECT_EQ(r.Error, std::string(kManagedRunnerRefusal));
}

TEST_F(TaskTest, HostErrorsNameTheOperation) {
  setenv("TMPDIR", "/nonexistent-wendrel-dir", 1);
  runnerjob::Result r = run(inlineTask("echo hi"));
  EXPECT_EQ(r.Status, "failed");
  const std::string prefix = "the runner's host could not create the script file: open /nonexistent-wendrel-dir/plv-quennet-";
  const std::string suffix = ".sh: no such file or directory";
  EXPECT_EQ(r.Error.rfind(prefix, 0), 0u) << r.Error;
  EXPECT_EQ(r.Error.size(), prefix.size() + 6 + suffix.size()) << r.Error;
  EXPECT_EQ(r.Error.substr(r.Error.size() - suffix.size()), suffix);
  EXPECT_TRUE(contains(r.ServiceLog, "FAILED after ")) << r.ServiceLog;
  EXPECT_TRUE(contains(r.ServiceLog, ": the runner's host could not create the script file: open "));
}

pid_t bgPid(const std::string& log) {
  size_t at = log.find("bg=");
  return at == std::string::npos ? -1 : std::stoi(log.substr(at + 3));
}

// A script that ignores the usual stop signals and leaves a background child
// holding its output: it is killed with the child at each kind of stop.
TEST_F(TaskTest, StopMessages) {
  opts_.task.second = 250ms;
  const std::string trapping = "trap '' TERM INT HUP; sleep 300 & echo bg=$!; sleep 300; wait";
  struct Case {
    const char* name;
    int64_t timeoutS;
    std::function<base::Context(std::vector<base::CancelFunc>&)> ctx;
    std::string message;
    bool cancelLater = false;
  } cases[] = {
      {"time limit", 2, [](auto&) { return base::Context::Background(); }, "remote task timed out after 500ms"},
      {"cancelled", 0,
       [](auto& keep) {
         auto cc = base::WithCancel(base::Context::Background());
         base::CancelFunc cancel = cc.second;
         keep.push_back(cancel);
         return cc.first;
       },
       "remote task cancelled", true},
      {"job deadline", 0,
       [](auto& keep) {
         auto [c, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
         keep.push_back(cancel);
         return c;
       },
       "remote task stopped before it finished: the job's deadline passed"},
  };
  for (const auto& c : cases) {
    std::vector<base::CancelFunc> keep;
    auto p = inlineTask(trapping);
    p.TimeoutS = c.timeoutS;
    base::Context ctx = c.ctx(keep);
    base::Task canceller;
    if (c.cancelLater)
      canceller = base::Task("cancel", [cancel = keep.back()] {
        std::this_thread::sleep_for(500ms);
        cancel();
      });
    auto t0 = std::chrono::steady_clock::now();
    runnerjob::Result r = run(p, false, ctx);
    canceller = base::Task();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms) << c.name;  // no drain wait (2 s)
    EXPECT_EQ(r.Status, "failed") << c.name;
    EXPECT_EQ(r.Error, c.message) << c.name;
    EXPECT_FALSE(r.ExitCode) << c.name;
    EXPECT_TRUE(contains(r.ServiceLog, "  " + c.message + " (after ")) << c.name << ": " << r.ServiceLog;
    pid_t bg = bgPid(r.ServiceLog);
    ASSERT_GT(bg, 0) << c.name << ": " << r.ServiceLog;
    bool gone = false;
    for (int i = 0; i < 200 && !(gone = ProcessGone(bg)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone) << c.name << ": background child survived";
    for (auto& k : keep) k();
  }
  EXPECT_EQ(filesInTmp(), 0u);
}

TEST(StoppedMessageTest, TimeLimitNamesTheLimitNotTheElapsedTime) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1ms, errTaskTimeout);
  ctx.Wait();
  EXPECT_EQ(stoppedMessage(ctx, std::chrono::minutes(90)), "remote task timed out after 1h30m0s");
  cancel();
}

TEST_F(TaskTest, SixtyFourJobsAtOnceLeakNoDescriptors) {
  ASSERT_EQ(run(inlineTask("true")).Status, "success");  // warm-up
  size_t before = OpenFdCount();
  constexpr int kN = 64;
  std::vector<runnerjob::Result> results(kN);
  {
    std::vector<base::Task> ts;
    for (int i = 0; i < kN; ++i)
      ts.emplace_back("job", [&, i] {
        results[i] = run(inlineTask("echo job " + std::to_string(i) + "; echo err >&2; exit " + std::to_string(i % 2)));
      });
  }
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(results[i].ExitCode, i % 2) << i;
    EXPECT_TRUE(contains(results[i].ServiceLog, "\njob " + std::to_string(i) + "\n")) << i;
  }
  EXPECT_EQ(OpenFdCount(), before);
  EXPECT_EQ(filesInTmp(), 0u);
}

}  // namespace
}  // namespace wendrel::wendrel
