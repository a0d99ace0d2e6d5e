#include "fetch/smb.h"

#include <fcntl.h>
#include <samba-4.0/libsmbclient.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

#include "base/errno_text.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "fetch/sftp.h"
#include "fetch/smbguard.h"
#include "fetch/smblock.h"
#include "fetch/smbsockets.h"

namespace wendrel::fetch {

namespace {

// The NTLM credentials the context's authentication callback hands over.
struct smbCreds {
  std::string user, password, domain;
};

void copyOut(char* dst, int cap, const std::string& s) {
  if (cap <= 0) return;
  const size_t n = std::min(s.size(), static_cast<size_t>(cap - 1));
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

// libsmbclient asks for the credentials here; nothing in it can throw.
extern "C" void smbAuth(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
                        int pwlen) noexcept {
  const auto* cr = static_cast<const smbCreds*>(smbc_getOptionUserData(c));
  if (cr == nullptr) return;
  copyOut(wg, wglen, cr->domain);
  copyOut(un, unlen, cr->user);
  copyOut(pw, pwlen, cr->password);
}

struct CtxFree {
  // Closes open files, the mount, the session and the connection.
  void operator()(SMBCCTX* c) const { smbc_free_context(c, 1); }
};

// Percent-encodes a share path for a libsmbclient URL ("/"-separated).
std::string urlPath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : p) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
      out += static_cast<char>(ch);
    } else if (ch == '\\') {
      out += '/';
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

base::Error errnoError(int e) { return base::New(base::ErrnoText(e)); }

// The error of a failed libsmbclient call: the guard's refusal of a
// connection the call tried to open (a DFS referral to an address the guard
// does not approve), else the call's errno.
base::Error callError(int e) {
  if (base::Error refused = smbScope::Refusal()) return refused;
  return errnoError(e);
}

// The failure of a step that ran into the end of its context: the connection
// was cut, and libsmbclient's own reconnection is not used.
base::Error closedError() { return base::New("the connection was closed"); }

// One connection, session and mounted share. The credentials outlive the
// libsmbclient context that reads them.
struct smbConn {
  std::unique_ptr<smbCreds> creds;
  std::unique_ptr<smbSockets> socks = std::make_unique<smbSockets>();
  std::unique_ptr<SMBCCTX, CtxFree> c;
  std::string base;  // "smb://addr/share"
  std::atomic<bool> cut{false};

  // The URL of a share path ("" is the share's root).
  std::string url(std::string_view sharePath) const { return base + "/" + urlPath(sharePath); }
  // Cuts the connection at once; safe from any thread. libsmbclient would
  // open a new connection for the next call: Cut() tells callers not to
  // make one.
  void Shutdown() {
    cut = true;
    socks->Shutdown();
  }
  bool Cut() const { return cut; }
  // Unmounts, logs off and closes the connection. The caller must not hold
  // the library.
  void Close() {
    if (!c) return;
    smbScope scope(socks.get());
    smbLibLock lib;
    (void)lib.Acquire(base::Context::Background());  // a holder's step is bounded by its own job
    c.reset();
    lib.Release();
    socks->Close();
  }
  ~smbConn() { Close(); }
};

bool isDialErrno(int e) {
  return e == ECONNREFUSED || e == ETIMEDOUT || e == EHOSTUNREACH || e == ENETUNREACH || e == ECONNRESET;
}

// Connects, sets up the NTLM session and mounts the share. libsmbclient does
// the three in one call; a refused logon (EACCES, EPERM) reads as the
// session's failure, a failure to reach the server as the dial's, and any
// other as the mount's.
base::Result<std::unique_ptr<smbConn>> dial(const base::Context& ctx, const Destination& dest,
                                            const SMBOptions& opts) {
  const std::string host = setting(dest, "host");
  std::string port = setting(dest, "port");
  if (port.empty()) port = "445";
  const std::string share = setting(dest, "share");
  auto approved = opts.resolver ? netguard::CheckHostAddrsWith(ctx, host, opts.resolver)
                                : netguard::CheckHostAddrs(ctx, host);
  if (!approved.ok()) return base::Errorf("host not permitted: {}", approved.error());
  uint16_t portNum = 0;
  if (auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
      ec != std::errc() || p != port.data() + port.size())
    return base::New(fmt::format("dial: dial tcp {}: unknown port", base::JoinHostPort(host, port)));

  const auto start = std::chrono::steady_clock::now();
  base::Error last = base::New(fmt::format("dial: dial tcp {}: no address", base::JoinHostPort(host, port)));
  for (const auto& addr : *approved) {
    const std::string lit = addr.String();
    if (base::Error err = netguard::guardControl("tcp", base::JoinHostPort(lit, port))) {
      last = base::Errorf("dial: dial tcp {}: {}", base::JoinHostPort(lit, port), err);
      continue;
    }
    auto left = opts.connectLimit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start);
    if (left.count() <= 0) break;

    auto conn = std::make_unique<smbConn>();
    conn->creds = std::make_unique<smbCreds>(
        smbCreds{setting(dest, "user"), setting(dest, "__credential"), setting(dest, "domain")});
    smbScope connScope(conn->socks.get());
    // Declared after conn: released before conn's end closes it.
    smbLibLock lib;
    if (base::Error err = lib.Acquire(ctx)) return base::Errorf("dial: {}", err);
    if (base::Error err = smbEnsureConfig()) return base::Errorf("smb session: client configuration: {}", err);
    conn->c.reset(smbc_new_context());
    if (!conn->c) return base::New("smb session: cannot allocate a client context");
    SMBCCTX* c = conn->c.get();
    smbc_setDebug(c, 0);
    smbc_setOptionUserData(c, conn->creds.get());
    smbc_setFunctionAuthDataWithContext(c, smbAuth);
    smbc_setOptionUseKerberos(c, 0);
    smbc_setOptionFallbackAfterKerberos(c, 0);
    smbc_setOptionUseCCache(c, 0);
    smbc_setOptionNoAutoAnonymousLogin(c, 1);
    smbc_setOptionProtocols(c, "SMB2_02", "SMB3");
    smbc_setPort(c, portNum);
    smbc_setTimeout(c, static_cast<int>(left.count()));
    if (smbc_init_context(c) == nullptr) {
      return base::Errorf("smb session: {}", errnoError(errno));
    }
    conn->base = "smb://" + (addr.Is4() ? lit : "[" + lit + "]") + "/" + urlPath(share);

    std::atomic<bool> cancelled{false}, connected{false};
    SMBCFILE* root = nullptr;
    int e = 0;
    {
      auto watch = ctx.OnDone([&cancelled, &connected, raw = conn.get()] {
        cancelled = true;
        connected = raw->socks->AnyConnected();
        raw->Shutdown();
      });
      root = smbc_getFunctionOpendir(c)(c, (conn->base + "/").c_str());
      e = errno;
      watch.Stop();
    }
    if (root != nullptr) {
      smbc_getFunctionClosedir(c)(c, root);
      // From here on only the job's context bounds the connection.
      smbc_setTimeout(c, 24 * 3600 * 1000);
    }
    lib.Release();
    if (root != nullptr) return conn;
    if (cancelled || ctx.Err()) {
      conn->Close();
      return connected ? base::Errorf("smb session: {}", ctx.Err()) : base::Errorf("dial: {}", ctx.Err());
    }
    conn->Close();
    if (base::Error refused = smbScope::Refusal()) return base::Errorf("dial: {}", refused);
    if (isDialErrno(e)) {
      last = base::Errorf("dial: dial tcp {}: {}", base::JoinHostPort(lit, port), errnoError(e));
      continue;
    }
    if (e == EACCES || e == EPERM) return base::Errorf("smb session: {}", errnoError(e));
    return base::Errorf("mount share {}: {}", base::Quote(share), errnoError(e));
  }
  return last;
}

// The part of a share path before its last backslash ("" when none).
std::string pathDirBackslash(const std::string& p) {
  const size_t at = p.rfind('\\');
  return at == std::string::npos ? "" : p.substr(0, at);
}

bool isDir(smbConn& conn, const std::string& p) {
  struct stat st{};
  SMBCCTX* c = conn.c.get();
  return smbc_getFunctionStat(c)(c, conn.url(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with backslash paths: existing directories are fine.
base::Error mkdirAll(smbConn& conn, const std::string& dir) {
  if (conn.Cut()) return closedError();
  if (dir.empty() || isDir(conn, dir)) return {};
  if (base::Error err = mkdirAll(conn, pathDirBackslash(dir))) return err;
  SMBCCTX* c = conn.c.get();
  if (smbc_getFunctionMkdir(c)(c, conn.url(dir).c_str(), 0755) != 0) {
    const int e = errno;
    if (isDir(conn, dir)) return {};
    return callError(e);
  }
  return {};
}

// Depth first, each directory's entries in ascending byte order of their names.
base::Error smbWalk(const base::Context& ctx, smbConn& conn, const std::string& dir, const std::string& rel,
                    std::vector<FileInfo>& out) {
  SMBCCTX* c = conn.c.get();
  smbLibLock lib;  // one directory at a time
  if (base::Error err = lib.Acquire(ctx)) return base::Errorf("smb readdir {}: {}", base::Quote(dir), err);
  SMBCFILE* d = conn.Cut() ? nullptr : smbc_getFunctionOpendir(c)(c, conn.url(dir).c_str());
  if (d == nullptr || conn.Cut()) {
    const int e = errno;
    if (d != nullptr) smbc_getFunctionClosedir(c)(c, d);
    if (conn.Cut()) return base::Errorf("smb readdir {}: {}", base::Quote(dir), ctx.Err() ? ctx.Err() : closedError());
    // A referral the guard refused reads as a missing directory to the
    // library; it is an error, not an empty directory.
    if (base::Error refused = smbScope::Refusal()) return base::Errorf("smb readdir {}: {}", base::Quote(dir), refused);
    if (e == ENOENT || e == ENOTDIR) return {};
    return base::Errorf("smb readdir {}: {}", base::Quote(dir), errnoError(e));
  }
  struct Entry {
    std::string name;
    bool dir;
    int64_t size;
    base::Time mtime;
  };
  std::vector<Entry> entries;
  struct stat st{};
  while (const libsmb_file_info* fi = smbc_getFunctionReaddirPlus2(c)(c, d, &st)) {
    std::string name = fi->name != nullptr ? fi->name : "";
    if (name.empty() || name == "." || name == "..") continue;
    const bool isdir = (fi->attrs & 0x10) != 0;  // FILE_ATTRIBUTE_DIRECTORY
    entries.push_back({std::move(name), isdir, static_cast<int64_t>(fi->size),
                       base::Time::FromUnix(fi->mtime_ts.tv_sec, static_cast<int32_t>(fi->mtime_ts.tv_nsec))});
  }
  smbc_getFunctionClosedir(c)(c, d);
  lib.Release();
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const auto& en : entries) {
    const std::string child = dir.empty() ? en.name : dir + "\\" + en.name;
    const std::string childRel = rel.empty() ? en.name : rel + "/" + en.name;
    if (en.dir) {
      if (base::Error err = smbWalk(ctx, conn, child, childRel, out)) return err;
    } else {
      out.push_back({childRel, en.size, en.mtime});
    }
  }
  return {};
}

// The uploader given by Open.
class smbSession : public uploader {
  // The most one write call sends; the library is held for one call.
  static constexpr size_t kWriteChunk = 1 << 20;

 public:
  smbSession(std::unique_ptr<smbConn> conn, Destination dest, std::chrono::milliseconds limit)
      : conn_(std::move(conn)), dest_(std::move(dest)), limit_(limit) {}

  base::Result<std::string> Upload(const base::Context& ctx, std::string_view name,
                                   std::string_view data) override {
    smbScope scope(conn_->socks.get());
    if (!conn_->c) return base::New("smb create: the session is closed");
    if (conn_->Cut()) return base::Errorf("smb create: {}", closedError());
    auto [uctx, cancel] = base::WithTimeout(ctx, limit_);
    auto watch = uctx.OnDone([raw = conn_.get()] { raw->Shutdown(); });
    auto out = put(uctx, name, data);
    // The watch goes before the derived context, so the connection stays open.
    watch.Stop();
    cancel();
    return out;
  }

  base::Error Close() override {
    conn_->Close();
    return {};
  }

 private:
  base::Result<std::string> put(const base::Context& ctx, std::string_view name, std::string_view data) {
    SMBCCTX* c = conn_->c.get();
    smbLibLock lib;
    if (base::Error err = lib.Acquire(ctx)) return base::Errorf("smb create: {}", err);
    const std::string p = smbPath(dest_, name);
    const std::string dir = pathDirBackslash(p);
    if (!dir.empty()) {
      base::Error err = mkdirAll(*conn_, dir);
      if (!err && conn_->Cut()) err = closedError();
      if (err) return base::Errorf("smb mkdir: {}", err);
    }
    SMBCFILE* f = smbc_getFunctionOpen(c)(c, conn_->url(p).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (f == nullptr || conn_->Cut()) {
      base::Error err = f == nullptr ? callError(errno) : closedError();
      if (f != nullptr) smbc_getFunctionClose(c)(c, f);
      return base::Errorf("smb create: {}", err);
    }
    size_t off = 0;
    while (off < data.size()) {
      // Other jobs' steps may run between two chunks.
      lib.Release();
      base::Error err = lib.Acquire(ctx);
      const ssize_t n =
          err ? -1 : smbc_getFunctionWrite(c)(c, f, data.data() + off, std::min(data.size() - off, kWriteChunk));
      if (n <= 0 || conn_->Cut()) {
        if (!err) err = n > 0 ? closedError() : callError(n < 0 ? errno : EIO);
        if (!lib.Held()) (void)lib.Acquire(base::Context::Background());
        smbc_getFunctionClose(c)(c, f);
        return base::Errorf("smb write: {}", err);
      }
      off += static_cast<size_t>(n);
    }
    if (smbc_getFunctionClose(c)(c, f) != 0) return base::Errorf("smb close: {}", callError(errno));
    if (conn_->Cut()) return base::Errorf("smb close: {}", closedError());
    return "\\\\" + setting(dest_, "host") + "\\" + setting(dest_, "share") + "\\" + p;
  }

  std::unique_ptr<smbConn> conn_;
  Destination dest_;
  std::chrono::milliseconds limit_;
};

// The stream given by Download; it owns its connection, and the end of the
// job's context cuts that connection.
class smbDownloadCloser : public ReadStream {
 public:
  smbDownloadCloser(std::unique_ptr<smbConn> conn, SMBCFILE* f, const base::Context& ctx)
      : conn_(std::move(conn)), file_(f), ctx_(ctx), watch_(ctx.OnDone([raw = conn_.get()] { raw->Shutdown(); })) {}
  ~smbDownloadCloser() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    smbScope scope(conn_->socks.get());
    if (file_ == nullptr) return base::New("smb read: the stream is closed");
    if (conn_->Cut()) return base::Errorf("smb read: {}", closedError());
    SMBCCTX* c = conn_->c.get();
    smbLibLock lib;
    if (base::Error err = lib.Acquire(ctx_)) return base::Errorf("smb read: {}", err);
    const ssize_t n = smbc_getFunctionRead(c)(c, file_, buf.data(), buf.size());
    if (n < 0) return base::Errorf("smb read: {}", callError(errno));
    return static_cast<size_t>(n);
  }

  base::Error Close() override {
    if (file_ == nullptr) return {};
    smbScope scope(conn_->socks.get());
    SMBCCTX* c = conn_->c.get();
    base::Error err;
    {
      smbLibLock lib;
      (void)lib.Acquire(base::Context::Background());
      if (smbc_getFunctionClose(c)(c, file_) != 0) err = errnoError(errno);
    }
    file_ = nullptr;
    watch_.Stop();
    conn_->Close();
    return err;
  }

 private:
  std::unique_ptr<smbConn> conn_;
  SMBCFILE* file_;
  base::Context ctx_;
  base::DoneRegistration watch_;
};

}  // namespace

std::string smbPath(const Destination& dest, std::string_view name) {
  std::string p = joinRemotePath(setting(dest, "path"), objectKey(dest, name));
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

base::Result<std::unique_ptr<uploader>> smbWriter::Open(const base::Context& ctx, Destination dest) {
  smbScope scope;
  auto c = dial(ctx, dest, opts_);
  if (!c.ok()) return c.error();
  return std::unique_ptr<uploader>(std::make_unique<smbSession>(std::move(*c), std::move(dest), opts_.uploadLimit));
}

base::Result<std::string> smbWriter::Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                            std::string_view data) {
  smbScope scope;
  auto s = Open(ctx, std::move(dest));
  if (!s.ok()) return s.error();
  auto out = (*s)->Upload(ctx, name, data);
  (void)(*s)->Close();
  return out;
}

base::Error smbWriter::Probe(const base::Context& ctx, Destination dest) {
  smbScope scope;
  auto conn = dial(ctx, dest, opts_);
  if (!conn.ok()) return conn.error();
  smbScope connScope((*conn)->socks.get());
  std::string p = setting(dest, "path");
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  std::replace(p.begin(), p.end(), '/', '\\');
  base::Error err;
  if (!p.empty()) {
    auto watch = ctx.OnDone([raw = conn->get()] { raw->Shutdown(); });
    SMBCCTX* c = (*conn)->c.get();
    struct stat st{};
    smbLibLock lib;
    if (base::Error lerr = lib.Acquire(ctx)) {
      err = base::Errorf("stat {}: {}", base::Quote(p), lerr);
    } else if (smbc_getFunctionStat(c)(c, (*conn)->url(p).c_str(), &st) != 0) {
      const int e = errno;
      err = base::Errorf("stat {}: {}", base::Quote(p), ctx.Err() ? ctx.Err() : callError(e));
    }
  }
  (*conn)->Close();
  return err;
}

base::Result<std::vector<FileInfo>> smbWriter::List(const base::Context& ctx, Destination dest,
                                                    std::string_view sub) {
  smbScope scope;
  auto conn = dial(ctx, dest, opts_);
  if (!conn.ok()) return conn.error();
  smbScope connScope((*conn)->socks.get());
  auto watch = ctx.OnDone([raw = conn->get()] { raw->Shutdown(); });
  std::vector<FileInfo> out;
  base::Error err = smbWalk(ctx, **conn, smbPath(dest, sub), "", out);
  watch.Stop();
  (*conn)->Close();
  if (err) return err;
  return out;
}

base::Result<Downloaded> smbWriter::Download(const base::Context& ctx, Destination dest, std::string_view name) {
  smbScope scope;
  auto conn = dial(ctx, dest, opts_);
  if (!conn.ok()) return conn.error();
  smbScope connScope((*conn)->socks.get());
  SMBCCTX* c = (*conn)->c.get();
  SMBCFILE* f = nullptr;
  int e = 0;
  {
    auto watch = ctx.OnDone([raw = conn->get()] { raw->Shutdown(); });
    smbLibLock lib;
    if (!lib.Acquire(ctx)) {
      f = smbc_getFunctionOpen(c)(c, (*conn)->url(smbPath(dest, name)).c_str(), O_RDONLY, 0);
      e = errno;
    }
  }
  if (f == nullptr) {
    (*conn)->Close();
    return base::Errorf("smb open: {}", ctx.Err() ? ctx.Err() : callError(e));
  }
  Downloaded d;
  d.stream = std::make_unique<smbDownloadCloser>(std::move(*conn), f, ctx);
  return d;
}

}  // namespace wendrel::fetch
