// The AWS JSON-protocol client.
#include "cloud/awsjson.h"

#include <pugixml.hpp>

#include <array>

#include "base/json.h"
#include "base/strings.h"
#include "netguard/guarded_transport.h"

namespace wendrel::cloud {
namespace {

// The code part of "namespace#Code:extra".
std::string bareCode(std::string_view c) {
  if (auto h = c.rfind('#'); h != std::string_view::npos) c = c.substr(h + 1);
  if (auto colon = c.find(':'); colon != std::string_view::npos) c = c.substr(0, colon);
  return std::string(c);
}

// Fills only fields that are still empty, so what the headers gave wins. The "//" paths find an
// element at any depth, so the wrapping elements do not matter. A body that does not parse leaves
// `e` as it was.
void fromXML(std::string_view body, AWSAPIError& e) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return;
  auto code = doc.select_node("//Code");
  auto msg = doc.select_node("//Message");
  auto rid = doc.select_node("//RequestId");
  if (e.code.empty() && code) e.code = code.node().text().get();
  if (e.message.empty() && msg) e.message = msg.node().text().get();
  if (e.request_id.empty() && rid) e.request_id = rid.node().text().get();
}

void fromJSON(std::string_view body, AWSAPIError& e) {
  auto doc = base::json::Parse(body);
  if (!doc || doc->root().kind() != base::json::Kind::Object) return;
  // A member whose value is not a string is passed over, so the lookup falls through to the next
  // name just as if the key were absent.
  auto str = [&](std::string_view key) -> std::string {
    // Exact key first (the JSON protocol's "message" and "Message" both occur).
    for (auto& [k, v] : doc->root().members())
      if (k == key && v.kind() == base::json::Kind::String) return v.text();
    return "";
  };
  if (e.code.empty()) {
    std::string t = str("__type");
    if (t.empty()) t = str("code");
    if (t.empty()) t = str("Code");
    e.code = bareCode(t);
  }
  // Independent of the code: when the header supplied the code, the message still comes from the
  // body.
  if (e.message.empty()) {
    e.message = str("message");
    if (e.message.empty()) e.message = str("Message");
  }
}

}  // namespace

bool IsRegionName(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

base::Error CheckRegion(std::string_view region) {
  if (IsRegionName(region)) return {};
  return base::New(fmt::format("the AWS region {} is not a region name", base::Quote(region)));
}

std::string RegionalEndpoint(std::string_view prefix, std::string_view region) {
  // substr clamps its length, so a region shorter than three characters simply compares unequal.
  std::string_view suffix = region.substr(0, 3) == "cn-" ? ".amazonaws.com.cn" : ".amazonaws.com";
  return fmt::format("https://{}.{}{}", prefix, region, suffix);
}

namespace {
// Matched exactly, case included, against the bare code. Keep the 14 equal to the number of
// entries: with fewer entries the array ends in empty views, and IsThrottlingCode would then
// accept an empty code.
constexpr std::array<std::string_view, 14> kThrottlingCodes = {
      "Throttling",           "ThrottlingException",      "ThrottledException",
      "RequestThrottledException", "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled",         "SlowDown",
      "PriorRequestNotComplete", "EC2ThrottledException",
};
}  // namespace

std::span<const std::string_view> ThrottlingCodes() { return kThrottlingCodes; }

bool IsThrottlingCode(std::string_view code) {
  for (auto c : kThrottlingCodes)
    if (c == code) return true;
  return false;
}

AWSAPIError DecodeAWSError(const httpclient::Response& resp) {
  AWSAPIError e;
  e.status = resp.status;
  e.code = bareCode(resp.Header("X-Amzn-ErrorType"));
  e.request_id = resp.Header("X-Amzn-RequestId");
  if (e.request_id.empty()) e.request_id = resp.Header("X-Amz-Request-Id");
  std::string_view body = resp.body;
  // Leading white space goes first because the first remaining byte decides the format: '<' means
  // XML, anything else is tried as JSON.
  while (!body.empty() && (body.front() == ' ' || body.front() == '\n' || body.front() == '\r' || body.front() == '\t'))
    body.remove_prefix(1);
  if (!body.empty() && body.front() == '<')
    fromXML(body, e);
  else if (!body.empty())
    fromJSON(body, e);
  return e;
}

// Members are initialised in declaration order, opts_ first, so endpoint_ and client_ read opts_
// and not the moved-from parameter. Trailing slashes are dropped because Call appends its own.
AWSJSONClient::AWSJSONClient(AWSJSONClientOptions opts)
    : opts_(std::move(opts)),
      endpoint_(opts_.endpoint_for_testing.empty() ? RegionalEndpoint(opts_.service.endpoint_prefix, opts_.region)
                                                   : opts_.endpoint_for_testing),
      client_(opts_.transport ? opts_.transport : netguard::GuardedTransport(), httpclient::ClientOptions{}) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

base::Result<std::shared_ptr<AWSJSONClient>> AWSJSONClient::New(AWSJSONClientOptions opts) {
  // Checked before construction, since the constructor puts the region into the endpoint's host
  // name.
  if (auto err = CheckRegion(opts.region)) return err;
  return std::shared_ptr<AWSJSONClient>(new AWSJSONClient(std::move(opts)));
}

base::Result<std::string> AWSJSONClient::Call(const base::Context& ctx, std::string_view operation,
                                              std::string body) const {
  std::string target = opts_.service.target_prefix + "." + std::string(operation);
  // Builds and signs a complete request on each run. `body` is copied, not moved, so that a later
  // run still has it.
  auto build = [&]() -> base::Result<httpclient::Request> {
    httpclient::Request req;
    req.method = "POST";
    req.url = endpoint_ + "/";
    req.headers = {{"Content-Type", "application/x-amz-json-" + opts_.service.json_version},
                   {"X-Amz-Target", target}};
    req.body = body;
    req.has_body = true;
    // Signing comes last, once the URL, headers and body are in place.
    if (auto err = SignRequest(req, opts_.credentials,
                               {.service = opts_.service.signing_name, .region = opts_.region}))
      return err;
    return req;
  };
  auto retryable = [](const httpclient::Response& r) {
    // These four are retried whatever the body says. Other statuses from 400 up, 501 included, are
    // judged by their code: a 400 with ThrottlingException is retried, one with
    // AccessDeniedException is not.
    if (r.status == 500 || r.status == 502 || r.status == 503 || r.status == 504) return true;
    if (r.status < 400) return false;
    auto e = DecodeAWSError(r);
    return IsThrottlingCode(e.code) || e.code == "RequestTimeout" || e.code == "RequestTimeoutException" ||
           e.code == "InternalError";
  };
  auto resp = DoWithRetry(ctx, client_, opts_.retry, build, retryable);
  if (!resp) return base::Errorf("{}: {}", operation, resp.error());
  if (resp->status >= 200 && resp->status < 300) return std::move(resp->body);
  AWSAPIError e = DecodeAWSError(*resp);
  // The placeholder goes into the text alone; the typed error keeps its empty code.
  std::string code = e.code.empty() ? "UnknownError" : e.code;
  std::string msg = e.message.empty() ? "" : ": " + e.message;
  std::string text = fmt::format("{}: StatusCode: {}, RequestID: {}, api error {}{}", operation, e.status,
                                 e.request_id, code, msg);
  // `text` had to be formatted before this line, which moves `e` away.
  return base::Typed(std::move(e), std::move(text));
}

}  // namespace wendrel::cloud
