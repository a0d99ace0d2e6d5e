/*
 * Delivers a batch of events to a syslog collector over TLS. newSyslogSender checks the settings
 * and prepares the TLS configuration, so bad certificates are reported before any delivery. Send
 * then formats the whole batch, dials through the network guard, shakes hands, writes once and
 * waits for the collector to close. Each call uses its own connection.
 */
#include "logexport/syslog.h"

#include <fmt/format.h>

#include <chrono>
#include <charconv>
#include <ctime>

#include "base/hostport.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "logexport/redact.h"
#include "logexport/tlsclient.h"
#include "netguard/netguard.h"

namespace wendrel::logexport {

namespace {

// How long the sender waits, after its close notification, for the
// collector to end its side of the session.
constexpr std::chrono::milliseconds kCloseWait{2000};

constexpr size_t kMaxField = 48;
// Tighter than kMaxField, so syslogMessage cuts the event ID a second time after syslogField.
constexpr size_t kMaxMsgID = 32;

// Lower numbers are more severe. The match is case-sensitive, so "INFO" and unknown names get 5.
int syslogSeverity(std::string_view s) {
  if (s == "info") return 6;
  if (s == "warn") return 4;
  if (s == "error") return 3;
  return 5;
}

// 2024-05-01T12:34:56.789012Z: UTC, microseconds truncated.
std::string syslogTimestamp(const base::Time& t) {
  int64_t secs = t.unix_seconds;
  // Days and seconds of the day by floor division (timestamps before 1970 included).
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  // Always 0 to 86399: for secs = -1, days is -1 and this gives 86399, the last second of 1969.
  int64_t sod = secs - days * 86400;
  // Civil date from days since the epoch (Howard Hinnant's algorithm).
  int64_t z = days + 719468;
  // Years are counted from 1 March here, which puts the leap day last. For 2024-05-01, days is
  // 19844, era 5, doe 8827, yoe 24, doy 61 and mp 2, giving day 1 of month 5.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the previous March-based year.
  if (m <= 2) y++;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y, m, d, sod / 3600, sod / 60 % 60, sod % 60,
                     t.nanos / 1000);
}

class syslogSender : public Sender {
 public:
  std::string addr;
  std::shared_ptr<SSL_CTX> tlsConf;
  std::string serverName;
  std::string appName;
  int facility = 16;
  redactor redact;

  base::Error Send(const base::Context& ctx, const std::vector<Event>& events) override {
    if (events.empty()) return {};
    // Formatted before dialling, so a batch that cannot be formatted opens no connection.
    auto body = formatSyslog(events, appName, facility);
    if (!body) return body.error();
    auto fd = netguard::GuardedDialer().Dial(ctx, "tcp", addr);
    if (!fd) return fd.error();
    tlsConn conn(ctx, base::UniqueFd(*fd), addr);
    if (auto err = conn.handshake(tlsConf.get(), serverName)) return err;
    base::Error err = conn.write(*body);
    // A finished write does not prove acceptance; a late refusal shows up only while waiting for
    // the collector's close.
    if (!err) err = conn.close(kCloseWait);
    // With TLS 1.3 a collector checks the client certificate only after the
    // client's handshake is done, and answers a refusal with an alert
    // instead of taking the messages.
    if (err && !conn.peerAlert().empty()) {
      return tenantError("the syslog collector ended the TLS session with the alert " + base::Quote(conn.peerAlert()) +
                         "; check the client certificate and key");
    }
    return err;
  }
};

}  // namespace

int syslogFacilityCode(std::string_view name) {
  name = base::TrimSpace(name);
  if (name == "user") return 1;
  if (name.substr(0, 5) != "local") return 16;
  std::string_view n = name.substr(5);
  if (!n.empty() && n[0] == '+') n.remove_prefix(1);  // a leading "-" is left to from_chars
  if (n.empty() || n[0] == '+') return 16;
  // "local07" gives 23 and "local+3" gives 19, while "local8" and "local-1" fail the range check
  // and give 16.
  long v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc() || p != n.data() + n.size() || v < 0 || v > 7) return 16;
  return 16 + static_cast<int>(v);
}

std::string syslogField(std::string_view s) {
  s = base::TrimSpace(s);
  std::string out;
  while (!s.empty()) {
    base::utf8::Rune r = base::utf8::DecodeRune(s);
    // At least one byte is consumed each round, or the loop would not end.
    size_t n = r.size == 0 ? 1 : r.size;
    out += (n == 1 && static_cast<unsigned char>(s[0]) >= 33 && static_cast<unsigned char>(s[0]) <= 126) ? s[0] : '_';
    s.remove_prefix(n);
  }
  if (out.empty()) return "-";
  // The output is pure ASCII by now, so the cut cannot split a character.
  if (out.size() > kMaxField) out.resize(kMaxField);
  return out;
}

base::Result<std::string> syslogMessage(std::string_view appName, int facility, const Event& e) {
  std::string msgid = syslogField(e.ID);
  if (msgid.size() > kMaxMsgID) msgid.resize(kMaxMsgID);
  // Facility 16 with "info" gives 16 * 8 + 6 = 134. The lone "-" stands for absent structured
  // data, and the three bytes after it are the UTF-8 byte order mark.
  std::string out = fmt::format("<{}>1 {} {} {} {} {} - \xEF\xBB\xBF", facility * 8 + syslogSeverity(e.Severity),
                                syslogTimestamp(e.Timestamp), syslogField(e.Tenant), syslogField(appName),
                                syslogField(e.Stream), msgid);
  out += EventJSON(e, true);
  return out;
}

base::Result<std::string> formatSyslog(std::span<const Event> events, std::string_view appName, int facility) {
  std::string out;
  for (const Event& e : events) {
    auto m = syslogMessage(appName, facility, e);
    if (!m) return m.error();
    // Counts bytes, not characters, and includes the byte order mark. Frames have no separator, so
    // a wrong count would misplace the start of the following ones.
    out += std::to_string(m->size());
    out += ' ';
    out += *m;
  }
  return out;
}

base::Result<std::unique_ptr<Sender>> newSyslogSender(std::string_view type, const Settings& values,
                                                      const Settings& secrets, const Options&) {
  std::string host = setting(values, "host");
  if (host.empty()) return base::New("log export: the syslog destination has no host");
  std::string port = setting(values, "port");
  if (port.empty()) port = "6514";
  std::string app = setting(values, "app_name");
  if (app.empty()) app = "plovara";

  auto conf = newTLSClientConfig(setting(values, "ca_cert"));
  if (!conf) return conf.error();
  std::string clientCert = setting(values, "client_cert");
  if (!clientCert.empty()) {
    std::string key = setting(secrets, "client_key");
    if (key.empty()) return tenantError("a client certificate was given with no private key; name the secret holding its key");
    // Has to happen before the context is moved into the sender below.
    if (!useClientPair(conf->get(), clientCert, key)) {
      return tenantError(
          "the client certificate and key are not a usable pair; check that the key belongs to the certificate and "
          "that both are PEM");
    }
  }

  auto s = std::make_unique<syslogSender>();
  // An IPv6 literal needs brackets before the port, as in [::1]:6514; serverName keeps the bare
  // address for the certificate check.
  s->addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  s->tlsConf = std::move(*conf);
  s->serverName = host;
  s->appName = app;
  s->facility = syslogFacilityCode(setting(values, "facility"));
  s->redact = newRedactor(type, values, secrets);
  return std::unique_ptr<Sender>(std::move(s));
}

}  // namespace wendrel::logexport
