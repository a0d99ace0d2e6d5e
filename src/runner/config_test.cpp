/*
 * Checks how environment variables become a Config and a ReplicaInfo, and how the open-file limit
 * and the dumpable attribute are changed. Most tests are tables: a row's input is installed, the
 * real function runs, and the result is compared with the row. The process environment is shared
 * state, so the LoadConfig and ResolveReplica tests wipe it through setEnv before a case and again
 * at their end. The open-file limit is simulated with fake calls and the dumpable attribute is
 * changed in a forked child, so the test process keeps its own.
 */
#include "runner/config.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "version/version.h"

namespace wendrel::runner {
namespace {

using namespace std::chrono_literals;

// The variables setEnv clears. A variable that LoadConfig, the guard or ResolveReplica reads has
// to be listed here, or a value from the developer's shell or from an earlier case would leak into
// later ones.
const char* const kVars[] = {"PLV_RUNNER_SERVER_URL",       "PLV_RUNNER_KEY",
                             "PLV_RUNNER_CONCURRENCY",      "PLV_RUNNER_POLL_INTERVAL",
                             "PLV_RUNNER_HEARTBEAT_INTERVAL", "PLV_LOG_FORMAT",
                             "PLV_LOG_LEVEL",               "PLV_RUNNER_ALLOW_INSECURE",
                             "PLV_RUNNER_HTTP_ADDR",        "PLV_RUNNER_JOB_TIMEOUT",
                             "PLV_RUNNER_HOOK_MAX_BODY_BYTES", "PLV_RUNNER_TLS_CERT",
                             "PLV_RUNNER_TLS_KEY",          "PLV_RUNNER_SENTRY",
                             "PLV_NETGUARD_ALLOW_CIDRS",    "PLV_SITE_CIDRS",
                             "PLV_NETGUARD_DENY_ADDRS",     "PLV_RUNNER_REPLICA_ID",
                             "CONTAINER_APP_REPLICA_NAME"};

using Env = std::map<std::string, std::string>;

// Replaces the runner's environment with exactly `env`.
void setEnv(const Env& env) {
  // Unsetting comes first, so a variable that `env` leaves out is really absent and not left over
  // from the case before. A name outside kVars would be set below but not removed by the next
  // call.
  for (const char* v : kVars) unsetenv(v);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
}

Env valid(Env extra = {}) {
  Env e{{"PLV_RUNNER_SERVER_URL", "https://plovara.example"}, {"PLV_RUNNER_KEY", "plvr_abcdefghijklmnop"}};
  for (auto& [k, v] : extra) e[k] = v;
  return e;
}

// The rows also fix the order in which LoadConfig gives up. Missing, malformed or out-of-range
// settings are collected and joined with "; " in one message; only when there are none does the
// guard read its lists, and only after that is the URL's scheme checked. So an ftp URL with a bad
// PLV_SITE_CIDRS reports the guard's error, and with a missing key as well it reports the key
// alone.
TEST(LoadConfig, Errors) {
  // For the intervals the sign is tested before the range: -9223372037 is reported as not
  // positive, although its nanoseconds would not fit either. The job timeout has no sign rule, so
  // the same number there is "too large". The limit is 9223372036 seconds, which is
  // 9223372036854775807 divided by 1000000000 and rounded towards zero.
  struct Case {
    const char* name;
    Env env;
    std::string err;  // exact text, or a prefix ending in "*"
  } cases[] = {
      {"nothing set", {}, "runner config errors: PLV_RUNNER_SERVER_URL is required; PLV_RUNNER_KEY is required"},
      {"key without prefix",
       {{"PLV_RUNNER_SERVER_URL", "https://x"}, {"PLV_RUNNER_KEY", "PLVR_abc"}},
       "runner config errors: PLV_RUNNER_KEY must start with plvr_"},
      {"key shorter than the prefix",
       {{"PLV_RUNNER_SERVER_URL", "https://x"}, {"PLV_RUNNER_KEY", "plvr"}},
       "runner config errors: PLV_RUNNER_KEY must start with plvr_"},
      {"cert without key", valid({{"PLV_RUNNER_TLS_CERT", "/c.pem"}}),
       "runner config errors: PLV_RUNNER_TLS_CERT and PLV_RUNNER_TLS_KEY must be set together"},
      {"key without cert", valid({{"PLV_RUNNER_TLS_KEY", "/k.pem"}}),
       "runner config errors: PLV_RUNNER_TLS_CERT and PLV_RUNNER_TLS_KEY must be set together"},
      {"all three checks",
       {{"PLV_RUNNER_KEY", "nope"}, {"PLV_RUNNER_TLS_KEY", "/k.pem"}},
       "runner config errors: PLV_RUNNER_SERVER_URL is required; PLV_RUNNER_KEY must start with plvr_; "
       "PLV_RUNNER_TLS_CERT and PLV_RUNNER_TLS_KEY must be set together"},
      {"check failure hides the scheme and the guard",
       {{"PLV_RUNNER_SERVER_URL", "ftp://x"}, {"PLV_SITE_CIDRS", "bad"}},
       "runner config errors: PLV_RUNNER_KEY is required"},
      {"plain http", valid({{"PLV_RUNNER_SERVER_URL", "http://x"}}),
       "refusing to connect to a non-HTTPS server URL; set PLV_RUNNER_ALLOW_INSECURE=true to allow plaintext "
       "(local dev only)"},
      {"http with insecure=yes", valid({{"PLV_RUNNER_SERVER_URL", "http://x"}, {"PLV_RUNNER_ALLOW_INSECURE", "yes"}}),
       "refusing to connect to a non-HTTPS server URL; set PLV_RUNNER_ALLOW_INSECURE=true to allow plaintext "
       "(local dev only)"},
      {"bare host", valid({{"PLV_RUNNER_SERVER_URL", "plovara.example"}}),
       "PLV_RUNNER_SERVER_URL has unsupported scheme \"\"; expected https://"},
      {"ftp", valid({{"PLV_RUNNER_SERVER_URL", "ftp://plovara.example"}}),
       "PLV_RUNNER_SERVER_URL has unsupported scheme \"ftp\"; expected https://"},
      {"host and port without scheme", valid({{"PLV_RUNNER_SERVER_URL", "localhost:8443"}}),
       "PLV_RUNNER_SERVER_URL has unsupported scheme \"localhost\"; expected https://"},
      {"blank in host", valid({{"PLV_RUNNER_SERVER_URL", "https://a b"}}),
       "PLV_RUNNER_SERVER_URL is not a valid URL: parse \"https://a b\": invalid character \" \" in host name"},
      {"missing scheme", valid({{"PLV_RUNNER_SERVER_URL", "://x"}}),
       "PLV_RUNNER_SERVER_URL is not a valid URL: parse \"://x\": missing protocol scheme"},
      {"bad port", valid({{"PLV_RUNNER_SERVER_URL", "https://x:8a/"}}),
       "PLV_RUNNER_SERVER_URL is not a valid URL: parse \"https://x:8a/\": invalid port \":8a\" after host"},
      {"bad escape", valid({{"PLV_RUNNER_SERVER_URL", "https://x/a%zz"}}),
       "PLV_RUNNER_SERVER_URL is not a valid URL: parse \"https://x/a%zz\": invalid URL escape \"%zz\""},
      {"control byte", valid({{"PLV_RUNNER_SERVER_URL", "https://x/\n"}}),
       "PLV_RUNNER_SERVER_URL is not a valid URL: parse \"https://x/\\n\": net/url: invalid control character in URL"},
      {"poll interval zero", valid({{"PLV_RUNNER_POLL_INTERVAL", "0"}}),
       "runner config errors: PLV_RUNNER_POLL_INTERVAL must be a positive number of seconds"},
      {"poll interval negative", valid({{"PLV_RUNNER_POLL_INTERVAL", "-5"}}),
       "runner config errors: PLV_RUNNER_POLL_INTERVAL must be a positive number of seconds"},
      {"heartbeat interval zero", valid({{"PLV_RUNNER_HEARTBEAT_INTERVAL", "-0"}}),
       "runner config errors: PLV_RUNNER_HEARTBEAT_INTERVAL must be a positive number of seconds"},
      {"heartbeat interval far below zero", valid({{"PLV_RUNNER_HEARTBEAT_INTERVAL", "-9223372037"}}),
       "runner config errors: PLV_RUNNER_HEARTBEAT_INTERVAL must be a positive number of seconds"},
      {"poll interval overflowing nanoseconds", valid({{"PLV_RUNNER_POLL_INTERVAL", "9223372037"}}),
       "runner config errors: PLV_RUNNER_POLL_INTERVAL is too large"},
      {"heartbeat interval overflowing nanoseconds", valid({{"PLV_RUNNER_HEARTBEAT_INTERVAL", "9223372036854775807"}}),
       "runner config errors: PLV_RUNNER_HEARTBEAT_INTERVAL is too large"},
      {"job timeout overflowing nanoseconds", valid({{"PLV_RUNNER_JOB_TIMEOUT", "9223372037"}}),
       "runner config errors: PLV_RUNNER_JOB_TIMEOUT is too large"},
      {"job timeout overflowing below zero", valid({{"PLV_RUNNER_JOB_TIMEOUT", "-9223372037"}}),
       "runner config errors: PLV_RUNNER_JOB_TIMEOUT is too large"},
      {"every message, in field order",
       {{"PLV_RUNNER_KEY", "nope"},
        {"PLV_RUNNER_POLL_INTERVAL", "0"},
        {"PLV_RUNNER_HEARTBEAT_INTERVAL", "-30"},
        {"PLV_RUNNER_JOB_TIMEOUT", "99999999999"},
        {"PLV_RUNNER_TLS_CERT", "/c.pem"}},
       "runner config errors: PLV_RUNNER_SERVER_URL is required; PLV_RUNNER_KEY must start with plvr_; "
       "PLV_RUNNER_POLL_INTERVAL must be a positive number of seconds; PLV_RUNNER_HEARTBEAT_INTERVAL must be a "
       "positive number of seconds; PLV_RUNNER_JOB_TIMEOUT is too large; PLV_RUNNER_TLS_CERT and "
       "PLV_RUNNER_TLS_KEY must be set together"},
      {"interval refusal hides the scheme and the guard",
       valid({{"PLV_RUNNER_SERVER_URL", "ftp://x"}, {"PLV_SITE_CIDRS", "bad"}, {"PLV_RUNNER_POLL_INTERVAL", "0"}}),
       "runner config errors: PLV_RUNNER_POLL_INTERVAL must be a positive number of seconds"},
      {"password kept out of a parse error", valid({{"PLV_RUNNER_SERVER_URL", "https://u:s3cret@x:8a/"}}),
       "PLV_RUNNER_SERVER_URL is not a valid URL: parse \"https://u:xxxxx@x:8a/\": invalid port \":8a\" after host"},
      // User information is read as Go reads it: a blank in the password fails
      // here, at start-up, and the error names the URL redacted.
      {"blank in the password", valid({{"PLV_RUNNER_SERVER_URL", "https://u:s3 cret@x/"}}),
       "PLV_RUNNER_SERVER_URL is not a valid URL: parse \"https://u:xxxxx@x/\": net/url: invalid userinfo"},
      {"slash in the password", valid({{"PLV_RUNNER_SERVER_URL", "https://u:s3/cret@x/"}}),
       "PLV_RUNNER_SERVER_URL is not a valid URL: parse \"https://u:xxxxx@x/\": net/url: invalid userinfo"},
      {"bad escape in the password", valid({{"PLV_RUNNER_SERVER_URL", "https://u:s3%zzcret@x/"}}),
       "PLV_RUNNER_SERVER_URL is not a valid URL: parse \"https://u:xxxxx@x/\": net/url: invalid userinfo"},
      {"guard error comes before the URL", valid({{"PLV_RUNNER_SERVER_URL", "ftp://x"}, {"PLV_SITE_CIDRS", "bad"}}),
       "netguard: PLV_SITE_CIDRS entry \"bad\" is not <site>=<cidr>*"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    setEnv(tc.env);
    // The environment is read afresh on each call, so setEnv must come before this line.
    auto cfg = LoadConfig();
    // A fatal assertion: if a case loads after all, the test returns here and does not go on to
    // read an error that is not there.
    ASSERT_FALSE(cfg.ok());
    const std::string& msg = cfg.error().message();
    // The star is dropped and only that many characters of the message are compared, so whatever
    // the guard appends after "<cidr>" is ignored. A message shorter than the prefix still fails,
    // because substr then returns all of it and the two strings differ.
    if (!tc.err.empty() && tc.err.back() == '*')
      EXPECT_EQ(msg.substr(0, tc.err.size() - 1), tc.err.substr(0, tc.err.size() - 1));
    else
      EXPECT_EQ(msg, tc.err);
  }
  // Leaves no bad value, such as the last row's PLV_SITE_CIDRS, for the tests that follow in this
  // process.
  setEnv({});
}

// Only the two required variables are set, so the other fields show what LoadConfig fills in when
// a variable is absent. The expected values are written out rather than taken from the constants
// in the header, so changing a default there makes this test fail.
TEST(LoadConfig, Defaults) {
  setEnv(valid());
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->ServerURL, "https://plovara.example");
  EXPECT_EQ(cfg->APIKey, "plvr_abcdefghijklmnop");
  EXPECT_EQ(cfg->MaxConcurrent, 0);
  // The field holds nanoseconds and the literal seconds; chrono converts both to the finer unit
  // before comparing, here 5000000000 on each side.
  EXPECT_EQ(cfg->PollInterval, 5s);
  EXPECT_EQ(cfg->HeartbeatInterval, 30s);
  EXPECT_EQ(cfg->LogFormat, "pretty");
  EXPECT_EQ(cfg->LogLevel, "info");
  EXPECT_FALSE(cfg->AllowInsecure);
  EXPECT_EQ(cfg->HTTPAddr, ":8090");
  EXPECT_EQ(cfg->JobTimeout, 7200s);
  // 256 * 1024 * 1024.
  EXPECT_EQ(cfg->HookMaxBody, 268435456);
  EXPECT_EQ(cfg->TLSCertFile, "");
  EXPECT_FALSE(cfg->HooksEnabled);
  EXPECT_TRUE(cfg->SentryEnabled);
  setEnv({});
}

// Inputs that LoadConfig accepts though they look odd. Text that is not a number quietly gives the
// default ("2.5", "5s" and " 9" all leave the poll interval at 5 seconds), whereas a number that
// parses but breaks a rule for intervals is an error and belongs in the test above. Strings are
// kept as given, including case and trailing blanks.
TEST(LoadConfig, Values) {
  struct Case {
    const char* name;
    Env env;
    // Looks only at the fields its row is about; the defaults of the others are covered by the
    // test above.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"negative concurrency", valid({{"PLV_RUNNER_CONCURRENCY", "-3"}}),
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrent, 0); }},
      {"word concurrency", valid({{"PLV_RUNNER_CONCURRENCY", "four"}}),
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrent, 0); }},
      {"signed concurrency", valid({{"PLV_RUNNER_CONCURRENCY", "+7"}}),
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrent, 7); }},
      {"concurrency beyond 64 bits", valid({{"PLV_RUNNER_CONCURRENCY", "9223372036854775808"}}),
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrent, 0); }},
      {"fractional poll", valid({{"PLV_RUNNER_POLL_INTERVAL", "2.5"}}),
       [](const Config& c) { EXPECT_EQ(c.PollInterval, 5s); }},
      {"poll with unit", valid({{"PLV_RUNNER_POLL_INTERVAL", "5s"}}),
       [](const Config& c) { EXPECT_EQ(c.PollInterval, 5s); }},
      {"poll with blank", valid({{"PLV_RUNNER_POLL_INTERVAL", " 9"}}),
       [](const Config& c) { EXPECT_EQ(c.PollInterval, 5s); }},
      {"poll and heartbeat", valid({{"PLV_RUNNER_POLL_INTERVAL", "9"}, {"PLV_RUNNER_HEARTBEAT_INTERVAL", "+60"}}),
       [](const Config& c) {
         // "+60" below parses as 60, since one leading sign is allowed.
         EXPECT_EQ(c.PollInterval, 9s);
         EXPECT_EQ(c.HeartbeatInterval, 60s);
       }},
      {"smallest intervals", valid({{"PLV_RUNNER_POLL_INTERVAL", "1"}, {"PLV_RUNNER_HEARTBEAT_INTERVAL", "1"}}),
       [](const Config& c) {
         // One second is the lowest value that passes, because zero and below are refused.
         EXPECT_EQ(c.PollInterval, 1s);
         EXPECT_EQ(c.HeartbeatInterval, 1s);
       }},
      {"largest interval", valid({{"PLV_RUNNER_HEARTBEAT_INTERVAL", "9223372036"}}),
       [](const Config& c) { EXPECT_EQ(c.HeartbeatInterval, 9223372036s); }},
      {"unparsable heartbeat", valid({{"PLV_RUNNER_HEARTBEAT_INTERVAL", "-"}}),
       [](const Config& c) { EXPECT_EQ(c.HeartbeatInterval, 30s); }},
      {"job timeout at the negative limit", valid({{"PLV_RUNNER_JOB_TIMEOUT", "-9223372036"}}),
       [](const Config& c) { EXPECT_EQ(c.JobTimeout, -9223372036s); }},
      {"job timeout zero", valid({{"PLV_RUNNER_JOB_TIMEOUT", "0"}}),
       [](const Config& c) { EXPECT_EQ(c.JobTimeout, 0s); }},
      {"job timeout negative", valid({{"PLV_RUNNER_JOB_TIMEOUT", "-5"}}),
       [](const Config& c) { EXPECT_EQ(c.JobTimeout, -5s); }},
      {"hook body zero", valid({{"PLV_RUNNER_HOOK_MAX_BODY_BYTES", "0"}}),
       [](const Config& c) { EXPECT_EQ(c.HookMaxBody, 268435456); }},
      {"hook body negative", valid({{"PLV_RUNNER_HOOK_MAX_BODY_BYTES", "-1"}}),
       [](const Config& c) { EXPECT_EQ(c.HookMaxBody, 268435456); }},
      {"hook body set", valid({{"PLV_RUNNER_HOOK_MAX_BODY_BYTES", "1024"}}),
       [](const Config& c) { EXPECT_EQ(c.HookMaxBody, 1024); }},
      {"sentry OFF", valid({{"PLV_RUNNER_SENTRY", "OFF"}}), [](const Config& c) { EXPECT_TRUE(c.SentryEnabled); }},
      {"sentry false", valid({{"PLV_RUNNER_SENTRY", "false"}}), [](const Config& c) { EXPECT_TRUE(c.SentryEnabled); }},
      {"sentry off", valid({{"PLV_RUNNER_SENTRY", "off"}}), [](const Config& c) { EXPECT_FALSE(c.SentryEnabled); }},
      {"sentry off with blank", valid({{"PLV_RUNNER_SENTRY", "off "}}),
       [](const Config& c) { EXPECT_TRUE(c.SentryEnabled); }},
      {"insecure http", valid({{"PLV_RUNNER_SERVER_URL", "http://127.0.0.1:8080"}, {"PLV_RUNNER_ALLOW_INSECURE", "T"}}),
       [](const Config& c) { EXPECT_TRUE(c.AllowInsecure); }},
      {"upper-case scheme", valid({{"PLV_RUNNER_SERVER_URL", "HTTPS://Plovara.Example"}}),
       [](const Config& c) { EXPECT_EQ(c.ServerURL, "HTTPS://Plovara.Example"); }},
      {"trailing slash kept", valid({{"PLV_RUNNER_SERVER_URL", "https://plovara.example/ "}}),
       [](const Config& c) { EXPECT_EQ(c.ServerURL, "https://plovara.example/ "); }},
      {"both TLS files, not opened", valid({{"PLV_RUNNER_TLS_CERT", "/no/c.pem"}, {"PLV_RUNNER_TLS_KEY", "/no/k.pem"}}),
       [](const Config& c) {
         // LoadConfig stores the paths and checks only that both or neither are given, so files
         // that do not exist are no error at this point.
         EXPECT_EQ(c.TLSCertFile, "/no/c.pem");
         EXPECT_EQ(c.TLSKeyFile, "/no/k.pem");
       }},
      {"strings", valid({{"PLV_LOG_FORMAT", "json"}, {"PLV_LOG_LEVEL", "Warn"}, {"PLV_RUNNER_HTTP_ADDR", "127.0.0.1:9"}}),
       [](const Config& c) {
         EXPECT_EQ(c.LogFormat, "json");
         EXPECT_EQ(c.LogLevel, "Warn");
         EXPECT_EQ(c.HTTPAddr, "127.0.0.1:9");
       }},
      {"empty strings take defaults", valid({{"PLV_LOG_FORMAT", ""}, {"PLV_RUNNER_HTTP_ADDR", ""}}),
       [](const Config& c) {
         // A variable set to the empty string counts as unset, which is why the default comes back
         // instead of "".
         EXPECT_EQ(c.LogFormat, "pretty");
         EXPECT_EQ(c.HTTPAddr, ":8090");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    setEnv(tc.env);
    auto cfg = LoadConfig();
    // Must stay fatal and ahead of the check, which dereferences the result.
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    tc.check(*cfg);
  }
  setEnv({});
}

// In rows with an accepted spelling the default is the opposite of the wanted value, so falling
// back to the default would be noticed. In rows with a refused spelling ("yes", "tRUE", " true",
// "") the two are equal, since the default is what must come back.
TEST(EnvParsers, Bool) {
  struct Case {
    const char* v;
    bool def, want;
  } cases[] = {{"1", false, true},     {"t", false, true},     {"T", false, true},     {"TRUE", false, true},
               {"true", false, true},  {"True", false, true},  {"0", true, false},     {"f", true, false},
               {"F", true, false},     {"FALSE", true, false}, {"false", true, false}, {"False", true, false},
               {"yes", false, false},  {"tRUE", true, true},   {" true", false, false}, {"", true, true}};
  for (const auto& tc : cases) {
    setenv("PLV_TEST_BOOL", tc.v, 1);
    EXPECT_EQ(getenvBool("PLV_TEST_BOOL", tc.def), tc.want) << tc.v;
  }
  unsetenv("PLV_TEST_BOOL");
  // Takes another path than the "" row: getenv now returns null, which getenvView turns into an
  // empty view.
  EXPECT_TRUE(getenvBool("PLV_TEST_BOOL", true));
}

// The default is 9, a value no row parses to, so a 9 always means a fallback. At the upper edge
// 9223372036854775808 is refused at its last digit: 922337203685477580 is more than
// (9223372036854775807 - 8) / 10 = 922337203685477579. With a minus sign the limit is one higher,
// the same digit fits, and the result is INT64_MIN.
TEST(EnvParsers, Integers) {
  struct Case {
    const char* v;
    int64_t asInt, asInt64;
  } cases[] = {{"42", 42, 42},   {"-42", -42, 9},  {"+0", 0, 9},   {"0", 0, 9},        {"", 9, 9},
               {"4x", 9, 9},     {"0x10", 9, 9},   {"-", 9, 9},    {"1_000", 9, 9},    {" 1", 9, 9},
               {"9223372036854775807", INT64_MAX, INT64_MAX},     {"-9223372036854775808", INT64_MIN, 9},
               {"9223372036854775808", 9, 9}};
  for (const auto& tc : cases) {
    setenv("PLV_TEST_INT", tc.v, 1);
    // Both parsers read the same text; they part only on zero and negative numbers, where
    // getenvInt64 gives the default. So "-42" is -42 here and 9 on the next line.
    EXPECT_EQ(getenvInt("PLV_TEST_INT", 9), tc.asInt) << tc.v;
    EXPECT_EQ(getenvInt64("PLV_TEST_INT", 9), tc.asInt64) << tc.v;
  }
  unsetenv("PLV_TEST_INT");
}

// Unlike LoadConfig, getenvSeconds has no way to report a problem: zero and negative counts pass
// through, and one too large for nanoseconds becomes the default of 7 seconds. 9223372036 still
// fits as 9223372036000000000 nanoseconds; one second more would not.
TEST(EnvParsers, Seconds) {
  struct Case {
    const char* v;
    std::chrono::nanoseconds want;
  } cases[] = {{"90", 90s},           {"-4", -4s},          {"0", 0s},
               {"", 7s},              {"1.5", 7s},          {"5s", 7s},
               {"9223372036", 9223372036s}, {"-9223372036", -9223372036s},
               {"9223372037", 7s},    {"-9223372037", 7s},  {"9223372036854775807", 7s}};
  for (const auto& tc : cases) {
    setenv("PLV_TEST_SECONDS", tc.v, 1);
    EXPECT_EQ(getenvSeconds("PLV_TEST_SECONDS", 7), tc.want) << tc.v;
  }
  unsetenv("PLV_TEST_SECONDS");
}

// The wanted soft limit is the smaller of the hard limit and 1048576. That can also lower it:
// 2000000 comes down to 1048576 under a hard limit of 4194304. An unlimited hard limit compares as
// a huge number and so gives the cap.
TEST(OpenFileLimit, Raise) {
  struct Case {
    const char* name;
    rlim_t soft, hard;
    bool getFails, setFails;
    uint64_t wantSoft, wantHard;
    bool wantErr;
  } cases[] = {
      {"large hard limit", 1024, 4194304, false, false, 1048576, 4194304, false},
      {"small hard limit", 1024, 4096, false, false, 4096, 4096, false},
      {"soft above the cap is lowered", 2000000, 4194304, false, false, 1048576, 4194304, false},
      {"unlimited hard", 1024, RLIM_INFINITY, false, false, 1048576, uint64_t(RLIM_INFINITY), false},
      {"read fails", 1024, 4096, true, false, 0, 0, true},
      {"set fails", 1024, 4096, false, true, 0, 4096, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Plays the part of the kernel's limits. The fake setter writes to it and the fake getter
    // reads it, so the second read inside raiseOpenFileLimit sees what was really set.
    struct rlimit cur {tc.soft, tc.hard};
    RlimitCalls calls{[&](struct rlimit* rl) {
                        // The comma expression sets errno and then yields -1, as a failing system
                        // call does; the error message is built from errno.
                        if (tc.getFails) return errno = EPERM, -1;
                        *rl = cur;
                        return 0;
                      },
                      [&](const struct rlimit* rl) {
                        if (tc.setFails) return errno = EPERM, -1;
                        // An unprivileged process cannot raise a hard limit again once it is
                        // lowered, so the request has to carry the value that was read.
                        EXPECT_EQ(rl->rlim_max, tc.hard);  // the hard limit stays
                        cur = *rl;
                        return 0;
                      }};
    // Starts from values no row expects, so the zeros wanted after a failure prove that the output
    // was reset rather than left alone.
    OpenFileLimits got{7, 7};
    base::Error err = raiseOpenFileLimit(calls, got);
    EXPECT_EQ(static_cast<bool>(err), tc.wantErr);
    EXPECT_EQ(got.soft, tc.wantSoft);
    EXPECT_EQ(got.hard, tc.wantHard);
  }
}

// Each row removes the source that won in the row before. The second sets PLV_RUNNER_REPLICA_ID to
// the empty string instead of leaving it out, to show that an empty value is passed over and does
// not become the reference.
TEST(ResolveReplica, Ref) {
  // Zeroed and filled to one byte less than its size, so the name ends in a null even if
  // gethostname cuts it short.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  struct Case {
    const char* name;
    Env env;
    std::string ref;
  } cases[] = {
      {"replica id", {{"PLV_RUNNER_REPLICA_ID", "r-1"}, {"CONTAINER_APP_REPLICA_NAME", "c-1"}}, "r-1"},
      {"container name", {{"PLV_RUNNER_REPLICA_ID", ""}, {"CONTAINER_APP_REPLICA_NAME", "c-1"}}, "c-1"},
      {"host name", {}, host},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    setEnv(tc.env);
    // Taken before the call, so StartedAt cannot be earlier unless the clock is set back; equal
    // readings are allowed.
    base::Time before = base::Time::Now();
    ReplicaInfo r = ResolveReplica();
    EXPECT_EQ(r.Ref, tc.ref);
    EXPECT_EQ(r.Hostname, host);
    EXPECT_EQ(r.Version, version::Version());
    EXPECT_EQ(r.Platform, "linux/amd64");
    EXPECT_GE(r.StartedAt.UnixNanos(), before.UnixNanos());
    EXPECT_EQ(r.EffectiveConcurrency, 0);
  }
  setEnv({});
}

// HardenProcess clears the dumpable attribute, read back with
// PR_GET_DUMPABLE. In a child process, which alone it changes.
TEST(HardenProcess, ProcessIsNoLongerDumpable) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes: 0 done; 2 not dumpable before; 3 failed; 4 still dumpable.
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) _exit(2);
    // An Error converts to true when it holds a failure.
    if (HardenProcess()) _exit(3);
    // _exit ends the child at once, without running exit handlers or flushing output buffers
    // copied from the parent, which could otherwise print test output twice.
    _exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is settled before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace wendrel::runner
