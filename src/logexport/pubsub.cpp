/*
 * Turns a batch of events into Pub/Sub publish requests and sends them one after another. Send
 * parses the key, encodes each event once, splits the batch into chunks and hands each finished
 * body to publish, which makes the authorized POST under the retry helper. A failed chunk does not
 * stop the later ones: the first error is kept with its chunk's offset and shapes the tenant's
 * message. newPubSubSender must fill the sender's fields, the redactor included, before Send runs.
 */
#include "logexport/pubsub.h"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "cloud/googletoken.h"
#include "cloud/retry.h"
#include "logexport/redact.h"
#include "logexport/split.h"
#include "netguard/guarded_transport.h"
#include "netguard/netguard.h"

namespace wendrel::logexport {

namespace {

constexpr std::string_view kPubSubEndpoint = "https://pubsub.googleapis.com";
// The envelope of a publish request around its messages.
constexpr std::string_view kEnvelopeOpen = R"({"messages":[)";
constexpr std::string_view kEnvelopeClose = "]}";

// One event as a publish request's message: the escaped JSON form as data
// and the three attributes, present even when empty.
std::string pubsubMessage(const Event& e) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject().Key("data").String(base::Base64Encode(EventJSON(e, true)));
  w.Key("attributes").StringMap({{"stream", e.Stream}, {"tenant", e.Tenant}, {"id", e.ID}});
  w.EndObject();
  return out;
}

// A refused publish request: the service's status and message when the
// answer carries Google's error object, else its HTTP status.
std::string publishRefusal(const httpclient::Response& r) {
  auto doc = base::json::Parse(r.body);
  if (doc.ok()) {
    const base::json::Value* err = doc->root().Find("error");
    // An "error" that is a plain string, or an object with neither status nor message, falls
    // through to the bare HTTP status.
    if (err && err->kind() == base::json::Kind::Object) {
      std::string s = err->StringMember("status");
      std::string m = err->StringMember("message");
      if (!s.empty() || !m.empty())
        return fmt::format("publish answered {} {}{}", r.status, s, m.empty() ? "" : ": " + m);
    }
  }
  return fmt::format("publish answered {}", r.status);
}

class pubsubSender : public Sender {
 public:
  std::string projectID;
  std::string topicID;
  std::string credsJSON;
  redactor redact;
  // Null makes Send use the guarded transport.
  std::shared_ptr<const httpclient::Transport> transport;
  std::string endpoint;

  base::Error Send(const base::Context& ctx, const std::vector<Event>& events) override;

 private:
  // Redacts before collapsing whitespace, so the redactor sees secrets with the spacing they had
  // in the error.
  std::string cleaned(const base::Error& err) const { return base::CollapseSpace(redact.redact(err.message())); }
  base::Error publish(const base::Context& ctx, const httpclient::Client& client, cloud::GoogleTokenSource& tokens,
                      const std::string& body) const;
};

base::Error pubsubSender::publish(const base::Context& ctx, const httpclient::Client& client,
                                  cloud::GoogleTokenSource& tokens, const std::string& body) const {
  const std::string url = pubsubPublishURL(endpoint, projectID, topicID);
  auto build = [&]() -> base::Result<httpclient::Request> {
    httpclient::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    req.has_body = true;
    // A failed token exchange leaves as the build's error, so Send reports it like a refused
    // publish, with a message count.
    if (base::Error err = tokens.Authorize(ctx, req)) return err;
    return req;
  };
  // Rate limiting and passing server errors earn another attempt; a 404 is final. A repeat after a
  // 5xx may publish messages the service had already taken, so subscribers can see duplicates.
  auto retryable = [](const httpclient::Response& r) {
    return r.status == 429 || r.status == 500 || r.status == 502 || r.status == 503 || r.status == 504;
  };
  auto resp = cloud::DoWithRetry(ctx, client, cloud::RetryOptions{}, build, retryable);
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status >= 300) return base::New(publishRefusal(*resp));
  return base::Error();
}

base::Error pubsubSender::Send(const base::Context& ctx, const std::vector<Event>& events) {
  if (events.empty()) return base::Error();

  // The client: the key's credentials and an HTTP client over the guarded
  // transport, made for this delivery only.
  auto key = cloud::ParseServiceAccountKey(credsJSON);
  if (!key.ok()) return tenantError("the Google Cloud credentials were refused: " + cleaned(key.error()));
  auto http = std::make_shared<const httpclient::Client>(transport ? transport : netguard::GuardedTransport());
  // The key is moved into the token source and must not be read after this.
  cloud::GoogleTokenSource tokens(std::move(*key), {std::string(cloud::kCloudPlatformScope)}, http);

  // Every message, encoded once; requests hold as many as the limits allow.
  std::vector<std::string> messages;
  messages.reserve(events.size());
  for (const Event& e : events) messages.push_back(pubsubMessage(e));
  // The chunks view `events`: an event's position gives its message.
  auto sizeOf = [&](const Event& e) { return static_cast<int64_t>(messages[&e - events.data()].size()) + 1; };
  // The envelope is 15 bytes, 13 before the messages and 2 after. sizeOf adds a comma to each
  // message although n messages need only n - 1, so the estimate is one byte above the real body.
  const int64_t envelope = static_cast<int64_t>(kEnvelopeOpen.size() + kEnvelopeClose.size());
  // sizeOf finds a message by pointer distance, so it must be given references into `events`
  // itself, not copies.
  auto chunks = splitForLimits(events, kPubSubMaxMessages, kPubSubMaxBytes, envelope, sizeOf);

  // Every request is sent, as a publisher sends everything it was given;
  // then the first failure, in publish order, decides.
  base::Error firstErr;
  size_t firstFailed = 0;
  // Index of the current chunk's first message. It advances after failures too, and relies on the
  // chunks covering `events` in order without gaps.
  size_t offset = 0;
  for (const auto& chunk : chunks) {
    std::string body(kEnvelopeOpen);
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (i) body.push_back(',');
      body += messages[offset + i];
    }
    body += kEnvelopeClose;
    // Checked for each chunk: once the context has ended, the remaining chunks are skipped without
    // a request.
    base::Error err = ctx.Err() ? ctx.Err() : publish(ctx, *http, tokens, body);
    if (err && !firstErr) {
      firstErr = err;
      firstFailed = offset;
    }
    offset += chunk.size();
  }
  if (!firstErr) return base::Error();
  // These two go back unwrapped, so that callers can still recognize them with base::Is.
  if (base::Is(firstErr, base::Canceled) || base::Is(firstErr, netguard::ErrAddressRefused)) return firstErr;
  // Counts from the first failed chunk to the end of the batch, even if a later chunk went
  // through: a failure at offset 1000 of 2500 reads "1500 of 2500".
  return tenantError(
      fmt::format("Pub/Sub refused {} of {} messages: {}", events.size() - firstFailed, events.size(), cleaned(firstErr)));
}

}  // namespace

std::string pubsubPublishURL(std::string_view base, std::string_view project, std::string_view topic) {
  return fmt::format("{}/v1/projects/{}/topics/{}:publish", base, base::PathEscape(project), base::PathEscape(topic));
}

base::Result<std::unique_ptr<Sender>> newPubSubSender(std::string_view type, const Settings& values,
                                                      const Settings& secrets, const Options& opts) {
  auto s = std::make_unique<pubsubSender>();
  s->projectID = setting(values, "project_id");
  if (s->projectID.empty()) return base::New("log export: the Pub/Sub destination has no project");
  s->topicID = setting(values, "topic_id");
  if (s->topicID.empty()) return base::New("log export: the Pub/Sub destination has no topic");
  s->credsJSON = setting(secrets, "credentials_json");
  if (s->credsJSON.empty()) return base::New("log export: the Pub/Sub destination has no service-account key");
  // Only the syntax is checked and the parsed document is dropped; Send reads the key's fields.
  if (!base::json::Parse(s->credsJSON, {.wipe = true}).ok())
    return tenantError("the service-account key is not valid JSON; paste the whole key file, including its outer braces");
  s->redact = newRedactor(type, values, secrets);
  s->transport = opts.transport;
  s->endpoint = opts.pubsub_endpoint_for_testing.empty() ? std::string(kPubSubEndpoint) : opts.pubsub_endpoint_for_testing;
  return std::unique_ptr<Sender>(std::move(s));
}

}  // namespace wendrel::logexport
