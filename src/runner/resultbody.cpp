/*
 * Turns a finished job's result into JSON by streaming members straight into one string, so the
 * order of the calls is the order of the bytes. Emptiness is handled member by member: some absent
 * or empty values become null, others disappear together with their key. The helpers write a value
 * only and rely on the caller having placed the key or opened the array.
 */
#include "runner/resultbody.h"

#include "base/json.h"

namespace wendrel::runner {

namespace json = base::json;

namespace {

// An empty list comes out as null rather than [], and this holds for a single empty row within the
// failing rows too.
void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {  // Go's nil slice
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeFailingRows(json::Writer& w, const runnerjob::FailingRows& f) {
  w.BeginObject().Key("testUniqueId").String(f.TestUniqueID).Key("columns");
  writeStrings(w, f.Columns);
  w.Key("rows");
  if (f.Rows.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& row : f.Rows) writeStrings(w, row);
    w.EndArray();
  }
  // Total is written as given and not derived from the rows, so rows null beside total 9 is a
  // valid pair.
  w.Key("total").Int(f.Total).EndObject();
}

}  // namespace

std::string encodeResultBody(std::string_view claimToken, const runnerjob::Result& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("claimToken").String(claimToken)
      .Key("status").String(r.Status)
      .Key("rowsWritten").Int(r.RowsWritten)
      .Key("bytesWritten").Int(r.BytesWritten)
      .Key("outputPath").String(r.OutputPath)
      .Key("savedVars");
  // The key is already written, so both branches must supply a value: an absent map gives null, a
  // present but empty one gives {}.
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
  // Tests presence, not value: exit code 0 is written, whereas a 0 in the two counters above drops
  // the member.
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
  if (r.Artifacts && !r.Artifacts->empty()) w.Key("artifacts").StringMap(*r.Artifacts);
  if (r.FailingRows) {
    w.Key("failingRows");
    writeFailingRows(w, *r.FailingRows);
  }
  w.Key("data").String(r.Data).Key("error").String(r.Error).Key("serviceLog").String(r.ServiceLog).EndObject();
  return out;
}

}  // namespace wendrel::runner
