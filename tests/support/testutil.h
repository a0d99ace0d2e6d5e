// Small helpers shared by the test programs of several packages: a free
// loopback port, file contents, a command's output, a member of a JSON body,
// the count of open descriptors, whether a process is gone, and polling for
// a condition, the slowdown of a sanitizer build and random secret text.
// Header-only; include it as "tests/support/testutil.h".
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstddef>
#include <fstream>
#include <functional>
#include <random>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"

namespace wendrel::testsupport {

// A TCP port on 127.0.0.1 that nothing listens on right now: the kernel's
// pick for an ephemeral bind, released at once.
inline int FreePort() {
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

// The bytes of a file ("" when unreadable).
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What a shell command wrote to standard output, read to its end, and its
// status as pclose returns it (-1 when the command could not be started).
struct CommandResult {
  std::string out;
  int status = -1;
};

inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// The whole standard output of shell command `cmd` ("" when it cannot start).
inline std::string CommandOutput(const std::string& cmd) { return RunCommand(cmd).out; }

// The base64 field of an OpenSSH public key file ("" when unreadable).
inline std::string PubKeyField(const std::string& path) {
  std::istringstream in(ReadFile(path));
  std::string type, b64;
  in >> type >> b64;
  return b64;
}

// A member of a JSON object: a string's text, else its raw JSON; "" when
// absent, "<bad json>" when `body` is not JSON.
inline std::string Member(const std::string& body, std::string_view key) {
  auto doc = base::json::Parse(body);
  if (!doc.ok()) return "<bad json>";
  const base::json::Value* v = doc->root().Find(key);
  if (!v) return "";
  return v->kind() == base::json::Kind::String ? v->text() : std::string(v->raw());
}

// The entries of /proc/self/fd: the open descriptors of this process, plus
// the same constant few ("." "..", the directory being read), so only
// differences between two counts mean anything.
inline size_t OpenFdCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// Whether process `pid` has ended: it no longer exists, or it is a zombie
// waiting to be reaped.
inline bool ProcessGone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string all((std::istreambuf_iterator<char>(f)), {});
  size_t rp = all.rfind(')');
  return rp != std::string::npos && all.size() > rp + 2 && all[rp + 2] == 'Z';
}

// Polls `cond` every 5 ms until it holds or `d` has passed; then its answer.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds d = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// How many times slower a sanitizer build runs timed code: time bounds of
// tests are multiplied by it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSanitizerSlowdown = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSanitizerSlowdown = 5;
#else
constexpr int kSanitizerSlowdown = 1;
#endif
#else
constexpr int kSanitizerSlowdown = 1;
#endif

// `n` characters of the base64 alphabet drawn from `rng`: a secret value for
// tests that need many distinct ones.
inline std::string RandomSecretText(std::mt19937& rng, size_t n) {
  std::string v(n, ' ');
  for (auto& c : v) c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"[rng() % 64];
  return v;
}

}  // namespace wendrel::testsupport
