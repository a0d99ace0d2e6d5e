// The test build of the `wendrel` binary as a child process, for the tests
// that run it whole against the stand-in service (tests/fakeservice): the
// runner's test environment (loopback opened to the egress guard, JSON debug
// log, intervals shortened with PLV_RUNNER_TEST_TIMINGS, which only the test
// build reads), its standard output and error collected, its exit awaited
// with a limit. Header-only; the including test program defines
// WENDREL_BINARY, the path of the binary from the build.
#pragma once

#ifndef WENDREL_BINARY
#error "tests/support/runnerproc.h needs WENDREL_BINARY, the path of the built wendrel binary"
#endif

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"

namespace wendrel::testsupport {

// The binary under test: the path in the environment variable
// WENDREL_BINARY when set, else the one from the build.
inline std::string RunnerBinary() {
  if (const char* p = std::getenv("WENDREL_BINARY"); p && *p) return p;
  return WENDREL_BINARY;
}

// One runner process talking to the service at `url`; its standard output
// and error (JSON log lines) are collected. `extra` adds to the test
// environment or replaces its entries. Killed (SIGKILL) on destruction if it
// is still running.
class RunnerProcess {
 public:
  RunnerProcess(const std::string& url, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {
        {"PLV_RUNNER_SERVER_URL", url},
        {"PLV_RUNNER_KEY", "plvr_binary_test_key"},
        {"PLV_RUNNER_ALLOW_INSECURE", "true"},
        {"PLV_RUNNER_HTTP_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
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
    std::string bin = RunnerBinary();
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
  ~RunnerProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) { kill(pid_, sig); }

  // The exit status (128 + the signal when killed by one), once the process
  // has ended within `d`.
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
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
      if (!line.empty() && line[0] == '{' && Member(line, "msg") == msg) found.push_back(line);
    }
    return found;
  }

  // Everything it has written so far.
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

}  // namespace wendrel::testsupport
