#include "logging/scrub.h"

#include <gtest/gtest.h>

namespace wendrel::logging {
namespace {

using sentry::Value;

const std::string kToken20 = "plv_abcdefghij0123456789";  // 20 token characters after "_"

TEST(SensitiveKey, Table) {
  for (const char* k : {"Authorization", "X-Api-Key", "db_password", "secret_ref", "sentry_dsn", "csrftoken",
                        "PASS", "api-key", "apikey", "private_key", "Cookie", "set-cookie"})
    EXPECT_TRUE(sensitiveKey(k)) << k;
  for (const char* k : {"key", "monkey", "user", "pas", "url", "private"}) EXPECT_FALSE(sensitiveKey(k)) << k;
}

TEST(MaskTokens, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"token " + kToken20 + " used", "token [Filtered] used"},
      {"plvsvc_ABCDEFGHIJKLMNOP-_x", "[Filtered]"},
      {"plv_0123456789", "plv_0123456789"},                  // 10 characters: not a token
      {"PLV_abcdefghij0123456789", "PLV_abcdefghij0123456789"},  // the prefix is lower case
      {"a" + kToken20 + "." + kToken20, "a[Filtered].[Filtered]"},
      {"no tokens here", "no tokens here"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskTokens(c.in), c.want) << c.in;
}

TEST(SensitiveQueryKey, Table) {
  for (const char* k : {"token", "postcode", "apikey", "session_id", "SID", "x%2Dxsrf", "pass%77ord", "%zz", "%4"})
    EXPECT_TRUE(sensitiveQueryKey(k)) << k;
  for (const char* k : {"page", "q", "limit", "p%61ge", "pass+word"}) EXPECT_FALSE(sensitiveQueryKey(k)) << k;
}

TEST(ScrubQuery, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"token=abc&page=2", "token=[Filtered]&page=2"},
      {"a=1;session=x", "a=[Filtered]"},
      {"page=2&flag&code=9", "page=2&flag&code=[Filtered]"},
      {"q=" + kToken20, "q=[Filtered]"},
      {"", ""},
      {"&&", "&&"},
      {"state", "state"},  // no "=": left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(scrubQuery(c.in), c.want) << c.in;
}

TEST(LooksLikeURL, Table) {
  EXPECT_TRUE(looksLikeURL("https://x.example/a?b=1"));
  EXPECT_TRUE(looksLikeURL("http://x.example/#frag"));
  EXPECT_TRUE(looksLikeURL("/path?x=1"));
  EXPECT_FALSE(looksLikeURL("https://x.example/a"));        // no query or fragment
  EXPECT_FALSE(looksLikeURL("what is this? /a"));            // a blank
  EXPECT_FALSE(looksLikeURL("ftp://x.example/?a=1"));
  EXPECT_FALSE(looksLikeURL("/a?b\tc"));
}

TEST(ScrubURL, Table) {
  struct Case {
    std::string in;
    bool drop;
    std::string want;
  } cases[] = {
      {"https://api.example.com/v1/x?token=abc&page=2", false, "https://api.example.com/v1/x?token=[Filtered]&page=2"},
      {"https://api.example.com/v1/x?token=abc#frag", true, "https://api.example.com/v1/x"},
      {"/relative/path#section", false, "/relative/path#section"},
      {"https://user:hunter2@db.example.com:5432/db?sslmode=require", false,
       "https://user:%5BFiltered%5D@db.example.com:5432/db?sslmode=require"},
      {"https://user@db.example.com/", false, "https://user@db.example.com/"},
      {"https://x.example/a b?q=1", false, "https://x.example/a%20b?q=1"},
      {"https://x.example/" + kToken20 + "/y", false, "https://x.example/[Filtered]/y"},
      {"https://x.example:port/", false, "[Filtered]"},  // a port that is not a number
      {"https://x.example/%zz", false, "[Filtered]"},     // a broken escape
      {"http://x.example/\x01", false, "[Filtered]"},     // a control character
      {":nothing", false, "[Filtered]"},
      {"1a:b/c", false, "[Filtered]"},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubURL(c.in, c.drop), c.want) << c.in;
}

TEST(ScrubAttrs, ContextRules) {
  Value::Map m{
      {"client_ip", "10.0.0.1"},
      {"remote_addr", "10.0.0.1:3000"},
      {"listen_addr", ":8080"},
      {"db_password", "hunter2"},
      {"redirect_url", "https://x.example/cb?code=123&next=%2Fhome"},
      {"url", "/relative#frag"},
      {"count", 42},
      {"api_key", 7},
      {"note", "see " + kToken20},
  };
  scrubAttrs(m);
  EXPECT_FALSE(m.count("client_ip"));
  EXPECT_FALSE(m.count("remote_addr"));
  EXPECT_EQ(m.at("listen_addr"), Value(":8080"));
  EXPECT_EQ(m.at("db_password"), Value("[Filtered]"));
  EXPECT_EQ(m.at("redirect_url"), Value("https://x.example/cb?code=[Filtered]&next=%2Fhome"));
  EXPECT_EQ(m.at("url"), Value("/relative#frag"));
  EXPECT_EQ(m.at("count"), Value(42));
  EXPECT_EQ(m.at("api_key"), Value("[Filtered]"));
  EXPECT_EQ(m.at("note"), Value("see [Filtered]"));
}

TEST(ScrubAttrs, NestedMapsAndLists) {
  Value::Map inner{{"password", "x"}, {"peer_ip", "1.2.3.4"}, {"href", "https://a.example/?session=s"}};
  Value::List list{Value("https://a.example/?token=t"), Value(Value::Map{{"secret", "y"}}), Value(kToken20)};
  Value::Map m{{"outer", inner}, {"items", list}};
  scrubAttrs(m);
  const auto& o = m.at("outer").AsMap();
  EXPECT_EQ(o.at("password"), Value("[Filtered]"));
  EXPECT_FALSE(o.count("peer_ip"));
  EXPECT_EQ(o.at("href"), Value("https://a.example/?session=[Filtered]"));
  const auto& l = m.at("items").AsList();
  EXPECT_EQ(l[0], Value("https://a.example/?token=[Filtered]"));
  EXPECT_EQ(l[1].AsMap().at("secret"), Value("[Filtered]"));
  EXPECT_EQ(l[2], Value("[Filtered]"));
}

sentry::Event sampleEvent() {
  sentry::Event e;
  e.message = "failed with " + kToken20;
  sentry::Request r;
  r.url = "https://svc.example/api?token=abc&page=2";
  r.query_string = "token=abc&page=2";
  r.data = "{\"password\":\"x\"}";
  r.cookies = "session=abc";
  r.headers = {{"X-Forwarded-For", "1.2.3.4"},
               {"Authorization", "Bearer x"},
               {"Cookie", "a=b"},
               {"Referer", "https://ref.example/p?token=1#frag"},
               {"User-Agent", "agent " + kToken20}};
  r.env = {{"REMOTE_ADDR", "1.2.3.4"}, {"REMOTE_PORT", "5555"}, {"SERVER_NAME", "svc"}};
  e.request = r;
  e.contexts["log"] = {{"client_ip", "1.2.3.4"}, {"job.id", "7"}};
  e.tags = {{"listen_addr", ":80"}, {"remote_addr", "1.2.3.4"}, {"auth_token", "t"}, {"where", "/x?code=1"}};
  sentry::Breadcrumb b;
  b.message = "call " + kToken20;
  b.data = {{"url", "https://x.example/?sid=1"}};
  e.breadcrumbs.push_back(b);
  sentry::Exception ex;
  ex.type = "error";
  ex.value = "dial " + kToken20;
  e.exceptions.push_back(ex);
  return e;
}

TEST(ScrubEvent, EveryPart) {
  auto e = sampleEvent();
  ASSERT_EQ(scrubEvent(&e, {}), &e);
  const auto& r = *e.request;
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(r.cookies, "");
  EXPECT_FALSE(r.env.count("REMOTE_ADDR"));
  EXPECT_FALSE(r.env.count("REMOTE_PORT"));
  EXPECT_EQ(r.env.at("SERVER_NAME"), "svc");
  EXPECT_FALSE(r.headers.count("X-Forwarded-For"));
  EXPECT_EQ(r.headers.at("Authorization"), "[Filtered]");
  EXPECT_EQ(r.headers.at("Cookie"), "[Filtered]");
  EXPECT_EQ(r.headers.at("Referer"), "https://ref.example/p");
  EXPECT_EQ(r.headers.at("User-Agent"), "agent [Filtered]");
  EXPECT_EQ(r.query_string, "token=[Filtered]&page=2");
  EXPECT_EQ(r.url, "https://svc.example/api?token=[Filtered]&page=2");
  EXPECT_FALSE(e.contexts["log"].count("client_ip"));
  EXPECT_EQ(e.contexts["log"].at("job.id"), Value("7"));
  EXPECT_EQ(e.tags.at("listen_addr"), ":80");
  EXPECT_FALSE(e.tags.count("remote_addr"));
  EXPECT_EQ(e.tags.at("auth_token"), "[Filtered]");
  EXPECT_EQ(e.tags.at("where"), "/x?code=[Filtered]");
  EXPECT_EQ(e.breadcrumbs[0].message, "call [Filtered]");
  EXPECT_EQ(e.breadcrumbs[0].data.at("url"), Value("https://x.example/?sid=[Filtered]"));
  EXPECT_EQ(e.message, "failed with [Filtered]");
  EXPECT_EQ(e.exceptions[0].value, "dial [Filtered]");
}

TEST(ScrubEvent, UnparsableRequestURL) {
  sentry::Event e;
  e.request = sentry::Request{};
  e.request->url = "https://x.example:bad/";
  scrubEvent(&e, {});
  EXPECT_EQ(e.request->url, "[Filtered]");
}

TEST(ScrubEvent, AbortSentinelDropped) {
  sentry::Event e;
  sentry::Hint h;
  h.recovered = std::make_exception_ptr(base::Wrap(ErrAbortHandler, "handler: " + ErrAbortHandler.message()));
  EXPECT_EQ(scrubEvent(&e, h), nullptr);

  sentry::Event t;
  t.type = "transaction";
  sentry::Exception ex;
  ex.value = ErrAbortHandler.message();
  t.exceptions.push_back(ex);
  EXPECT_EQ(scrubTransaction(&t, {}), nullptr);

  sentry::Event other;
  sentry::Hint h2;
  h2.recovered = std::make_exception_ptr(std::runtime_error("boom"));
  EXPECT_EQ(scrubEvent(&other, h2), &other);
}

TEST(ScrubTransaction, AbortedByPanicStatus) {
  sentry::Event t;
  t.type = "transaction";
  t.contexts["trace"] = {{"data", Value::Map{{"plv.aborted_by_panic", true}}}, {"status", "ok"}};
  ASSERT_EQ(scrubTransaction(&t, {}), &t);
  EXPECT_EQ(t.contexts["trace"].at("status"), Value("internal_error"));

  sentry::Event u;
  u.type = "transaction";
  u.contexts["trace"] = {{"data", Value::Map{{"plv.aborted_by_panic", "true"}}}, {"status", "ok"}};
  scrubTransaction(&u, {});
  EXPECT_EQ(u.contexts["trace"].at("status"), Value("ok"));
}

TEST(ScrubLog, Rules) {
  sentry::LogEntry l;
  l.body = "runner: failed " + kToken20;
  l.attributes = {{"api_key", 12345},
                  {"client_ip", "1.2.3.4"},
                  {"target", "https://h.example/x?password=p&q=1"},
                  {"note", "free text? " + kToken20},
                  {"n", 3}};
  ASSERT_EQ(scrubLog(&l), &l);
  EXPECT_EQ(l.body, "runner: failed [Filtered]");
  EXPECT_EQ(l.attributes.at("api_key"), Value("[Filtered]"));
  EXPECT_FALSE(l.attributes.count("client_ip"));
  EXPECT_EQ(l.attributes.at("target"), Value("https://h.example/x?password=[Filtered]&q=1"));
  EXPECT_EQ(l.attributes.at("note"), Value("free text? [Filtered]"));
  EXPECT_EQ(l.attributes.at("n"), Value(3));
}

TEST(Idempotence, SecondRunChangesNothing) {
  const std::string urls[] = {
      "https://user:pw@x.example:8443/a b/%41?token=x&p=1;sid=2#frag ment",
      "/p?%zz=1&x=%",
      "https://x.example/" + kToken20 + "?q=" + kToken20,
      "https://[::1]:80/?code=1",
      "mailto:someone@example.com?subject=hi",
      "https://x.example:bad/",
      "//host/path?key=1",
      "https://x.example/caf\xc3\xa9?q=\xff",
  };
  for (const auto& u : urls) {
    for (bool drop : {false, true}) {
      std::string once = scrubURL(u, drop);
      EXPECT_EQ(scrubURL(once, drop), once) << u;
    }
    std::string q = scrubQuery(u);
    EXPECT_EQ(scrubQuery(q), q) << u;
  }
  auto e = sampleEvent();
  scrubEvent(&e, {});
  std::string first = sentry::EventJSON(e);
  scrubEvent(&e, {});
  EXPECT_EQ(sentry::EventJSON(e), first);
}

}  // namespace
}  // namespace wendrel::logging
