#include "fetch/smbguard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/hostport.h"
#include "fetch/smbsockets.h"
#include "netguard/addr.h"
#include "netguard/netguard.h"

namespace wendrel::fetch {

namespace {

// The innermost active scope of this thread. Plain static TLS: readable from
// the first instruction of the process, before any constructor has run.
constinit thread_local smbScope* current = nullptr;

// The private directory and the files the environment names inside a
// scope. Published once complete and never freed, so a pointer handed out
// by getenv stays valid; a directory that went missing is replaced by a new
// one.
struct privateFiles {
  std::string home;   // HOME: holds .smb/smb.conf
  std::string conf;   // home + "/.smb/smb.conf"
  std::string krb5;   // KRB5_CONFIG and HX509_CONFIG: an empty file
};
std::atomic<const privateFiles*> files{nullptr};
std::mutex filesMu;
// Every set made (a replaced one stays here, allocated); their directories
// are removed when the process exits normally.
std::vector<const privateFiles*>* allFiles = new std::vector<const privateFiles*>;

void removeMadeDirs() {
  std::lock_guard<std::mutex> lock(filesMu);
  for (const privateFiles* f : *allFiles) {
    std::error_code ec;
    std::filesystem::remove_all(f->home, ec);
  }
}

// The client settings of the writer. Names are resolved by the system's
// resolver only (no lmhosts file of the host, no broadcast on its networks),
// sessions use NTLM only, so the Kerberos library is never set up (it would
// read the host's /etc/samba/krb5.conf, a path built into Samba), and the
// library keeps its caches under the private directory, apart from the
// host's Samba.
std::string configText(const std::string& home) {
  return fmt::format(
      "# The SMB writer's own client settings, loaded by libsmbclient in place\n"
      "# of the host's smb.conf.\n"
      "[global]\n"
      "  name resolve order = host\n"
      "  client use kerberos = off\n"
      "  lock directory = {0}/lock\n"
      "  state directory = {0}/state\n"
      "  cache directory = {0}/cache\n"
      "  private dir = {0}/private\n",
      home);
}

base::Error writeNew(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Errorf("create {}: {}", path, base::ErrnoText(errno));
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("write {}: {}", path, base::ErrnoText(n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  return {};
}

bool isRegular(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// glibc's getenv: the value of the first "name=" entry of the environment.
char* environGet(const char* name) noexcept {
  if (name == nullptr || *name == '\0' || environ == nullptr) return nullptr;
  const size_t n = std::strlen(name);
  for (char** e = environ; *e != nullptr; ++e)  // the first byte rules most entries out
    if ((*e)[0] == name[0] && std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  return nullptr;
}

// Makes a new private directory and its files; called with filesMu held.
base::Result<const privateFiles*> makeFiles() {
  // The process's own TMPDIR, whether or not a scope is active.
  const char* tmp = environGet("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/wendrel-smb-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Errorf("mkdtemp {}: {}", tmpl, base::ErrnoText(errno));
  if (allFiles->empty()) std::atexit(removeMadeDirs);
  auto* f = allFiles->emplace_back(new privateFiles{tmpl, tmpl + "/.smb/smb.conf", tmpl + "/krb5.conf"});
  for (const char* sub : {".smb", "lock", "state", "cache", "private"})
    if (::mkdir((tmpl + "/" + sub).c_str(), 0700) != 0)
      return base::Errorf("mkdir {}/{}: {}", tmpl, sub, base::ErrnoText(errno));
  if (base::Error err = writeNew(f->conf, configText(tmpl))) return err;
  if (base::Error err = writeNew(f->krb5, "")) return err;
  return f;
}

// The connect this executable's own replaces: the C library's, or a
// sanitizer's interceptor in front of it.
using connectFn = int (*)(int, const sockaddr*, socklen_t);
connectFn nextConnect() noexcept {
  static std::atomic<connectFn> fn{nullptr};
  connectFn f = fn.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<connectFn>(::dlsym(RTLD_NEXT, "connect"));
    fn.store(f, std::memory_order_release);
  }
  return f;
}

bool isStream(int fd) noexcept {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// The environment as libsmbclient sees it inside a scope.
char* scopedEnv(const char* name) noexcept {
  const privateFiles* f = files.load(std::memory_order_acquire);
  if (f == nullptr || name == nullptr) return nullptr;
  if (std::strcmp(name, "HOME") == 0) return const_cast<char*>(f->home.c_str());
  if (std::strcmp(name, "KRB5_CONFIG") == 0 || std::strcmp(name, "HX509_CONFIG") == 0)
    return const_cast<char*>(f->krb5.c_str());
  return nullptr;
}

// Whether a connection to `sa` may be opened: IPv4 and IPv6 destinations
// must pass the guard's dial-time check; a refusal is noted in the scope.
bool mayConnect(const sockaddr* sa, socklen_t len) noexcept {
  try {
    netguard::Addr addr;
    uint16_t port = 0;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &in->sin_addr, 4);
      addr = netguard::Addr::From4(b);
      port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      addr = netguard::Addr::From16(b);
      port = ntohs(in6->sin6_port);
    } else {
      return true;  // too short an address: the kernel refuses it
    }
    const std::string hp = base::JoinHostPort(addr.Unmap().String(), std::to_string(port));
    if (base::Error err = netguard::guardControl("tcp", hp)) {
      smbScope::noteRefused(base::Errorf("dial tcp {}: {}", hp, err));
      return false;
    }
    return true;
  } catch (...) {
    return false;  // nothing may escape into C; when in doubt, no connection
  }
}

// Whether the connection `socks` records still takes new sockets (it does
// not once it was cut); true without one.
bool admitted(const smbSockets* socks) noexcept {
  try {
    return socks == nullptr || socks->Admit();
  } catch (...) {
    return false;  // nothing may escape into C
  }
}

}  // namespace

smbScope::smbScope(smbSockets* sockets)
    : outer_(current), sockets_(sockets != nullptr ? sockets : current != nullptr ? current->sockets_ : nullptr) {
  current = this;
}

smbScope::~smbScope() {
  current = outer_;
  if (outer_ != nullptr && !outer_->refused_ && refused_) outer_->refused_ = refused_;
}

base::Error smbScope::Refusal() { return current != nullptr ? current->refused_ : base::Error(); }

smbSockets* smbScope::Sockets() { return current != nullptr ? current->sockets_ : nullptr; }

void smbScope::noteRefused(base::Error err) {
  if (current != nullptr && !current->refused_) current->refused_ = std::move(err);
}

base::Error smbEnsureConfig() {
  std::lock_guard<std::mutex> lock(filesMu);
  const privateFiles* f = files.load(std::memory_order_acquire);
  if (f != nullptr && isRegular(f->conf) && isRegular(f->krb5)) return {};
  auto made = makeFiles();
  if (!made.ok()) return made.error();
  files.store(*made, std::memory_order_release);  // the replaced set stays allocated: getenv may have handed it out
  return {};
}

std::string smbConfigPath() {
  const privateFiles* f = files.load(std::memory_order_acquire);
  return f != nullptr ? f->conf : std::string();
}

}  // namespace wendrel::fetch

// The process's connect, getenv and secure_getenv (see smbguard.h). They
// take the C library's place for every caller, so outside a scope they do
// exactly what it does.

extern "C" int connect(int fd, const struct sockaddr* sa, socklen_t len) {
  using namespace wendrel::fetch;
  const bool inet = sa != nullptr && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
  smbSockets* socks = current != nullptr && inet ? smbScope::Sockets() : nullptr;
  if (current != nullptr && inet && (!admitted(socks) || !mayConnect(sa, len))) {
    errno = ECONNREFUSED;
    return -1;
  }
  auto next = nextConnect();
  const int rc = next != nullptr ? next(fd, sa, len) : static_cast<int>(::syscall(SYS_connect, fd, sa, len));
  const int e = errno;
  if (socks != nullptr && (rc == 0 || e == EINPROGRESS || e == EINTR) && isStream(fd)) {
    try {
      socks->Add(fd);
    } catch (...) {
      ::shutdown(fd, SHUT_RDWR);  // nothing may escape into C; a socket that cannot be recorded is not used
    }
  }
  errno = e;
  return rc;
}

extern "C" char* getenv(const char* name) noexcept {
  if (wendrel::fetch::current != nullptr) return wendrel::fetch::scopedEnv(name);
  return wendrel::fetch::environGet(name);
}

extern "C" char* secure_getenv(const char* name) noexcept {
  if (wendrel::fetch::current != nullptr) return wendrel::fetch::scopedEnv(name);
  if (::getauxval(AT_SECURE) != 0) return nullptr;
  return wendrel::fetch::environGet(name);
}
