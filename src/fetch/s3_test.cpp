#include "fetch/s3.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <map>
#include <atomic>
#include <mutex>
#include <sstream>

#include "base/url.h"
#include "cloud/awsjson.h"
#include "cloud/fake_testing.h"
#include "cloud/reference_testing.h"
#include "fetch/writer_testing.h"
#include "netguard/netguard.h"
#include "tests/support/missingpeer.h"
#include "tests/support/moto.h"

namespace wendrel::fetch {
namespace {

using cloud::testing::Answer;
using cloud::testing::FakeEndpoint;
using cloud::testing::SeenRequest;

constexpr const char* kAKID = "AKIDS3TEST";
constexpr const char* kSecret = "s3cr3t/KEY+value0123456789abcdef";

std::string between(const std::string& s, const std::string& from, const std::string& to) {
  auto a = s.find(from);
  if (a == std::string::npos) return "";
  a += from.size();
  return s.substr(a, s.find(to, a) - a);
}

// A loopback S3 that serves one bucket path-style, checks every request's
// SigV4 signature against botocore's, pages listings two keys at a time and
// serves presigned GETs only within their validity.
class FakeS3 {
 public:
  explicit FakeS3(std::string bucket) : bucket_(std::move(bucket)), srv_([this](const SeenRequest& r) { return serve(r); }) {}
  std::string URL() const { return srv_.URL(); }
  std::vector<SeenRequest> Seen() { return srv_.Seen(); }
  void Put(const std::string& key, const std::string& v) {
    std::lock_guard<std::mutex> l(mu_);
    objects_[key] = v;
  }
  std::map<std::string, std::string> Objects() {
    std::lock_guard<std::mutex> l(mu_);
    return objects_;
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> l(mu_);
    return failures_;
  }
  // The signature mismatches seen so far, forgotten.
  std::vector<std::string> TakeFailures() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(failures_, {});
  }

 private:
  // botocore's Authorization header for the request as the fake received it.
  bool headerSignatureValid(const SeenRequest& r) {
    std::string auth = r.Header("authorization");
    std::string signedHeaders = between(auth, "SignedHeaders=", ",");
    nlohmann::json headers = nlohmann::json::object();
    std::stringstream ss(signedHeaders);
    for (std::string h; std::getline(ss, h, ';');)
      if (h != "host" && h != "x-amz-date" && h != "x-amz-content-sha256") headers[h] = r.Header(h);
    std::string date = r.Header("x-amz-date");
    nlohmann::json c = {{"mode", "header"}, {"service", "s3"},   {"region", "eu-west-1"},
                        {"akid", kAKID},    {"secret", kSecret}, {"time", date},
                        {"method", r.method}, {"url", URL() + r.target}, {"headers", headers},
                        {"body", r.body}};
    auto out = cloud::testing::RunReference("sigv4_ref.py", nlohmann::json::array({c}));
    if (out.is_null()) return false;
    bool ok = out[0]["authorization"] == auth && out[0]["content_sha256"] == r.Header("x-amz-content-sha256");
    if (!ok) {
      std::lock_guard<std::mutex> l(mu_);
      failures_.push_back(r.method + " " + r.target + ": ours " + auth + " botocore " +
                          out[0]["authorization"].get<std::string>());
    }
    return ok;
  }

  // A presigned GET: botocore's URL for the same request and time must carry
  // the same signature, and the time plus X-Amz-Expires must not have passed.
  Answer presigned(const SeenRequest& r) {
    std::string date = r.Param("X-Amz-Date");
    int expires = std::atoi(r.Param("X-Amz-Expires").c_str());
    std::string path = r.target.substr(0, r.target.find('?'));
    nlohmann::json c = {{"mode", "presign"}, {"service", "s3"},   {"region", "eu-west-1"}, {"akid", kAKID},
                        {"secret", kSecret}, {"time", date},      {"method", "GET"},       {"url", URL() + path},
                        {"expires", expires}};
    auto out = cloud::testing::RunReference("sigv4_ref.py", nlohmann::json::array({c}));
    if (out.is_null()) return {500, "reference failed"};
    std::string want = between(out[0]["url"].get<std::string>() + "&", "X-Amz-Signature=", "&");
    if (want.empty() || want != r.Param("X-Amz-Signature")) return {403, "<Error><Code>SignatureDoesNotMatch</Code></Error>", "application/xml"};
    std::tm tm{};
    strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm);
    if (std::time(nullptr) > timegm(&tm) + expires) return {403, "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>", "application/xml"};
    std::string key = path.substr(bucket_.size() + 2);
    auto objs = Objects();
    auto it = objs.find(key);
    if (it == objs.end()) return {404, "", "application/xml"};
    return {200, it->second, "application/octet-stream"};
  }

  Answer serve(const SeenRequest& r) {
    if (!r.Param("X-Amz-Signature").empty()) return presigned(r);
    if (!headerSignatureValid(r))
      return {403, "<Error><Code>SignatureDoesNotMatch</Code><Message>no</Message></Error>", "application/xml"};
    std::string path = r.path;
    if (path != "/" + bucket_ && path.rfind("/" + bucket_ + "/", 0) != 0)
      return {404, r.method == "HEAD" ? "" : "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>",
              "application/xml", {{"x-amz-request-id", "REQ1"}}};
    std::string key = path.size() > bucket_.size() + 2 ? path.substr(bucket_.size() + 2) : "";
    if (r.method == "PUT") {
      Put(key, r.body);
      return {200, ""};
    }
    if (r.method == "HEAD") return {200, ""};
    if (r.method == "GET" && r.Param("list-type") == "2")
      return list(r.Param("prefix"), r.Param("continuation-token"), r.Param("encoding-type") == "url");
    return {400, "<Error><Code>Unexpected</Code></Error>", "application/xml"};
  }

  // S3's listing text of a key: URL-encoded when asked (spaces as '+'),
  // otherwise XML-escaped with control characters as character references,
  // which XML 1.0 does not allow.
  static std::string listedKey(const std::string& k, bool urlEncoded) {
    if (urlEncoded) return base::QueryEscape(k);
    std::string out;
    for (unsigned char c : k) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c < 0x20) out += fmt::format("&#x{:X};", c);
      else out += static_cast<char>(c);
    }
    return out;
  }

 public:
  // Makes truncated pages leave out their continuation token.
  void DropTokens() { dropTokens_ = true; }

 private:
  Answer list(const std::string& prefix, const std::string& encodedToken, bool urlEncoded) {
    std::string token = base::QueryUnescape(encodedToken) ? *base::QueryUnescape(encodedToken) : "";
    std::vector<std::pair<std::string, size_t>> keys;
    for (auto& [k, v] : Objects())
      if (k.rfind(prefix, 0) == 0 && k > token) keys.emplace_back(k, v.size());
    std::string xml = "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    if (urlEncoded) xml += "<EncodingType>url</EncodingType><Prefix>" + listedKey(prefix, true) + "</Prefix>";
    size_t n = std::min<size_t>(2, keys.size());
    for (size_t i = 0; i < n; ++i)
      xml += "<Contents><Key>" + listedKey(keys[i].first, urlEncoded) + "</Key><Size>" + std::to_string(keys[i].second) +
             "</Size><LastModified>2026-12-01T10:00:00.000Z</LastModified></Contents>";
    bool more = keys.size() > n;
    xml += std::string("<IsTruncated>") + (more ? "true" : "false") + "</IsTruncated>";
    if (more && !dropTokens_) xml += "<NextContinuationToken>" + base::QueryEscape(keys[n - 1].first) + "</NextContinuationToken>";
    xml += "</ListBucketResult>";
    return {200, xml, "application/xml"};
  }

  std::string bucket_;
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::vector<std::string> failures_;
  std::atomic<bool> dropTokens_{false};
  FakeEndpoint srv_;  // last: stopped before the members its handler reads
};

S3Options loopbackOptions() {
  return {.transport = std::make_shared<httpclient::Transport>(),
          .retry = {.max_attempts = 2, .base = std::chrono::milliseconds(1), .max_backoff = std::chrono::milliseconds(2)}};
}

Destination dest(const std::string& endpoint, const std::string& prefix, const std::string& bucket = "exports") {
  Destination d{.Type = "s3"};
  d.Config = {{"accessKeyId", kAKID}, {"__credential", kSecret}, {"region", "eu-west-1"},
              {"endpoint", endpoint}, {"bucket", bucket}};
  if (!prefix.empty()) d.Config["prefix"] = prefix;
  return d;
}

class S3Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cloud::testing::HasPythonModule("botocore"))
      WENDREL_PEER_MISSING(kByInstall) << "python3-botocore is missing: the fake S3 cannot check signatures";
  }
  void TearDown() override {
    for (auto& f : fake.failures()) ADD_FAILURE() << "signature differs from botocore's: " << f;
  }
  FakeS3 fake{"exports"};
  s3Writer w{loopbackOptions()};
  base::Context ctx = base::Context::Background();
};

TEST_F(S3Fake, UploadPathStyleBelowTheEndpointAndReplace) {
  auto loc = w.Upload(ctx, dest(fake.URL(), "daily"), "run.csv", "a,b\n1,2\n");
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(*loc, "s3://exports/daily/run.csv");
  ASSERT_TRUE(w.Upload(ctx, dest(fake.URL(), "a/"), "/b//c d+e.txt", "x"));
  ASSERT_TRUE(w.Upload(ctx, dest(fake.URL(), "daily"), "run.csv", "new"));
  auto objs = fake.Objects();
  EXPECT_EQ(objs["daily/run.csv"], "new");
  EXPECT_EQ(objs["a/b/c d+e.txt"], "x");
  auto seen = fake.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/exports/daily/run.csv");
  EXPECT_EQ(seen[1].target, "/exports/a/b/c%20d%2Be.txt");  // key escaped once, signed as sent
}

TEST_F(S3Fake, ListPagesStripsTheRootAndSkipsTheFolderMarker) {
  for (const char* k : {"data/in/", "data/in/x.csv", "data/in/y/z.csv", "data/in/zz.csv", "data/inner.csv", "other.csv"})
    fake.Put(k, "12345");
  auto files = w.List(ctx, dest(fake.URL(), "data"), "in");
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> paths;
  for (auto& f : *files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"x.csv", "y/z.csv", "zz.csv"}));
  EXPECT_EQ((*files)[0].Size, 5);
  EXPECT_EQ(base::FormatRFC3339((*files)[0].ModTime), "2026-12-01T10:00:00Z");
  int pages = 0;
  for (auto& r : fake.Seen())
    if (r.Param("list-type") == "2") {
      EXPECT_EQ(r.Param("prefix"), "data/in/");
      ++pages;
    }
  EXPECT_EQ(pages, 2);

  auto all = w.List(ctx, dest(fake.URL(), ""), "");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ((*all)[0].Path, "data/in/");  // with an empty root every key is its own path
}

TEST_F(S3Fake, KeysWithControlCharactersAndBlanksList) {
  for (const char* k : {"data/a\x01b.csv", "data/plus+and space.csv", "data/tab\tx.csv", "data/%41.csv"})
    fake.Put(k, "1");
  auto files = w.List(ctx, dest(fake.URL(), "data"), "");
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> paths;
  for (auto& f : *files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"%41.csv", "a\x01b.csv", "plus+and space.csv", "tab\tx.csv"}));
  for (auto& r : fake.Seen()) EXPECT_EQ(r.Param("encoding-type"), "url") << r.target;
}

TEST_F(S3Fake, TruncatedPageWithoutATokenFails) {
  for (const char* k : {"a", "b", "c"}) fake.Put(k, "1");
  fake.DropTokens();
  auto files = w.List(ctx, dest(fake.URL(), ""), "");
  ASSERT_FALSE(files) << "listed " << files->size() << " of 3 keys";
  EXPECT_EQ(files.error().message().rfind("s3 list objects: ", 0), 0u) << files.error().message();
  EXPECT_NE(files.error().message().find("continuation token"), std::string::npos) << files.error().message();
}

TEST_F(S3Fake, ProbeAndItsErrors) {
  EXPECT_FALSE(w.Probe(ctx, dest(fake.URL(), "")));
  auto err = w.Probe(ctx, dest(fake.URL(), "", "missing"));
  ASSERT_TRUE(err);
  auto api = base::As<cloud::AWSAPIError>(err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(err.message(),
            "operation error S3: HeadBucket, https response error StatusCode: 404, RequestID: REQ1, HostID: , api "
            "error NotFound");

  auto put = w.Upload(ctx, dest(fake.URL(), "", "missing"), "x", "y");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message().rfind("s3 put object: operation error S3: PutObject, https response error "
                                        "StatusCode: 404, RequestID: REQ1, HostID: , api error NoSuchBucket: The "
                                        "specified bucket does not exist",
                                        0),
            0u)
      << put.error().message();

  auto bad = dest(fake.URL(), "");
  bad.Config["__credential"] = "wrong-secret-value";
  auto listed = w.List(ctx, bad, "");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message().rfind("s3 list objects: operation error S3: ListObjectsV2", 0), 0u);
  EXPECT_EQ(listed.error().message().find("wrong-secret-value"), std::string::npos);
  EXPECT_EQ(fake.TakeFailures().size(), 1u);  // the fake refused the one request signed with the wrong secret
}

TEST_F(S3Fake, PresignedDownloadWorksAndFailsWhenTampered) {
  fake.Put("daily/run.csv", "hello");
  auto d = w.Download(ctx, dest(fake.URL(), "daily"), "run.csv");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->stream, nullptr);
  EXPECT_NE(d->url.find("X-Amz-Expires=300"), std::string::npos);
  EXPECT_TRUE(fake.Seen().empty());  // presigning opens no connection
  httpclient::Client http(std::make_shared<httpclient::Transport>(), httpclient::ClientOptions{});
  auto get = [&](const std::string& url) {
    auto r = http.Do(ctx, httpclient::Request{.url = url});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : httpclient::Response{};
  };
  auto ok = get(d->url);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  std::string tampered = d->url;
  tampered.replace(tampered.find("run.csv"), 7, "run.cs_");
  EXPECT_EQ(get(tampered).status, 403);
}

TEST(S3Presign, ExpiredURLIsRefused) {
  if (!cloud::testing::HasPythonModule("botocore")) WENDREL_PEER_MISSING(kByInstall) << "python3-botocore is missing";
  FakeS3 fake("exports");
  fake.Put("k", "v");
  // A URL signed 301 s ago with the writer's 300 s validity, as the fake would receive it later.
  cloud::AWSCredentials creds{kAKID, kSecret, ""};
  auto url = cloud::PresignURL("GET", fake.URL() + "/exports/k", creds,
                               {.service = "s3", .region = "eu-west-1", .s3 = true,
                                .time = std::chrono::system_clock::now() - std::chrono::seconds(301)},
                               std::chrono::seconds(300));
  ASSERT_TRUE(url);
  httpclient::Client http(std::make_shared<httpclient::Transport>(), httpclient::ClientOptions{});
  auto r = http.Do(base::Context::Background(), httpclient::Request{.url = *url});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_NE(r->body.find("expired"), std::string::npos);
}

TEST(S3Client, AddressingAndSettingErrors) {
  EXPECT_TRUE(IsVirtualHostableBucket("my-bucket-01"));
  for (const char* b : {"ab", "My-Bucket", "my.bucket", "-bucket", "bucket-", "bucket_x"})
    EXPECT_FALSE(IsVirtualHostableBucket(b)) << b;

  s3Writer w{loopbackOptions()};
  auto ctx = base::Context::Background();
  // On AWS: virtual-hosted for a DNS-safe bucket, path-style otherwise; both
  // presigned without a connection.
  Destination d{.Type = "s3", .Config = {{"accessKeyId", kAKID}, {"__credential", kSecret},
                                         {"region", "eu-west-1"}, {"bucket", "my-bucket"}}};
  auto v = w.Download(ctx, d, "a b.csv");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->url.rfind("https://my-bucket.s3.eu-west-1.amazonaws.com/a%20b.csv?", 0), 0u) << v->url;
  d.Config["bucket"] = "My.Bucket";
  auto p = w.Download(ctx, d, "x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url.rfind("https://s3.eu-west-1.amazonaws.com/My.Bucket/x?", 0), 0u) << p->url;
  d.Config["region"] = "cn-north-1";
  EXPECT_EQ(w.Download(ctx, d, "x")->url.rfind("https://s3.cn-north-1.amazonaws.com.cn/", 0), 0u);

  d.Config["region"] = "eu-west-1.evil.example/";
  auto badRegion = w.Upload(ctx, d, "x", "y");
  ASSERT_FALSE(badRegion);
  EXPECT_EQ(badRegion.error().message(),
            "s3 put object: the AWS region \"eu-west-1.evil.example/\" is not a region name");
  d.Config["region"] = "eu-west-1";
  d.Config["endpoint"] = "http://user:pw-secret@127.0.0.1:9/";
  auto badEndpoint = w.Probe(ctx, d);
  ASSERT_TRUE(badEndpoint);
  EXPECT_EQ(badEndpoint.message().find("pw-secret"), std::string::npos);
}

TEST(S3Client, GuardRefusesLoopbackByDefault) {
  FakeEndpoint f([](const SeenRequest&) { return Answer{200, ""}; });
  s3Writer w;  // the guarded transport: loopback is not allowed here
  auto err = w.Probe(base::Context::Background(), dest(f.URL(), ""));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, netguard::ErrAddressRefused)) << err.message();
  EXPECT_TRUE(f.Seen().empty());
}

// A name holding NUL is refused, and so is a destination without a bucket,
// before any request.
TEST(S3Writer, NulNamesAndAnEmptyBucketAreRefusedBeforeAnyRequest) {
  FakeEndpoint f([](const SeenRequest&) { return Answer{200, ""}; });
  s3Writer w{loopbackOptions()};
  auto ctx = base::Context::Background();
  for (auto& op : testing::writerOps(w, dest(f.URL(), "daily"), std::string("victim.txt\0.csv", 15))) {
    if (op.name == "Probe") continue;  // names no object
    base::Error err = op.run(ctx);
    ASSERT_TRUE(err) << op.name;
    EXPECT_NE(err.message().find("NUL"), std::string::npos) << op.name << ": " << err.message();
  }
  for (auto& op : testing::writerOps(w, dest(f.URL(), "", ""), "x")) {
    base::Error err = op.run(ctx);
    ASSERT_TRUE(err) << op.name;
    EXPECT_NE(err.message().find("the destination names no bucket"), std::string::npos) << op.name << ": " << err.message();
  }
  EXPECT_TRUE(f.Seen().empty());
}

// A server that answers 503 keeps the writer waiting to retry; the end of
// the context during that wait is the error's cause.
TEST(S3Writer, ContextEndWhileWaitingToRetryIsTheCause) {
  FakeEndpoint f([](const SeenRequest&) { return Answer{503, "<Error><Code>SlowDown</Code></Error>", "application/xml"}; });
  s3Writer w{S3Options{.transport = std::make_shared<httpclient::Transport>(),
                       .retry = {.max_attempts = 5, .base = std::chrono::seconds(30), .max_backoff = std::chrono::seconds(30)}}};
  for (auto& op : testing::writerOps(w, dest(f.URL(), "daily"), "x"))
    if (op.name != "Download") testing::expectCanceledCause(op.name, op.run);
  for (auto& op : testing::writerOps(w, dest(f.URL(), "daily"), "x"))
    if (op.name != "Download") testing::expectEndedContextCause(op.name, op.run);
}

// The writer against moto_server with SigV4 checks on, where this machine has it.
class S3AgainstMoto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moto_ = std::make_unique<testsupport::MotoPeer>(WENDREL_SOURCE_DIR);
    akid_ = moto_->accessKeyId();
    secret_ = moto_->secret();
  }
  static void TearDownTestSuite() { moto_.reset(); }
  void SetUp() override {
    if (!moto_->up())
      WENDREL_PEER_MISSING(kByImageOnly) << "moto_server is missing or did not start (" << moto_->startError()
                   << "): S3 is checked against the loopback fake only";
  }
  Destination dest(const std::string& bucket, const std::string& prefix) const {
    return Destination{.Type = "s3",
                       .Config = {{"accessKeyId", akid_}, {"__credential", secret_}, {"region", "us-east-1"},
                                  {"endpoint", moto_->URL()}, {"bucket", bucket},
                                  {"prefix", prefix}}};
  }
  // CreateBucket, which the writer never does.
  void createBucket(const std::string& bucket) {
    httpclient::Request req{.method = "PUT", .url = moto_->URL() + "/" + bucket,
                            .has_body = true};
    ASSERT_FALSE(cloud::SignRequest(req, {akid_, secret_, ""}, {.service = "s3", .region = "us-east-1", .s3 = true}));
    auto r = http_.Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  static inline std::unique_ptr<testsupport::MotoPeer> moto_;
  static inline std::string akid_, secret_;
  httpclient::Client http_{std::make_shared<httpclient::Transport>(), httpclient::ClientOptions{}};
};

TEST_F(S3AgainstMoto, UploadListDownloadProbe) {
  createBucket("wendrel-moto");
  s3Writer w{loopbackOptions()};
  auto ctx = base::Context::Background();
  auto d = dest("wendrel-moto", "data");
  EXPECT_FALSE(w.Probe(ctx, d));
  for (int i = 0; i < 3; ++i) {
    auto loc = w.Upload(ctx, d, "in/f" + std::to_string(i) + " x.csv", "row" + std::to_string(i));
    ASSERT_TRUE(loc) << loc.error().message();
  }
  // moto checks a signature over its own re-encoding of the request, which
  // differs from S3's (and botocore's) for "%2F" in a query and "%2B" in a
  // path: listings below a prefix and keys with '+' are checked against the
  // fake only, as are presigned URLs (moto fails every presigned GET with a
  // 500 once its signature checks are on, botocore's own included).
  auto files = w.List(ctx, dest("wendrel-moto", ""), "");
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].Path, "data/in/f0 x.csv");
  EXPECT_EQ((*files)[0].Size, 4);
  EXPECT_FALSE((*files)[0].ModTime.IsZero());

  // A key with a control character lists (keys come URL-encoded).
  ASSERT_TRUE(w.Upload(ctx, dest("wendrel-moto", "ctl"), "a\x01b.csv", "z"));
  auto ctl = w.List(ctx, dest("wendrel-moto", ""), "");
  ASSERT_TRUE(ctl) << ctl.error().message();
  ASSERT_EQ(ctl->size(), 4u);
  EXPECT_EQ((*ctl)[0].Path, "ctl/a\x01b.csv");

  auto missing = w.Probe(ctx, dest("no-such-bucket-here", ""));
  ASSERT_TRUE(missing);
  auto api = base::As<cloud::AWSAPIError>(missing);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
}

}  // namespace
}  // namespace wendrel::fetch
