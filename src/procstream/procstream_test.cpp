#include "procstream/procstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/task.h"
#include "runlog/naivemask_testing.h"
#include "tests/support/tempdir.h"
#include "tests/support/testutil.h"

namespace wendrel::procstream {
namespace {

using namespace std::chrono_literals;
using testsupport::OpenFdCount;
using testsupport::ProcessGone;

// Tees `input` through a pipe (written from another thread) into `log`.
std::string teeInto(const runlog::Logger& log, const std::string& input, const Watcher& w = {}) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(p[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    close(p[1]);
  });
  Tee(p[0], log, w);
  writer.join();
  close(p[0]);
  return log.String();
}

// Tees `input` through a pipe into a new log.
std::string teeThroughPipe(const std::string& input, const Watcher& w = {}) {
  return teeInto(runlog::New(), input, w);
}

TEST(TeeTest, Lines) {
  const std::string mib(kMaxLine, 'x');
  const std::string notice(kTruncatedNotice);
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"crlf, empty line, last line without lf", "a\r\n\nb", "a\n\nb\n"},
      {"last line only a carriage return", "a\n\r", "a\n"},
      {"nothing", "", ""},
      {"cr inside a line is kept", "a\rb\n", "a\rb\n"},
      {"binary bytes", std::string("\0\xff\xfe\n\x01\x80", 6), std::string("\0\xff\xfe\n\x01\x80\n", 7)},
      {"line one byte under the limit", mib.substr(1) + "\n", mib.substr(1) + "\n"},
      {"line at the limit loses its lf", mib + "\n", mib + "\n" + notice},
      {"crlf line at the limit", mib.substr(1) + "\r\n", mib.substr(1) + "\n" + notice},
      {"3 MiB line then a normal one", std::string(3 * kMaxLine, 'y') + "\nnext\n",
       std::string(kMaxLine, 'y') + "\n" + notice + "next\n"},
      {"long last line without lf", std::string(kMaxLine + 5, 'z'), std::string(kMaxLine, 'z') + "\n" + notice},
  };
  for (const auto& c : cases) {
    std::string got = teeThroughPipe(c.in);
    EXPECT_TRUE(got == c.want) << c.name << ": got " << got.size() << " bytes, want " << c.want.size();
  }
}

TEST(TeeTest, WatcherHidesLinesAndTheirNotice) {
  std::vector<std::string> seen;
  Watcher w = [&](std::string_view line) {
    seen.emplace_back(line.substr(0, 10));
    return line.rfind("HIDE", 0) == 0;
  };
  std::string got = teeThroughPipe("one\r\nHIDE me\n" + std::string("HIDE") + std::string(kMaxLine, 'h') + "\ntwo", w);
  EXPECT_EQ(got, "one\ntwo\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "HIDE me", "HIDEhhhhhh", "two"}));
}

// The first line of `out` must be the cut line; checks its shape and that no
// start of `secret` of 4 bytes or more shows anywhere in the output.
void expectCutWithoutSecret(const std::string& out, const std::string& secret, const std::string& name) {
  const std::string notice(kTruncatedNotice);
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << name;
  EXPECT_LE(nl, kMaxLine) << name;
  EXPECT_EQ(out.compare(nl + 1, notice.size(), notice), 0) << name;
  for (size_t k = 4; k <= secret.size(); ++k)
    EXPECT_EQ(out.find(secret.substr(0, k)), std::string::npos) << name << ": " << k << " bytes of the secret show";
  // Never a mask cut apart: trailing bullets of the line come in whole masks.
  const std::string bullet = "\u2022";
  size_t bullets = 0;
  for (size_t e = nl; e >= bullet.size() && out.compare(e - bullet.size(), bullet.size(), bullet) == 0;
       e -= bullet.size())
    ++bullets;
  EXPECT_EQ(bullets % 4, 0u) << name;
}

TEST(TeeTest, SecretAcrossTheCutNeverShowsInPart) {
  const std::string secret = "S3cr3t-Value-0123456789";
  for (size_t before : {size_t{1}, size_t{4}, size_t{6}, size_t{12}, secret.size() - 1}) {
    const std::string name = std::to_string(before) + " bytes before the cut";
    std::string line = std::string(kMaxLine - before, 'a') + secret + std::string(2 * kMaxLine, 'b') + "\nnext\n";
    runlog::Logger log = runlog::New();
    log.AddSecrets({secret});
    std::string out = teeInto(log, line);
    expectCutWithoutSecret(out, secret, name);
    // What came before the secret is kept; its mask stays only when it fits
    // whole.
    std::string want(kMaxLine - before, 'a');
    if (before >= runlog::kMaskText.size())
      want += std::string(runlog::kMaskText) + std::string(before - runlog::kMaskText.size(), 'b');
    EXPECT_TRUE(out.substr(0, out.find('\n')) == want) << name;
    EXPECT_EQ(out.substr(out.size() - 5), "next\n") << name;
  }
}

TEST(TeeTest, SecretWhollyInsideTheCutIsMasked) {
  const std::string secret = "S3cr3t-Value-0123456789";
  runlog::Logger log = runlog::New();
  log.AddSecrets({secret});
  std::string out = teeInto(log, std::string(kMaxLine - 40, 'a') + secret + std::string(kMaxLine, 'b') + "\n");
  expectCutWithoutSecret(out, secret, "inside");
  size_t nl = out.find('\n');
  EXPECT_EQ(out.substr(0, nl), std::string(kMaxLine - 40, 'a') + std::string(runlog::kMaskText) +
                                   std::string(kMaxLine - (kMaxLine - 40 + runlog::kMaskText.size()), 'b'));
}

TEST(TeeTest, SecretAddedAfterTheLineWasCollectedNeverShowsInPart) {
  // The secret is only known once the line is complete (the watcher adds
  // it), so the reader kept no margin past the limit.
  const std::string secret = "late-Secret-0123456789";
  runlog::Logger log = runlog::New();
  Watcher addSecret = [&](std::string_view) {
    log.AddSecrets({secret});
    return false;
  };
  std::string out = teeInto(log, std::string(kMaxLine - 7, 'a') + secret + std::string(kMaxLine, 'b') + "\n", addSecret);
  expectCutWithoutSecret(out, secret, "late");
  EXPECT_EQ(out.substr(0, out.find('\n')), std::string(kMaxLine - 7, 'a'));
}

TEST(TeeTest, SecretCutAtTheKeptEndWhenMaskingShrinksTheLine) {
  // Masks shorter than the secrets bring text from past the limit before
  // the cut; a secret that runs past what the reader kept must not show.
  const std::string longSecret(100, 'L');
  const std::string tail = "T" + std::string(98, 't') + "X";  // 100 bytes
  std::string line;
  for (int i = 0; i < 10000; ++i) line += longSecret + "-";
  line += std::string(kMaxLine + 50 - line.size(), 'a');
  line += tail + std::string(kMaxLine, 'b') + "\n";
  runlog::Logger log = runlog::New();
  log.AddSecrets({longSecret, tail});
  std::string out = teeInto(log, line);
  expectCutWithoutSecret(out, tail, "shrunk");
  EXPECT_EQ(out.find(longSecret.substr(0, 4)), std::string::npos);
  EXPECT_NE(out.find(std::string(runlog::kMaskText) + "-"), std::string::npos);
}

TEST(TeeTest, CutAmongManySecretsShowsNoneOfThem) {
  std::mt19937 rng(5);
  auto token = [&](const char* alphabet, size_t len) {
    std::string s(len, ' ');
    for (auto& c : s) c = alphabet[rng() % strlen(alphabet)];
    return s;
  };
  std::vector<std::string> secrets;
  for (int i = 0; i < 100; ++i) secrets.push_back(token("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 12 + rng() % 29));
  std::string line;
  auto fill = [&](size_t upto) {
    while (line.size() < upto) {
      line += token("abcdefghijklmnopqrstuvwxyz", 1 + rng() % 20) + " ";
      if (rng() % 8 == 0) line += secrets[rng() % secrets.size()] + " ";
    }
  };
  fill(kMaxLine - 100);
  line.resize(kMaxLine - 100);
  line += " " + secrets[42] + " ";
  fill(kMaxLine - 6);
  line.resize(kMaxLine - 6);
  line += secrets[43];  // across the cut
  fill(2 * kMaxLine);
  runlog::Logger log = runlog::New();
  log.AddSecrets(secrets);
  std::string out = teeInto(log, line + "\nnext " + secrets[7] + "\n");
  expectCutWithoutSecret(out, secrets[43], "across the cut");
  for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << s;
  // What is kept is the start of the masked line. Masks are shorter than
  // these secrets, so the limit, counted after masking, leaves room for the
  // secret across the raw cut: its mask is kept whole.
  const std::string masked = runlog::testing::NaiveMask(line, secrets);
  size_t nl = out.find('\n');
  EXPECT_EQ(out.substr(0, nl), masked.substr(0, nl));
  const std::string through_secret = line.substr(0, kMaxLine - 6 + secrets[43].size());
  EXPECT_GE(nl, runlog::testing::NaiveMask(through_secret, secrets).size());
  EXPECT_EQ(out.substr(out.size() - 18), "next " + std::string(runlog::kMaskText) + "\n");
}

TEST(TeeTest, CutLandsOnACharacterBoundary) {
  // "é" is two bytes; one leading byte puts the limit inside a character.
  std::string line = "a";
  while (line.size() < 2 * kMaxLine) line += "\xc3\xa9";
  std::string out = teeThroughPipe(line + "\n");
  size_t nl = out.find('\n');
  EXPECT_EQ(nl, kMaxLine - 1);
  EXPECT_EQ(out.substr(nl - 2, 2), "\xc3\xa9");
  EXPECT_EQ(out.substr(nl + 1), std::string(kTruncatedNotice));
}

TEST(TeeTest, StopperEndsABlockedReaderSilently) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(write(p[1], "partial", 7), 7);
  runlog::Logger log = runlog::New();
  Stopper stop;
  base::Task t("tee", [&] { TeeLines(p[0], log, &stop); });
  std::this_thread::sleep_for(20ms);
  stop.Stop();
  t.Join();
  EXPECT_EQ(log.String(), "partial\n");
  close(p[0]);
  close(p[1]);
}

std::vector<std::string> baseEnv() { return {"PATH=/usr/bin:/bin", "LC_ALL=C"}; }

Command bash(const std::string& script, base::Context ctx = base::Context::Background()) {
  Command c;
  c.path = LookPath("bash").value();
  c.argv = {"bash", "-c", script};
  c.env = baseEnv();
  c.ctx = ctx;
  return c;
}

TEST(RunTest, ExitStatusAndBothStreams) {
  runlog::Logger log = runlog::New();
  EXPECT_FALSE(procstream::Run(bash("echo out; echo err >&2"), log));
  std::string s = log.String();
  EXPECT_NE(s.find("out\n"), std::string::npos);
  EXPECT_NE(s.find("err\n"), std::string::npos);
  EXPECT_EQ(s.size(), 8u);

  runlog::Logger log2 = runlog::New();
  base::Error e = procstream::Run(bash("exit 3"), log2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "exit status 3");
  ASSERT_NE(base::As<ExitError>(e), nullptr);
  EXPECT_EQ(base::As<ExitError>(e)->code, 3);
  EXPECT_EQ(log2.String(), "");
}

TEST(RunTest, StartFailure) {
  Command c;
  c.path = "/nonexistent/prog";
  c.argv = {"prog"};
  runlog::Logger log = runlog::New();
  base::Error e = procstream::Run(c, log);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "start: fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_EQ(base::As<ExitError>(e), nullptr);
}

TEST(RunTest, ChildGetsCleanDescriptorsSignalsAndItsOwnGroup) {
  // A descriptor without O_CLOEXEC, a blocked and an ignored signal: none of
  // them may reach the child.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, oldAct{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldAct);

  runlog::Logger log = runlog::New();
  Command c = bash(
      "/bin/ls -1 /proc/self/fd | tr '\\n' ' '; echo; readlink /proc/$$/fd/0; "
      "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own-group");
  base::Error e = procstream::Run(c, log);
  // The signal state as the program itself starts with it (bash would
  // change its own).
  runlog::Logger sigLog = runlog::New();
  Command g;
  g.path = LookPath("grep").value();
  g.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  base::Error ge = procstream::Run(g, sigLog);

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &oldAct, nullptr);
  close(leak);

  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(log.String(), "0 1 2 3 \n/dev/null\nown-group\n");
  EXPECT_FALSE(ge) << ge.message();
  EXPECT_EQ(sigLog.String(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunTest, BackgroundProcessHoldingTheOutputIsCutOffAfterTheDrain) {
  runlog::Logger log = runlog::New();
  Command c = bash("(sleep 5; echo late) & echo early; exit 4");
  c.drain = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  base::Error e = procstream::Run(c, log);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "exit status 4");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(log.String(), "early\n");
}

TEST(RunTest, OutputWrittenBeforeTheEndSurvivesAnExpiredDrain) {
  // A background child holds the pipes open and no drain time is left, so
  // the readers are stopped at once: what the script wrote before it exited
  // is already in the pipe and must still reach the log, whole lines and all.
  runlog::Logger log = runlog::New();
  Command c = bash("(sleep 5) & for i in $(seq 1 20000); do echo \"line $i\"; done; echo tail >&2");
  c.drain = 0ms;
  base::Error e = procstream::Run(c, log);
  EXPECT_FALSE(e) << e.message();
  std::string s = log.String();
  EXPECT_NE(s.find("line 1\n"), std::string::npos);
  EXPECT_NE(s.find("line 20000\n"), std::string::npos);
  EXPECT_NE(s.find("tail\n"), std::string::npos);
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 20001);
}

TEST(RunTest, ContextEndKillsTheWholeGroupEvenWhenSignalsAreTrapped) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  runlog::Logger log = runlog::New();
  // The script ignores TERM and INT, starts a background child that holds the
  // output open, and waits.
  Command c = bash("trap '' TERM INT HUP; sleep 300 & echo bg=$!; sleep 300; wait", ctx);
  base::Error e;
  base::Task t("run", [&] { e = procstream::Run(c, log); });
  for (int i = 0; i < 500 && log.String().find("bg=") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  t.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // well under the drain
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "signal: killed");
  ASSERT_NE(base::As<ExitError>(e), nullptr);
  EXPECT_EQ(base::As<ExitError>(e)->signal, SIGKILL);
  std::string s = log.String();
  size_t at = s.find("bg=");
  ASSERT_NE(at, std::string::npos);
  pid_t bg = std::stoi(s.substr(at + 3));
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = ProcessGone(bg)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "background child " << bg << " survived";
}

TEST(RunTest, ManyAtOnceLeakNoDescriptors) {
  // Warm up lazily opened descriptors (the timer thread, eventfds).
  runlog::Logger warm = runlog::New();
  ASSERT_FALSE(procstream::Run(bash("true"), warm));
  size_t before = OpenFdCount();
  constexpr int kN = 64;
  std::vector<runlog::Logger> logs(kN);
  std::vector<base::Error> errs(kN);
  {
    std::vector<base::Task> ts;
    for (int i = 0; i < kN; ++i) {
      logs[i] = runlog::New();
      ts.emplace_back("run", [&, i] { errs[i] = procstream::Run(bash("echo job " + std::to_string(i) + "; echo e >&2; exit " + std::to_string(i % 3)), logs[i]); });
    }
  }
  for (int i = 0; i < kN; ++i) {
    if (i % 3) {
      EXPECT_EQ(errs[i].message(), "exit status " + std::to_string(i % 3));
    } else {
      EXPECT_FALSE(errs[i]);
    }
    std::string s = logs[i].String();
    EXPECT_NE(s.find("job " + std::to_string(i) + "\n"), std::string::npos) << s;
  }
  EXPECT_EQ(OpenFdCount(), before);
}

// The threads of this process whose name is `name`.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  return n;
}

TEST(RunTest, ConcurrentRunsShareOneReaderThread) {
  // Twenty runs at once, each with its pipes open and output still to come:
  // all their streams are read by the one poller thread, and each log still
  // gets its own lines.
  constexpr int kN = 20;
  std::vector<runlog::Logger> logs;
  for (int i = 0; i < kN; ++i) logs.push_back(runlog::New());
  std::vector<base::Error> errs(kN);
  std::atomic<int> started{0};
  {
    std::vector<base::Task> runs;
    for (int i = 0; i < kN; ++i) {
      runs.emplace_back("run", [&, i] {
        Command c;
        c.path = LookPath("bash").value();
        c.argv = {"bash", "-c", "echo a" + std::to_string(i) + "; sleep 0.5; echo b" + std::to_string(i) + " >&2"};
        c.on_start = [&](pid_t) { ++started; };
        errs[i] = procstream::Run(c, logs[i]);
      });
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return started.load() == kN; }));
    EXPECT_EQ(threadsNamed("proc-poller"), 1);
    EXPECT_EQ(threadsNamed("proc-reader"), 0);
  }
  for (int i = 0; i < kN; ++i) {
    EXPECT_FALSE(errs[i]);
    EXPECT_EQ(logs[i].String(), "a" + std::to_string(i) + "\nb" + std::to_string(i) + "\n");
  }
}

TEST(LookPathTest, FindsBashAndReportsMissing) {
  auto b = LookPath("bash");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(access(b->c_str(), X_OK), 0);
  auto m = LookPath("no-such-program-here");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(LookPathTest, RefusesAProgramFoundThroughARelativeEntry) {
  testsupport::TempDir tmp("procstream-lookpath");
  const std::string dir = tmp.path();
  const std::string prog = tmp.file("wendrel-lookpath-probe");
  std::ofstream(prog) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const char* old = getenv("PATH");
  const std::string saved = old ? old : "";
  struct Case {
    std::string path;
    bool found;
  } cases[] = {{":/usr/bin", false}, {".", false}, {"/usr/bin:", false}, {std::string(dir), true}};
  for (const auto& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    auto r = LookPath("wendrel-lookpath-probe");
    EXPECT_EQ(r.ok(), c.found) << c.path;
    if (r.ok()) {
      EXPECT_EQ(*r, prog);
    }
  }
  setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
}  // namespace wendrel::procstream
