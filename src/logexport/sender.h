// What every log sink shares: the Sender interface, NewSender, which picks
// and builds the sender of one of the fourteen destination types, and the
// two error kinds that carry wording written for the tenant (tenantError,
// PartialDelivery).
//
// A sender is built for one delivery and used by one task. Building one
// opens no connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "logexport/event.h"

namespace wendrel::logexport {

// A destination's settings: setting name to text (absent reads as empty).
using Settings = std::map<std::string, std::string>;

// Delivers batches to one collector.
class Sender {
 public:
  virtual ~Sender() = default;
  // Delivers `events` without retrying. Nil when everything was delivered;
  // an error carrying PartialDelivery when the collector accepted the
  // delivery but rejected some records; any other error otherwise (worded
  // for the tenant by TenantFacing). Gives up when `ctx` ends.
  virtual base::Error Send(const base::Context& ctx, const std::vector<Event>& events) = 0;
};

// What senders use besides a destination's settings; built once (in main,
// or by a test) and shared by every delivery.
struct Options {
  // The transport of the HTTP-based sinks; empty means the guarded
  // transport (every connection checked by the egress guard, no proxy).
  std::shared_ptr<const httpclient::Transport> transport;
  // Replaces the AWS sinks' regional endpoint ("http://127.0.0.1:port").
  // Only tests set it, in code; no tenant setting reaches it.
  std::string aws_endpoint_for_testing;
  // Replaces Pub/Sub's "https://pubsub.googleapis.com". Only tests set it.
  std::string pubsub_endpoint_for_testing;
};

// Builds the sender of destination `type` (matched exactly) from its
// settings. An unknown type fails with an error carrying UnknownType:
// "log export: no sender is implemented for destination type %q". A missing
// required setting fails with the constructor's plain "log export: the ..."
// text; a setting the constructor cannot use with a tenantError.
base::Result<std::unique_ptr<Sender>> NewSender(std::string_view type, const Settings& values,
                                                const Settings& secrets, const Options& opts = {});

// Payload of NewSender's error for a type it has no sender for.
struct UnknownType {
  std::string type;
};

// The constructor of one destination type.
using SenderConstructor = base::Result<std::unique_ptr<Sender>> (*)(std::string_view type, const Settings& values,
                                                                   const Settings& secrets, const Options& opts);

// A setting of `m` with surrounding white space trimmed ("" when absent).
std::string setting(const Settings& m, const std::string& name);

// ---- errors worded for the tenant ----

// Payload of an error whose text is written for the tenant.
struct TenantMessage {
  std::string msg;
};
// An error whose text, `msg`, is shown to the tenant unchanged.
base::Error tenantError(std::string msg);
// The tenantError anywhere in `err`'s chain, or nullptr.
const TenantMessage* asTenantError(const base::Error& err);

// A delivery the collector accepted while rejecting some of its records.
struct PartialDelivery {
  int64_t Rejected = 0;  // records the collector reported rejected
  int64_t Sent = 0;      // events in the request that drew the answer
  std::string Message;   // the collector's explanation, collapsed, redacted and cut; may be empty

  // "delivered, 3 of 10 records rejected by the collector: <Message>", the
  // count clamped to 0..Sent, "record" when it is 1, no colon when Message
  // is empty.
  std::string Text() const;
};
// An error carrying `p`, with p.Text() as its text.
base::Error partialDeliveryError(PartialDelivery p);

}  // namespace wendrel::logexport
