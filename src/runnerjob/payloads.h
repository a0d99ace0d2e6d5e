// The records of sealed job payloads (a script task, an outbound call, a
// test job and its nested settings) and the two result records that the
// executor writes into a result's data, with their JSON forms.
//
// Decoding: a key absent or null leaves a member at its zero value; keys
// match exactly first, else without regard to case; unknown keys are
// ignored; a value of the wrong kind fails; integers are strict signed
// 64-bit; UUIDs must be in the hyphenated 36-character form. Writing leaves
// out the members marked "omitted when empty" when they are empty; records
// and UUIDs are always written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "fetch/records.h"
#include "logexport/event.h"
#include "trvclient/op.h"

namespace wendrel::runnerjob {

using StringMap = std::map<std::string, std::string>;

// The type tags of sealed payloads.
inline constexpr std::string_view kTypeQuennetTask = "quennet_task";
inline constexpr std::string_view kTypeQuennetOutbound = "quennet_outbound";
inline constexpr std::string_view kTypeTest = "test";

// The SSH settings of a task.
struct QuennetSSH {
  std::string Host;        // "host"
  int64_t Port = 0;        // "port"
  std::string User;        // "user"
  std::string AuthMode;    // "authMode", omitted when empty
  std::string PrivateKey;  // "privateKey", omitted when empty
  std::string Password;    // "password", omitted when empty
  std::string HostKey;     // "hostKey": standard base64 of the pinned key in SSH wire format, or empty
  bool operator==(const QuennetSSH&) const = default;
};

// A script task (type tag "quennet_task").
struct QuennetTaskPayload {
  std::string PayloadType;                  // "_type"
  base::Uuid RunID;                         // "runId"
  base::Uuid TaskID;                        // "taskId"
  std::string TaskName;                     // "taskName"
  std::string ExecMode;                     // "execMode"
  std::string ScriptSource;                 // "scriptSource"
  std::string Script;                       // "script", omitted when empty
  std::string ScriptPath;                   // "scriptPath", omitted when empty
  std::optional<QuennetSSH> SSH;            // "ssh", omitted when absent
  int64_t TimeoutS = 0;                     // "timeoutS"
  StringMap EnvVars;                        // "envVars", omitted when empty
  std::vector<std::string> SecretEnvVars;   // "secretEnvVars", omitted when empty
  bool operator==(const QuennetTaskPayload&) const = default;
};

// One outbound call (type tag "quennet_outbound").
struct QuennetOutboundPayload {
  std::string PayloadType;  // "_type"
  base::Uuid RunID;         // "runId"
  std::string URL;          // "url"
  std::string Bearer;       // "bearer", omitted when empty
  base::json::RawJSON Body; // "body": the request body, byte for byte
  bool operator==(const QuennetOutboundPayload&) const = default;
};

// Connection settings carried by a test payload (not read by the runner).
struct DbtEnvironment {
  std::string Adapter;       // "adapter"
  std::string AccountHost;   // "accountHost"
  std::string WarehouseDB;   // "warehouseDb"
  std::string Warehouse;     // "warehouse", omitted when empty
  std::string Role;          // "role"
  std::string Username;      // "username"
  int64_t Port = 0;          // "port"
  std::string TargetSchema;  // "targetSchema"
  int64_t Threads = 0;       // "threads"
  std::string AuthMethod;    // "authMethod"
  std::string Password;      // "password"
  std::string KeySecret;     // "keySecret"
  std::string Passphrase;    // "passphrase"
  std::string HTTPPath;      // "httpPath", omitted when empty
  std::string ClientID;      // "clientId", omitted when empty
  std::string TenantID;      // "tenantId", omitted when empty
  std::map<std::string, base::json::Any> ProfileExtra;  // "profileExtra", omitted when empty
};

// Platform settings carried by a test payload (not read by the runner).
struct DbtPlatform {
  std::string Kind;            // "kind"
  base::json::RawJSON Config;  // "config"
  std::string ExternalRef;     // "externalRef", omitted when empty
  bool operator==(const DbtPlatform&) const = default;
};

// Credentials of the sibling query service (not read by the runner).
struct TrevalonCreds {
  std::string BaseURL;  // "baseUrl"
  std::string Token;    // "token"
  bool operator==(const TrevalonCreds&) const = default;
};

// The log-export batch of a test job.
struct LogExportPayload {
  std::string Type;                        // "type": the destination type
  StringMap Values;                        // "values"
  StringMap Secrets;                       // "secrets"
  std::vector<logexport::Event> Events;    // "events"
};

// A test job (type tag "test"). The executor reads Mode, Quennet and
// LogExport; the other members are decoded and carried only.
struct TestPayload {
  std::string PayloadType;                          // "_type"
  std::string Mode;                                 // "mode"
  fetch::Destination Destination;                   // "destination" (always written)
  std::string RepoURL;                              // "repoUrl"
  std::string Branch;                               // "branch"
  std::string Subdir;                               // "subdir"
  std::string AuthMethod;                           // "authMethod"
  std::string AuthSecret;                           // "authSecret"
  std::string DbtPath;                              // "dbtPath"
  DbtEnvironment Environment;                       // "environment" (always written)
  std::optional<DbtPlatform> Platform;              // "platform"
  StringMap EnvVars;                                // "envVars"
  std::vector<std::string> SecretEnvVars;           // "secretEnvVars"
  fetch::Source Source;                             // "source" (always written)
  std::string Schema;                               // "schema"
  std::string Table;                                // "table"
  std::vector<fetch::Step> Steps;                   // "steps"
  std::map<base::Uuid, fetch::Source> Sources;      // "sources": keyed by UUID text
  StringMap BaseVars;                               // "baseVars"
  StringMap Secrets;                                // "secrets"
  std::string Timezone;                             // "timezone"
  int64_t PreviewLimit = 0;                         // "previewLimit"
  int64_t MaxBranches = 0;                          // "maxBranches"
  base::Uuid ConnectionID;                          // "connectionId" (always written)
  std::optional<TrevalonCreds> Trevalon;            // "trevalon"
  std::optional<trvclient::Op> TrevalonOp;          // "trevalonOp"
  std::string Prefix;                               // "prefix"
  std::string Key;                                  // "key"
  std::optional<QuennetTaskPayload> Quennet;        // "quennet"
  std::optional<LogExportPayload> LogExport;        // "logExport"
};

// The result of a log-export test, written into a result's data.
struct LogExportResult {
  int64_t Delivered = 0;  // "delivered", always written
  int64_t Rejected = 0;   // "rejected", always written
  std::string Note;       // "note", omitted when empty
};

// The host key an SSH test saw, written into a result's data.
struct QuennetHostKeyResult {
  std::string HostKey;  // "hostKey": standard base64 of the key in SSH wire format
};

// Decoders of the records above. On a taking ref strings are moved out of
// the document instead of copied. The payload records (and the events of
// a batch) also decode straight from a reader, as the payload opener reads
// them.
base::Error Decode(base::json::ValueRef v, QuennetSSH& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, QuennetTaskPayload& out, std::string_view field);
base::Error Decode(base::json::Reader& r, QuennetTaskPayload& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, QuennetOutboundPayload& out, std::string_view field);
base::Error Decode(base::json::Reader& r, QuennetOutboundPayload& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, DbtEnvironment& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, DbtPlatform& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, TrevalonCreds& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, LogExportPayload& out, std::string_view field);
base::Error Decode(base::json::Reader& r, LogExportPayload& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, TestPayload& out, std::string_view field);
base::Error Decode(base::json::Reader& r, TestPayload& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, LogExportResult& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, QuennetHostKeyResult& out, std::string_view field);

void Write(base::json::Writer& w, const QuennetSSH& x);
void Write(base::json::Writer& w, const QuennetTaskPayload& x);
void Write(base::json::Writer& w, const QuennetOutboundPayload& x);
void Write(base::json::Writer& w, const DbtEnvironment& x);
void Write(base::json::Writer& w, const DbtPlatform& x);
void Write(base::json::Writer& w, const TrevalonCreds& x);
void Write(base::json::Writer& w, const LogExportPayload& x);
void Write(base::json::Writer& w, const TestPayload& x);
void Write(base::json::Writer& w, const LogExportResult& x);
void Write(base::json::Writer& w, const QuennetHostKeyResult& x);

// A record's JSON text (Go's json.Marshal: HTML characters escaped).
template <class T>
std::string ToJSON(const T& x) {
  std::string out;
  base::json::Writer w(out);
  Write(w, x);
  return out;
}

}  // namespace wendrel::runnerjob
