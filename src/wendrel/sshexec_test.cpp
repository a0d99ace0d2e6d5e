#include "wendrel/sshexec.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "netguard/netguard.h"
#include "runnerjob/payloads.h"
#include "tests/support/missingpeer.h"
#include "tests/support/testutil.h"
#include "wendrel/fakesshd_testing.h"
#include "wendrel/sshcmd.h"
#include "wendrel/ssh_testing.h"
#include "wendrel/task.h"

namespace wendrel::wendrel {
namespace {

std::string txt(const base::Error& e) { return e ? e.message() : "<nil>"; }

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::OpenFdCount;
using testsupport::PubKeyField;
using testsupport::ReadFile;

// Tests dial loopback only; the guard must let them.
class LoopbackGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_FALSE(netguard::SetAllowedCIDRs({"127.0.0.0/8"}));
  }
};
const auto* const kGuard = ::testing::AddGlobalTestEnvironment(new LoopbackGuard);

// A well-formed ed25519 public key that no server here holds.
const std::string kSomeEd25519Key = "AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

TEST(SSHAddress, Forms) {
  EXPECT_EQ(sshAddress("example.com", 0), "example.com:22");
  EXPECT_EQ(sshAddress("10.0.0.1", 2222), "10.0.0.1:2222");
  EXPECT_EQ(sshAddress("2001:db8::5", 2222), "[2001:db8::5]:2222");
}

// ---- runs against the sshd of tests/peers/peers.sh ----

struct Peer {
  std::string host, user, password, dir;
  int64_t port = 0, kbdintPort = 0;
};

std::optional<Peer> peer() {
  const char* names[] = {"WENDREL_SSHD_HOST", "WENDREL_SSHD_PORT", "WENDREL_SSHD_KBDINT_PORT",
                         "WENDREL_SSHD_USER", "WENDREL_SSHD_PASSWORD", "WENDREL_SSHD_DIR"};
  for (const char* n : names)
    if (!std::getenv(n) || !*std::getenv(n)) return std::nullopt;
  Peer p;
  p.host = std::getenv("WENDREL_SSHD_HOST");
  p.port = std::atoll(std::getenv("WENDREL_SSHD_PORT"));
  p.kbdintPort = std::atoll(std::getenv("WENDREL_SSHD_KBDINT_PORT"));
  p.user = std::getenv("WENDREL_SSHD_USER");
  p.password = std::getenv("WENDREL_SSHD_PASSWORD");
  p.dir = std::getenv("WENDREL_SSHD_DIR");
  return p;
}

#define REQUIRE_PEER()                                                                            \
  auto peerOpt = peer();                                                                          \
  if (!peerOpt)                                                                                   \
    WENDREL_PEER_MISSING(kByInstall) << "no test sshd: WENDREL_SSHD_* are unset (scripts/test.sh starts " \
                                        "tests/peers/peers.sh and sets them)";                            \
  const Peer& pe = *peerOpt

std::string hostKey(const Peer& pe, const std::string& type) {
  return PubKeyField(pe.dir + "/ssh_host_" + type + "_key.pub");
}

runnerjob::QuennetTaskPayload task(const Peer& pe, std::string script) {
  runnerjob::QuennetTaskPayload p;
  p.ExecMode = "ssh";
  p.ScriptSource = "inline";
  p.Script = std::move(script);
  runnerjob::QuennetSSH s;
  s.Host = pe.host;
  s.Port = pe.port;
  s.User = pe.user;
  s.AuthMode = "password";
  s.Password = pe.password;
  s.HostKey = hostKey(pe, "ed25519");
  p.SSH = s;
  return p;
}

struct Run {
  RunOutcome out;
  std::string log;
  std::chrono::milliseconds took{};
};

Run run(const runnerjob::QuennetTaskPayload& p, bool test = false, base::Context ctx = base::Context::Background(),
        const SSHOptions& opts = {}) {
  auto log = runlog::New();
  auto start = Clock::now();
  Run r;
  r.out = runSSH(ctx, log, opts, test, p);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  r.log = log.String();
  return r;
}

// The run log without the runner's own time-stamped lines.
std::string output(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    bool stamped = line.size() > 14 && line[2] == ':' && line[5] == ':' && line[8] == '.' &&
                   line.substr(12, 2) == "  ";
    if (!stamped) out += line + "\n";
  }
  return out;
}

TEST(RunSSH, LogsInWithEveryMethod) {
  REQUIRE_PEER();
  struct Case {
    std::string name, mode, keyFile;
    int64_t port;
  } cases[] = {
      {"password", "password", "", pe.port},
      {"keyboard-interactive", "password", "", pe.kbdintPort},
      {"ed25519 key", "key", "id_ed25519", pe.port},
      {"ecdsa key", "key", "id_ecdsa", pe.port},
      {"rsa key (rsa-sha2)", "key", "id_rsa", pe.port},
  };
  for (const auto& c : cases) {
    auto p = task(pe, "echo hello from $USER\n");
    p.SSH->Port = c.port;
    p.SSH->AuthMode = c.mode;
    if (!c.keyFile.empty()) {
      p.SSH->Password = "";
      p.SSH->PrivateKey = ReadFile(pe.dir + "/" + c.keyFile);
    }
    size_t fdsBefore = OpenFdCount();
    auto r = run(p);
    EXPECT_FALSE(r.out.err) << c.name << ": " << txt(r.out.err);
    EXPECT_EQ(r.out.exitCode, 0) << c.name;
    EXPECT_EQ(r.out.hostKey, hostKey(pe, "ed25519")) << c.name;
    EXPECT_NE(r.log.find("  connecting to 127.0.0.1:" + std::to_string(c.port) + " as " + pe.user + "\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(output(r.log), "hello from " + pe.user + "\n\n") << c.name;
    EXPECT_EQ(r.log.find("__PLV_EXIT_"), std::string::npos) << r.log;
    EXPECT_EQ(OpenFdCount(), fdsBefore) << c.name << ": descriptors leaked";
  }
  // The kbdint instance offers no password method, so only keyboard-
  // interactive could have let the password in.
  EXPECT_NE(ReadFile(pe.dir + "/kbdint.log").find("Accepted keyboard-interactive/pam for " + pe.user),
            std::string::npos);
}

TEST(RunSSH, WrongCredentialsFailTheHandshake) {
  REQUIRE_PEER();
  auto p = task(pe, "true\n");
  p.SSH->AuthMode = "key";
  p.SSH->Password = "";
  TempDir d;
  p.SSH->PrivateKey = ReadFile(makeKey(d, "stranger", "-t ed25519 -N ''"));
  auto r = run(p);
  ASSERT_TRUE(r.out.err);
  std::string prefix = "ssh to 127.0.0.1:" + std::to_string(pe.port) + ": ssh: unable to authenticate";
  EXPECT_EQ(r.out.err.message().substr(0, prefix.size()), prefix) << txt(r.out.err);
  EXPECT_FALSE(r.out.exitCode);
  EXPECT_EQ(r.out.hostKey, "");
}

// A user name that only this run sends: sshd logs it when (and only when)
// authentication starts.
std::string probeUser() {
  return "pinprobe" + std::to_string(getpid()) + "x" +
         std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
}

bool logMentions(const std::string& file, const std::string& what, std::chrono::milliseconds wait) {
  auto until = Clock::now() + wait;
  for (;;) {
    if (ReadFile(file).find(what) != std::string::npos) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(RunSSH, PinMismatchFailsBeforeAuthentication) {
  REQUIRE_PEER();
  TempDir d;
  std::string other = PubKeyField(makeKey(d, "other", "-t ed25519 -N ''") + ".pub");
  std::string user = probeUser();
  for (bool test : {false, true}) {
    auto p = task(pe, "true\n");
    p.SSH->User = user;
    p.SSH->HostKey = other;
    auto r = run(p, test);
    ASSERT_TRUE(r.out.err);
    EXPECT_EQ(r.out.err.message(),
              "ssh to 127.0.0.1:" + std::to_string(pe.port) + ": host key mismatch: 127.0.0.1:" +
                  std::to_string(pe.port) +
                  " presented a ssh-ed25519 key that is not the one pinned for this task. If the host "
                  "was rebuilt deliberately, re-point the task (which clears the pin) and run Test again");
    EXPECT_FALSE(r.out.exitCode);
    EXPECT_EQ(r.out.hostKey, "");
  }
  EXPECT_FALSE(logMentions(pe.dir + "/main.log", user, 0ms)) << "the user name reached sshd";

  // Control: with the right pin the same user name does reach sshd (a
  // stranger's key fails at once, without the delay of a wrong password).
  auto p = task(pe, "true\n");
  p.SSH->User = user;
  p.SSH->AuthMode = "key";
  p.SSH->PrivateKey = ReadFile(makeKey(d, "stranger", "-t ed25519 -N ''"));
  auto r = run(p);
  EXPECT_TRUE(r.out.err);
  EXPECT_TRUE(logMentions(pe.dir + "/main.log", user, 3000ms));
}

TEST(RunSSH, PinnedKeysOfEachType) {
  REQUIRE_PEER();
  for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
    for (bool test : {false, true}) {
      auto p = task(pe, "true\n");
      p.SSH->HostKey = hostKey(pe, type);
      auto r = run(p, test);
      EXPECT_FALSE(r.out.err) << type << ": " << txt(r.out.err);
      EXPECT_EQ(r.out.exitCode, 0);
      EXPECT_EQ(r.out.hostKey, hostKey(pe, type)) << type;
    }
  }
  // The kbdint instance has only an ed25519 host key: an RSA pin finds no
  // common host-key algorithm.
  auto p = task(pe, "true\n");
  p.SSH->Port = pe.kbdintPort;
  p.SSH->HostKey = hostKey(pe, "rsa");
  auto r = run(p);
  ASSERT_TRUE(r.out.err);
  std::string prefix = "ssh to 127.0.0.1:" + std::to_string(pe.kbdintPort) + ": ";
  EXPECT_EQ(r.out.err.message().substr(0, prefix.size()), prefix);
  EXPECT_EQ(r.out.err.message().find("mismatch"), std::string::npos) << txt(r.out.err);
  EXPECT_NE(r.out.err.message().find("host key"), std::string::npos) << txt(r.out.err);
}

TEST(RunSSH, UnpinnedTaskTestsButDoesNotRun) {
  REQUIRE_PEER();
  auto p = task(pe, "echo should not run\n");
  p.SSH->HostKey = "";
  auto t = run(p, true);
  ASSERT_FALSE(t.out.err) << txt(t.out.err);
  EXPECT_EQ(t.out.exitCode, 0);
  EXPECT_EQ(t.out.hostKey, hostKey(pe, "ed25519"));
  EXPECT_EQ(output(t.log), "ok\n\n");

  auto r = run(p, false);
  ASSERT_TRUE(r.out.err);
  EXPECT_EQ(r.out.err.message(), "this task has no pinned SSH host key: run Test first to pin the host key");
  EXPECT_EQ(r.log, "");
  EXPECT_EQ(r.out.hostKey, "");
}

TEST(RunSSH, RefusedEnvironmentFallsBackToExports) {
  REQUIRE_PEER();
  std::string tricky = "it's $HOME `id` \"q\"\nline two";
  struct Case {
    std::string name;
    int64_t port;
    int refused;
  } cases[] = {
      {"AcceptEnv LANG LC_*", pe.port, 2},
      {"no AcceptEnv", pe.kbdintPort, 4},
  };
  for (const auto& c : cases) {
    auto p = task(pe, "printf '%s|' \"$LANG\" \"$LC_TIME\" \"$TOKEN\" \"$B_2\"\n");
    p.SSH->Port = c.port;
    p.EnvVars = {{"LANG", "C.UTF-8"}, {"LC_TIME", "C"}, {"TOKEN", tricky}, {"B_2", "x y"}};
    auto r = run(p);
    ASSERT_FALSE(r.out.err) << c.name << ": " << txt(r.out.err);
    EXPECT_EQ(r.out.exitCode, 0);
    EXPECT_EQ(output(r.log), "C.UTF-8|C|" + tricky + "|x y|\n") << c.name;
    EXPECT_NE(r.log.find("  the remote sshd refused " + std::to_string(c.refused) +
                         " environment variable(s) (AcceptEnv); passing them as shell exports instead\n"),
              std::string::npos)
        << r.log;
  }
  // The values never stand on a command line: neither the remote login
  // shell's (which other users of the host can read) nor that of the bash
  // running the script. A path script gets them too.
  {
    TempDir d;
    std::string sub = d.path() + "/it's";
    testsupport::CommandOutput("mkdir " + shellQuote(sub) + " && chmod 755 " + shellQuote(d.path()) + " " + shellQuote(sub));
    std::string script = sub + "/run.sh";
    {
      std::ofstream f(script);
      f << "printf '%s|' \"$TOKEN\" \"$0\"\n"
           "for f in /proc/$PPID/cmdline /proc/$$/cmdline; do\n"
           "  if grep -q -e 'line two' -e 'export' -e 'TOKEN' \"$f\"; then echo LEAK; fi\n"
           "done\n"
           "exit 7\n";
    }
    testsupport::CommandOutput("chmod 644 " + shellQuote(script));
    struct Case {
      std::string name, source, script, path, out;
      int code;
    } cases[] = {
        {"inline", "inline",
         "printf '%s|' \"$TOKEN\"\n"
         "for f in /proc/$PPID/cmdline /proc/$$/cmdline; do\n"
         "  if grep -q -e 'line two' -e 'export' -e 'TOKEN' \"$f\"; then echo LEAK; fi\n"
         "done\n"
         "tr '\\0' ' ' </proc/$PPID/cmdline | grep -o 'bash -s;' | head -1\n"
         "exit 5\n",
         "", tricky + "|bash -s;\n\n", 5},
        {"path with a quote", "path", "", script, tricky + "|" + script + "|\n", 7},
    };
    for (const auto& c : cases) {
      auto p = task(pe, c.script);
      p.SSH->Port = pe.kbdintPort;
      p.ScriptSource = c.source;
      p.ScriptPath = c.path;
      p.EnvVars = {{"TOKEN", tricky}};
      auto r = run(p);
      ASSERT_FALSE(r.out.err) << c.name << ": " << txt(r.out.err);
      EXPECT_EQ(r.out.exitCode, c.code) << c.name;
      EXPECT_EQ(output(r.log), c.out) << c.name;
    }
  }

  // Every variable accepted: no line about refusals.
  auto p = task(pe, "echo \"$LC_A-B\"\n");
  p.EnvVars = {{"LC_A-B", "v"}};
  auto ok = run(p);
  EXPECT_FALSE(ok.out.err) << txt(ok.out.err);
  EXPECT_EQ(ok.out.exitCode, 0);
  EXPECT_EQ(ok.log.find("refused"), std::string::npos);

  // A refused name no shell can export fails the run before it starts.
  auto bad = task(pe, "echo ran\n");
  bad.EnvVars = {{"1ABC", "v"}};
  auto r = run(bad);
  ASSERT_TRUE(r.out.err);
  EXPECT_EQ(r.out.err.message(),
            "environment variable name \"1ABC\" is not a valid shell identifier, and the remote sshd refused "
            "to set it over the protocol");
  EXPECT_EQ(output(r.log), "");
  EXPECT_EQ(r.out.hostKey, hostKey(pe, "ed25519"));
}

TEST(RunSSH, ExitCodesAndSignals) {
  REQUIRE_PEER();
  struct Case {
    std::string name, script, out;
    int code;
  } cases[] = {
      {"exit 0", "echo a\n", "a\n\n", 0},
      {"exit 3", "echo a\nexit 3\n", "a\n\n", 3},
      {"no final line feed", "printf abc\nexit 4\n", "abc\n", 4},
      {"stderr", "echo err >&2\nexit 0\n", "err\n\n", 0},
      // The marker is lost with the shell that would print it; the server
      // reports the signal.
      {"shell killed by KILL", "echo a\nkill -KILL $PPID\n", "a\n", 128 + 9},
      {"shell killed by TERM", "kill -TERM $PPID\n", "", 128 + 15},
  };
  for (const auto& c : cases) {
    auto r = run(task(pe, c.script));
    EXPECT_FALSE(r.out.err) << c.name << ": " << txt(r.out.err);
    EXPECT_EQ(r.out.exitCode, c.code) << c.name;
    std::string got = output(r.log);
    if (c.name == "stderr") {  // the two streams interleave in any order
      std::sort(got.begin(), got.end());
      std::string want = c.out;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(got, c.out) << c.name;
    }
  }
}

TEST(RunSSH, DroppedConnection) {
  REQUIRE_PEER();
  // Kills the sshd process that serves this session: the connection drops
  // with no exit status and no marker.
  auto r = run(task(pe, "echo before\nkill -KILL $(ps -o ppid= -p $PPID)\nsleep 3\n"));
  ASSERT_TRUE(r.out.err) << r.log;
  std::string prefix = "ssh connection to 127.0.0.1:" + std::to_string(pe.port) + " lost: ";
  EXPECT_EQ(r.out.err.message().substr(0, prefix.size()), prefix) << txt(r.out.err);
  EXPECT_FALSE(r.out.exitCode);
  EXPECT_EQ(r.out.hostKey, hostKey(pe, "ed25519"));
  EXPECT_NE(r.log.find("before\n"), std::string::npos);
  EXPECT_LT(r.took, 2500ms);
}

TEST(RunSSH, MarkerCountsWhenTheConnectionDropsWithoutStatus) {
  REQUIRE_PEER();
  // The script prints the marker line itself (the marker stands in its
  // parent shell's command line), then kills the sshd process serving the
  // session, so no exit status is ever sent.
  auto r = run(task(pe,
                    "m=$(tr '\\0' '\\n' </proc/$PPID/cmdline | grep -o '__PLV_EXIT_[0-9a-f]*' | head -1)\n"
                    "echo out\n"
                    "printf '\\n%s=%d\\n' \"$m\" 5\n"
                    "sleep 0.5\n"
                    "kill -KILL $(ps -o ppid= -p $PPID)\n"
                    "sleep 3\n"));
  EXPECT_FALSE(r.out.err) << txt(r.out.err);
  EXPECT_EQ(r.out.exitCode, 5);
  EXPECT_EQ(output(r.log), "out\n\n");
}

TEST(RunSSH, CancellationEndsTheRunPromptly) {
  REQUIRE_PEER();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto log = runlog::New();
  RunOutcome out;
  std::thread t([&, ctx = ctx] { out = runSSH(ctx, log, SSHOptions{}, false, task(pe, "echo started\nsleep 30\n")); });
  auto until = Clock::now() + 10s;
  while (log.String().find("started\n") == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(log.String().find("started\n"), std::string::npos) << log.String();
  auto cancelled = Clock::now();
  cancel();
  t.join();
  EXPECT_LT(Clock::now() - cancelled, 2500ms);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.message(), "the remote command did not finish");
  EXPECT_FALSE(out.exitCode);
}

TEST(RunSSH, BackgroundProcessHoldingOutputIsCutOff) {
  REQUIRE_PEER();
  SSHOptions opts;
  opts.limits.drain = 300ms;
  opts.limits.closeDrain = 300ms;
  auto r = run(task(pe, "sleep 5 &\necho fg\nexit 6\n"), false, base::Context::Background(), opts);
  EXPECT_FALSE(r.out.err) << txt(r.out.err);
  EXPECT_EQ(r.out.exitCode, 6);
  EXPECT_NE(r.log.find("fg\n"), std::string::npos);
  EXPECT_LT(r.took, 3000ms);
}

// 8 MiB of script on standard input that prints 8 MiB while it is still
// being written: neither side may stall the other.
TEST(RunSSH, LargeScriptAndOutput) {
  REQUIRE_PEER();
  const std::string line(100, 'x');
  std::string script;
  size_t printed = 0;
  int lines = 0;
  while (script.size() < (8u << 20) || printed < (8u << 20)) {
    std::string l = std::to_string(lines) + line;
    script += "echo " + l + "\n";
    printed += l.size() + 1;
    lines++;
  }
  script += "exit 0\n";
  auto r = run(task(pe, script));
  ASSERT_FALSE(r.out.err) << txt(r.out.err);
  EXPECT_EQ(r.out.exitCode, 0);
  std::string out = output(r.log);
  EXPECT_GE(out.size(), 8u << 20);
  EXPECT_NE(out.find("\n" + std::to_string(lines - 1) + line + "\n"), std::string::npos);
  EXPECT_EQ(out.substr(0, line.size() + 2), "0" + line + "\n");
}

// Through runTask: a test of an unpinned task reports the presented key in
// the result's data; the real run refuses until a key is pinned.
TEST(RunSSH, RunTaskReportsTheHostKeyOfATest) {
  REQUIRE_PEER();
  auto p = task(pe, "echo should not run\n");
  p.SSH->HostKey = "";
  p.TaskName = "probe";
  auto t = runTask(base::Context::Background(), Options{}, true, p);
  EXPECT_EQ(t.Status, "success") << t.Error;
  EXPECT_EQ(t.ExitCode, 0);
  EXPECT_EQ(t.Data, "{\"hostKey\":\"" + hostKey(pe, "ed25519") + "\"}");
  EXPECT_EQ(t.ServiceLog.find(pe.password), std::string::npos);

  auto r = runTask(base::Context::Background(), Options{}, false, p);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "this task has no pinned SSH host key: run Test first to pin the host key");
  EXPECT_FALSE(r.ExitCode);
  EXPECT_EQ(r.Data, "");
}

// ---- failures before any SSH traffic ----

TEST(RunSSH, FailsEarly) {
  runnerjob::QuennetTaskPayload none;
  none.ExecMode = "ssh";
  auto r = run(none);
  EXPECT_EQ(r.out.err.message(), "this task is exec mode ssh but carries no ssh configuration");

  Peer fake{"127.0.0.1", "u", "pw", "/nonexistent", 1, 1};
  auto p = task(fake, "true\n");
  p.SSH->HostKey = "AAAAC3NzaC1lZDI1NTE5AAAAIAAA";
  r = run(p);
  EXPECT_EQ(r.out.err.message().rfind("stored host key for this task is unreadable: parse: ", 0), 0u) << txt(r.out.err);

  p = task(fake, "true\n");
  p.SSH->HostKey = kSomeEd25519Key;
  p.SSH->Password = "";
  r = run(p);
  EXPECT_EQ(r.out.err.message().rfind("this task authenticates with a password", 0), 0u);
  EXPECT_EQ(r.log, "");

  // The metadata address is refused whatever the allow-list says.
  p = task(fake, "true\n");
  p.SSH->HostKey = kSomeEd25519Key;
  p.SSH->Host = "169.254.169.254";
  p.SSH->Port = 0;
  r = run(p);
  ASSERT_TRUE(r.out.err);
  EXPECT_EQ(r.out.err.message().rfind("refusing to connect to 169.254.169.254:22: ", 0), 0u) << txt(r.out.err);
  EXPECT_TRUE(base::Is(r.out.err, netguard::ErrAddressRefused));
  EXPECT_EQ(r.log, "");
}

int listenLoopback(bool accept) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (accept) listen(s, 4);
  return s;
}

int portOf(int s) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

TEST(RunSSH, ConnectionRefused) {
  int s = listenLoopback(false);  // bound, not listening
  int port = portOf(s);
  Peer fake{"127.0.0.1", "u", "pw", "/nonexistent", port, port};
  auto p = task(fake, "true\n");
  p.SSH->HostKey = kSomeEd25519Key;
  auto r = run(p);
  close(s);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(r.out.err.message(), "connect to " + addr + ": dial tcp " + addr + ": connect: connection refused");
  EXPECT_NE(r.log.find("  connecting to " + addr + " as u\n"), std::string::npos);
}

TEST(RunSSH, SilentServerHitsTheHandshakeLimit) {
  int s = listenLoopback(true);  // accepts (backlog) but never speaks
  int port = portOf(s);
  SSHOptions opts;
  opts.limits.handshake = 300ms;
  Peer fake{"127.0.0.1", "u", "pw", "/nonexistent", port, port};
  auto p = task(fake, "true\n");
  p.SSH->HostKey = kSomeEd25519Key;
  auto r = run(p, false, base::Context::Background(), opts);
  close(s);
  EXPECT_EQ(r.out.err.message(),
            "ssh to 127.0.0.1:" + std::to_string(port) + ": the SSH handshake did not finish within 300ms");
  EXPECT_LT(r.took, 2000ms);
}

// A resolver that counts its calls and answers `first` the first time, the
// metadata address (always refused) every later time.
struct TwoFacedResolver {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  netguard::Resolver Make(std::vector<std::string> first) const {
    return [calls = calls, first](const base::Context&, std::string_view) {
      std::vector<netguard::ResolvedAddr> out;
      for (const auto& ip : (calls->fetch_add(1) == 0 ? first : std::vector<std::string>{"169.254.169.254"})) {
        auto a = netguard::Addr::Parse(ip);
        out.push_back({std::string(reinterpret_cast<const char*>(a->bytes()), a->size()), ""});
      }
      return base::Result<std::vector<netguard::ResolvedAddr>>(out);
    };
  }
};

// The name is resolved once, for the egress check; the connection goes to
// the addresses approved then, in order, although the name now resolves to
// a refused address.
TEST(RunSSH, DialsOnlyTheApprovedAddresses) {
  int s = listenLoopback(true);  // 127.0.0.1 only; accepts but never speaks
  int port = portOf(s);
  SSHOptions opts;
  opts.limits.handshake = 300ms;
  TwoFacedResolver fake;
  // 127.0.0.3 has no listener on the port: the dial goes on to 127.0.0.1.
  opts.resolver = fake.Make({"127.0.0.3", "127.0.0.1"});
  Peer named{"approved.test", "u", "pw", "/nonexistent", port, port};
  auto p = task(named, "true\n");
  p.SSH->HostKey = kSomeEd25519Key;
  auto r = run(p, false, base::Context::Background(), opts);
  // The connection reached the silent listener: the handshake timed out.
  EXPECT_EQ(txt(r.out.err), "ssh to approved.test:" + std::to_string(port) +
                                ": the SSH handshake did not finish within 300ms");
  EXPECT_EQ(fake.calls->load(), 1);
  sockaddr_in peerAddr{};
  socklen_t len = sizeof peerAddr;
  int c = accept4(s, reinterpret_cast<sockaddr*>(&peerAddr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  EXPECT_GE(c, 0) << "no connection reached 127.0.0.1";
  if (c >= 0) close(c);
  close(s);
}

TEST(RunSSH, ApprovedAddressRunsAgainstThePeer) {
  REQUIRE_PEER();
  TwoFacedResolver fake;
  SSHOptions opts;
  opts.resolver = fake.Make({pe.host});
  auto p = task(pe, "echo via name\n");
  p.SSH->Host = "sshd.test";
  auto r = run(p, false, base::Context::Background(), opts);
  ASSERT_FALSE(r.out.err) << txt(r.out.err);
  EXPECT_EQ(r.out.exitCode, 0);
  EXPECT_EQ(output(r.log), "via name\n\n");
  EXPECT_NE(r.log.find("  connecting to sshd.test:" + std::to_string(pe.port) + " as " + pe.user + "\n"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(fake.calls->load(), 1);
}

// The handshake limit ends with the handshake: a server slower to open the
// session than the whole handshake limit is waited for.
TEST(RunSSH, HandshakeLimitDoesNotReachTheSession) {
  FakeSSHServer server(1200ms);
  SSHOptions opts;
  opts.limits.handshake = 300ms;
  Peer fake{"127.0.0.1", "u", "pw", "/nonexistent", server.port(), server.port()};
  auto p = task(fake, "true\n");
  p.SSH->HostKey = "";  // a test: the server's fresh key is accepted
  auto r = run(p, true, base::Context::Background(), opts);
  EXPECT_FALSE(r.out.err) << txt(r.out.err);
  EXPECT_EQ(r.out.exitCode, 0);
  EXPECT_TRUE(server.execed());
  EXPECT_GE(r.took, 1200ms);
}

// Cancelling the task context ends a handshake with a silent server at once,
// not after the handshake limit (30 s by default, kept here).
TEST(RunSSH, CancellationDuringTheHandshake) {
  int s = listenLoopback(true);
  int port = portOf(s);
  Peer fake{"127.0.0.1", "u", "pw", "/nonexistent", port, port};
  auto p = task(fake, "true\n");
  p.SSH->HostKey = kSomeEd25519Key;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto log = runlog::New();
  RunOutcome out;
  std::thread t([&, ctx = ctx] { out = runSSH(ctx, log, SSHOptions{}, false, p); });
  // The handshake has begun once the client's version line arrives (the
  // kernel accepts before the client's connect returns, so accepting alone
  // could cancel the dial instead).
  int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c, 0);
  std::string banner;
  for (char ch = 0; ch != '\n' && banner.size() < 256;) {
    ASSERT_EQ(read(c, &ch, 1), 1) << banner;
    banner.push_back(ch);
  }
  ASSERT_EQ(banner.rfind("SSH-2.0-", 0), 0u) << banner;
  auto cancelled = Clock::now();
  cancel();
  t.join();
  EXPECT_LT(Clock::now() - cancelled, 2000ms);
  EXPECT_EQ(txt(out.err), "ssh to 127.0.0.1:" + std::to_string(port) + ": context canceled");
  EXPECT_FALSE(out.exitCode);
  EXPECT_EQ(out.hostKey, "");
  close(c);
  close(s);
}

}  // namespace
}  // namespace wendrel::wendrel
