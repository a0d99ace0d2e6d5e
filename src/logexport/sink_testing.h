// What the sink tests share: a loopback TLS collector that the log-export
// client trusts (its certificate also names the fixed vendor intake hosts,
// which a connect-to override sends to the collector), the egress guard
// opened to loopback for the test, and a sample event. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "logexport/event.h"
#include "logexport/sender.h"
#include "netguard/guarded_transport.h"
#include "netguard/netguard.h"
#include "tests/support/guardstate.h"
#include "tests/fakeservice/collector.h"
#include "tests/fakeservice/tlsserver.h"

namespace wendrel::logexport::sinktest {

using fakeservice::CollectedRequest;
using fakeservice::Collector;
using fakeservice::CollectorAnswer;

// The vendor hosts a test certificate is issued for.
inline const std::vector<std::string>& vendorHosts() {
  static const std::vector<std::string> hosts = {"http-intake.logs.datadoghq.com", "http-intake.logs.datadoghq.eu",
                                                 "us.webhook.logs.insight.rapid7.com",
                                                 "eu.webhook.logs.insight.rapid7.com"};
  return hosts;
}

inline const fakeservice::TestPKI& pki() {
  static const fakeservice::TestPKI p = fakeservice::MakeTestPKI(vendorHosts());
  return p;
}

inline CollectorAnswer reply(int status, std::string body = "") {
  CollectorAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

inline Event sampleEvent(std::string id, std::string message = "user <a&b> signed in") {
  Event e;
  e.Schema = "plovara.log/1";
  e.ID = std::move(id);
  e.Timestamp = *base::ParseRFC3339("2024-05-01T12:34:56.789123+02:00");
  e.Stream = "audit";
  e.Severity = "info";
  e.Message = std::move(message);
  e.Tenant = "t1";
  return e;
}

// A TLS collector on loopback and options whose transport trusts it; the
// vendor hosts on port 443 connect to it.
class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(guard_.AllowCIDRs({"127.0.0.1/32"}));
    auto o = netguard::GuardedTransportOptions();
    o.extra_ca_pem = pki().caPem;
    for (const std::string& host : vendorHosts())
      o.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(c_.Port()));
    opts_.transport = std::make_shared<httpclient::Transport>(o);
  }
  base::Error deliver(std::string_view type, const Settings& values, const Settings& secrets,
                      const std::vector<Event>& events, const base::Context& ctx = base::Context::Background()) {
    auto s = NewSender(type, values, secrets, opts_);
    if (!s.ok()) return s.error();
    return (*s)->Send(ctx, events);
  }

  void answer(CollectorAnswer a) {
    c_.SetHandler([a](const CollectedRequest&) { return a; });
  }

  testsupport::ScopedGuardState guard_;
  Options opts_;
  Collector c_{pki().certPem, pki().keyPem};
};

}  // namespace wendrel::logexport::sinktest
