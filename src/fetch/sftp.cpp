/*
 * Carries uploads, listings, probes and downloads over SFTP with libssh. Each operation first has
 * its remote path checked by shareRemotePath, then calls dial, which takes the host through the
 * address check, TCP connect, SSH handshake and SFTP start-up, and yields one owning connection
 * object. Blocking libssh calls are ended by a callback on the job's context that shuts the
 * connection down, so a failed step asks the context first and reports its error in place of the
 * SFTP one. That callback holds a raw pointer, so it is stopped before the connection is closed or
 * handed on.
 */
#include "fetch/sftp.h"

#include <fcntl.h>
#include <libssh/sftp.h>

#include <atomic>
#include <charconv>

#include "base/hostport.h"
#include "base/strings.h"
#include "ssh/connect.h"
#include "ssh/keys.h"
#include "ssh/session.h"

namespace wendrel::fetch {

namespace {

// libssh objects need their own free functions, so these deleters let unique_ptr release them on
// each return path.
struct SftpFree {
  void operator()(sftp_session s) const { sftp_free(s); }
};
using SftpSession = std::unique_ptr<sftp_session_struct, SftpFree>;
struct AttrFree {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
using Attributes = std::unique_ptr<sftp_attributes_struct, AttrFree>;

// One SSH connection with its SFTP client. The SFTP client is freed before
// the connection.
struct sftpConn {
  // Declared before the SFTP client, because members are destroyed in reverse order and the client
  // works on this connection's session.
  std::unique_ptr<ssh::SSHConnection> conn;
  SftpSession sc;
  ~sftpConn() { Close(); }
  // Closes the SFTP client, then the SSH connection.
  void Close() {
    // Resetting an empty pointer does nothing, so the destructor can run this again after an
    // explicit Close.
    sc.reset();
    if (conn) conn->Close();
  }
};

// The text of the last SFTP failure.
base::Error sftpError(const sftpConn& c) {
  // The code belongs to the last SFTP request on the session. Call this before sending another
  // request, or the failure to be reported is overwritten.
  switch (sftp_get_error(c.sc.get())) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return base::New("file does not exist");
    case SSH_FX_PERMISSION_DENIED:
      return base::New("permission denied");
    case SSH_FX_FILE_ALREADY_EXISTS:
      return base::New("file already exists");
    case SSH_FX_FAILURE:
      return base::New("sftp: failure (SSH_FX_FAILURE)");
    default:
      break;
  }
  // Other codes, including those left when the transport broke, fall back to the SSH session's own
  // text, and an empty text becomes a fixed message.
  const char* text = ssh_get_error(c.conn->session());
  return base::New(text != nullptr && *text != '\0' ? text : "sftp: connection lost");
}

// Reads the same last-request code as sftpError, so it too must directly follow the call that
// failed.
bool notExist(const sftpConn& c) {
  const int code = sftp_get_error(c.sc.get());
  return code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_NO_SUCH_PATH;
}

// An SFTP path for a possibly empty remote path (the starting directory).
std::string orDot(const std::string& p) { return p.empty() ? "." : p; }

// Connects, checks the host key, logs in and starts the SFTP client.
base::Result<std::unique_ptr<sftpConn>> dial(const base::Context& ctx, const Destination& dest,
                                             const fileShareOptions& opts) {
  const std::string host = setting(dest, "host");
  std::string port = setting(dest, "port");
  if (port.empty()) port = "22";
  // The approved addresses are passed on to the connect step below, so the check and the
  // connection concern the same addresses and not two separate lookups of the name.
  auto approved = opts.resolver ? netguard::CheckHostAddrsWith(ctx, host, opts.resolver)
                                : netguard::CheckHostAddrs(ctx, host);
  if (!approved.ok()) return base::Errorf("host not permitted: {}", approved.error());
  const std::string address = base::JoinHostPort(host, port);
  const std::string user = setting(dest, "user");
  const std::string mode = setting(dest, "authMode");
  const std::string secret = setting(dest, "__credential");

  std::vector<ssh::AuthMethod> methods;
  // Only the exact word "key" selects a private key. An empty mode, or "Key", takes the password
  // branch.
  if (mode == "key") {
    auto key = ssh::parsePrivateKey(secret);
    if (!key.ok()) {
      // An empty secret would also fail to parse, but the line-break advice would mislead there,
      // so it gets its own message.
      if (secret.empty())
        return base::New(
            "parse private key: no credential reached the runner -- this destination has neither a typed "
            "credential nor a named secret");
      return base::Errorf("parse private key: {} (a PEM key must keep its line breaks)", key.error());
    }
    methods.push_back({ssh::AuthMethod::Kind::PublicKey, "", std::move(*key)});
  } else {
    // The same secret is offered in two ways, since a server may accept passwords only through
    // keyboard-interactive prompts.
    methods.push_back({ssh::AuthMethod::Kind::Password, secret, nullptr});
    methods.push_back({ssh::AuthMethod::Kind::KeyboardInteractive, secret, nullptr});
  }

  // Filled through hs.offered during the handshake. The lambda below captures it by reference, so
  // a failure before that point sees an empty list and a later one sees what the server offered.
  std::vector<std::string> offered;
  auto dialFailed = [&](const base::Error& err) {
    return base::Errorf("ssh dial: {}{}", err, sshAuthHint(user, address, mode, secret, offered));
  };
  int64_t portNum = -1;
  // The whole text must be a number: "22" passes, while "22x" stops at the x and is refused as an
  // unknown port.
  if (auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
      ec != std::errc() || p != port.data() + port.size())
    return dialFailed(base::New(fmt::format("dial tcp {}: unknown port", address)));
  auto sock = ssh::dialApproved(ctx, host, portNum, *approved, opts.connectLimit);
  if (!sock.ok()) return dialFailed(sock.error());
  auto conn = ssh::SSHConnection::Open(std::move(*sock));
  if (!conn.ok()) return dialFailed(conn.error());

  // Surrounding blanks and line breaks are dropped, as a pasted fingerprint often carries them.
  // The rest is compared exactly, because base64 is case-sensitive.
  const std::string want(base::TrimSpace(setting(dest, "fingerprint")));
  ssh::HandshakeSettings hs;
  hs.host = host;
  hs.port = portNum;
  hs.address = address;
  hs.user = user;
  hs.methods = &methods;
  hs.offered = &offered;
  hs.limit = std::chrono::milliseconds{0};
  // An empty expected fingerprint refuses every host key. The message carries the presented one,
  // so the owner can compare it with the server's and enter it.
  hs.hostKeyCheck = [&want](const ssh::PublicKey& presented) -> base::Error {
    const std::string fp = ssh::fingerprintSHA256(presented);
    if (want.empty() || fp != want) return base::New("host key fingerprint mismatch: server presented " + fp);
    return {};
  };
  auto presented = ssh::handshake(ctx, **conn, hs);
  if (!presented.ok()) return dialFailed(presented.error());

  auto c = std::make_unique<sftpConn>();
  c->conn = std::move(*conn);
  // The SFTP start-up ends with the job too.
  auto watch = ctx.OnDone([raw = c->conn.get()] { raw->Shutdown(); });
  c->sc.reset(sftp_new(c->conn->session()));
  // Both the allocation and the protocol start can fail. If the context has ended, its error is
  // the real cause and the session's text is only a consequence.
  if (!c->sc || sftp_init(c->sc.get()) != SSH_OK) {
    base::Error err = ctx.Err() ? ctx.Err() : base::New(ssh_get_error(c->conn->session()));
    c->Close();
    return base::Errorf("sftp client: {}", err);
  }
  return c;
}

// mkdir -p: existing directories are fine.
base::Error mkdirAll(sftpConn& c, const std::string& dir) {
  // Ends the recursion: for "/a/b" the parents are "/a" and then the empty string, which needs no
  // directory.
  if (dir.empty() || dir == "/" || dir == ".") return {};
  Attributes st(sftp_stat(c.sc.get(), dir.c_str()));
  if (st) {
    if (st->type == SSH_FILEXFER_TYPE_DIRECTORY) return {};
    return base::New(fmt::format("{}: not a directory", dir));
  }
  // Only a missing path leads on to creation. Any other failure, such as a denied one, is returned
  // as it is.
  if (!notExist(c)) return sftpError(c);
  const size_t slash = dir.rfind('/');
  // Parents come first, since SFTP's mkdir makes a single level: for "base/daily/q1" the order is
  // "base", "base/daily", "base/daily/q1".
  if (slash != std::string::npos)
    if (base::Error err = mkdirAll(c, dir.substr(0, slash))) return err;
  if (sftp_mkdir(c.sc.get(), dir.c_str(), 0755) != SSH_OK) {
    // Saved before the second stat, which would replace the last error code.
    base::Error err = sftpError(c);
    // Made meanwhile by someone else: fine.
    Attributes again(sftp_stat(c.sc.get(), dir.c_str()));
    if (again && again->type == SSH_FILEXFER_TYPE_DIRECTORY) return {};
    return err;
  }
  return {};
}

// Servers may omit times from the attributes, and then mtime holds nothing usable, so the result
// is a default Time. The value is in whole seconds.
base::Time modTime(const sftp_attributes_struct& a) {
  if (!(a.flags & SSH_FILEXFER_ATTR_ACMODTIME)) return {};
  return base::Time::FromUnix(static_cast<int64_t>(a.mtime), 0);
}

// Depth first from `dir` (whose relative path is `rel`), in the server's
// order, not following links to directories. A directory gone meanwhile is
// skipped.
base::Error walk(sftpConn& c, const std::string& dir, const std::string& rel, std::vector<FileInfo>& out) {
  struct DirClose {
    void operator()(sftp_dir d) const { sftp_closedir(d); }
  };
  std::unique_ptr<sftp_dir_struct, DirClose> d(sftp_opendir(c.sc.get(), orDot(dir).c_str()));
  // A directory that vanished between its parent's listing and this open counts as empty.
  if (!d) return notExist(c) ? base::Error{} : sftpError(c);
  std::vector<std::pair<std::string, Attributes>> entries;
  for (;;) {
    Attributes a(sftp_readdir(c.sc.get(), d.get()));
    if (!a) break;
    std::string name = a->name != nullptr ? a->name : "";
    if (name.empty() || name == "." || name == "..") continue;
    entries.emplace_back(std::move(name), std::move(a));
  }
  // sftp_readdir returns null both at the end and on failure. Only the end-of-directory mark tells
  // them apart, so without this check a broken listing would pass as a short one.
  if (!sftp_dir_eof(d.get())) return sftpError(c);
  // The handle is closed before descending, so a deep tree holds one open directory on the server
  // and not one for each level.
  d.reset();
  for (auto& [name, a] : entries) {
    // The first path is for the server, the second for the caller: under root "base", the file
    // q1/a.csv is read as "base/q1/a.csv" and listed as "q1/a.csv". The "/" case avoids a double
    // slash.
    const std::string child = dir.empty() ? name : (dir == "/" ? "/" + name : dir + "/" + name);
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    if (a->type == SSH_FILEXFER_TYPE_DIRECTORY) {
      if (base::Error err = walk(c, child, childRel, out)) return err;
      continue;
    }
    out.push_back({childRel, static_cast<int64_t>(a->size), modTime(*a)});
  }
  return {};
}

// The most bytes one SFTP write request carries: servers drop a connection
// whose request exceeds their message limit (OpenSSH's is 256 KiB).
constexpr size_t kWriteChunk = 128 * 1024;

// An open remote file; closed (its close error ignored) unless released.
struct FileClose {
  void operator()(sftp_file f) const { sftp_close(f); }
};
using RemoteFile = std::unique_ptr<sftp_file_struct, FileClose>;

// The uploader given by Open.
class sftpSession : public uploader {
 public:
  sftpSession(std::unique_ptr<sftpConn> conn, Destination dest, std::chrono::milliseconds limit)
      : conn_(std::move(conn)), dest_(std::move(dest)), limit_(limit) {}

  base::Result<std::string> Upload(const base::Context& ctx, std::string_view name,
                                   std::string_view data) override {
    auto p = shareRemotePath(dest_, name, "name", shareSeparators::slash);
    if (!p.ok()) return p.error();
    if (!conn_->sc) return base::New("sftp create: the session is closed");
    // The limit covers one upload, not the life of the session. When it expires the connection is
    // shut down, so later uploads on this session fail too.
    auto [uctx, cancel] = base::WithTimeout(ctx, limit_);
    auto watch = uctx.OnDone([raw = conn_->conn.get()] { raw->Shutdown(); });
    auto out = put(uctx, *p, data);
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
  // Writes `data` to a temporary file beside `p` and renames it over `p`.
  base::Result<std::string> put(const base::Context& ctx, const std::string& p, std::string_view data) {
    // A step that ran into the end of the context failed because of it.
    auto cause = [&](base::Error err) { return ctx.Err() ? ctx.Err() : err; };
    const size_t slash = p.rfind('/');
    // A name without a slash lies in the starting directory and "/a.csv" lies in the root, so
    // neither needs a directory made.
    if (slash != std::string::npos && slash > 0)
      if (base::Error err = mkdirAll(*conn_, p.substr(0, slash))) return base::Errorf("sftp mkdir: {}", cause(err));
    const std::string tmp = uploadTempPath(p);
    RemoteFile f(sftp_open(conn_->sc.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!f) return base::Errorf("sftp create: {}", cause(sftpError(*conn_)));
    // Removes the temporary file after a failure, where the connection
    // still allows it.
    auto fail = [&](std::string_view step, base::Error err) {
      // The file is closed before it is unlinked. Once the context has ended the connection is
      // shut down, so no removal is tried.
      f.reset();
      if (!ctx.Err()) sftp_unlink(conn_->sc.get(), tmp.c_str());
      return base::Errorf("{}: {}", step, cause(std::move(err)));
    };
    size_t off = 0;
    while (off < data.size()) {
      // Each request is capped and the offset moves by what was actually accepted, so short writes
      // are continued. With full writes, 300000 bytes go out as 131072, 131072 and 37856.
      const ssize_t n = sftp_write(f.get(), data.data() + off, std::min(data.size() - off, kWriteChunk));
      if (n <= 0) return fail("sftp write", sftpError(*conn_));
      off += static_cast<size_t>(n);
    }
    // Ownership is released first so that the handle is not closed twice. The result counts,
    // because a server may report a failed write only at close.
    if (sftp_close(f.release()) != SSH_OK) return fail("sftp close", sftpError(*conn_));
    // posix-rename replaces an existing file where the server offers it;
    // a plain SFTP rename refuses to, so the old file goes first there.
    if (sftp_rename(conn_->sc.get(), tmp.c_str(), p.c_str()) != SSH_OK) {
      // Uses lstat so that a link under the final name is itself replaced, not its target. A
      // directory there is never removed, and the upload fails instead.
      Attributes st(ctx.Err() ? nullptr : sftp_lstat(conn_->sc.get(), p.c_str()));
      if (!st || st->type == SSH_FILEXFER_TYPE_DIRECTORY || sftp_unlink(conn_->sc.get(), p.c_str()) != SSH_OK ||
          sftp_rename(conn_->sc.get(), tmp.c_str(), p.c_str()) != SSH_OK)
        return fail("sftp rename", sftpError(*conn_));
    }
    std::string_view rest = p;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return "sftp://" + setting(dest_, "host") + "/" + std::string(rest);
  }

  std::unique_ptr<sftpConn> conn_;
  Destination dest_;
  std::chrono::milliseconds limit_;
};

// The stream given by Download; it owns its connection, and the end of the
// job's context closes that connection.
class sftpDownloadCloser : public ReadStream {
 public:
  sftpDownloadCloser(std::unique_ptr<sftpConn> conn, RemoteFile f, const base::Context& ctx)
      : conn_(std::move(conn)),
        file_(std::move(f)),
        ctx_(ctx),
        watch_(ctx.OnDone([raw = conn_->conn.get()] { raw->Shutdown(); })) {}
  ~sftpDownloadCloser() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (!file_) return base::New("sftp read: the stream is closed");
    const ssize_t n = sftp_read(file_.get(), buf.data(), buf.size());
    if (n < 0) return base::Errorf("sftp read: {}", ctx_.Err() ? ctx_.Err() : sftpError(*conn_));
    // Zero means the end of the file.
    return static_cast<size_t>(n);
  }

  base::Error Close() override {
    // The file pointer doubles as the open flag, so a second Close, such as the destructor's, does
    // nothing.
    if (!file_) return {};
    base::Error err;
    // The close error is read while the SFTP client still exists, since closing the connection
    // frees it.
    if (sftp_close(file_.release()) != SSH_OK) err = sftpError(*conn_);
    watch_.Stop();
    conn_->Close();
    return err;
  }

 private:
  // Declared before the file: the file is closed before its connection.
  std::unique_ptr<sftpConn> conn_;
  RemoteFile file_;
  base::Context ctx_;
  base::DoneRegistration watch_;
};

}  // namespace

std::string sshAuthHint(std::string_view user, std::string_view address, std::string_view mode,
                        std::string_view secret, const std::vector<std::string>& offered) {
  // With a secret present and no methods offered, the failure came before the server named any, so
  // a login hint would not apply.
  if (offered.empty() && !secret.empty()) return "";
  const std::string m = mode.empty() ? "password" : std::string(mode);
  std::string hint = fmt::format(" [dialled {}@{} in {} mode", user, address, m);
  if (secret.empty()) hint += ", and no credential reached the runner -- it has neither a typed credential nor a named secret";
  if (!offered.empty()) {
    hint += fmt::format("; the server offered [{}]", fmt::join(offered, " "));
    bool takesPassword = false;
    // Either method can carry a password, so one of them is enough to leave out the last remark.
    for (const auto& o : offered) takesPassword |= o == "password" || o == "keyboard-interactive";
    if (m == "password" && !takesPassword) hint += " and so will not take a password at all";
  }
  return hint + "]";
}

base::Result<std::unique_ptr<uploader>> sftpWriter::Open(const base::Context& ctx, Destination dest) {
  auto c = dial(ctx, dest, opts_);
  if (!c.ok()) return c.error();
  // The session takes over both the connection and the destination, so it can outlive this call.
  return std::unique_ptr<uploader>(std::make_unique<sftpSession>(std::move(*c), std::move(dest), opts_.uploadLimit));
}

base::Result<std::string> sftpWriter::Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                             std::string_view data) {
  // A refused name makes no connection.
  if (auto p = shareRemotePath(dest, name, "name", shareSeparators::slash); !p.ok()) return p.error();
  auto s = Open(ctx, std::move(dest));
  if (!s.ok()) return s.error();
  auto out = (*s)->Upload(ctx, name, data);
  (void)(*s)->Close();
  return out;
}

// Tests the whole way to the destination: address, host key, login and the existence of its path.
// Nothing is written.
base::Error sftpWriter::Probe(const base::Context& ctx, Destination dest) {
  if (auto p = shareRemotePath(dest, "", "name", shareSeparators::slash); !p.ok()) return p.error();
  auto c = dial(ctx, dest, opts_);
  if (!c.ok()) return c.error();
  auto watch = ctx.OnDone([raw = (*c)->conn.get()] { raw->Shutdown(); });
  const std::string p = orDot(setting(dest, "path"));
  Attributes st(sftp_stat((*c)->sc.get(), p.c_str()));
  base::Error err;
  if (!st) err = base::Errorf("stat {}: {}", base::Quote(p), ctx.Err() ? ctx.Err() : sftpError(**c));
  watch.Stop();
  (*c)->Close();
  return err;
}

base::Result<std::vector<FileInfo>> sftpWriter::List(const base::Context& ctx, Destination dest,
                                                     std::string_view sub) {
  auto rootPath = shareRemotePath(dest, sub, "sub-path", shareSeparators::slash);
  if (!rootPath.ok()) return rootPath.error();
  const std::string& root = *rootPath;
  auto c = dial(ctx, dest, opts_);
  if (!c.ok()) return c.error();
  auto watch = ctx.OnDone([raw = (*c)->conn.get()] { raw->Shutdown(); });
  std::vector<FileInfo> out;
  base::Error err;
  Attributes st(sftp_lstat((*c)->sc.get(), orDot(root).c_str()));
  if (!st) {
    // A missing root is an empty listing, not an error.
    if (!notExist(**c)) err = sftpError(**c);
  } else if (st->type == SSH_FILEXFER_TYPE_DIRECTORY) {
    err = walk(**c, root, "", out);
  }
  // Replaces an error that the shutdown caused. A listing that finished just before the context
  // ended is still returned.
  if (err && ctx.Err()) err = ctx.Err();
  watch.Stop();
  (*c)->Close();
  if (err) return base::Errorf("sftp walk: {}", err);
  return out;
}

base::Result<Downloaded> sftpWriter::Download(const base::Context& ctx, Destination dest, std::string_view name) {
  auto p = shareRemotePath(dest, name, "name", shareSeparators::slash);
  if (!p.ok()) return p.error();
  auto c = dial(ctx, dest, opts_);
  if (!c.ok()) return c.error();
  RemoteFile f;
  {
    // This watch covers only the open and is gone before the stream registers its own, which then
    // guards the reads.
    auto watch = ctx.OnDone([raw = (*c)->conn.get()] { raw->Shutdown(); });
    f.reset(sftp_open((*c)->sc.get(), orDot(*p).c_str(), O_RDONLY, 0));
  }
  if (!f) {
    base::Error err = ctx.Err() ? ctx.Err() : sftpError(**c);
    (*c)->Close();
    return base::Errorf("sftp open: {}", err);
  }
  Downloaded d;
  d.stream = std::make_unique<sftpDownloadCloser>(std::move(*c), std::move(f), ctx);
  return d;
}

}  // namespace wendrel::fetch
