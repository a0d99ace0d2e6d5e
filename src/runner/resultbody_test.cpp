/*
 * Pins the encoder's output as exact text, covering member order, omissions and string escaping.
 * Whole-body comparisons catch a moved or extra member, and substring checks cover single details.
 */
#include "runner/resultbody.h"

#include <gtest/gtest.h>

namespace wendrel::runner {
namespace {

// With only the status set, the remaining plain members still appear as 0 or "", savedVars is
// null, and the conditional members leave no trace.
TEST(ResultBody, ZeroResultGolden) {
  runnerjob::Result r;
  r.Status = "success";
  EXPECT_EQ(encodeResultBody("tok-1", r),
            R"({"claimToken":"tok-1","status":"success","rowsWritten":0,"bytesWritten":0,"outputPath":"","savedVars":null,)"
            R"("modelsPassed":0,"modelsFailed":0,"modelsSkipped":0,"testsPassed":0,"testsFailed":0,"headCommit":"",)"
            R"("data":"","error":"","serviceLog":""})");
}

TEST(ResultBody, ExitCodeDataAndEveryMemberGolden) {
  runnerjob::Result r;
  r.Status = "success";
  // Zero on purpose: the member must appear because the value is present, even though it equals
  // the default.
  r.ExitCode = 0;
  r.Data = R"({"delivered":3,"rejected":0})";
  r.OutputPath = "webhook 200";
  r.ServiceLog = "14:03:07.042  <start> & done\n";
  std::string body = encodeResultBody("c", r);
  EXPECT_NE(body.find(R"("headCommit":"","exitCode":0,"data":"{\"delivered\":3,\"rejected\":0}")"), std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("serviceLog":"14:03:07.042  \u003cstart\u003e \u0026 done\n"})"), std::string::npos) << body;

  runnerjob::Result full;
  full.Status = "failed";
  full.RowsWritten = 1;
  full.BytesWritten = 2;
  full.OutputPath = "o";
  // Listed z before a, yet the body must show a first, since std::map iterates in key order.
  full.SavedVars = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  full.UncompressedBytes = 3;
  full.FileCount = 4;
  fetch::StepStat st;
  st.Ordinal = 1;
  st.Name = "s";
  full.Steps = {st};
  full.ModelsPassed = 5;
  full.ExitCode = 7;
  full.Commands = {{1, "run", "dbt run", 12, true}};
  full.Artifacts = std::map<std::string, std::string>{{"log", "x"}};
  // No rows but a total of 9: rows must become null while the total stays untouched.
  full.FailingRows = runnerjob::FailingRows{"t", {"a"}, {}, 9};
  full.Data = "";
  full.Error = "bad \xff";
  EXPECT_EQ(encodeResultBody("tok", full),
            R"({"claimToken":"tok","status":"failed","rowsWritten":1,"bytesWritten":2,"outputPath":"o",)"
            R"("savedVars":{"a":"2","z":"1"},"uncompressedBytes":3,"fileCount":4,)"
            R"("steps":[{"ordinal":1,"name":"s","kind":"","executions":0,"rows":0,"bytes":0,"durationMs":0,"status":"","error":""}],)"
            R"("modelsPassed":5,"modelsFailed":0,"modelsSkipped":0,"testsPassed":0,"testsFailed":0,"headCommit":"",)"
            R"("exitCode":7,"commands":[{"ordinal":1,"phase":"run","command":"dbt run","durationMs":12,"ok":true}],)"
            R"("artifacts":{"log":"x"},"failingRows":{"testUniqueId":"t","columns":["a"],"rows":null,"total":9},)"
            R"("data":"","error":"bad \ufffd","serviceLog":""})");

  // Present but empty maps part ways here: savedVars stays as {}, artifacts goes missing
  // altogether.
  runnerjob::Result emptyMaps;
  emptyMaps.SavedVars = std::map<std::string, std::string>{};
  emptyMaps.Artifacts = std::map<std::string, std::string>{};
  std::string b = encodeResultBody("t", emptyMaps);
  EXPECT_NE(b.find(R"("savedVars":{})"), std::string::npos);
  EXPECT_EQ(b.find("artifacts"), std::string::npos);
}

}  // namespace
}  // namespace wendrel::runner
