// The sender shared by the sinks that deliver over HTTP: a sink's
// constructor fills an httpSender with its URL, content type, headers and
// hooks (body format, signing, answer check, batch split); Send posts the
// batch in one or more requests through the process-wide log-export HTTP
// client and words every HTTP and time-out failure.
//
// The client: 30 s per request in all, over the transport of the options
// (built once in main: the guarded transport, whose every connection,
// redirect hops included, passes the egress guard; no proxy). A redirect is followed only when it keeps the request
// whole: a 307 or 308 to the same origin, at most ten hops. Any other
// redirect is the answer itself and fails as a status answer, so a batch is
// never turned into a body-less GET nor handed, with its credentials, to a
// host the tenant did not configure.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "logexport/event.h"
#include "logexport/redact.h"
#include "logexport/sender.h"

namespace wendrel::logexport {

// The time limit of one request (connection, TLS, sending and the answer).
inline constexpr base::Duration kRequestLimit = std::chrono::seconds(30);
// The part of an answer body that is kept when it is only quoted (in the
// failure of a non-2xx answer, or by a sink that does not decode its
// answers); the rest is read and dropped.
inline constexpr size_t kMaxAnswerBody = size_t{1} << 20;
// An answer that a sink decodes (its `check`) is kept whole up to
// kMaxAnswerBody plus this much per event of the request: a bulk answer
// holds one item per event (an Elasticsearch "create" item takes about
// 200 bytes, one with an error reason more), so the largest batch the
// sink sends still decodes.
inline constexpr size_t kAnswerBytesPerEvent = 2048;
// The bound of a decoded answer to a request of `events` events.
size_t decodedAnswerLimit(size_t events);
inline constexpr int kMaxRedirects = 10;
inline constexpr std::string_view kUserAgent = "plovara-logexport/1";

// The log-export client over `opts`' transport (or the process's guarded
// transport, made on first use, when it has none): 30 s per request, the
// redirect rule above.
httpclient::Client exportClient(const Options& opts);

// Header name to value; names compare exactly.
using HeaderMap = std::map<std::string, std::string>;

struct httpSender : Sender {
  explicit httpSender(const Options& opts) : client(exportClient(opts)) {}

  httpclient::Client client;
  std::string name;  // how failure texts name the collector ("the endpoint", "Splunk")
  std::string url;
  std::string contentType;
  HeaderMap headers;
  // Builds the body of a list of events.
  std::function<base::Result<std::string>(std::span<const Event>)> format;
  // Optional: extra headers computed from the body as sent.
  std::function<HeaderMap(const std::string& body)> sign;
  // Optional: inspects a 2xx answer (the body read, the number of events sent).
  std::function<base::Error(const httpclient::Response&, std::string_view body, size_t sent)> check;
  redactor redact;
  // Optional: divides a batch into requests.
  std::function<std::vector<std::span<const Event>>(std::span<const Event>)> split;

  base::Error Send(const base::Context& ctx, const std::vector<Event>& events) override;
  // One request for one list of events; an empty list sends nothing.
  base::Error sendOne(const base::Context& ctx, std::span<const Event> events) const;
  // The POST of `body` with every header set (a header that cannot be sent
  // fails it).
  base::Result<httpclient::Request> buildRequest(std::string body) const;
};

// The failure of a non-2xx answer: "<name> returned <status>", then ": "
// and the body collapsed and redacted when that is not empty.
base::Error httpFailure(std::string_view name, const httpclient::Response& answer, std::string_view body,
                        const std::vector<std::string>& redactValues);

// The time a request starting at `start` was allowed: what was left of the
// job's deadline when that was between 0 and 30 s, else 30 s; rounded to
// the second from 1 s up, to 100 ms below.
base::Duration sendBudget(const base::Context& ctx, base::TimePoint start);
// A budget as the time-out sentence prints it ("12s", "400ms", "0s").
std::string budgetText(base::Duration budget);

// `err`, a transport failure of the HTTP client (whose text names the
// request's URL), with every redactor value in its text replaced, raw or
// as the quoted URL escapes it; unchanged when it is no transport failure
// or holds none. The cause and the kind of the failure stay as they were.
base::Error redactRequestURL(const base::Error& err, const std::vector<std::string>& values);

// The "headers" setting: one "name: value" per line; a line without ":",
// with an empty name or an empty value is ignored; a later name replaces an
// earlier equal one.
HeaderMap parseHeaderLines(std::string_view text);

// Removes every carriage return and line feed, then trims white space.
std::string sanitizeHeaderValue(std::string_view text);

// Go's canonical header name: the first letter and every letter after a
// hyphen in upper case, the others in lower case.
std::string canonicalHeaderName(std::string_view name);

}  // namespace wendrel::logexport
