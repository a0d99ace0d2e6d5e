#include "runner/config.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/uuid.h"
#include "netguard/netguard.h"
#include "version/version.h"

namespace wendrel::runner {

namespace {

std::string_view getenvView(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// strconv.ParseInt(s, 10, 64): an optional sign and at least one digit.
bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    if (n > (limit - d) / 10) return false;
    n = n * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

std::string stringOr(const char* name, std::string_view def) {
  std::string_view v = getenvView(name);
  return std::string(v.empty() ? def : v);
}

// The scheme of a URL as Go's url.Parse finds it, lower-cased, or a parse
// error in Go's words ("missing protocol scheme", "invalid port ...").
base::Result<std::string> urlScheme(std::string_view raw);

}  // namespace

int64_t getenvInt(const char* name, int64_t def) {
  int64_t v;
  return parseInt64(getenvView(name), v) ? v : def;
}

int64_t getenvInt64(const char* name, int64_t def) {
  int64_t v;
  return parseInt64(getenvView(name), v) && v > 0 ? v : def;
}

bool getenvBool(const char* name, bool def) {
  return base::ParseBool(getenvView(name)).value_or(def);
}

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// True when `seconds` counted in nanoseconds fits a signed 64-bit integer.
bool secondsFit(int64_t seconds) {
  return seconds <= std::numeric_limits<int64_t>::max() / kNanosPerSecond &&
         seconds >= std::numeric_limits<int64_t>::min() / kNanosPerSecond;
}

// Reads a duration variable given in whole seconds (the default when unset or
// unparsable). A value whose nanoseconds overflow 64 bits, or one of zero or
// less when `positive`, adds a message to `problems` and keeps the default.
std::chrono::nanoseconds secondsSetting(const char* name, int64_t defSeconds, bool positive,
                                        std::vector<std::string>& problems) {
  int64_t v;
  if (!parseInt64(getenvView(name), v)) return std::chrono::nanoseconds(defSeconds * kNanosPerSecond);
  if (positive && v <= 0) {
    problems.push_back(fmt::format("{} must be a positive number of seconds", name));
    v = defSeconds;
  } else if (!secondsFit(v)) {
    problems.push_back(fmt::format("{} is too large", name));
    v = defSeconds;
  }
  return std::chrono::nanoseconds(v * kNanosPerSecond);
}

}  // namespace

std::chrono::nanoseconds getenvSeconds(const char* name, int64_t defSeconds) {
  int64_t v;
  // A count of seconds whose nanoseconds overflow 64 bits gives the default
  // rather than a wrapped-around duration (LoadConfig refuses such values).
  if (!parseInt64(getenvView(name), v) || !secondsFit(v)) v = defSeconds;
  return std::chrono::nanoseconds(v * kNanosPerSecond);
}

base::Error validateServerURL(std::string_view raw, bool allowInsecure) {
  auto scheme = urlScheme(raw);
  if (!scheme.ok()) return base::Errorf("PLV_RUNNER_SERVER_URL is not a valid URL: {}", scheme.error());
  if (*scheme == "https") return {};
  if (*scheme == "http") {
    if (allowInsecure) return {};
    return base::New(
        "refusing to connect to a non-HTTPS server URL; set PLV_RUNNER_ALLOW_INSECURE=true to allow plaintext "
        "(local dev only)");
  }
  return base::New(
      fmt::format("PLV_RUNNER_SERVER_URL has unsupported scheme {}; expected https://", base::Quote(*scheme)));
}

base::Result<Config> LoadConfig() {
  Config cfg;
  cfg.ServerURL = std::string(getenvView("PLV_RUNNER_SERVER_URL"));
  cfg.APIKey = std::string(getenvView("PLV_RUNNER_KEY"));
  cfg.TLSCertFile = std::string(getenvView("PLV_RUNNER_TLS_CERT"));
  cfg.TLSKeyFile = std::string(getenvView("PLV_RUNNER_TLS_KEY"));

  std::vector<std::string> problems;
  if (cfg.ServerURL.empty()) problems.emplace_back("PLV_RUNNER_SERVER_URL is required");
  if (cfg.APIKey.empty())
    problems.emplace_back("PLV_RUNNER_KEY is required");
  else if (cfg.APIKey.compare(0, kRunnerKeyPrefix.size(), kRunnerKeyPrefix) != 0)
    problems.push_back(fmt::format("PLV_RUNNER_KEY must start with {}", kRunnerKeyPrefix));
  // An interval of zero or less would make every wait end at once (poll)
  // or could not drive the heartbeat ticker, and a count of seconds beyond
  // what 64-bit nanoseconds hold cannot be a duration: both are refused. A
  // job timeout of zero or less is left to the runner service's default.
  cfg.PollInterval = secondsSetting("PLV_RUNNER_POLL_INTERVAL", kDefaultPollInterval.count(), true, problems);
  cfg.HeartbeatInterval =
      secondsSetting("PLV_RUNNER_HEARTBEAT_INTERVAL", kDefaultHeartbeatInterval.count(), true, problems);
  cfg.JobTimeout = secondsSetting("PLV_RUNNER_JOB_TIMEOUT", kDefaultJobTimeout.count(), false, problems);
  if (cfg.TLSCertFile.empty() != cfg.TLSKeyFile.empty())
    problems.emplace_back("PLV_RUNNER_TLS_CERT and PLV_RUNNER_TLS_KEY must be set together");
  if (!problems.empty()) return base::New(fmt::format("runner config errors: {}", fmt::join(problems, "; ")));

  cfg.AllowInsecure = getenvBool("PLV_RUNNER_ALLOW_INSECURE", false);
  if (auto err = netguard::ConfigureFromEnv()) return err;
  if (auto err = validateServerURL(cfg.ServerURL, cfg.AllowInsecure)) return err;

  cfg.MaxConcurrent = getenvInt("PLV_RUNNER_CONCURRENCY", 0);
  if (cfg.MaxConcurrent < 0) cfg.MaxConcurrent = 0;
  cfg.HookMaxBody = getenvInt64("PLV_RUNNER_HOOK_MAX_BODY_BYTES", kDefaultHookMaxBody);
  cfg.LogFormat = stringOr("PLV_LOG_FORMAT", kDefaultLogFormat);
  cfg.LogLevel = stringOr("PLV_LOG_LEVEL", kDefaultLogLevel);
  cfg.HTTPAddr = stringOr("PLV_RUNNER_HTTP_ADDR", kDefaultHTTPAddr);
  cfg.SentryEnabled = getenvView("PLV_RUNNER_SENTRY") != "off";
  cfg.HooksEnabled = false;
  return cfg;
}

base::Error HardenProcess() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return base::New(fmt::format("PR_SET_DUMPABLE: {}", base::ErrnoText(errno)));
  return {};
}

OpenFileLimits OpenFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  return {static_cast<uint64_t>(rl.rlim_cur), static_cast<uint64_t>(rl.rlim_max)};
}

base::Error raiseOpenFileLimit(const RlimitCalls& calls, OpenFileLimits& out) {
  out = {};
  struct rlimit rl {};
  if (calls.get(&rl) != 0) return base::New(fmt::format("getrlimit: {}", base::ErrnoText(errno)));
  uint64_t hard = static_cast<uint64_t>(rl.rlim_max);
  struct rlimit want = rl;
  want.rlim_cur = hard > kMaxOpenFiles ? kMaxOpenFiles : rl.rlim_max;
  if (calls.set(&want) != 0) {
    out.hard = hard;
    return base::New(fmt::format("setrlimit: {}", base::ErrnoText(errno)));
  }
  struct rlimit now {};
  if (calls.get(&now) == 0) out = {static_cast<uint64_t>(now.rlim_cur), static_cast<uint64_t>(now.rlim_max)};
  return {};
}

base::Error RaiseOpenFileLimit(OpenFileLimits& out) {
  return raiseOpenFileLimit({[](struct rlimit* rl) { return getrlimit(RLIMIT_NOFILE, rl); },
                             [](const struct rlimit* rl) { return setrlimit(RLIMIT_NOFILE, rl); }},
                            out);
}

namespace {

std::string newUUID() {
  auto id = base::Uuid::NewRandom();
  if (!id.ok()) throw std::runtime_error(id.error().message());
  return id->String();
}

}  // namespace

// The platform as Go names it (GOOS/GOARCH) for the processor this was
// built for.
constexpr const char* kPlatform =
#if defined(__x86_64__)
    "linux/amd64";
#elif defined(__aarch64__)
    "linux/arm64";
#elif defined(__i386__)
    "linux/386";
#elif defined(__arm__)
    "linux/arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "linux/riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "linux/ppc64le";
#elif defined(__s390x__)
    "linux/s390x";
#else
    "linux/unknown";
#endif

ReplicaInfo ResolveReplica() {
  ReplicaInfo r;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) r.Hostname = host;
  if (auto v = getenvView("PLV_RUNNER_REPLICA_ID"); !v.empty())
    r.Ref = std::string(v);
  else if (auto c = getenvView("CONTAINER_APP_REPLICA_NAME"); !c.empty())
    r.Ref = std::string(c);
  else if (!r.Hostname.empty())
    r.Ref = r.Hostname;
  else
    r.Ref = newUUID();
  r.Version = version::Version();
  r.Platform = kPlatform;
  r.StartedAt = base::Time::Now();
  r.EffectiveConcurrency = 0;
  return r;
}

// ---- URL scheme, the way Go's url.Parse finds and checks it ----

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The parser's error, naming the URL without its password.
base::Error parseErr(std::string_view raw, const std::string& what) {
  return base::New(fmt::format("parse {}: {}", base::Quote(RedactedURL(raw)), what));
}

// Percent escapes must be complete ("%zz" and a trailing "%" are refused).
bool checkEscapes(std::string_view s, std::string& bad) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      bad = std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return false;
    }
    i += 2;
  }
  return true;
}

// Characters allowed unescaped in a host name (url.shouldEscape in host mode).
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '%':
      return true;
    default:
      return false;
  }
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

base::Error checkHost(std::string_view raw, std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return parseErr(raw, "missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return parseErr(raw, fmt::format("invalid port {} after host", base::Quote(port)));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return parseErr(raw, fmt::format("invalid port {} after host", base::Quote(port)));
  }
  std::string bad;
  if (!checkEscapes(host, bad)) return parseErr(raw, fmt::format("invalid URL escape {}", base::Quote(bad)));
  for (char c : host)
    if (!hostChar(c))
      return parseErr(raw, fmt::format("invalid character {} in host name", base::Quote(std::string(1, c))));
  return {};
}

}  // namespace

std::string RedactedURL(std::string_view raw) {
  // Split as url.Parse does: the fragment, the scheme, the query, then the
  // authority after "//" up to the first "/"; the user information ends at
  // the authority's last "@" and its password begins after its first ":".
  std::string_view rest = raw.substr(0, raw.find('#'));
  size_t pos = 0;  // offset of `rest` in `raw`
  bool hasScheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':' && i > 0) {
      hasScheme = true;
      pos = i + 1;
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(0, 2) != "//" || (!hasScheme && rest.substr(0, 3) == "///")) return std::string(raw);
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  size_t passStart = pos + 2 + colon + 1;
  size_t passEnd = pos + 2 + at;
  std::string out(raw.substr(0, passStart));
  out += "xxxxx";
  out += raw.substr(passEnd);
  return out;
}

namespace {

base::Result<std::string> urlScheme(std::string_view raw) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return parseErr(raw, "net/url: invalid control character in URL");
  std::string_view rest = raw.substr(0, raw.find('#'));
  std::string bad;
  if (auto hash = raw.find('#'); hash != std::string_view::npos && !checkEscapes(raw.substr(hash + 1), bad))
    return parseErr(raw, fmt::format("invalid URL escape {}", base::Quote(bad)));

  std::string scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseErr(raw, "missing protocol scheme");
      scheme = base::AsciiLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    if (!scheme.empty()) return scheme;  // opaque form ("https:host")
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return parseErr(raw, "first path segment in URL cannot contain colon");
  }
  if (rest.substr(0, 2) == "//" && (!scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
    if (auto err = checkHost(raw, host)) return err;
    rest = path;
  }
  if (!checkEscapes(rest, bad)) return parseErr(raw, fmt::format("invalid URL escape {}", base::Quote(bad)));
  return scheme;
}

}  // namespace

}  // namespace wendrel::runner
