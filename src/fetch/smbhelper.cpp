/*
 * Starts the helper with a socket pair as its request channel, then talks to it one request and
 * answer at a time. Start sends the guard's rules first and keeps the private directory named in
 * the answer. After that Call carries the requests, Close ends the process by agreement and the
 * destructor by force. mu_ and reaped_ tie Kill to the reaping, so that no signal is sent once the
 * pid has been given back.
 */
#include "fetch/smbhelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/errno_text.h"
#include "fetch/smbwire.h"
#include "netguard/netguard.h"

namespace wendrel::fetch {

namespace wire = smbwire;

std::string smbHelperBesideExe() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // posix_spawn does no PATH search, so this bare name resolves against the working directory.
  if (ec) return "wendrel-smb";
  return (exe.parent_path() / "wendrel-smb").string();
}

base::Result<std::unique_ptr<smbHelper>> smbHelper::Start(const std::string& path) {
  const std::string prog = path.empty() ? smbHelperBesideExe() : path;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return base::Errorf("smb helper: socketpair: {}", base::ErrnoText(errno));
  base::UniqueFd mine(sv[0]), theirs(sv[1]);
  // The helper's environment holds TMPDIR only; its stdin and stdout are
  // /dev/null, its stderr the runner's; descriptor 3 is its socket and
  // nothing else stays open.
  std::vector<std::string> env;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') env.push_back(std::string("TMPDIR=") + tmp);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must be complete before the loop and must
  // outlive the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "wendrel-smb";
  char* argv[] = {arg0.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The actions run in the order added: the socket has to be at 3 before everything from 4 up is
  // closed, which may include its original number.
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise be inherited through the exec, so the helper
  // starts with an empty mask and default actions.
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &at, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return base::Errorf("smb helper: start {}: {}", prog, base::ErrnoText(rc));
  // With this copy of the far end closed, reads on sock_ see the end of the stream when the helper
  // dies.
  theirs.reset();
  std::unique_ptr<smbHelper> h(new smbHelper(pid, std::move(mine)));

  std::string allow, site, deny;
  for (const auto& p : netguard::AllowedCIDRs()) allow += (allow.empty() ? "" : ",") + p.String();
  int n = 0;
  for (const auto& p : netguard::SiteCIDRs()) site += (site.empty() ? "" : " ") + fmt::format("s{}={}", n++, p.String());
  for (const auto& a : netguard::AbsoluteDenyAddrs()) deny += (deny.empty() ? "" : ",") + a.String();
  auto answer = h->Call(wire::Writer(wire::opConfig)
                            .Str(allow)
                            .Str(site)
                            .Str(deny)
                            .U8(netguard::PrivateNetworksAllowed() ? 1 : 0)
                            .Done());
  // Returning an error from here on destroys h, which kills and reaps the process just started.
  if (!answer.ok()) return base::Errorf("smb helper: {}", answer.error());
  // ReadFrame refuses empty payloads, so the op byte is there to skip. The reader only views the
  // bytes, so answer must outlive it.
  wire::Reader r(std::string_view(*answer).substr(1));
  if ((*answer)[0] != wire::opOK) {
    (void)r.Str();
    return base::Errorf("smb helper: {}", r.Str().value_or("malformed answer"));
  }
  h->dir_ = r.Str().value_or("");
  return h;
}

base::Result<std::string> smbHelper::Call(const std::string& frame) {
  if (base::Error err = wire::SendFrame(sock_.get(), frame)) return base::New("the helper ended");
  for (;;) {
    auto answer = wire::ReadFrame(sock_.get());
    if (!answer.ok()) return base::New("the helper ended");
    if (static_cast<uint8_t>((*answer)[0]) == wire::opConnected) {
      connected_ = true;
      continue;
    }
    return answer;
  }
}

void smbHelper::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  // Until waitpid collects it, even an ended child keeps its pid, so the signal cannot hit an
  // unrelated process.
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void smbHelper::reap() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void smbHelper::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return;
  }
  // The helper answers once it has released the share; a helper stuck on a
  // server that stopped answering is not waited for long.
  if (!wire::SendFrame(sock_.get(), wire::Writer(wire::opClose).Done())) {
    pollfd p{sock_.get(), POLLIN, 0};
    // Waits up to five seconds. The end of the stream also makes the socket readable, so a helper
    // that has already gone does not use up the wait.
    if (::poll(&p, 1, 5000) <= 0) Kill();
  } else {
    Kill();
  }
  sock_.reset();
  reap();
}

smbHelper::~smbHelper() {
  Kill();
  sock_.reset();
  reap();
  // Done after the reaping, when the helper can no longer write there.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // left behind when it was killed
  }
}

}  // namespace wendrel::fetch
