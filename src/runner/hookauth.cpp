// The service client's authorisation of a webhook delivery.
#include "base/json.h"
#include "runner/serverclient.h"

namespace wendrel::runner {

namespace json = base::json;

namespace {

// Builds the request body with its keys in a fixed order. Headers the caller did not send go out
// as empty strings, not as missing keys.
std::string encodeHookAuthorize(const hookAuthorizeRequest& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("contentType").String(r.ContentType);
  w.Key("contentLength").Int(r.ContentLength);
  w.Key("sourceIp").String(r.SourceIP);
  w.Key("authorization").String(r.Authorization);
  w.Key("plvTimestamp").String(r.PLVTimestamp);
  w.Key("plvSignature").String(r.PLVSignature);
  w.EndObject();
  return out;
}

// Fills r from the answer. A missing hmacSecret leaves the secret empty, so the relay skips its
// signature check, and missing runs stay unset, which the caller sees as null.
base::Error decodeHookAuthorize(const json::Value& v, hookAuthorizeResponse& r) {
  return json::DecodeObject(
      v, "hookAuthorizeResponse",
      {{"hmacSecret", r.HMACSecret},
       {"runs", r.Runs},
       {"jobs", [&r](json::ValueRef jv) -> base::Error {
          if (jv->is_null()) {
            r.Jobs.clear();
            return {};
          }
          if (jv->kind() != json::Kind::Array) return json::TypeError(*jv, "hookAuthorizeResponse.jobs", "slice");
          // The list gets its full size first, so that each job is decoded in place; the first job
          // that fails to decode fails the whole answer.
          r.Jobs.assign(jv->items().size(), ClaimedJob{});
          for (size_t i = 0; i < r.Jobs.size(); ++i)
            if (auto e = DecodeClaimedJob(*jv.item(i), r.Jobs[i])) return e;
          return {};
        }}});
}

}  // namespace

// The slug is escaped because it becomes one segment of the path. Transport, status and decoding
// errors all return through err.
base::Result<hookAuthorizeResponse> serverClient::authorizeHook(const base::Context& ctx, std::string_view slug,
                                                                const hookAuthorizeRequest& req) const {
  hookAuthorizeResponse res;
  std::string path = "/api/runner/hooks/" + httpclient::PathSegmentEscape(slug) + "/authorize";
  auto err = postJSON(ctx, path, encodeHookAuthorize(req),
                      [&res](const json::Value& v) { return decodeHookAuthorize(v, res); });
  if (err) return err;
  return res;
}

}  // namespace wendrel::runner
