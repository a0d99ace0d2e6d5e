/*
 * Encodes a job's Result as the JSON body that carries its claim token, and builds the Results and
 * errors that describe failures. The encoder writes straight into one string in a fixed member
 * order; some unset members become null or zero, others are left out. Failure details always go to
 * the log, but reach the Result only where private networks are allowed.
 */
#include "runner/result.h"

#include "base/json.h"
#include "logging/log.h"
#include "netguard/netguard.h"

namespace wendrel::runner {

namespace json = base::json;

namespace {

void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {  // Go's nil slice
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeFailingRows(json::Writer& w, const FailingRows& f) {
  w.BeginObject().Key("testUniqueId").String(f.TestUniqueID).Key("columns");
  writeStrings(w, f.Columns);
  w.Key("rows");
  // An empty row inside a non-empty list also becomes null, through writeStrings.
  if (f.Rows.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& row : f.Rows) writeStrings(w, row);
    w.EndArray();
  }
  w.Key("total").Int(f.Total).EndObject();
}

}  // namespace

std::string encodeResultBody(std::string_view claimToken, const Result& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("claimToken").String(claimToken)
      .Key("status").String(r.Status)
      .Key("rowsWritten").Int(r.RowsWritten)
      .Key("bytesWritten").Int(r.BytesWritten)
      .Key("outputPath").String(r.OutputPath)
      .Key("savedVars");
  // A map that is present but empty is written as {}; only an absent one becomes null.
  if (r.SavedVars)
    w.StringMap(*r.SavedVars);
  else
    w.Null();
  if (r.UncompressedBytes != 0) w.Key("uncompressedBytes").Int(r.UncompressedBytes);
  if (r.FileCount != 0) w.Key("fileCount").Int(r.FileCount);
  if (!r.Steps.empty()) {
    w.Key("steps").BeginArray();
    for (const auto& s : r.Steps) fetch::Write(w, s);
    w.EndArray();
  }
  w.Key("modelsPassed").Int(r.ModelsPassed)
      .Key("modelsFailed").Int(r.ModelsFailed)
      .Key("modelsSkipped").Int(r.ModelsSkipped)
      .Key("testsPassed").Int(r.TestsPassed)
      .Key("testsFailed").Int(r.TestsFailed)
      .Key("headCommit").String(r.HeadCommit);
  // Tests presence, not value, so exit code 0 is written, unlike the zero counts above.
  if (r.ExitCode) w.Key("exitCode").Int(*r.ExitCode);
  if (!r.Commands.empty()) {
    w.Key("commands").BeginArray();
    for (const auto& c : r.Commands)
      w.BeginObject()
          .Key("ordinal").Int(c.Ordinal)
          .Key("phase").String(c.Phase)
          .Key("command").String(c.Command)
          .Key("durationMs").Int(c.DurationMs)
          .Key("ok").Bool(c.OK)
          .EndObject();
    w.EndArray();
  }
  // Unlike savedVars, an empty map here leaves the key out altogether.
  if (r.Artifacts && !r.Artifacts->empty()) w.Key("artifacts").StringMap(*r.Artifacts);
  if (r.FailingRows) {
    w.Key("failingRows");
    writeFailingRows(w, *r.FailingRows);
  }
  w.Key("data").String(r.Data).Key("error").String(r.Error).Key("serviceLog").String(r.ServiceLog).EndObject();
  return out;
}

std::string HostError::Error() const { return "could not " + What + ": " + (Err ? Err.message() : "<nil>"); }

base::Error NewHostError(std::string what, base::Error cause) {
  HostError h{std::move(what), std::move(cause)};
  // The text and the cause are copied out before h is moved: arguments are evaluated in no fixed
  // order, so reading h inside the call could find it already emptied.
  std::string text = h.Error();
  base::Error c = h.Err;
  return base::Typed(std::move(h), std::move(text), std::move(c));
}

// The cause goes only to the log; the Result names just the operation, so operation must itself be
// fit to show.
Result InternalFailure(const base::Context& ctx, std::string_view operation, const base::Error& err) {
  logging::Log(ctx, logging::kError, "runner: failed to " + std::string(operation), {{"error", err}});
  Result r;
  r.Status = "failed";
  r.Error = "the runner could not " + std::string(operation) + " (internal error; the runner's log has the details)";
  return r;
}

// With private networks allowed, the cause is shown in the Result and logged as a warning;
// otherwise this is an internal failure, logged as an error. A null err reads "<nil>".
Result HostFailure(const base::Context& ctx, std::string_view operation, const base::Error& err) {
  if (!netguard::PrivateNetworksAllowed()) return InternalFailure(ctx, operation, err);
  logging::Log(ctx, logging::kWarn, "runner: failed to " + std::string(operation) + " on this self-hosted host",
               {{"error", err}});
  Result r;
  r.Status = "failed";
  r.Error = "the runner's host could not " + std::string(operation) + ": " + (err ? err.message() : "<nil>");
  return r;
}

}  // namespace wendrel::runner
