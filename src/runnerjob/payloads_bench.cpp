// Decoding and writing of sealed-payload records through base/json, against
// nlohmann-json parsing (decoding) and dumping (writing) the same texts as
// the baseline. Two documents: a script task with a 64 KiB script and 50
// environment variables, and a log-export test job with 1000 events.
// Prints every time and, at the end, each case's ratio to its baseline
// (below 1 is faster than the baseline).
//
//   runnerjob_payloads_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runnerjob/payloads.h"

namespace {

using namespace wendrel;
namespace json = base::json;

// Builds the task document through ToJSON, so the benchmark input has the layout the real writer
// produces. RunID and TaskID are left unset but still appear in the text.
std::string taskText() {
  runnerjob::QuennetTaskPayload p;
  p.PayloadType = "quennet_task";
  p.TaskName = "nightly load";
  p.ExecMode = "local";
  p.ScriptSource = "inline";
  // Stops at the first size of 65536 bytes or more, so the script overshoots by less than one
  // line. Quotes, tabs, newlines, <, > and & make the text heavy in escapes, and the non-ASCII
  // characters add multi-byte sequences.
  for (int i = 0; p.Script.size() < 64 * 1024; ++i)
    p.Script += "echo \"step " + std::to_string(i) + "\" && run --flag=<value> & wait\t# é ✓\n";
  // The values differ in length, from "value-0" up to "value-388031" (49 * 7919).
  for (int i = 0; i < 50; ++i) p.EnvVars["VAR_" + std::to_string(i)] = "value-" + std::to_string(i * 7919);
  p.SecretEnvVars = {"VAR_1", "VAR_2"};
  p.TimeoutS = 3600;
  return runnerjob::ToJSON(p);
}

// Only the log-export part is filled in; the records that are always written add their default
// forms to the text.
std::string logExportText() {
  runnerjob::TestPayload p;
  p.PayloadType = "test";
  p.Mode = "log_export";
  runnerjob::LogExportPayload l;
  l.Type = "https";
  l.Values = {{"url", "https://collector.example/ingest"}};
  l.Secrets = {{"token", "s3cr3t-token-value"}};
  for (int i = 0; i < 1000; ++i) {
    logexport::Event e;
    e.Schema = "v1";
    e.ID = "evt-" + std::to_string(i);
    e.Timestamp = base::ParseRFC3339("2024-05-01T12:00:00.5+02:00").value();
    e.Stream = "audit";
    e.Severity = "info";
    // The remainder keeps the last number within 0 to 249; event 250 starts again at 0.
    e.Message = "user " + std::to_string(i) + " signed in from 192.0.2." + std::to_string(i % 250);
    e.Tenant = "acme";
    // The three attributes cover a number, a boolean and a string, so the json::Any paths are
    // measured too.
    e.Attributes["attempt"] = json::Any::Number(i % 5);
    e.Attributes["ok"] = json::Any::Bool(true);
    e.Attributes["path"] = json::Any::String("/api/v1/items?page=" + std::to_string(i));
    l.Events.push_back(std::move(e));
  }
  p.LogExport = std::move(l);
  return runnerjob::ToJSON(p);
}

// Both texts are built before main runs, outside any timing. They are never deleted, so the
// references stay valid until the process ends and no destructor order matters.
const std::string& kTask = *new std::string(taskText());
const std::string& kLogExport = *new std::string(logExportText());

// Parses and decodes as the payload openers do: strings taken out of a
// document that is dropped afterwards.
template <class T>
void decodeRecord(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Parsing has to be inside the loop: decoding from mutable_root moves strings out, so a
    // document serves for one pass only.
    auto doc = json::Parse(text);
    if (!doc.ok()) state.SkipWithError("parse failed");
    T rec;
    // Decode is found through the namespace of T, and the error it returns tests true on failure.
    if (Decode(doc.value().mutable_root(), rec, "")) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The baseline stops at a generic tree, while decodeRecord also fills a typed record.
void nlohmannParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Parsing and decoding happen once before the loop, so only ToJSON is timed, including the growth
// of its fresh output string.
template <class T>
void writeRecord(benchmark::State& state, const std::string& text) {
  T rec;
  auto doc = json::Parse(text);
  if (!doc.ok() || Decode(doc.value().root(), rec, "")) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    std::string out = runnerjob::ToJSON(rec);
    benchmark::DoNotOptimize(out);
  }
  // Counts the input text and not the output, so both writers are rated on the same number of
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void nlohmannDump(benchmark::State& state, const std::string& text) {
  auto j = nlohmann::json::parse(text);
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The names matter: PrintRatios finds a baseline by adding "_nlohmann" to the name of its case.
void BM_DecodeTask(benchmark::State& s) { decodeRecord<runnerjob::QuennetTaskPayload>(s, kTask); }
void BM_DecodeTask_nlohmann(benchmark::State& s) { nlohmannParse(s, kTask); }
void BM_DecodeLogExport(benchmark::State& s) { decodeRecord<runnerjob::TestPayload>(s, kLogExport); }
void BM_DecodeLogExport_nlohmann(benchmark::State& s) { nlohmannParse(s, kLogExport); }
void BM_WriteLogExport(benchmark::State& s) { writeRecord<runnerjob::TestPayload>(s, kLogExport); }
void BM_WriteLogExport_nlohmann(benchmark::State& s) { nlohmannDump(s, kLogExport); }

BENCHMARK(BM_DecodeTask);
BENCHMARK(BM_DecodeTask_nlohmann);
BENCHMARK(BM_DecodeLogExport);
BENCHMARK(BM_DecodeLogExport_nlohmann);
BENCHMARK(BM_WriteLogExport);
BENCHMARK(BM_WriteLogExport_nlohmann);

// Keeps each run's time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregates such as mean or median are skipped. With repetitions each run overwrites the one
  // before, so the ratio uses the last. The base call keeps the normal console output.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // A case of 50 against a baseline of 200 prints 0.25. Baselines print no line of their own, as
  // no name carries the suffix twice, and a case whose baseline was filtered out is passed over.
  void PrintRatios() const {
    for (const auto& [name, t] : times_) {
      auto base = times_.find(name + "_nlohmann");
      if (base != times_.end() && base->second > 0)
        std::printf("%-24s ratio to nlohmann: %.2f\n", name.c_str(), t / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// A custom main is needed to pass in the reporter, which has times to compare only after the
// benchmarks have run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
