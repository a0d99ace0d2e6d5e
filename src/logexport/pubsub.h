// The Pub/Sub log sink ("gcp_pubsub"): every event of a batch published as
// one message, with the attributes "stream", "tenant" and "id", to a Google
// Cloud Pub/Sub topic over the REST API, authenticated with an OAuth 2.0
// token exchanged for the destination's service-account key. All its HTTP
// traffic, the token exchange included, passes the egress guard.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logexport/sender.h"

namespace wendrel::logexport {

// Pub/Sub's limits on one publish request.
inline constexpr size_t kPubSubMaxMessages = 1000;
inline constexpr int64_t kPubSubMaxBytes = 10'000'000;

// Checks "project_id", "topic_id" and the secret "credentials_json" (which
// must be valid JSON); opens no connection.
base::Result<std::unique_ptr<Sender>> newPubSubSender(std::string_view type, const Settings& values,
                                                      const Settings& secrets, const Options& opts);

// "https://pubsub.googleapis.com/v1/projects/<project>/topics/<topic>:publish"
// on `base` ("https://pubsub.googleapis.com" unless a test replaces it), the
// project and topic each escaped as one path segment.
std::string pubsubPublishURL(std::string_view base, std::string_view project, std::string_view topic);

}  // namespace wendrel::logexport
