/*
 * Runs real shell scripts through runLocal and checks what KillLiveScripts does to them: first to
 * one that is already running, then to one started afterwards. The first script reports its pid,
 * its child's pid and its own path through files in a temporary directory, which the test polls
 * for and reads back. Both cases share one test in this order because the kill sets a process-wide
 * flag that is not reset.
 */
#include "wendrel/livescripts.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/task.h"
#include "netguard/netguard.h"
#include "procstream/procstream.h"
#include "runlog/runlog.h"
#include "tests/support/guardstate.h"
#include "tests/support/tempdir.h"
#include "wendrel/task.h"

namespace wendrel::wendrel {
namespace {

using namespace std::chrono_literals;

// Processes of group `pgid` that still run (zombies do not count).
int liveInGroup(pid_t pgid) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  // The -1 keeps an unreadable /proc from passing for an empty group, which callers test with 0.
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces or ')', so fields are read after the last one: "42
    // (a) b) S 1 40" leaves " S 1 40", which gives state S, parent 1 and group 40.
    size_t close = stat.rfind(')');
    // A process that goes away between readdir and the open leaves an empty string, which has no
    // ')' and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  ::closedir(d);
  return n;
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is looked at, so it runs at least once even with a
  // limit of zero.
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// One test: KillLiveScripts is final for the process.
TEST(LiveScriptsTest, KillEndsEveryGroupAndRemovesScriptsThenKillsLaterScripts) {
  // Orphaned background children come back to this process to be reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testsupport::ScopedGuardState guard;
  guard.AllowPrivateNetworks(true);
  TaskLimits limits;
  limits.drain = 200ms;
  testsupport::TempDir tmp("livescripts");
  const std::string dir = tmp.path();

  runnerjob::QuennetTaskPayload p;
  p.ExecMode = "local";
  p.ScriptSource = "inline";
  // A script that ignores SIGTERM and leaves a background child behind.
  p.Script = "trap '' TERM\necho \"$0\" > " + dir + "/script\nsleep 600 &\necho $! > " + dir +
             "/child\necho $$ > " + dir + "/pid.tmp && mv " + dir + "/pid.tmp " + dir + "/pid\nwait\n";
  runlog::Logger log = runlog::New();
  RunOutcome out;
  // Bounds the test should the kill not happen.
  auto [bound, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::Task t("script", [&, ctx = bound] { out = runLocal(ctx, log, limits, false, p); });
  // The script writes pid last and moves it into place, so once it exists it is complete, and so
  // are script and child.
  ASSERT_TRUE(eventually([&] { return exists(dir + "/pid"); })) << log.String();
  const pid_t pgid = std::stoi(readFile(dir + "/pid"));
  const pid_t child = std::stoi(readFile(dir + "/child"));
  const std::string script = readFile(dir + "/script");
  EXPECT_NE(script.find("/plv-quennet-"), std::string::npos) << script;
  EXPECT_TRUE(exists(script));
  EXPECT_EQ(::getpgid(child), pgid);
  // The two are the shell, held in wait, and its background sleep.
  EXPECT_EQ(liveInGroup(pgid), 2);

  auto killedAt = std::chrono::steady_clock::now();
  KillLiveScripts();
  EXPECT_FALSE(exists(script));
  // The task writes out on its own thread, so out may be read only after the join.
  t.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 10s);
  EXPECT_FALSE(out.exitCode);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.message(), "signal: killed");
  // SIGKILL takes effect asynchronously, hence the polling. The orphaned sleep becomes a child of
  // this process, and the waitpid loop collects it.
  EXPECT_TRUE(eventually([&] {
    while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
    return liveInGroup(pgid) == 0;
  }));

  // A script that starts after the kill is killed at once.
  std::ofstream(dir + "/late.sh") << "sleep 600\n";
  runlog::Logger lateLog = runlog::New();
  runnerjob::QuennetTaskPayload late;
  late.ExecMode = "local";
  late.ScriptSource = "path";
  late.ScriptPath = dir + "/late.sh";
  auto t0 = std::chrono::steady_clock::now();
  // The registry still holds the killed flag, so Started signals the new group as soon as it is
  // registered, and the 600 s sleep is cut short.
  RunOutcome lateOut = runLocal(base::Context::Background(), lateLog, limits, false, late);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(lateOut.exitCode);
  ASSERT_TRUE(lateOut.err);
  EXPECT_EQ(lateOut.err.message(), "signal: killed");

  cancel();
}

}  // namespace
}  // namespace wendrel::wendrel
