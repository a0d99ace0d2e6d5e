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
#include "base/url.h"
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
  // The parse error quotes the URL with its password redacted.
  auto url = base::URL::Parse(raw);
  if (!url.ok()) return base::Errorf("PLV_RUNNER_SERVER_URL is not a valid URL: {}", url.error());
  const std::string& scheme = url->Scheme;
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (allowInsecure) return {};
    return base::New(
        "refusing to connect to a non-HTTPS server URL; set PLV_RUNNER_ALLOW_INSECURE=true to allow plaintext "
        "(local dev only)");
  }
  return base::New(
      fmt::format("PLV_RUNNER_SERVER_URL has unsupported scheme {}; expected https://", base::Quote(scheme)));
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

}  // namespace wendrel::runner
