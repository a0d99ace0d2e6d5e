#include "fetch/smb.h"

#include <algorithm>
#include <charconv>

#include "base/hostport.h"
#include "base/strings.h"
#include "fetch/smbhelper.h"
#include "fetch/smbwire.h"

namespace wendrel::fetch {

namespace wire = smbwire;

namespace {

// The most one write request carries.
constexpr size_t kWriteChunk = 1 << 20;

// The error of an answer: the helper's step and text, the text wrapping the
// egress guard's refusal when the guard refused a connection.
base::Error answerError(std::string_view payload) {
  wire::Reader r(payload.substr(1));
  if (static_cast<uint8_t>(payload[0]) != wire::opErr) return base::New("malformed answer from the SMB helper");
  const std::string step = r.Str().value_or(""), text = r.Str().value_or("");
  const bool refused = r.U8().value_or(0) != 0;
  base::Error cause = refused ? base::Wrap(netguard::ErrAddressRefused, text) : base::New(text);
  if (step.empty()) return cause;
  return base::Wrap(cause, step + ": " + text);
}

// One helper with a connection, session and mounted share.
struct smbConn {
  std::unique_ptr<smbHelper> helper;
  bool broken = false;  // the helper was ended; every later step fails

  // Sends a request; an answer other than opOK (or `want`) is an error
  // of `step` (given whole by the helper when it names its own step). When
  // the helper ended (killed at the end of `ctx`), the error is the
  // context's, as the cause of `step`.
  base::Result<std::string> call(const base::Context& ctx, std::string_view step, const std::string& frame,
                                 wire::Op want = wire::opOK) {
    if (broken) return fail(step, ctx.Err() ? ctx.Err() : base::New("the connection was closed"));
    auto answer = helper->Call(frame);
    if (!answer.ok()) {
      broken = true;
      helper->Kill();
      return fail(step, ctx.Err() ? ctx.Err() : answer.error());
    }
    const auto op = static_cast<uint8_t>((*answer)[0]);
    if (op == want) return answer;
    if (op != wire::opErr) return fail(step, base::New("malformed answer from the SMB helper"));
    wire::Reader r(std::string_view(*answer).substr(1));
    if (!r.Str().value_or("").empty()) return answerError(*answer);
    return fail(step, answerError(*answer));
  }

  static base::Error fail(std::string_view step, base::Error err) {
    if (step.empty()) return err;
    return base::Errorf("{}: {}", step, err);
  }

  // Unmounts, logs off, closes the connection and ends the helper.
  void Close() {
    if (helper) helper->Close();
  }
  ~smbConn() { Close(); }
};

// Starts a helper and connects it to the first approved address that
// answers: an address that cannot be reached moves on to the next, whatever
// its family.
base::Result<std::unique_ptr<smbConn>> dial(const base::Context& ctx, const Destination& dest,
                                            const fileShareOptions& opts) {
  const std::string host = setting(dest, "host");
  std::string port = setting(dest, "port");
  if (port.empty()) port = "445";
  const std::string share = setting(dest, "share");
  if (share.empty()) return base::Errorf("mount share {}: the destination names no share", base::Quote(share));
  auto approved = opts.resolver ? netguard::CheckHostAddrsWith(ctx, host, opts.resolver)
                                : netguard::CheckHostAddrs(ctx, host);
  if (!approved.ok()) return base::Errorf("host not permitted: {}", approved.error());
  uint16_t portNum = 0;
  if (auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
      ec != std::errc() || p != port.data() + port.size())
    return base::New(fmt::format("dial: dial tcp {}: unknown port", base::JoinHostPort(host, port)));

  auto helper = smbHelper::Start(opts.smbHelper);
  if (!helper.ok()) return base::Errorf("dial: {}", helper.error());
  auto conn = std::make_unique<smbConn>();
  conn->helper = std::move(*helper);
  wire::Writer req(wire::opConnect);
  req.U32(static_cast<uint32_t>(approved->size()));
  for (const auto& a : *approved) req.Str(a.String());
  req.U16(portNum)
      .Str(setting(dest, "user"))
      .Str(setting(dest, "__credential"))
      .Str(setting(dest, "domain"))
      .Str(share)
      .U64(static_cast<uint64_t>(opts.connectLimit.count()));
  base::Result<std::string> answer = base::New("");
  {
    auto watch = ctx.OnDone([h = conn->helper.get()] { h->Kill(); });
    answer = conn->helper->Call(req.Done());
  }
  if (ctx.Err() && !answer.ok()) {
    return conn->helper->Connected() ? base::Errorf("smb session: {}", ctx.Err()) : base::Errorf("dial: {}", ctx.Err());
  }
  if (!answer.ok()) return base::Errorf("dial: {}", answer.error());
  if (static_cast<uint8_t>((*answer)[0]) != wire::opOK) return answerError(*answer);
  return conn;
}

// The share path of a "/" remote path: one leading "/" removed, "\" for "/".
std::string toSharePath(std::string p) {
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

base::Result<std::string> sharePathOf(const Destination& dest, std::string_view name, std::string_view what) {
  auto p = shareRemotePath(dest, name, what, shareSeparators::slashBackslash);
  if (!p.ok()) return p.error();
  return toSharePath(*p);
}

// The "/" form of a share path, as uploadTempPath takes it.
std::string slashed(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// The uploader given by Open.
class smbSession : public uploader {
 public:
  smbSession(std::unique_ptr<smbConn> conn, Destination dest, std::chrono::milliseconds limit)
      : conn_(std::move(conn)), dest_(std::move(dest)), limit_(limit) {}

  base::Result<std::string> Upload(const base::Context& ctx, std::string_view name,
                                   std::string_view data) override {
    auto p = sharePathOf(dest_, name, "name");
    if (!p.ok()) return p.error();
    if (!conn_->helper) return base::New("smb create: the session is closed");
    auto [uctx, cancel] = base::WithTimeout(ctx, limit_);
    // The end of the upload's context ends the helper, and with it the
    // connection; later uploads through this session fail.
    auto watch = uctx.OnDone([h = conn_->helper.get()] { h->Kill(); });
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
  // Writes `data` to a temporary file beside `p`, then renames it over `p`.
  base::Result<std::string> put(const base::Context& ctx, const std::string& p, std::string_view data) {
    const std::string tmp = toSharePath(uploadTempPath(slashed(p)));
    auto begun = conn_->call(ctx, "smb create", wire::Writer(wire::opPutBegin).Str(p).Str(tmp).Done());
    if (!begun.ok()) return begun.error();
    size_t off = 0;
    do {
      const size_t n = std::min(data.size() - off, kWriteChunk);
      if (n == 0) break;
      auto wrote = conn_->call(ctx, "smb write", wire::Writer(wire::opPutData).Str(data.substr(off, n)).Done());
      if (!wrote.ok()) return wrote.error();
      off += n;
    } while (off < data.size());
    auto done = conn_->call(ctx, "smb close", wire::Writer(wire::opPutEnd).Str(p).Done());
    if (!done.ok()) return done.error();
    return "\\\\" + setting(dest_, "host") + "\\" + setting(dest_, "share") + "\\" + p;
  }

  std::unique_ptr<smbConn> conn_;
  Destination dest_;
  std::chrono::milliseconds limit_;
};

// The stream given by Download; it owns its helper, and the end of the
// job's context ends that helper.
class smbDownloadCloser : public ReadStream {
 public:
  smbDownloadCloser(std::unique_ptr<smbConn> conn, const base::Context& ctx)
      : conn_(std::move(conn)), ctx_(ctx), watch_(ctx.OnDone([h = conn_->helper.get()] { h->Kill(); })) {}
  ~smbDownloadCloser() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return base::New("smb read: the stream is closed");
    auto answer = conn_->call(ctx_, "smb read", wire::Writer(wire::opRead).U64(buf.size()).Done(), wire::opData);
    if (!answer.ok()) return answer.error();
    wire::Reader r(std::string_view(*answer).substr(1));
    auto data = r.Str();
    if (!data || data->size() > buf.size()) return base::New("smb read: malformed answer from the SMB helper");
    std::copy(data->begin(), data->end(), buf.begin());
    return data->size();
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    base::Error err;
    if (!conn_->broken) {
      auto answer = conn_->call(ctx_, "", wire::Writer(wire::opCloseRead).Done());
      if (!answer.ok()) err = answer.error();
    }
    watch_.Stop();
    conn_->Close();
    return err;
  }

 private:
  std::unique_ptr<smbConn> conn_;
  base::Context ctx_;
  base::DoneRegistration watch_;
  bool closed_ = false;
};

}  // namespace

std::string smbPath(const Destination& dest, std::string_view name) {
  auto p = sharePathOf(dest, name, "name");
  return p.ok() ? *p : std::string();
}

base::Result<std::unique_ptr<uploader>> smbWriter::Open(const base::Context& ctx, Destination dest) {
  auto c = dial(ctx, dest, opts_);
  if (!c.ok()) return c.error();
  return std::unique_ptr<uploader>(std::make_unique<smbSession>(std::move(*c), std::move(dest), opts_.uploadLimit));
}

base::Result<std::string> smbWriter::Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                            std::string_view data) {
  // A refused name makes no connection.
  if (auto p = sharePathOf(dest, name, "name"); !p.ok()) return p.error();
  auto s = Open(ctx, std::move(dest));
  if (!s.ok()) return s.error();
  auto out = (*s)->Upload(ctx, name, data);
  (void)(*s)->Close();
  return out;
}

base::Error smbWriter::Probe(const base::Context& ctx, Destination dest) {
  if (auto p = sharePathOf(dest, "", "name"); !p.ok()) return p.error();
  auto conn = dial(ctx, dest, opts_);
  if (!conn.ok()) return conn.error();
  // `path` as given: one leading "/" removed, "\" for "/"; not cleaned.
  const std::string p = toSharePath(setting(dest, "path"));
  base::Error err;
  if (!p.empty()) {
    auto watch = ctx.OnDone([h = (*conn)->helper.get()] { h->Kill(); });
    auto answer = (*conn)->call(ctx, fmt::format("stat {}", base::Quote(p)), wire::Writer(wire::opStat).Str(p).Done());
    if (!answer.ok()) err = answer.error();
  }
  (*conn)->Close();
  return err;
}

base::Result<std::vector<FileInfo>> smbWriter::List(const base::Context& ctx, Destination dest,
                                                    std::string_view sub) {
  auto root = sharePathOf(dest, sub, "sub-path");
  if (!root.ok()) return root.error();
  auto conn = dial(ctx, dest, opts_);
  if (!conn.ok()) return conn.error();
  base::Result<std::string> answer = base::New("");
  {
    auto watch = ctx.OnDone([h = (*conn)->helper.get()] { h->Kill(); });
    answer = (*conn)->call(ctx, fmt::format("smb readdir {}", base::Quote(*root)),
                           wire::Writer(wire::opList).Str(*root).Done(), wire::opEntries);
  }
  (*conn)->Close();
  if (!answer.ok()) return answer.error();
  wire::Reader r(std::string_view(*answer).substr(1));
  std::vector<FileInfo> out;
  const uint32_t n = r.U32().value_or(0);
  for (uint32_t i = 0; i < n; ++i) {
    auto rel = r.Str();
    auto size = r.U64(), sec = r.U64();
    auto nsec = r.U32();
    if (!rel || !size || !sec || !nsec) return base::New("smb readdir: malformed answer from the SMB helper");
    out.push_back({*rel, static_cast<int64_t>(*size),
                   base::Time::FromUnix(static_cast<int64_t>(*sec), static_cast<int32_t>(*nsec))});
  }
  return out;
}

base::Result<Downloaded> smbWriter::Download(const base::Context& ctx, Destination dest, std::string_view name) {
  auto p = sharePathOf(dest, name, "name");
  if (!p.ok()) return p.error();
  auto conn = dial(ctx, dest, opts_);
  if (!conn.ok()) return conn.error();
  base::Result<std::string> answer = base::New("");
  {
    auto watch = ctx.OnDone([h = (*conn)->helper.get()] { h->Kill(); });
    answer = (*conn)->call(ctx, "smb open", wire::Writer(wire::opOpenRead).Str(*p).Done());
  }
  if (!answer.ok()) {
    (*conn)->Close();
    return answer.error();
  }
  Downloaded d;
  d.stream = std::make_unique<smbDownloadCloser>(std::move(*conn), ctx);
  return d;
}

}  // namespace wendrel::fetch
