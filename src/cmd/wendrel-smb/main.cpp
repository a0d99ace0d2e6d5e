// wendrel-smb: runs libsmbclient for one operation or upload session of the
// SMB writer (src/fetch/smb.cpp), which starts it, speaks to it over the
// socket on descriptor 3 (src/fetch/smbwire.h) and kills it when the job's
// context ends. libsmbclient has no thread support in Debian's build, opens
// its own sockets (DFS referrals included) and reads its settings from the
// environment and smb.conf files; in a process of its own for one job it
// needs no lock, and the two hooks it needs stay out of the runner:
//   - this executable's connect lets a TCP connection through only when the
//     egress guard's dial-time check (with the rules the writer sends)
//     allows its address;
//   - the environment is emptied and names a private directory made here,
//     whose smb.conf holds the writer's client settings, never the host's.
// The password arrives over the socket, never in argv or the environment.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <samba-4.0/libsmbclient.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "fetch/smbwire.h"
#include "netguard/addr.h"
#include "netguard/netguard.h"

namespace wire = wendrel::fetch::smbwire;
namespace base = wendrel::base;
namespace netguard = wendrel::netguard;

namespace {

constexpr int kSock = 3;

// What the connect hook saw during the current connection attempt.
struct attempt {
  bool connected = false;       // a TCP connection reached a server
  int connectErrno = 0;         // the last failed connect's errno
  std::string refusal;          // the guard's first refusal, "" when none
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool sessionOK = false, treeOK = false;  // from the library's log
};
attempt cur;
bool announced = false;  // opConnected sent

// The guard's check of one connection's address; a refusal is noted.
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
      if (cur.refusal.empty()) cur.refusal = fmt::format("dial tcp {}: {}", hp, err.message());
      return false;
    }
    return true;
  } catch (...) {
    return false;  // nothing may escape into C; when in doubt, no connection
  }
}

// Waits for a non-blocking connect to finish, until the attempt's deadline.
int finishConnect(int fd) noexcept {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cur.deadline -
                                                                          std::chrono::steady_clock::now());
  pollfd p{fd, POLLOUT, 0};
  const int rc = ::poll(&p, 1, left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
  if (rc == 0) return ETIMEDOUT;
  if (rc < 0) return errno;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

void announceConnected() noexcept {
  cur.connected = true;
  if (announced) return;
  announced = true;
  try {
    (void)wire::SendFrame(kSock, wire::Writer(wire::opConnected).Done());
  } catch (...) {
  }
}

}  // namespace

// The process's connect: IPv4 and IPv6 connections pass the guard, and
// their outcome is recorded (a connect in progress is waited for here, so
// the writer learns whether the server was reached).
extern "C" int connect(int fd, const struct sockaddr* sa, socklen_t len) {
  const bool inet = sa != nullptr && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
  if (inet && !mayConnect(sa, len)) {
    errno = ECONNREFUSED;
    cur.connectErrno = ECONNREFUSED;
    return -1;
  }
  const int rc = static_cast<int>(::syscall(SYS_connect, fd, sa, len));
  int e = rc == 0 ? 0 : errno;
  if (!inet) {
    errno = e;
    return rc;
  }
  if (rc != 0 && e == EINPROGRESS) e = finishConnect(fd);
  if (e == 0) {
    announceConnected();
    return 0;
  }
  cur.connectErrno = e;
  errno = e;
  return -1;
}

namespace {

// The library's log: the two lines that tell how far a connection got.
extern "C" void onLog(void*, int, const char* msg) noexcept {
  if (msg == nullptr) return;
  if (std::strstr(msg, " session setup ok") != nullptr) cur.sessionOK = true;
  if (std::strstr(msg, " tconx ok") != nullptr) cur.treeOK = true;
}

// The NTLM credentials the authentication callback hands over.
struct creds {
  std::string user, password, domain;
} cred;

void copyOut(char* dst, int cap, const std::string& s) {
  if (cap <= 0) return;
  const size_t n = std::min(s.size(), static_cast<size_t>(cap - 1));
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

extern "C" void onAuth(SMBCCTX*, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
                       int pwlen) noexcept {
  copyOut(wg, wglen, cred.domain);
  copyOut(un, unlen, cred.user);
  copyOut(pw, pwlen, cred.password);
}

std::string privateDir;

// The client settings: names resolved by the system's resolver only, NTLM
// only (the Kerberos library, which reads the host's krb5.conf, is never set
// up), signing required (a guest session, which cannot sign, is refused), and
// the library's caches in the private directory.
std::string configText(const std::string& home) {
  return fmt::format(
      "[global]\n"
      "  name resolve order = host\n"
      "  client use kerberos = off\n"
      "  client signing = required\n"
      "  client ipc signing = required\n"
      "  lock directory = {0}/lock\n"
      "  state directory = {0}/state\n"
      "  cache directory = {0}/cache\n"
      "  private dir = {0}/private\n",
      home);
}

base::Error writeNew(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Errorf("create {}: {}", path, base::ErrnoText(errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("write {}: {}", path, base::ErrnoText(n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes the private directory and points the environment at it.
base::Error setUpPrivateFiles() {
  const char* tmp = ::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/wendrel-smb-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Errorf("mkdtemp {}: {}", tmpl, base::ErrnoText(errno));
  privateDir = tmpl;
  for (const char* sub : {".smb", "lock", "state", "cache", "private"})
    if (::mkdir((tmpl + "/" + sub).c_str(), 0700) != 0)
      return base::Errorf("mkdir {}/{}: {}", tmpl, sub, base::ErrnoText(errno));
  if (base::Error err = writeNew(tmpl + "/.smb/smb.conf", configText(tmpl))) return err;
  if (base::Error err = writeNew(tmpl + "/krb5.conf", "")) return err;
  ::clearenv();
  ::setenv("HOME", tmpl.c_str(), 1);
  ::setenv("KRB5_CONFIG", (tmpl + "/krb5.conf").c_str(), 1);
  ::setenv("HX509_CONFIG", (tmpl + "/krb5.conf").c_str(), 1);
  return {};
}

struct CtxFree {
  // Closes open files, the mount, the session and the connection.
  void operator()(SMBCCTX* c) const { smbc_free_context(c, 1); }
};
using Context = std::unique_ptr<SMBCCTX, CtxFree>;

// An open remote file, closed through the context that opened it.
struct FileClose {
  SMBCCTX* c = nullptr;
  void operator()(SMBCFILE* f) const { smbc_getFunctionClose(c)(c, f); }
};
using RemoteFile = std::unique_ptr<SMBCFILE, FileClose>;

// Closes `f` now; 0 or the close's errno.
int closeFile(RemoteFile& f) {
  if (!f) return 0;
  SMBCCTX* c = f.get_deleter().c;
  return smbc_getFunctionClose(c)(c, f.release()) == 0 ? 0 : errno;
}

Context ctx;
std::string base;  // "smb://host/share"
RemoteFile upload, download;
std::string uploadTmp;

bool keepURL(unsigned char c) { return base::IsURLUnreserved(c) || c == '/'; }

// The URL of a share path ("" is the share's root).
std::string url(std::string_view sharePath) {
  std::string p(sharePath);
  std::replace(p.begin(), p.end(), '\\', '/');
  return base + "/" + base::PercentEncode(p, keepURL);
}

// An address literal as the library's URL takes it: IPv6 in the
// ipv6-literal.net form (dashes for colons, "s" before a zone), since the
// bracketed form is refused.
std::string urlHost(const std::string& lit) {
  if (lit.find(':') == std::string::npos) return lit;
  std::string h = lit;
  std::replace(h.begin(), h.end(), ':', '-');
  std::replace(h.begin(), h.end(), '%', 's');
  return h + ".ipv6-literal.net";
}

// The error answer for a failed call's errno: the guard's refusal when it
// refused a connection the call tried to open.
std::string errAnswer(std::string_view step, int e) {
  if (!cur.refusal.empty()) return wire::Writer(wire::opErr).Str(step).Str(cur.refusal).U8(1).Done();
  return wire::Writer(wire::opErr).Str(step).Str(base::ErrnoText(e)).U8(0).Done();
}
std::string errText(std::string_view step, std::string_view text) {
  return wire::Writer(wire::opErr).Str(step).Str(text).U8(0).Done();
}
std::string ok() { return wire::Writer(wire::opOK).Done(); }

// Tries each approved address in order until one gives a mounted share. A
// failure to reach an address moves on to the next; once a server was
// reached, its failure is the answer: before the tree connect it is the
// session's, after it the mount's.
std::string doConnect(wire::Reader& r) {
  auto n = r.U32();
  if (!n) return errText("", "malformed request");
  std::vector<std::string> addrs;
  for (uint32_t i = 0; i < *n; ++i) {
    auto a = r.Str();
    if (!a) return errText("", "malformed request");
    addrs.push_back(*a);
  }
  auto port = r.U16();
  auto user = r.Str(), password = r.Str(), domain = r.Str(), share = r.Str();
  auto limit = r.U64();
  if (!port || !user || !password || !domain || !share || !limit) return errText("", "malformed request");
  cred = {*user, *password, *domain};
  const auto start = std::chrono::steady_clock::now();
  std::string last = errText("", fmt::format("dial: dial tcp {}: no address", *port));
  for (const auto& lit : addrs) {
    const std::string hp = base::JoinHostPort(lit, std::to_string(*port));
    const auto deadline = start + std::chrono::milliseconds(*limit);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    cur = attempt{};
    cur.deadline = deadline;
    Context c(smbc_new_context());
    if (!c) return errText("", "smb session: cannot allocate a client context");
    smbc_setDebug(c.get(), 4);
    smbc_setLogCallback(c.get(), nullptr, onLog);
    smbc_setFunctionAuthDataWithContext(c.get(), onAuth);
    smbc_setOptionUseKerberos(c.get(), 0);
    smbc_setOptionFallbackAfterKerberos(c.get(), 0);
    smbc_setOptionUseCCache(c.get(), 0);
    smbc_setOptionNoAutoAnonymousLogin(c.get(), 1);
    smbc_setOptionProtocols(c.get(), "SMB2_02", "SMB3");
    smbc_setPort(c.get(), *port);
    smbc_setTimeout(c.get(), static_cast<int>(left.count()));
    if (smbc_init_context(c.get()) == nullptr)
      return errText("", fmt::format("smb session: {}", base::ErrnoText(errno)));
    base = "smb://" + urlHost(lit) + "/" + base::PercentEncode(*share, base::IsURLUnreserved);
    SMBCCTX* raw = c.get();
    SMBCFILE* root = smbc_getFunctionOpendir(raw)(raw, (base + "/").c_str());
    const int e = errno;
    if (root != nullptr) {
      smbc_getFunctionClosedir(raw)(raw, root);
      // From here on only the job's context bounds the connection.
      smbc_setTimeout(raw, 24 * 3600 * 1000);
      cur.deadline = std::chrono::steady_clock::time_point::max();
      ctx = std::move(c);
      return ok();
    }
    if (!cur.connected) {
      if (!cur.refusal.empty())
        last = wire::Writer(wire::opErr).Str("dial").Str(cur.refusal).U8(1).Done();
      else
        last = errText("", fmt::format("dial: dial tcp {}: {}", hp,
                                       base::ErrnoText(cur.connectErrno != 0 ? cur.connectErrno : e)));
      continue;
    }
    if (cur.sessionOK && !cur.treeOK)
      return errText("", fmt::format("mount share {}: {}", base::Quote(*share), base::ErrnoText(e)));
    return errText("", fmt::format("smb session: {}", base::ErrnoText(e)));
  }
  return last;
}

std::string parentDir(const std::string& p) {
  const size_t at = p.rfind('\\');
  return at == std::string::npos ? "" : p.substr(0, at);
}

bool isDir(const std::string& p) {
  struct stat st{};
  return smbc_getFunctionStat(ctx.get())(ctx.get(), url(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with backslash paths; 0 or the errno of the failed step.
int mkdirAll(const std::string& dir) {
  if (dir.empty() || isDir(dir)) return 0;
  if (int e = mkdirAll(parentDir(dir))) return e;
  if (smbc_getFunctionMkdir(ctx.get())(ctx.get(), url(dir).c_str(), 0755) != 0) {
    const int e = errno;
    return isDir(dir) ? 0 : e;
  }
  return 0;
}

void dropUpload() {
  upload.reset();
  if (!uploadTmp.empty()) smbc_getFunctionUnlink(ctx.get())(ctx.get(), url(uploadTmp).c_str());
  uploadTmp.clear();
}

std::string doPutBegin(wire::Reader& r) {
  auto final = r.Str(), tmp = r.Str();
  if (!final || !tmp) return errText("", "malformed request");
  dropUpload();
  const std::string dir = parentDir(*final);
  if (!dir.empty())
    if (int e = mkdirAll(dir)) return errAnswer("smb mkdir", e);
  SMBCFILE* f = smbc_getFunctionOpen(ctx.get())(ctx.get(), url(*tmp).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (f == nullptr) return errAnswer("smb create", errno);
  upload = RemoteFile(f, FileClose{ctx.get()});
  uploadTmp = *tmp;
  return ok();
}

std::string doPutData(wire::Reader& r) {
  auto data = r.Str();
  if (!data) return errText("", "malformed request");
  if (!upload) return errText("smb write", "no file is open");
  size_t off = 0;
  while (off < data->size()) {
    const ssize_t n = smbc_getFunctionWrite(ctx.get())(ctx.get(), upload.get(), data->data() + off, data->size() - off);
    if (n <= 0) {
      const std::string out = errAnswer("smb write", n < 0 ? errno : EIO);
      dropUpload();
      return out;
    }
    off += static_cast<size_t>(n);
  }
  return ok();
}

std::string doPutEnd(wire::Reader& r) {
  auto final = r.Str();
  if (!final) return errText("", "malformed request");
  if (!upload) return errText("smb close", "no file is open");
  if (int e = closeFile(upload)) {
    const std::string out = errAnswer("smb close", e);
    dropUpload();
    return out;
  }
  // The library's rename replaces an existing file.
  if (smbc_getFunctionRename(ctx.get())(ctx.get(), url(uploadTmp).c_str(), ctx.get(), url(*final).c_str()) != 0) {
    const std::string out = errAnswer("smb rename", errno);
    dropUpload();
    return out;
  }
  uploadTmp.clear();
  return ok();
}

std::string doStat(wire::Reader& r) {
  auto p = r.Str();
  if (!p) return errText("", "malformed request");
  struct stat st{};
  if (smbc_getFunctionStat(ctx.get())(ctx.get(), url(*p).c_str(), &st) != 0) return errAnswer("", errno);
  return ok();
}

struct entry {
  std::string rel;
  int64_t size;
  int64_t sec;
  uint32_t nsec;
};

// Depth first, each directory's entries in ascending byte order of their
// names; "" or the error answer.
std::string walk(const std::string& dir, const std::string& rel, std::vector<entry>& out) {
  SMBCCTX* c = ctx.get();
  SMBCFILE* d = smbc_getFunctionOpendir(c)(c, url(dir).c_str());
  if (d == nullptr) {
    const int e = errno;
    // A referral the guard refused reads as a missing directory to the
    // library; it is an error, not an empty directory.
    if (cur.refusal.empty() && (e == ENOENT || e == ENOTDIR)) return "";
    return errAnswer(fmt::format("smb readdir {}", base::Quote(dir)), e);
  }
  struct item {
    std::string name;
    bool dir;
    int64_t size;
    struct timespec mtime;
  };
  std::vector<item> items;
  struct stat st{};
  while (const libsmb_file_info* fi = smbc_getFunctionReaddirPlus2(c)(c, d, &st)) {
    std::string name = fi->name != nullptr ? fi->name : "";
    if (name.empty() || name == "." || name == "..") continue;
    items.push_back({std::move(name), (fi->attrs & 0x10) != 0, static_cast<int64_t>(fi->size), fi->mtime_ts});
  }
  smbc_getFunctionClosedir(c)(c, d);
  std::sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.name < b.name; });
  for (const auto& it : items) {
    const std::string child = dir.empty() ? it.name : dir + "\\" + it.name;
    const std::string childRel = rel.empty() ? it.name : rel + "/" + it.name;
    if (it.dir) {
      if (std::string err = walk(child, childRel, out); !err.empty()) return err;
    } else {
      out.push_back({childRel, it.size, it.mtime.tv_sec, static_cast<uint32_t>(it.mtime.tv_nsec)});
    }
  }
  return "";
}

std::string doList(wire::Reader& r) {
  auto root = r.Str();
  if (!root) return errText("", "malformed request");
  std::vector<entry> out;
  if (std::string err = walk(*root, "", out); !err.empty()) return err;
  wire::Writer w(wire::opEntries);
  w.U32(static_cast<uint32_t>(out.size()));
  for (const auto& e : out) w.Str(e.rel).U64(static_cast<uint64_t>(e.size)).U64(static_cast<uint64_t>(e.sec)).U32(e.nsec);
  return w.Done();
}

std::string doOpenRead(wire::Reader& r) {
  auto p = r.Str();
  if (!p) return errText("", "malformed request");
  SMBCFILE* f = smbc_getFunctionOpen(ctx.get())(ctx.get(), url(*p).c_str(), O_RDONLY, 0);
  if (f == nullptr) return errAnswer("smb open", errno);
  download = RemoteFile(f, FileClose{ctx.get()});
  return ok();
}

std::string doRead(wire::Reader& r) {
  auto most = r.U64();
  if (!most) return errText("", "malformed request");
  if (!download) return errText("smb read", "the stream is closed");
  std::string buf(std::min<uint64_t>(*most, 4u << 20), '\0');
  const ssize_t n = smbc_getFunctionRead(ctx.get())(ctx.get(), download.get(), buf.data(), buf.size());
  if (n < 0) return errAnswer("smb read", errno);
  buf.resize(static_cast<size_t>(n));
  return wire::Writer(wire::opData).Str(buf).Done();
}

std::string doCloseRead() {
  if (int e = closeFile(download)) return errAnswer("", e);
  return ok();
}

std::string doConfig(wire::Reader& r) {
  auto allow = r.Str(), site = r.Str(), deny = r.Str();
  auto priv = r.U8();
  if (!allow || !site || !deny || !priv) return errText("", "malformed request");
  std::vector<std::string> cidrs;
  for (size_t i = 0; i <= allow->size();) {
    size_t j = allow->find(',', i);
    if (j == std::string::npos) j = allow->size();
    if (j > i) cidrs.push_back(allow->substr(i, j - i));
    i = j + 1;
  }
  if (base::Error err = netguard::SetAllowedCIDRs(cidrs)) return errText("", err.message());
  if (base::Error err = netguard::SetSiteCIDRs(*site)) return errText("", err.message());
  if (base::Error err = netguard::SetDenyAddrsFromCSV(*deny)) return errText("", err.message());
  netguard::SetPrivateNetworksAllowed(*priv != 0);
  return wire::Writer(wire::opOK).Str(privateDir).Done();
}

}  // namespace

int main() {
  // Never outlives the thread of the runner that started it, and holds a
  // password: no core dump, no ptrace by other processes of the user.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::signal(SIGPIPE, SIG_IGN);
  if (::fcntl(kSock, F_GETFD) < 0) return 2;
  if (base::Error err = setUpPrivateFiles()) {
    (void)wire::SendFrame(kSock, errText("", "smb helper: " + err.message()));
    return 1;
  }
  for (;;) {
    auto frame = wire::ReadFrame(kSock);
    if (!frame.ok()) break;  // the writer is gone
    wire::Reader r(std::string_view(*frame).substr(1));
    const auto op = static_cast<uint8_t>((*frame)[0]);
    std::string answer;
    cur.refusal.clear();
    if (op == wire::opConfig) {
      answer = doConfig(r);
    } else if (op == wire::opConnect) {
      answer = doConnect(r);
    } else if (op == wire::opClose) {
      break;
    } else if (!ctx) {
      answer = errText("", "not connected");
    } else if (op == wire::opStat) {
      answer = doStat(r);
    } else if (op == wire::opPutBegin) {
      answer = doPutBegin(r);
    } else if (op == wire::opPutData) {
      answer = doPutData(r);
    } else if (op == wire::opPutEnd) {
      answer = doPutEnd(r);
    } else if (op == wire::opList) {
      answer = doList(r);
    } else if (op == wire::opOpenRead) {
      answer = doOpenRead(r);
    } else if (op == wire::opRead) {
      answer = doRead(r);
    } else if (op == wire::opCloseRead) {
      answer = doCloseRead();
    } else {
      answer = errText("", "unknown request");
    }
    if (wire::SendFrame(kSock, answer)) break;
  }
  // Unmount, log off and close, then tell the writer.
  if (ctx) dropUpload();
  download.reset();
  ctx.reset();
  std::error_code ec;
  std::filesystem::remove_all(privateDir, ec);
  (void)wire::SendFrame(kSock, ok());
  return 0;
}
