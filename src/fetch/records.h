// The shared pipeline records that test payloads and job results carry: a
// storage destination, data sources, the steps of a data pipeline with their
// request, file and capture settings, a step's reference to a stored query,
// and the statistics of an executed step; with their JSON forms. Also the
// context key that carries the path of a request body staged for a job.
//
// JSON: keys match exactly first, else without regard to case; unknown keys
// are ignored; members marked "never serialised" are neither written nor
// filled from JSON. Lists and maps that are not left out when empty are
// written as null when empty (Go's nil).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "trvsql/params.h"

namespace wendrel::fetch {

using StringMap = std::map<std::string, std::string>;

// One storage destination. JSON keys are the member names ("Type", "Config").
// The destination's secret travels in Config under "__credential".
struct Destination {
  std::string Type;
  StringMap Config;
  bool operator==(const Destination&) const = default;
};

// A data source; JSON keys are the member names.
struct Source {
  std::string Type;
  StringMap Config;
  std::string Password;
  int32_t StatementTimeoutS = 0;
  std::vector<std::string> SecretValues;
  bool operator==(const Source&) const = default;
};

// One name/value pair of a request ("key", "value"); lists keep order and repeats.
struct KV {
  std::string Key;
  std::string Value;
  bool operator==(const KV&) const = default;
};

// The paging settings of a request.
struct Pagination {
  std::string Mode;         // "mode"
  std::string CursorParam;  // "cursorParam"
  std::string CursorPath;   // "cursorPath"
  std::string PageParam;    // "pageParam"
  int64_t StartPage = 0;    // "startPage"
  std::string OffsetParam;  // "offsetParam"
  std::string LimitParam;   // "limitParam"
  int64_t Limit = 0;        // "limit"
  int64_t MaxPages = 0;     // "maxPages"
  bool operator==(const Pagination&) const = default;
};

// The HTTP request of a step.
struct RequestSpec {
  std::string Method;            // "method"
  std::string Path;              // "path"
  std::vector<KV> QueryParams;   // "queryParams"
  std::vector<KV> Headers;       // "headers"
  std::vector<KV> Cookies;       // "cookies"
  std::string BodyMode;          // "bodyMode"
  std::string Body;              // "body"
  std::vector<KV> FormBody;      // "formBody"
  std::string ContentType;       // "contentType"
  std::string RowsPath;          // "rowsPath"
  struct Pagination Pagination;  // "pagination"
  int64_t TimeoutS = 0;          // "timeoutS"
  int64_t MaxAttempts = 0;       // "maxAttempts"
  bool operator==(const RequestSpec&) const = default;
};

// The file settings of a step.
struct FileSpec {
  std::string Path;        // "path"
  std::string Format;      // "format"
  std::string Delimiter;   // "delimiter"
  bool NoHeader = false;   // "noHeader"
  std::string RowsPath;    // "rowsPath"
  std::string Sheet;       // "sheet"
  std::string PathColumn;  // "pathColumn"
  int64_t MaxFiles = 0;    // "maxFiles"
  bool AllowEmpty = false; // "allowEmpty"
  bool operator==(const FileSpec&) const = default;
};

// One value captured by a step.
struct Capture {
  std::string Name;       // "name"
  std::string Source;     // "source"
  std::string Path;       // "path"
  std::string Column;     // "column"
  std::string Mode;       // "mode"
  std::string ItemField;  // "itemField"
  bool operator==(const Capture&) const = default;
};

// A step's reference to a stored query of the query service. The members
// after Params live in memory only: never serialised, never decoded.
struct SourceQuery {
  std::string QueryID;         // "queryId"
  int32_t Revision = 0;        // "revision", left out when 0
  std::string SHA256;          // "sha256", left out when empty
  trvsql::Mappings Params;     // "params", left out when empty
  std::string Dialect;
  std::vector<trvsql::Param> Definitions;
  int32_t RanRevision = 0;
  std::string RanSHA256;
  std::vector<std::string> AllowedProcedures;
  int64_t RowLimit = 0;
  bool operator==(const SourceQuery&) const = default;
};

// One step of a data pipeline.
struct Step {
  int64_t Ordinal = 0;                          // "ordinal"
  std::string Name;                             // "name"
  std::string Kind;                             // "kind"
  std::string Query;                            // "query"
  RequestSpec Request;                          // "request"
  FileSpec File;                                // "file"
  std::vector<Capture> Captures;                // "captures"
  std::optional<base::Uuid> ConnectionID;       // "connectionId", left out when absent
  std::string DBType;                           // "dbType", left out when empty
  std::optional<struct SourceQuery> SourceQuery;  // "sourceQuery", left out when absent
  std::string LegacySourceQueryRef;             // "sourceQueryRef", left out when empty
  std::vector<base::json::Any> Args;            // never serialised
};

// The statistics of one executed step.
struct StepStat {
  int64_t Ordinal = 0;              // "ordinal"
  std::string Name;                 // "name"
  std::string Kind;                 // "kind"
  int64_t Executions = 0;           // "executions"
  int64_t Rows = 0;                 // "rows"
  int64_t Bytes = 0;                // "bytes"
  int64_t DurationMs = 0;           // "durationMs"
  std::string Status;               // "status"
  std::string Error;                // "error" (always written)
  int32_t SourceQueryRevision = 0;  // "sourceQueryRevision", left out when 0
  std::string SourceQuerySha256;    // "sourceQuerySha256", left out when empty
  bool RowLimitHit = false;         // "rowLimitHit", left out when false
  bool operator==(const StepStat&) const = default;
};

base::Error Decode(base::json::ValueRef v, Destination& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, Source& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, KV& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, Pagination& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, RequestSpec& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, FileSpec& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, Capture& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, SourceQuery& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, Step& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, StepStat& out, std::string_view field);

void Write(base::json::Writer& w, const Destination& d);
void Write(base::json::Writer& w, const Source& s);
void Write(base::json::Writer& w, const KV& kv);
void Write(base::json::Writer& w, const Pagination& p);
void Write(base::json::Writer& w, const RequestSpec& r);
void Write(base::json::Writer& w, const FileSpec& f);
void Write(base::json::Writer& w, const Capture& c);
void Write(base::json::Writer& w, const SourceQuery& q);
void Write(base::json::Writer& w, const Step& s);
void Write(base::json::Writer& w, const StepStat& s);

// The context key of the path of a request body staged on disk for a job.
inline const base::ContextKey<std::string> inboundBodyPathKey{"fetch.inboundBodyPath"};

// A context derived from `ctx` that carries `path` under inboundBodyPathKey.
base::Context WithInboundBodyPath(const base::Context& ctx, std::string path);

}  // namespace wendrel::fetch
