// A 64 MiB upload to the loopback sshd of tests/peers through sftpWriter,
// against the OpenSSH sftp client moving the same bytes to the same server
// in the same run (goal: at least 0.7 of its rate). Reads the peer's
// variables as the tests do (tests/peers/peers.sh start DIR > env).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fetch/sftp.h"
#include "netguard/netguard.h"
#include "tests/support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// An unset variable reads as empty, so one check in main covers both cases.
std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

}  // namespace

int main() {
  using namespace wendrel;
  const std::string host = env("WENDREL_SSHD_HOST"), port = env("WENDREL_SSHD_PORT"), user = env("WENDREL_SSHD_USER"),
                    dir = env("WENDREL_SSHD_DIR");
  if (host.empty() || port.empty() || user.empty() || dir.empty()) {
    std::fprintf(stderr, "sshd peer not started (tests/peers/peers.sh); nothing measured\n");
    return 1;
  }
  // The peer listens on loopback, so that range is allowed before sftpWriter dials it.
  if (auto err = netguard::SetAllowedCIDRs({"127.0.0.0/8"})) return 1;
  std::string fp = testsupport::CommandOutput("ssh-keygen -l -E sha256 -f " + dir + "/ssh_host_ed25519_key.pub");
  // Cuts the fingerprint out of the ssh-keygen line: "256 SHA256:abc comment" becomes
  // "SHA256:abc", the form dial compares.
  fp = fp.substr(fp.find("SHA256:"));
  fp = fp.substr(0, fp.find(' '));
  std::ifstream kf(dir + "/id_ed25519");
  std::string key((std::istreambuf_iterator<char>(kf)), {});

  const size_t size = 64u << 20;
  std::string data(size, '\0');
  uint32_t x = 12345;
  // A fixed seed gives the same bytes in each run. The top byte of each step is used, as the low
  // bits of such a generator repeat quickly.
  for (auto& c : data) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  const std::string local = "/tmp/sftp_bench." + std::to_string(getpid());
  // The OpenSSH client needs a file to read, while sftpWriter takes the bytes from memory. The
  // temporary stream is flushed and closed at the end of this statement.
  std::ofstream(local, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

  fetch::Destination d{"sftp",
                       {{"host", host}, {"port", port}, {"user", user}, {"authMode", "key"}, {"__credential", key},
                        {"fingerprint", fp}}};
  fetch::sftpWriter w;
  // With "-b -" the client reads its commands from standard input, where the echo below supplies
  // one put.
  const std::string ssh = "sftp -q -F /dev/null -P " + port + " -i " + dir +
                          "/id_ed25519 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
                          "GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o BatchMode=yes -b - " +
                          user + "@" + host + " >/dev/null 2>&1";
  double best[2] = {1e9, 1e9};
  for (int round = 0; round < 3; round++) {
    // Both timings include connecting and logging in, since Upload opens its own connection and
    // the client starts anew each round.
    auto t0 = Clock::now();
    auto r = w.Upload(base::Context::Background(), d, "bench-ours.bin", data);
    double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok()) {
      std::fprintf(stderr, "upload: %s\n", r.error().message().c_str());
      return 1;
    }
    t0 = Clock::now();
    int rc = std::system(("echo 'put " + local + " bench-openssh.bin' | " + ssh).c_str());
    double theirs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) {
      std::fprintf(stderr, "the OpenSSH sftp client failed\n");
      return 1;
    }
    // The fastest round is kept, as it is the least disturbed by other load.
    best[0] = std::min(best[0], ours);
    best[1] = std::min(best[1], theirs);
  }
  std::remove(local.c_str());
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("64 MiB upload, best of 3: sftpWriter %.3f s (%.0f MiB/s), OpenSSH sftp %.3f s (%.0f MiB/s)\n",
              best[0], mib / best[0], best[1], mib / best[1]);
  // Both moved the same bytes, so the ratio of rates is the inverse ratio of times: 0.5 s against
  // OpenSSH's 0.4 s gives 0.80.
  std::printf("ratio (ours/OpenSSH rate): %.2f (goal: at least 0.7)\n", best[1] / best[0]);
  return 0;
}
