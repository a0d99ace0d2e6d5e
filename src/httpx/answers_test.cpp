/*
 * Checks the error and JSON answers by writing them into a Recorder and comparing its status,
 * headers and body. Exact strings pin key order, escaping and the trailing newline, while parsed
 * JSON is compared where only the content matters. Diagnostics are attached to a Recorder, or to
 * one wrapped by another, to steer a 500 between its plain, masked and refused-text forms. The
 * last test swaps the process-wide default logger for one that writes into a string, then puts it
 * back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "httpx/errors.h"
#include "httpx/jsonanswer.h"
#include "httpx/recorder_test.h"
#include "logging/handlers.h"

namespace wendrel::httpx {
namespace {

// Carries the code as a typed value; the text merely repeats it, as in "pq: 22021".
base::Error dbError(const std::string& code) { return base::Typed(logging::SQLStateError{code}, "pq: " + code); }

TEST(WriteError, OrdinaryBody) {
  Recorder r;
  WriteError(r, 404, "no such webhook");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(httpclient::GetHeader(r.header, "content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"error\":\"no such webhook\",\"message\":\"no such webhook\"}\n");
}

TEST(WriteError, CodeOnlyWhenGivenAndHTMLEscaped) {
  Recorder r;
  writeError(r, 409, "busy", "a<b>&c");
  EXPECT_EQ(r.body, "{\"code\":\"busy\",\"error\":\"a\\u003cb\\u003e\\u0026c\",\"message\":\"a\\u003cb\\u003e\\u0026c\"}\n");
}

TEST(WriteError, FiveHundredWithoutDiagKeepsTheMessage) {
  Recorder r;
  WriteError(r, 500, "disk full");
  EXPECT_EQ(r.status, 500);
  auto j = nlohmann::json::parse(r.body);
  // Comparing the whole object also proves that no "code" or "requestId" key slipped in.
  EXPECT_EQ(j, nlohmann::json({{"error", "disk full"}, {"message", "disk full"}}));
}

TEST(WriteError, MasksThroughAWrappedWriter) {
  // With the empty id the header is left unset, yet the body must still hold "requestId" as an
  // empty string.
  for (const char* requestID : {"req-7", ""}) {
    SCOPED_TRACE(requestID);
    Recorder inner;
    inner.diag = std::make_shared<logging::Diag>();
    Recorder outer;
    outer.inner = &inner;
    if (*requestID) httpclient::SetHeader(outer.header, "X-Request-Id", requestID);
    // The diagnostics come from the inner writer, but the id must come from the writer handed to
    // WriteError, so this value must not show up.
    httpclient::SetHeader(inner.header, "X-Request-Id", "not-this-one");
    WriteError(outer, 500, "pq: connection refused to 10.0.0.5");
    EXPECT_EQ(outer.status, 500);
    auto j = nlohmann::json::parse(outer.body);
    EXPECT_EQ(j, nlohmann::json({{"error", "Something went wrong on our side."},
                                 {"message", "Something went wrong on our side."},
                                 {"code", "internal_error"},
                                 {"requestId", requestID}}));
    EXPECT_EQ(outer.body.find("10.0.0.5"), std::string::npos);
    EXPECT_EQ(inner.diag->InternalMessage(), "pq: connection refused to 10.0.0.5");
  }
}

TEST(WriteError, RefusedTextBecomesA400) {
  Recorder r;
  r.diag = std::make_shared<logging::Diag>();
  std::vector<logging::leafAttr> lv = logging::appendLeaves({}, "", "error", dbError("22021"));
  // The failure has to be noted before the answer is written, because writeError asks the
  // diagnostics at that moment.
  ASSERT_TRUE(r.diag->noteRecord(logging::kError, "insert failed", lv));
  WriteError(r, 500, "insert failed");
  EXPECT_EQ(r.status, 400);
  const char* text = "the request holds text the database can't store, such as a NUL character";
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"error", text}, {"message", text}}));
  EXPECT_TRUE(r.diag->Converted());
  // The refused-text branch returns without storing a message, unlike the masked one.
  EXPECT_EQ(r.diag->InternalMessage(), "");
}

TEST(WriteError, OtherStatusesIgnoreTheDiag) {
  Recorder r;
  r.diag = std::make_shared<logging::Diag>();
  // Masking depends on the status being exactly 500, so another 5xx keeps its message even with
  // diagnostics present.
  WriteError(r, 502, "upstream down");
  EXPECT_EQ(nlohmann::json::parse(r.body)["message"], "upstream down");
  EXPECT_EQ(r.diag->InternalMessage(), "");
}

TEST(WriteJSON, NoValueNoBody) {
  Recorder r;
  // An empty std::function, which ends the answer after the status with not even a newline.
  WriteJSON(r, 204, JSONValue());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(httpclient::GetHeader(r.header, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "");
}

TEST(WriteJSON, SortedKeysAndReplacedContentType) {
  Recorder r;
  httpclient::SetHeader(r.header, "Content-Type", "text/plain");
  WriteJSON(r, 202,
            base::json::Any::Object({{"z", base::json::Any::Number(1)},
                                     {"a", base::json::Any::String("<&>")},
                                     {"m", base::json::Any()}}));
  EXPECT_EQ(r.body, "{\"a\":\"\\u003c\\u0026\\u003e\",\"m\":null,\"z\":1}\n");
  // One header means the earlier text/plain was replaced, not joined by a second entry.
  EXPECT_EQ(r.header.size(), 1u);
}

TEST(WriteJSON, EncodingFailureIsLoggedAndSkipped) {
  auto out = std::make_shared<std::string>();
  auto sink = std::make_shared<logging::Sink>([out](std::string_view s) {
    out->append(s);
    return base::Error();
  });
  logging::Logger saved = logging::Default();
  logging::SetDefault(logging::Logger(logging::NewJSONHandler(sink, logging::kDebug)));
  Recorder r;
  WriteJSON(r, 200, base::json::Any::Array({base::json::Any::Number(NAN)}));
  // Restored before the expectations, so a parse that throws below cannot leave later tests with
  // the capturing logger.
  logging::SetDefault(saved);
  // The status was written before encoding began, so the failure can no longer change it.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  auto j = nlohmann::json::parse(*out);
  EXPECT_EQ(j["level"], "ERROR");
  EXPECT_EQ(j["msg"], "failed to encode json response");
  EXPECT_EQ(j["error"], "json: unsupported value: NaN");
  EXPECT_EQ(j["sentry.skip"], true);
}

}  // namespace
}  // namespace wendrel::httpx
