/*
 * Runs the Graph writer against one loopback server that plays both the token endpoints and the
 * Graph API, and checks the requests it sends, its error texts and its connection cache. The
 * fixture answers token paths itself and passes the rest to graph_, which a test may replace
 * before it calls the writer. Tokens are numbered as they are issued, so the bearer header of a
 * Graph request tells which token request it relied on. The writer's clock is now_, which stands
 * still until a test advances it. The server's list of seen requests grows through a whole test,
 * so checks look at its last entry or at what was added since a count.
 */
#include "fetch/graph.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cloud/fake_testing.h"
#include "fetch/writer_testing.h"
#include "logging/log.h"
#include "tests/support/capturelogs.h"
#include "tests/support/guardstate.h"

namespace wendrel::fetch {
namespace {

using cloud::testing::Answer;
using cloud::testing::FakeEndpoint;
using cloud::testing::SeenRequest;

// A function-local static, so the reference handed out stays valid for the whole run.
const base::Context& bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

// A loopback Entra token endpoint and Graph service in one server. The
// handler sees Graph requests only; token requests are answered here.
class Graph : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads graph_ through this when a request arrives, so a test can swap the Graph
    // answers after SetUp without building a new endpoint.
    ep_ = std::make_unique<FakeEndpoint>([this](const SeenRequest& r) {
      if (r.path.find("/oauth2/v2.0/token") != std::string::npos) {
        // Counted before the body is built: the first answer holds tok-1, the second tok-2.
        ++tokens_;
        return Answer{200, R"({"access_token":"tok-)" + std::to_string(tokens_.load()) + R"(","expires_in":3600})"};
      }
      if (r.path == "/metadata/identity/oauth2/token") {
        ++tokens_;
        // Here expires_in is a string, where the answer above has a number, so the writer has to
        // take both forms. The mi- prefix sets a host identity's token apart from a principal's,
        // though both kinds share one counter.
        return Answer{200, R"({"access_token":"mi-)" + std::to_string(tokens_.load()) + R"(","expires_in":"3600"})"};
      }
      return graph_(r);
    });
    w_ = newWriter();
  }
  // A writer on the fake endpoints whose cache reads the test's clock.
  std::unique_ptr<graphWriter> newWriter() {
    // Needs ep_ to exist, since the Graph host, the authority host and the managed-identity
    // endpoint are all taken from its URL.
    GraphOptions o;
    o.host = ep_->URL();
    o.transport = std::make_shared<httpclient::Transport>();
    o.entra.authority_host = ep_->URL();
    o.entra.imds_endpoint = ep_->URL() + "/metadata/identity/oauth2/token";
    o.entra.transport = o.transport;
    // Every variable reads as empty, so the environment of the machine running the tests cannot
    // change which credentials are found.
    o.entra.getenv = [](const char*) { return std::string(); };
    // Reads now_ at each call, so adding to now_ ages the entries of a writer that already exists.
    o.now = [this] { return now_; };
    return std::make_unique<graphWriter>(o);
  }
  // Entries in extra overwrite the defaults: sp({{"driveId", "D2"}}) has D2, not D1. A default can
  // be replaced this way but not removed; tests that need a setting absent erase it from the
  // result.
  Destination sp(std::map<std::string, std::string> extra = {}) {
    Destination d{.Type = "sharepoint"};
    // With driveId given no drive lookup is made, so a test sees just the requests of the
    // operation itself.
    d.Config = {{"tenantId", "contoso.onmicrosoft.com"}, {"clientId", "cid"}, {"__credential", "hush-secret"},
                {"driveId", "D1"}};
    for (auto& [k, v] : extra) d.Config[k] = v;
    return d;
  }
  // The filter drops both token paths, /oauth2/v2.0/token and /metadata/identity/oauth2/token, and
  // keeps the rest in order of arrival.
  std::vector<SeenRequest> graphSeen() {
    std::vector<SeenRequest> out;
    for (auto& r : ep_->Seen())
      if (r.path.find("/oauth2/") == std::string::npos) out.push_back(r);
    return out;
  }

  // An empty object with status 200 is enough for a Probe whose drive ID is already known.
  std::function<Answer(const SeenRequest&)> graph_ = [](const SeenRequest&) { return Answer{200, "{}"}; };
  // Token requests answered so far, of both kinds. Setting it to 0 restarts the numbering at
  // tok-1.
  std::atomic<int> tokens_{0};
  base::TimePoint now_ = base::TimePoint() + std::chrono::hours(1000);
  // Declared after graph_ and tokens_, which its handler uses, and so destroyed before them; w_
  // comes last and is destroyed first, while the endpoint still stands.
  std::unique_ptr<FakeEndpoint> ep_;
  std::unique_ptr<graphWriter> w_;
};

TEST(GraphCacheKey, HidesTheSecretAndKeepsUntrimmedSettings) {
  Destination d{.Type = "onedrive", .Config = {{"tenantId", "t"}, {"driveId", " D "}, {"__credential", "hush"}}};
  std::string key = graphCacheKey(d);
  EXPECT_EQ(key.find("hush"), std::string::npos);
  // Settings left unset keep their places as empty fields: the five between the tenant and the
  // drive ID show as bare bars. The drive ID keeps its spaces here, although requests use it
  // trimmed.
  EXPECT_EQ(key.substr(0, key.rfind('|') + 1), "onedrive|serviceprincipal|t|||||| D |");
  // The 16 characters after the last bar depend on the secret without showing it; the next check
  // changes the secret alone and expects another key.
  EXPECT_EQ(key.size() - key.rfind('|') - 1, 16u);
  Destination other = d;
  other.Config["__credential"] = "hush2";
  EXPECT_NE(graphCacheKey(other), key);
  // An empty auth method asks for the same token as "serviceprincipal".
  other = d;
  other.Config["authMethod"] = "serviceprincipal";
  EXPECT_EQ(graphCacheKey(other), key);
  other.Config["authMethod"] = "managedidentity";
  EXPECT_NE(graphCacheKey(other), key);
}

TEST_F(Graph, SimpleUploadUpToFourMiBAndSessionChunksAbove) {
  std::string uploadURL = ep_->URL() + "/upload/sess1?sig=abc";
  graph_ = [&](const SeenRequest& r) {
    if (r.path.find("createUploadSession") != std::string::npos)
      return Answer{200, R"({"uploadUrl":")" + uploadURL + R"("})"};
    return Answer{201, "{}"};
  };
  auto d = sp({{"prefix", "out"}});
  // 4194304 is 4 x 1024 x 1024, the largest size still sent as a single PUT. One byte more, as in
  // big below, goes through an upload session.
  std::string small(4194304, 'a');
  auto loc = w_->Upload(bg(), d, "a b.csv", small);
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(*loc, "sharepoint://D1/out/a b.csv");
  auto seen = graphSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  // The space is escaped in the request path only; the location returned to the caller keeps the
  // plain name.
  EXPECT_EQ(seen[0].target, "/v1.0/drives/D1/root:/out/a%20b.csv:/content");
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].Header("content-type"), "application/octet-stream");
  EXPECT_EQ(seen[0].body.size(), small.size());

  std::string big(4194305, 'b');
  // Marks the first byte of the second chunk, so a body cut one byte too early or too late would
  // not equal big.substr(3276800).
  big[3276800] = 'c';
  ASSERT_TRUE(w_->Upload(bg(), d, "big.bin", big));
  seen = graphSeen();
  // One PUT from the small upload, then the session request and two chunks for the big one.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/v1.0/drives/D1/root:/out/big.bin:/createUploadSession");
  EXPECT_EQ(seen[1].body, R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})");
  EXPECT_EQ(seen[1].Header("content-type"), "application/json");
  for (int i : {2, 3}) {
    EXPECT_EQ(seen[i].target, "/upload/sess1?sig=abc");
    EXPECT_EQ(seen[i].Header("authorization"), "") << "no token goes to the upload URL";
  }
  // Content-Range ends are inclusive: 0-3276799 is 3276800 bytes, and 3276800-4194304 is the
  // remaining 917505 of 4194305.
  EXPECT_EQ(seen[2].Header("content-range"), "bytes 0-3276799/4194305");
  EXPECT_EQ(seen[2].body.size(), 3276800u);
  EXPECT_EQ(seen[3].Header("content-range"), "bytes 3276800-4194304/4194305");
  EXPECT_EQ(seen[3].body, big.substr(3276800));
  EXPECT_EQ(tokens_.load(), 1) << "the token is cached";
}

TEST_F(Graph, UploadFailuresNameTheStep) {
  // The small upload falls through to the 403, while the large one gets a session and then fails
  // on its first chunk.
  graph_ = [&](const SeenRequest& r) {
    if (r.path.find("createUploadSession") != std::string::npos)
      return Answer{200, R"({"uploadUrl":")" + ep_->URL() + R"(/up"})"};
    if (r.path == "/up") return Answer{416, "not json"};
    return Answer{403, R"({"error":{"code":"accessDenied","message":"Access denied"}})"};
  };
  auto err = w_->Upload(bg(), sp(), "x", "data").error();
  // A JSON error body adds its message and code to the status; the body "not json" further down
  // leaves the status line alone.
  EXPECT_EQ(err.message(), "sharepoint upload: graph 403 Forbidden: Access denied (accessDenied)");
  // The wrapped error still gives up its typed cause, so callers can branch on the status without
  // reading the text.
  EXPECT_EQ(base::As<graphStatusError>(err)->status, 403);
  err = w_->Upload(bg(), sp(), "x", std::string(4194305, 'x')).error();
  EXPECT_EQ(err.message(), "sharepoint upload chunk at 0: graph 416 Requested Range Not Satisfiable");

  // An upload URL that cannot be reached: its query (the session's own
  // authorization) never shows in the error.
  int closedPort;
  {
    // The endpoint lives for this block only. Its port is kept after it is gone, so the upload URL
    // below points where nothing listens any more.
    FakeEndpoint gone([](const SeenRequest&) { return Answer{}; });
    closedPort = gone.port();
  }
  graph_ = [&](const SeenRequest&) {
    return Answer{200, R"({"uploadUrl":"http://127.0.0.1:)" + std::to_string(closedPort) + R"(/up?tempauth=SESSIONSECRET"})"};
  };
  err = w_->Upload(bg(), sp(), "x", std::string(4194305, 'x')).error();
  // Only the start is compared, as the rest is the transport's own wording of the failed
  // connection. The offset 0 shows that the first chunk failed.
  EXPECT_EQ(err.message().rfind("sharepoint upload chunk at 0: ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find("SESSIONSECRET"), std::string::npos) << err.message();
}

TEST_F(Graph, WalkIsDepthFirstFollowsPagesAndSkipsMissingFolders) {
  graph_ = [&](const SeenRequest& r) {
    // The first page mixes a file, a folder with content, a folder that answers 404 when opened,
    // and a link to a second page.
    if (r.target == "/v1.0/drives/D1/root:/in:/children")
      return Answer{200, R"({"value":[{"name":"a.csv","size":3,"lastModifiedDateTime":"2024-01-02T03:04:05Z"},
        {"name":"sub","folder":{"childCount":1}},{"name":"gone","folder":{"childCount":0}}],
        "@odata.nextLink":")" + ep_->URL() + R"(/v1.0/page2"})"};
    if (r.target == "/v1.0/page2") return Answer{200, R"({"value":[{"name":"z.csv","size":9}]})"};
    if (r.target == "/v1.0/drives/D1/root:/in/sub:/children")
      return Answer{200, R"({"value":[{"name":"b c.csv","size":5}]})"};
    return Answer{404, R"({"error":{"code":"itemNotFound","message":"nope"}})"};
  };
  auto list = w_->List(bg(), sp({{"prefix", "in"}}), "");
  ASSERT_TRUE(list) << list.error().message();
  // The file in sub comes before z.csv of page two, so a folder's content takes its place ahead of
  // the entries that follow it. The folder "gone" adds nothing and does not fail the walk.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Path, "a.csv");
  EXPECT_EQ((*list)[0].Size, 3);
  EXPECT_EQ((*list)[0].ModTime, *base::ParseRFC3339("2024-01-02T03:04:05Z"));
  EXPECT_EQ((*list)[1].Path, "sub/b c.csv");
  EXPECT_EQ((*list)[2].Path, "z.csv");

  // A missing starting folder is treated like a missing subfolder: an empty list, not an error.
  auto none = w_->List(bg(), sp({{"prefix", "in"}}), "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Graph, WalkStopsAtFiftyThousandEntries) {
  std::atomic<int> pages{0};
  graph_ = [&](const SeenRequest&) {
    // Each page links to yet another one, so the walk would never end by itself. The page number
    // goes into the names, f0_0 to f49_999, which keeps them distinct.
    int n = pages++;
    std::string body = R"({"value":[)";
    for (int i = 0; i < 1000; ++i) body += (i ? "," : "") + std::string(R"({"name":"f)") + std::to_string(n) + "_" + std::to_string(i) + R"(","size":1})";
    body += R"(],"@odata.nextLink":")" + ep_->URL() + "/v1.0/next" + std::to_string(n) + R"("})";
    return Answer{200, body};
  };
  auto list = w_->List(bg(), sp(), "");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 50000u);
  // 50 pages of 1000 entries reach the limit exactly, and the link on the fiftieth page is not
  // followed.
  EXPECT_EQ(pages.load(), 50);
}

TEST_F(Graph, NextLinkOutsideTheGraphHostIsRefused) {
  graph_ = [&](const SeenRequest&) {
    return Answer{200, R"({"value":[{"name":"a","size":1}],"@odata.nextLink":"https://evil.example/v1.0/x"})"};
  };
  // The entry already read from the first page is not returned: a refused link fails the whole
  // listing, so a caller cannot take a cut-off list for a full one.
  auto list = w_->List(bg(), sp(), "");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "graph: refusing a next page outside the Graph host");
  EXPECT_EQ(graphSeen().size(), 1u);
}

TEST_F(Graph, DriveLookups) {
  struct Case {
    std::string name;
    Destination dest;
    std::string wantTarget;  // the lookup request; "" when none is made
    std::string wantErr;     // "" for success with drive "DX"
  };
  Destination od{.Type = "onedrive", .Config = {{"tenantId", "t"}, {"clientId", "c"}, {"__credential", "s"}}};
  Destination odUser = od;
  odUser.Config["userId"] = " a b@x.com ";
  // "reports" has to find the library called "Reports", as names are compared without regard to
  // case.
  Destination siteLib{.Type = "sharepoint", .Config = {{"tenantId", "t"}, {"clientId", "c"}, {"siteId", "S1"}, {"library", "reports"}}};
  Destination siteLibMissing = siteLib;
  siteLibMissing.Config["library"] = "Nope";
  // The outer spaces and the final slash go; host and path are then joined by a colon as
  // c.sharepoint.com:/sites/team. A URL without a path, as in rootSite, gives the host alone.
  Destination siteURL{.Type = "sharepoint", .Config = {{"tenantId", "t"}, {"clientId", "c"}, {"siteUrl", " https://c.sharepoint.com/sites/team/ "}}};
  Destination rootSite{.Type = "sharepoint", .Config = {{"tenantId", "t"}, {"clientId", "c"}, {"siteUrl", "https://c.sharepoint.com"}}};
  Destination rootSiteSlash = rootSite;
  rootSiteSlash.Config["siteUrl"] = "https://c.sharepoint.com/";
  Destination badURL{.Type = "sharepoint", .Config = {{"tenantId", "t"}, {"clientId", "c"}, {"siteUrl", "no host"}}};
  Destination badDrive{.Type = "sharepoint", .Config = {{"tenantId", "t"}, {"clientId", "c"}, {"driveId", "a/b"}}};
  Destination badSite{.Type = "sharepoint", .Config = {{"tenantId", "t"}, {"clientId", "c"}, {"siteId", "s?x"}}};
  Destination defaultLib{.Type = "sharepoint", .Config = {{"tenantId", "t"}, {"clientId", "c"}, {"siteId", "S2"}}};
  std::vector<Case> cases = {
      {"onedrive without user", od, "", "onedrive requires a userId (the drive owner)"},
      {"onedrive user", odUser, "/v1.0/users/a%20b@x.com/drive", ""},
      {"library by folded name", siteLib, "/v1.0/sites/S1/drives", ""},
      {"library missing", siteLibMissing, "/v1.0/sites/S1/drives",
       "no document library named \"Nope\" on this site (have: Documents, Reports)"},
      {"site url with path", siteURL, "/v1.0/sites/c.sharepoint.com:/sites/team", ""},
      {"root site", rootSite, "/v1.0/sites/c.sharepoint.com", ""},
      {"root site with only a slash as its path", rootSiteSlash, "/v1.0/sites/c.sharepoint.com", ""},
      {"site url without host", badURL, "", "invalid siteUrl \"no host\""},
      {"drive id with slash", badDrive, "", "invalid driveId \"a/b\""},
      {"site id with query", badSite, "", "invalid siteId \"s?x\""},
      {"default library", defaultLib, "/v1.0/sites/S2/drive", ""},
  };
  graph_ = [&](const SeenRequest& r) {
    if (r.target == "/v1.0/sites/S1/drives")
      return Answer{200, R"({"value":[{"id":"DD","name":"Documents"},{"id":"DX","name":"Reports"}]})"};
    // The answer to a site lookup by URL. The ID S9 leads to a second request, /sites/S9/drive,
    // which gives DX; the test for "/drive" keeps that request out of this branch.
    if (r.target.find("/sites/c.sharepoint.com") != std::string::npos && r.target.find("/drive") == std::string::npos)
      return Answer{200, R"({"id":"S9"})"};
    if (r.target == "/v1.0/sites/S9/drive" || r.target == "/v1.0/sites/S2/drive" ||
        r.target == "/v1.0/users/a%20b@x.com/drive")
      return Answer{200, R"({"id":"DX"})"};
    if (r.target.find("/drives/DX/root") == 0 || r.target.find("/v1.0/drives/DX/root") == 0) return Answer{200, "{}"};
    return Answer{404, ""};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer for each case, so no token or drive cached by an earlier case can hide a
    // request.
    graphWriter w = graphWriter([&] {
      GraphOptions o;
      o.host = ep_->URL();
      o.transport = std::make_shared<httpclient::Transport>();
      o.entra.authority_host = ep_->URL();
      o.entra.transport = o.transport;
      o.entra.getenv = [](const char*) { return std::string(); };
      return o;
    }());
    size_t before = graphSeen().size();
    int tokensBefore = tokens_.load();
    Destination dest = c.dest;
    // emplace adds the secret only where the case has none of its own.
    dest.Config.emplace("__credential", "s");
    base::Error err = w.Probe(bg(), dest);
    auto seen = graphSeen();
    // The endpoint is shared by all cases, so the requests of earlier ones are cut off by the
    // count taken before the Probe.
    std::vector<SeenRequest> fresh(seen.begin() + before, seen.end());
    if (!c.wantErr.empty()) {
      EXPECT_EQ(err.message(), c.wantErr);
    } else {
      EXPECT_FALSE(err) << err.message();
      ASSERT_FALSE(fresh.empty());
      // A successful Probe ends at the root of the drive that was looked up, which proves that DX
      // was taken from the answer.
      EXPECT_EQ(fresh.back().target, "/v1.0/drives/DX/root");
    }
    // These IDs would go into a request path, where a slash or question mark would change its
    // meaning. They are refused before anything is sent, a token request included.
    if (c.wantErr.rfind("invalid driveId", 0) == 0 || c.wantErr.rfind("invalid siteId", 0) == 0) {
      EXPECT_EQ(tokens_.load(), tokensBefore) << "refused before the token request";
    }
    // Means no Graph request at all; a token may still have been requested.
    if (c.wantTarget.empty()) {
      EXPECT_TRUE(fresh.empty());
    } else {
      bool found = false;
      // The lookup can stand anywhere among the requests: a site URL case makes three, for the
      // site, its drive and the drive's root.
      for (auto& r : fresh) found = found || r.target == c.wantTarget;
      EXPECT_TRUE(found) << c.wantTarget;
    }
  }
}

TEST_F(Graph, DownloadGivesTheItemLinkAndRefusesFolders) {
  // The item's metadata carries the link. A folder has none, which is how "dir" comes to be
  // refused below although its request succeeds.
  graph_ = [&](const SeenRequest& r) {
    if (r.target == "/v1.0/drives/D1/root:/p/f.csv")
      return Answer{200, R"({"name":"f.csv","@microsoft.graph.downloadUrl":"https://dl.example/f?tempauth=x"})"};
    if (r.target == "/v1.0/drives/D1/root:/p/dir") return Answer{200, R"({"name":"dir","folder":{}})"};
    return Answer{404, R"({"error":{"code":"itemNotFound","message":"The resource could not be found."}})"};
  };
  auto d = sp({{"prefix", "p"}});
  auto got = w_->Download(bg(), d, "f.csv");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->url, "https://dl.example/f?tempauth=x");
  // Only the link is handed back; with no stream set, reading the content is left to the caller.
  EXPECT_FALSE(got->stream);
  EXPECT_EQ(w_->Download(bg(), d, "dir").error().message(), "sharepoint download: no download URL for \"dir\"");
  EXPECT_EQ(w_->Download(bg(), d, "none").error().message(),
            "sharepoint download: graph 404 Not Found: The resource could not be found. (itemNotFound)");
  // Probe reports a missing folder as an error, where List gives an empty result for one.
  EXPECT_EQ(w_->Probe(bg(), sp({{"prefix", "nope"}})).message(),
            "sharepoint probe: graph 404 Not Found: The resource could not be found. (itemNotFound)");
}

TEST_F(Graph, CacheIsKeyedOnSettingsAndSecret) {
  auto d = sp();
  ASSERT_FALSE(w_->Probe(bg(), d));
  ASSERT_FALSE(w_->Probe(bg(), d));
  EXPECT_EQ(tokens_.load(), 1);
  d.Config["__credential"] = "other-secret";
  ASSERT_FALSE(w_->Probe(bg(), d));
  EXPECT_EQ(tokens_.load(), 2);
  // The key holds the untrimmed value, so " D1 " counts as a new connection and costs one more
  // token, though it names the same drive.
  d.Config["driveId"] = " D1 ";
  ASSERT_FALSE(w_->Probe(bg(), d));
  EXPECT_EQ(tokens_.load(), 3);
  EXPECT_EQ(graphSeen().back().target, "/v1.0/drives/D1/root") << "the drive id is used trimmed";
}

// A connection is served from the cache while the clock is before five
// minutes after it was stored; from that instant on both the token and the
// drive ID are fetched again, and the new entry replaces the stale one.
TEST_F(Graph, CacheServesForFiveMinutesAfterTheStore) {
  struct Case {
    std::string name;
    base::Duration later;
    bool reused;
  };
  using std::chrono::minutes;
  std::vector<Case> cases = {
      {"at once", base::Duration::zero(), true},
      {"a tick before five minutes", minutes(5) - base::Duration(1), true},
      {"at exactly five minutes", minutes(5), false},
      {"a second after five minutes", minutes(5) + std::chrono::seconds(1), false},
  };
  std::atomic<int> lookups{0};
  // Lookups are numbered like tokens, so the drive in a request path tells which lookup it came
  // from.
  graph_ = [&](const SeenRequest& r) {
    if (r.target == "/v1.0/sites/S1/drive") return Answer{200, R"({"id":"DR)" + std::to_string(++lookups) + R"("})"};
    return Answer{200, "{}"};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // now_ is not set back between cases; a new writer starts with an empty cache, so only the
    // time added after its first Probe counts.
    auto w = newWriter();
    tokens_ = 0;
    lookups = 0;
    auto d = sp({{"siteId", "S1"}});
    // Without a drive ID the writer has to look it up through the site, which puts the lookup
    // under the cache's rule too.
    d.Config.erase("driveId");
    ASSERT_FALSE(w->Probe(bg(), d));
    EXPECT_EQ(graphSeen().back().target, "/v1.0/drives/DR1/root");
    now_ += c.later;
    ASSERT_FALSE(w->Probe(bg(), d));
    // Serves as the expected count and as the number in the names: a renewed entry means two
    // requests, drive DR2 and token tok-2.
    int want = c.reused ? 1 : 2;
    EXPECT_EQ(tokens_.load(), want) << "token requests";
    EXPECT_EQ(lookups.load(), want) << "drive lookups";
    EXPECT_EQ(graphSeen().back().target, fmt::format("/v1.0/drives/DR{}/root", want));
    EXPECT_EQ(graphSeen().back().Header("authorization"), fmt::format("Bearer tok-{}", want));
    // The entry now held serves the next operation.
    now_ += minutes(4);
    ASSERT_FALSE(w->Probe(bg(), d));
    // A renewed entry is now four minutes old and still serves. A reused one keeps its first store
    // time, so after five minutes less a tick plus four it is stale; those cases are left
    // unchecked here.
    if (!c.reused) {
      EXPECT_EQ(tokens_.load(), 2);
      EXPECT_EQ(graphSeen().back().Header("authorization"), "Bearer tok-2");
    }
  }
}

// Destinations that differ in any one setting of the key never use each
// other's token or drive, in either order.
TEST_F(Graph, CacheEntriesOfDifferentSettingsDoNotShare) {
  std::vector<std::pair<std::string, std::string>> variants = {
      {"tenantId", "fabrikam.onmicrosoft.com"}, {"clientId", "cid2"}, {"__credential", "other-secret"},
      {"siteId", "S2"}, {"siteUrl", "https://c.sharepoint.com/sites/x"}, {"library", "Reports"},
      {"userId", "u2"}, {"driveId", "D2"}, {"type", "onedrive"},
  };
  for (const auto& [key, value] : variants) {
    SCOPED_TRACE(key);
    auto w = newWriter();
    tokens_ = 0;
    Destination base = sp(), other = sp();
    // The type is a field of the destination itself, not a setting in Config.
    if (key == "type") {
      other.Type = value;
    } else {
      other.Config[key] = value;
    }
    // The order base, other, base, other stores two entries and then uses each once more. The
    // second use has to bring back its own token, with the count still at 2. The settings siteId,
    // siteUrl, library and userId separate entries even though driveId is set.
    ASSERT_FALSE(w->Probe(bg(), base));
    ASSERT_FALSE(w->Probe(bg(), other));
    EXPECT_EQ(tokens_.load(), 2);
    EXPECT_EQ(graphSeen().back().Header("authorization"), "Bearer tok-2");
    ASSERT_FALSE(w->Probe(bg(), base));
    EXPECT_EQ(graphSeen().back().Header("authorization"), "Bearer tok-1");
    ASSERT_FALSE(w->Probe(bg(), other));
    EXPECT_EQ(graphSeen().back().Header("authorization"), "Bearer tok-2");
    EXPECT_EQ(tokens_.load(), 2);
  }
}

// On a self-hosted runner the host's managed-identity token is cached; a
// destination with the same settings but a service principal without a
// secret must still be refused, not handed the host's token.
TEST_F(Graph, ManagedIdentityTokenNeverServesAServicePrincipal) {
  testsupport::ScopedGuardState guard;
  // The guard's setting is what makes the runner count as self-hosted; with it off, managed
  // identity is refused outright, as the table in TokenFailureKindsByRunner shows.
  guard.AllowPrivateNetworks(true);
  auto d = sp({{"authMethod", "managedidentity"}});
  // With the secret gone, the auth method is the only setting that differs between the destination
  // cached here and those refused below.
  d.Config.erase("__credential");
  ASSERT_FALSE(w_->Probe(bg(), d));
  EXPECT_EQ(graphSeen().back().Header("authorization"), "Bearer mi-1");
  for (std::string method : {"", "serviceprincipal"}) {
    SCOPED_TRACE(method);
    d.Config["authMethod"] = method;
    EXPECT_EQ(w_->Probe(bg(), d).message(), "sharepoint auth: service principal auth requires a client secret");
  }
  // Still the one token of the host identity: the refusals are made without asking for another.
  EXPECT_EQ(tokens_.load(), 1);
}

// A stale entry is dropped when any new connection is stored, so the cache
// holds only the destinations used in the last five minutes.
TEST_F(Graph, StaleEntriesAreDroppedOnTheNextStore) {
  auto drive = [&](std::string id) { return sp({{"driveId", std::move(id)}}); };
  ASSERT_FALSE(w_->Probe(bg(), drive("A")));
  ASSERT_FALSE(w_->Probe(bg(), drive("B")));
  // A and B are stored at minute 0, C at minute 3 and D at minute 5. When D is stored, A and B are
  // exactly five minutes old and are dropped, while C is two minutes old and stays.
  now_ += std::chrono::minutes(3);
  ASSERT_FALSE(w_->Probe(bg(), drive("C")));
  EXPECT_EQ(w_->cachedConnections(), 3u);
  now_ += std::chrono::minutes(2);
  ASSERT_FALSE(w_->Probe(bg(), drive("D")));
  EXPECT_EQ(w_->cachedConnections(), 2u) << "A and B expired; C and D fresh";
  ASSERT_FALSE(w_->Probe(bg(), drive("C")));
  EXPECT_EQ(tokens_.load(), 4) << "C is still served from the cache";
}

TEST_F(Graph, TokenFailureIsWrappedAndNothingCached) {
  graph_ = [](const SeenRequest&) { return Answer{200, "{}"}; };
  // A tenant ID with a space and an exclamation mark is refused before the token request, which is
  // why the check below uses the endpoint's full list and not graphSeen().
  auto d = sp({{"tenantId", "bad tenant!"}});
  base::Error err = w_->Probe(bg(), d);
  EXPECT_EQ(err.message(),
            "sharepoint auth: Azure could not use the service principal settings: check the connection's Tenant ID "
            "and Client ID");
  EXPECT_TRUE(base::As<cloud::AzureTokenError>(err));
  EXPECT_TRUE(ep_->Seen().empty());
  EXPECT_EQ(w_->cachedConnections(), 0u);
}

// A failed drive lookup stores nothing, not even the token it was made
// with: the next operation asks for both again.
TEST_F(Graph, DriveLookupFailureIsNotCached) {
  std::atomic<int> lookups{0};
  graph_ = [&](const SeenRequest& r) {
    // The first lookup fails and the later ones succeed, so the second Probe shows whether
    // anything was kept from the first.
    if (r.target == "/v1.0/sites/S1/drive") return ++lookups == 1 ? Answer{503, ""} : Answer{200, R"({"id":"DR"})"};
    return Answer{200, "{}"};
  };
  auto d = sp({{"siteId", "S1"}});
  d.Config.erase("driveId");
  EXPECT_EQ(w_->Probe(bg(), d).message(), "resolve default library: graph 503 Service Unavailable");
  EXPECT_EQ(w_->cachedConnections(), 0u);
  ASSERT_FALSE(w_->Probe(bg(), d));
  EXPECT_EQ(tokens_.load(), 2);
  // One lookup for each Probe: the 503 was returned at once and not tried again within the first.
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(graphSeen().back().Header("authorization"), "Bearer tok-2");
}

// Every kind of token failure, on a self-hosted and on a managed runner:
// the text shown after "sharepoint auth: ", the log level (or no record),
// whether the failure is the runner's own, and that no secret shows.
TEST_F(Graph, NulNamesAreRefusedBeforeAnyRequest) {
  // The explicit length of 15 keeps the bytes after the NUL; built from the literal alone, the
  // string would end at "victim.txt".
  for (auto& op : testing::writerOps(*w_, sp(), std::string("victim.txt\0.csv", 15))) {
    // Probe takes no object name. Its NUL is put into the prefix instead, in the separate check
    // after the loop.
    if (op.name == "Probe") continue;
    base::Error err = op.run(bg());
    ASSERT_TRUE(err) << op.name;
    EXPECT_NE(err.message().find("NUL"), std::string::npos) << op.name << ": " << err.message();
  }
  base::Error probe = w_->Probe(bg(), sp({{"prefix", std::string("out\0x", 5)}}));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe.message().rfind("sharepoint probe: ", 0), 0u) << probe.message();
  EXPECT_TRUE(ep_->Seen().empty());
}

// Graph retries nothing: a request that hangs is ended by the context, and
// the error says so.
TEST_F(Graph, ContextEndDuringARequestIsTheCause) {
  std::atomic<bool> release{false};
  graph_ = [&](const SeenRequest&) {
    // Holds the answer back for at most 250 x 20 ms, five seconds, so the context ends first;
    // release cuts the wait short for handlers still running.
    for (int i = 0; i < 250 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Answer{503, ""};
  };
  for (auto& op : testing::writerOps(*w_, sp(), "x")) testing::expectCanceledCause(op.name, op.run);
  release = true;
  // A context that ended before the call: the token step says so, and a
  // job's end is no failure worth an error record.
  testsupport::CaptureLogs logs;
  // A new writer with another client ID has no cached token, so each operation has to pass the
  // token step, where the ended context is noticed.
  auto fresh = newWriter();
  for (auto& op : testing::writerOps(*fresh, sp({{"clientId", "other"}}), "x"))
    testing::expectEndedContextCause(op.name, op.run);
  EXPECT_EQ(tokens_, 1);  // the one token of the hanging requests above
  // The capture began after the hanging requests, so this covers only the calls made with an ended
  // context.
  EXPECT_TRUE(logs.records().empty());
}

TEST(GraphEntra, TokenFailureKindsByRunner) {
  struct Case {
    std::string name;
    bool selfHosted;
    std::string authMethod;
    int tokenStatus;
    std::string want;
    int logLevel;  // -1: nothing logged
    bool internal;
  };
  // The same kind of failure is worded by who can act on it. A rejection (400 or 401) points at
  // the connection's settings and is not logged. A failing endpoint is an internal error on a
  // managed runner, logged as an error, but on a self-hosted one a warning that names what to
  // check on the host. The managed host-identity case uses status 200, so its refusal cannot come
  // from the endpoint.
  std::vector<Case> cases = {
      {"rejected principal, managed", false, "", 401,
       "Azure rejected the service principal: check the connection's Tenant ID, Client ID and client secret", -1,
       false},
      {"rejected principal, self-hosted", true, "serviceprincipal", 400,
       "Azure rejected the service principal: check the connection's Tenant ID, Client ID and client secret", -1,
       false},
      {"endpoint failing, managed", false, "", 500,
       "the runner could not obtain an Azure access token (internal error; the runner's log has the details)",
       logging::kError, true},
      {"endpoint failing, self-hosted", true, "", 503,
       "this self-hosted runner's host could not reach Azure for a token: check it can reach the Microsoft Entra "
       "token endpoint for your cloud",
       logging::kWarn, false},
      {"host identity, managed", false, "managedidentity", 200,
       "a managed runner cannot lend its own Azure identity; use a service principal", -1, false},
      {"host identity refused, self-hosted", true, "managedidentity", 400,
       "Azure would not issue a managed-identity token: check the connection's Client ID names a managed identity "
       "assigned to the runner's host (leave it empty for the system-assigned identity)",
       -1, false},
      {"host identity unavailable, self-hosted", true, "managedidentity", 500,
       "this self-hosted runner's host could not get a managed-identity token: managed identity needs the runner on "
       "an Azure host with an identity assigned (or use a service principal)",
       logging::kWarn, false},
  };
  testsupport::ScopedGuardState guard;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guard.AllowPrivateNetworks(c.selfHosted);
    testsupport::CaptureLogs logs;
    int status = c.tokenStatus;
    // Gives the same answer to whatever is asked, and takes status by value.
    FakeEndpoint ep([status](const SeenRequest&) {
      return Answer{status, status == 200 ? R"({"access_token":"tok","expires_in":3600})"
                                          : R"({"error":"invalid_client","error_description":"bad"})"};
    });
    GraphOptions o;
    o.host = ep.URL();
    o.transport = std::make_shared<httpclient::Transport>();
    o.entra.authority_host = ep.URL();
    o.entra.imds_endpoint = ep.URL() + "/metadata/identity/oauth2/token";
    o.entra.transport = o.transport;
    o.entra.getenv = [](const char*) { return std::string(); };
    graphWriter w(o);
    Destination d{.Type = "onedrive",
                  .Config = {{"tenantId", "t1"}, {"clientId", "c1"}, {"__credential", "hush-secret-value"},
                             {"authMethod", c.authMethod}, {"driveId", "D"}}};
    base::Error err = w.Probe(bg(), d);
    const auto records = logs.records();
    EXPECT_EQ(err.message(), "sharepoint auth: " + c.want);
    EXPECT_EQ(err.message().find("hush-secret"), std::string::npos);
    // Found through the "sharepoint auth: " wrapping. The assertion comes before the pointer is
    // used.
    const auto* kind = base::As<cloud::AzureTokenError>(err);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->Internal, c.internal);
    if (c.logLevel < 0) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, c.logLevel);
      // The record can hold details that the error text leaves out, so its attributes are searched
      // for the secret as well.
      for (const auto& a : records[0].attrs)
        EXPECT_EQ(a.value.Text().find("hush-secret"), std::string::npos) << a.key;
    }
    // Token requests are in this list too, so it is the Graph path that must be absent, not all
    // traffic.
    for (const auto& r : ep.Seen()) EXPECT_EQ(r.path.find("/v1.0/"), std::string::npos) << "no Graph request";
  }
}

}  // namespace
}  // namespace wendrel::fetch
