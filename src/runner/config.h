// The runner's configuration, read once from the environment at start-up,
// the process hardening done before it, and the replica identity that every
// heartbeat carries.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"

namespace wendrel::runner {

// Defaults of the configuration, in one place.
inline constexpr std::chrono::seconds kDefaultPollInterval{5};
inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{30};
inline constexpr std::chrono::seconds kDefaultJobTimeout{7200};
inline constexpr int64_t kDefaultHookMaxBody = 268435456;
inline constexpr std::string_view kDefaultLogFormat = "pretty";
inline constexpr std::string_view kDefaultLogLevel = "info";
inline constexpr std::string_view kDefaultHTTPAddr = ":8090";
// Every runner key of the service begins with this prefix.
inline constexpr std::string_view kRunnerKeyPrefix = "plvr_";
// The open-file soft limit is raised to the hard limit, but no higher than this.
inline constexpr uint64_t kMaxOpenFiles = 1048576;

// The runner's configuration, made once by LoadConfig and handed by value to
// the runner service. Durations are nanoseconds; the environment gives them in
// whole seconds.
struct Config {
  std::string ServerURL;  // PLV_RUNNER_SERVER_URL, required, kept exactly as given
  std::string APIKey;     // PLV_RUNNER_KEY, required; a secret, never logged
  int64_t MaxConcurrent = 0;  // PLV_RUNNER_CONCURRENCY; 0: the service's setting decides
  std::chrono::nanoseconds PollInterval = kDefaultPollInterval;            // PLV_RUNNER_POLL_INTERVAL
  std::chrono::nanoseconds HeartbeatInterval = kDefaultHeartbeatInterval;  // PLV_RUNNER_HEARTBEAT_INTERVAL
  std::string LogFormat{kDefaultLogFormat};  // PLV_LOG_FORMAT
  std::string LogLevel{kDefaultLogLevel};    // PLV_LOG_LEVEL
  bool AllowInsecure = false;                // PLV_RUNNER_ALLOW_INSECURE: lets the server URL be http
  std::string HTTPAddr{kDefaultHTTPAddr};    // PLV_RUNNER_HTTP_ADDR: local listener address
  std::chrono::nanoseconds JobTimeout = kDefaultJobTimeout;  // PLV_RUNNER_JOB_TIMEOUT; <= 0 means the default
  int64_t HookMaxBody = kDefaultHookMaxBody;  // PLV_RUNNER_HOOK_MAX_BODY_BYTES
  std::string TLSCertFile;                    // PLV_RUNNER_TLS_CERT
  std::string TLSKeyFile;                     // PLV_RUNNER_TLS_KEY
  bool HooksEnabled = false;                  // no variable sets it: the webhook relay stays unmounted
  bool SentryEnabled = true;                  // PLV_RUNNER_SENTRY; false only for exactly "off"
};

// The identity of this process that every heartbeat reports.
struct ReplicaInfo {
  std::string Ref;
  std::string Version;
  std::string Hostname;  // empty when it cannot be read
  std::string Platform;  // "linux/amd64"
  base::Time StartedAt;
  int64_t EffectiveConcurrency = 0;  // set by the runner service before its first heartbeat
};

// Reads, checks and returns the configuration. Installs the egress guard's
// address lists as a side effect (after the required variables check out).
base::Result<Config> LoadConfig();

// Accepts https, and http only with allowInsecure; the scheme is compared
// case-insensitively, nothing else of the URL is checked.
base::Error validateServerURL(std::string_view raw, bool allowInsecure);

// Environment parsers. An unset variable and an empty one are the same;
// nothing is trimmed; a value that does not parse gives the default.
int64_t getenvInt(const char* name, int64_t def);    // decimal, optional sign, 64-bit
int64_t getenvInt64(const char* name, int64_t def);  // as getenvInt, and only when > 0
bool getenvBool(const char* name, bool def);         // Go's strconv.ParseBool forms
std::chrono::nanoseconds getenvSeconds(const char* name, int64_t defSeconds);  // whole seconds

// Clears the process's dumpable attribute, so that scripts run under the same
// user cannot read its environment (which holds the runner key) under /proc.
base::Error HardenProcess();

struct OpenFileLimits {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// The current open-file limits; both 0 when they cannot be read.
OpenFileLimits OpenFileLimit();

// Raises the open-file soft limit to the hard limit (at most kMaxOpenFiles)
// and returns the limits then in force. On a failed read both are 0; on a
// failed set soft is 0 and hard is the limit read.
base::Error RaiseOpenFileLimit(OpenFileLimits& out);

// The system calls behind the two above, replaceable in tests.
struct RlimitCalls {
  std::function<int(struct rlimit*)> get;
  std::function<int(const struct rlimit*)> set;
};
base::Error raiseOpenFileLimit(const RlimitCalls& calls, OpenFileLimits& out);

// The replica reference (PLV_RUNNER_REPLICA_ID, else
// CONTAINER_APP_REPLICA_NAME, else the host name, else a random UUID), the
// build version, the host name and the platform.
ReplicaInfo ResolveReplica();

}  // namespace wendrel::runner
