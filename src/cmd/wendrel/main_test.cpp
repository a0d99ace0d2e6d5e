// Runs the wendrel binary as a child process and checks its flags, exit
// statuses, start-up lines and signal handling.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace {

using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(10);

// One run of the binary with its own environment and piped stdout/stderr.
class Child {
 public:
  Child(std::vector<std::string> args, const Env& env, rlim_t softFiles = 0) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    args.insert(args.begin(), WENDREL_BINARY);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      if (softFiles != 0) {
        struct rlimit rl {};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = softFiles;
        setrlimit(RLIMIT_NOFILE, &rl);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return outBuf_; }
  const std::string& err() const { return errBuf_; }

  // Reads until `what` shows on stdout (or stderr when `onErr`); false on
  // timeout or end of output.
  bool WaitFor(const std::string& what, bool onErr = false) {
    auto deadline = Clock::now() + kTimeout;
    while ((onErr ? errBuf_ : outBuf_).find(what) == std::string::npos) {
      if (!pump(deadline)) return false;
    }
    return true;
  }

  // Waits for the process to end, collecting all output; its exit status,
  // 128+signal when a signal ended it, -1 on timeout.
  int Wait() {
    auto deadline = Clock::now() + kTimeout;
    while (pump(deadline)) {
    }
    int status = 0;
    while (Clock::now() < deadline) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  // True once the main thread blocks SIGTERM, i.e. the signal handling is in place.
  bool WaitSignalsBlocked() {
    auto deadline = Clock::now() + kTimeout;
    while (Clock::now() < deadline) {
      std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(f, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
          unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
          if (mask & (1ULL << (SIGTERM - 1))) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The soft open-file limit in force in the child.
  std::string SoftFileLimit() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/limits");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Max open files", 0) == 0) {
        std::istringstream in(line.substr(14));
        std::string soft;
        in >> soft;
        return soft;
      }
    }
    return "";
  }

 private:
  // Reads what is available until the deadline; false when both streams
  // ended or the deadline passed.
  bool pump(Clock::time_point deadline) {
    if (outDone_ && errDone_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{outDone_ ? -1 : out_, POLLIN, 0}, {errDone_ ? -1 : err_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0)
        (i == 0 ? outDone_ : errDone_) = true;
      else
        (i == 0 ? outBuf_ : errBuf_).append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool outDone_ = false, errDone_ = false, reaped_ = false;
  std::string outBuf_, errBuf_;
};

const std::string kUsage = std::string("Usage of ") + WENDREL_BINARY + ":\n  -version\n    \tprint the build version and exit\n";

Env validEnv(Env extra = {}) {
  Env e{{"PLV_RUNNER_SERVER_URL", "https://127.0.0.1:9"},
        {"PLV_RUNNER_KEY", "plvr_0123456789abcdef"},
        {"PLV_LOG_FORMAT", "json"},
        {"PLV_RUNNER_HTTP_ADDR", "127.0.0.1:0"}};
  for (auto& [k, v] : extra) e[k] = v;
  return e;
}

// "2009/11/10 23:00:00 " at the start of a plain default-logger line.
bool plainStamp(const std::string& line) {
  if (line.size() < 20) return false;
  const char* shape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < 20; ++i) {
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  return true;
}

TEST(Flags, Outcomes) {
  const std::string version = std::string(WENDREL_EXPECTED_VERSION) + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: exact text
  } cases[] = {
      {{"-version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"-version=true"}, 0, version, ""},
      {{"--version=T"}, 0, version, ""},
      {{"-version", "ignored", "-nosuch"}, 0, version, ""},
      {{"-help"}, 0, "", kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"--help=false"}, 0, "", kUsage},
      {{"-nosuch"}, 2, "", "flag provided but not defined: -nosuch\n" + kUsage},
      {{"--nosuch=1"}, 2, "", "flag provided but not defined: -nosuch\n" + kUsage},
      {{"-version=maybe"}, 2, "", "invalid boolean value \"maybe\" for -version: parse error\n" + kUsage},
      {{"---version"}, 2, "", "bad flag syntax: ---version\n" + kUsage},
      {{"-=x"}, 2, "", "bad flag syntax: -=x\n" + kUsage},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    // An empty environment: -version and the help flag never read it.
    Child c(tc.args, {});
    EXPECT_EQ(c.Wait(), tc.status);
    EXPECT_EQ(c.out(), tc.out);
    EXPECT_EQ(c.err(), tc.err);
  }
}

TEST(Startup, ConfigErrorsEndWithStatusOne) {
  auto failed = [](const std::string& err) { return "ERROR startup failed error=" + wendrel::base::Quote(err) + "\n"; };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string err;
  } cases[] = {
      {"nothing set", {}, {},
       "runner config errors: PLV_RUNNER_SERVER_URL is required; PLV_RUNNER_KEY is required"},
      {"json asked for, still plain text", {}, {{"PLV_LOG_FORMAT", "json"}},
       "runner config errors: PLV_RUNNER_SERVER_URL is required; PLV_RUNNER_KEY is required"},
      {"-version=false runs", {"-version=false"}, {},
       "runner config errors: PLV_RUNNER_SERVER_URL is required; PLV_RUNNER_KEY is required"},
      {"flags stop at an argument", {"serve", "-version"}, {},
       "runner config errors: PLV_RUNNER_SERVER_URL is required; PLV_RUNNER_KEY is required"},
      {"key prefix", {}, validEnv({{"PLV_RUNNER_KEY", "PLVR_x"}}),
       "runner config errors: PLV_RUNNER_KEY must start with plvr_"},
      {"TLS pair", {}, validEnv({{"PLV_RUNNER_TLS_KEY", "/k.pem"}}),
       "runner config errors: PLV_RUNNER_TLS_CERT and PLV_RUNNER_TLS_KEY must be set together"},
      {"http", {}, validEnv({{"PLV_RUNNER_SERVER_URL", "http://127.0.0.1:9"}}),
       "refusing to connect to a non-HTTPS server URL; set PLV_RUNNER_ALLOW_INSECURE=true to allow plaintext "
       "(local dev only)"},
      {"ftp", {}, validEnv({{"PLV_RUNNER_SERVER_URL", "ftp://127.0.0.1"}}),
       "PLV_RUNNER_SERVER_URL has unsupported scheme \"ftp\"; expected https://"},
      {"bare host", {}, validEnv({{"PLV_RUNNER_SERVER_URL", "plovara.example"}}),
       "PLV_RUNNER_SERVER_URL has unsupported scheme \"\"; expected https://"},
      {"unparsable", {}, validEnv({{"PLV_RUNNER_SERVER_URL", "https://a b"}}),
       "PLV_RUNNER_SERVER_URL is not a valid URL: parse \"https://a b\": invalid character \" \" in host name"},
      {"unparsable, password hidden", {}, validEnv({{"PLV_RUNNER_SERVER_URL", "https://u:s3cret@a b"}}),
       "PLV_RUNNER_SERVER_URL is not a valid URL: parse \"https://u:xxxxx@a b\": invalid character \" \" in host "
       "name"},
      {"poll interval zero", {}, validEnv({{"PLV_RUNNER_POLL_INTERVAL", "0"}}),
       "runner config errors: PLV_RUNNER_POLL_INTERVAL must be a positive number of seconds"},
      {"heartbeat interval negative", {}, validEnv({{"PLV_RUNNER_HEARTBEAT_INTERVAL", "-30"}}),
       "runner config errors: PLV_RUNNER_HEARTBEAT_INTERVAL must be a positive number of seconds"},
      {"poll interval overflowing nanoseconds", {}, validEnv({{"PLV_RUNNER_POLL_INTERVAL", "9223372037"}}),
       "runner config errors: PLV_RUNNER_POLL_INTERVAL is too large"},
      {"heartbeat interval overflowing nanoseconds", {}, validEnv({{"PLV_RUNNER_HEARTBEAT_INTERVAL", "99999999999"}}),
       "runner config errors: PLV_RUNNER_HEARTBEAT_INTERVAL is too large"},
      {"job timeout overflowing nanoseconds", {}, validEnv({{"PLV_RUNNER_JOB_TIMEOUT", "-9223372037"}}),
       "runner config errors: PLV_RUNNER_JOB_TIMEOUT is too large"},
      {"every message, in order", {},
       {{"PLV_RUNNER_POLL_INTERVAL", "-1"},
        {"PLV_RUNNER_HEARTBEAT_INTERVAL", "0"},
        {"PLV_RUNNER_JOB_TIMEOUT", "9223372037"},
        {"PLV_RUNNER_TLS_KEY", "/k.pem"}},
       "runner config errors: PLV_RUNNER_SERVER_URL is required; PLV_RUNNER_KEY is required; "
       "PLV_RUNNER_POLL_INTERVAL must be a positive number of seconds; PLV_RUNNER_HEARTBEAT_INTERVAL must be a "
       "positive number of seconds; PLV_RUNNER_JOB_TIMEOUT is too large; PLV_RUNNER_TLS_CERT and "
       "PLV_RUNNER_TLS_KEY must be set together"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Child c(tc.args, tc.env);
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_EQ(c.out(), "");
    // The last stderr line is the plain-text failure (open-file lines may precede it).
    const std::string& e = c.err();
    size_t start = e.rfind('\n', e.size() >= 2 ? e.size() - 2 : 0);
    std::string last = start == std::string::npos ? e : e.substr(start + 1);
    EXPECT_TRUE(plainStamp(last)) << last;
    EXPECT_EQ(last.substr(std::min<size_t>(20, last.size())), failed(tc.err));
  }
}

TEST(Startup, GuardErrorEndsStartup) {
  Child c({}, validEnv({{"PLV_SITE_CIDRS", "primary"}}));
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_NE(c.err().find("ERROR startup failed error=\"netguard: PLV_SITE_CIDRS entry \\\"primary\\\" is not <site>=<cidr>"),
            std::string::npos)
      << c.err();
}

// The start-up lines, the raised open-file limit and a signal-driven shutdown.
TEST(Startup, ServesUntilSignalled) {
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const uint64_t hard = rl.rlim_max;
  const uint64_t want = hard > 1048576 ? 1048576 : hard;
  struct Case {
    const char* name;
    std::vector<int> signals;
  } cases[] = {{"SIGTERM", {SIGTERM}}, {"SIGINT", {SIGINT}}, {"second SIGTERM ignored", {SIGTERM, SIGTERM, SIGINT}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Child c({}, validEnv({{"PLV_SITE_CIDRS", "primary=192.168.10.0/24"}}), hard > 1024 ? 1024 : 0);
    ASSERT_TRUE(c.WaitFor("\"msg\":\"netguard floors installed\"")) << c.out() << c.err();
    ASSERT_TRUE(c.WaitSignalsBlocked());
    EXPECT_EQ(c.SoftFileLimit(), want == RLIM_INFINITY ? "unlimited" : std::to_string(want));
    for (int sig : tc.signals) kill(c.pid(), sig);
    EXPECT_EQ(c.Wait(), 0) << c.out() << c.err();

    // Before Setup: the plain line on stderr, whatever the format.
    EXPECT_NE(c.err().find(" INFO open-file limit soft=" + std::to_string(want) + " hard=" + std::to_string(hard) + "\n"),
              std::string::npos)
        << c.err();
    // After Setup: JSON lines on stdout. The start lines come first and
    // "shutdown complete" last; the signal line and the runner service's own
    // lines (the listener, the failing first heartbeat) stand between them.
    std::vector<std::string> lines;
    std::istringstream in(c.out());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 4u) << c.out();
    for (const auto& l : lines) EXPECT_EQ(l.rfind("{\"time\":\"", 0), 0u) << l;
    EXPECT_NE(lines[0].find("\"level\":\"INFO\",\"msg\":\"starting Plovara wendrel\",\"version\":\"" +
                            std::string(WENDREL_EXPECTED_VERSION) + "\",\"server\":\"https://127.0.0.1:9\"}"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"msg\":\"netguard floors installed\",\"site_cidrs\":[\"192.168.10.0/24\"],"
                            "\"absolute_deny_addrs\":[]}"),
              std::string::npos)
        << lines[1];
    const size_t n = lines.size();
    EXPECT_NE(lines[n - 1].find("\"msg\":\"shutdown complete\"}"), std::string::npos) << c.out();
    // Later signals are ignored: the shutdown line appears once.
    size_t received = 0;
    for (const auto& l : lines) received += l.find("shutdown signal received") != std::string::npos;
    EXPECT_EQ(received, 1u) << c.out();
    // The runner key never reaches the output.
    EXPECT_EQ(c.out().find("plvr_0123456789abcdef"), std::string::npos);
    EXPECT_EQ(c.err().find("plvr_0123456789abcdef"), std::string::npos);
  }
}

// A password in the server URL's user information never reaches the log.
TEST(Startup, ServerURLPasswordIsRedacted) {
  Child c({}, validEnv({{"PLV_RUNNER_SERVER_URL", "https://runner:s3cretpw@127.0.0.1:9/base"}}));
  ASSERT_TRUE(c.WaitFor("\"msg\":\"netguard floors installed\"")) << c.out() << c.err();
  ASSERT_TRUE(c.WaitSignalsBlocked());
  kill(c.pid(), SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_NE(c.out().find("\"msg\":\"starting Plovara wendrel\",\"version\":\"" + std::string(WENDREL_EXPECTED_VERSION) +
                         "\",\"server\":\"https://runner:xxxxx@127.0.0.1:9/base\"}"),
            std::string::npos)
      << c.out();
  EXPECT_EQ(c.out().find("s3cretpw"), std::string::npos) << c.out();
  EXPECT_EQ(c.err().find("s3cretpw"), std::string::npos) << c.err();
}

// Shortened intervals are for the test build of the program only: the
// product neither applies nor checks them.
TEST(Startup, ProductIgnoresTestTimings) {
  // Not even the variable's name is in the product.
  std::ifstream bin(WENDREL_BINARY, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.find("PLV_RUNNER_TEST_TIMINGS"), std::string::npos);
  for (const char* timings : {"poll=10ms,heartbeat=10ms", "status=0s", "bogus"}) {
    SCOPED_TRACE(timings);
    Child c({}, validEnv({{"PLV_RUNNER_TEST_TIMINGS", timings}}));
    ASSERT_TRUE(c.WaitFor("\"msg\":\"initial heartbeat failed, retrying\"")) << c.out() << c.err();
    ASSERT_TRUE(c.WaitSignalsBlocked());
    // The first retry waits the configured 5 s poll interval, not 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.Wait(), 0) << c.out() << c.err();
    size_t attempts = 0;
    for (size_t at = 0; (at = c.out().find("initial heartbeat failed, retrying", at)) != std::string::npos; ++at)
      ++attempts;
    EXPECT_EQ(attempts, 1u) << c.out();
    EXPECT_EQ(c.out().find("PLV_RUNNER_TEST_TIMINGS"), std::string::npos) << c.out();
    EXPECT_EQ(c.err().find("PLV_RUNNER_TEST_TIMINGS"), std::string::npos) << c.err();
  }
}

TEST(Startup, PrettyFormatWritesColouredTextOnStderr) {
  Child c({}, validEnv({{"PLV_LOG_FORMAT", "pretty"}}));
  ASSERT_TRUE(c.WaitFor("netguard floors installed", true)) << c.err();
  ASSERT_TRUE(c.WaitSignalsBlocked());
  kill(c.pid(), SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(c.out(), "");
  EXPECT_NE(c.err().find("\x1b[92mINF\x1b[0m starting Plovara wendrel "), std::string::npos) << c.err();
  EXPECT_NE(c.err().find("\x1b[92mINF\x1b[0m shutdown complete\n"), std::string::npos) << c.err();
}

}  // namespace
