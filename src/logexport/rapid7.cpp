/*
 * Builds the sender for the Rapid7 log intake: it checks the region and token, puts both into the
 * intake URL and fills a general httpSender, which does the sending. Since the token is part of
 * the URL, its escaped form is also given to the redactor.
 */
#include "logexport/rapid7.h"

#include "logexport/https.h"
#include "logexport/httpsender.h"

namespace wendrel::logexport {

namespace {

constexpr std::string_view kRegions[] = {"us", "us2", "us3", "eu", "ca", "au", "ap"};
// The region code is the first label of the intake host.
constexpr std::string_view kIntakeSuffix = ".webhook.logs.insight.rapid7.com";

}  // namespace

// An existing "%2F" is left alone, so "a/b" and "a%2Fb" give the same result.
std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '/': out += "%2F"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      case ' ': out += "%20"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

base::Result<std::unique_ptr<Sender>> newRapid7Sender(std::string_view type, const Settings& values,
                                                      const Settings& secrets, const Options& opts) {
  const std::string region = setting(values, "region");
  bool known = false;
  // Matches the whole code and its case: "US" and "eu." are both unknown.
  for (std::string_view r : kRegions) known = known || r == region;
  if (!known) return base::New("log export: the Rapid7 destination has no usable region");
  const std::string token = setting(secrets, "log_token");
  if (token.empty()) return base::New("log export: the Rapid7 destination has no log token");
  const std::string escaped = pathEscape(token);

  auto s = std::make_unique<httpSender>(opts);
  s->name = "Rapid7";
  s->url = "https://" + region + std::string(kIntakeSuffix) + "/v1/noformat/" + escaped;
  s->contentType = "application/json";
  s->format = formatNDJSON;  // never compressed
  s->redact = newRedactor(type, values, secrets);
  // The URL of a transport error holds the escaped token, not the raw one.
  s->redact.add(escaped);
  // Comes after the last add, so the escaped token is included.
  s->redact.finish();
  return std::unique_ptr<Sender>(std::move(s));
}

}  // namespace wendrel::logexport
