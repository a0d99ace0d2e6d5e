/*
 * Checks key derivation, the opening of sealed payloads, and the JSON forms of the records. Most
 * tests seal a hand-written or encoded plaintext to a fixed runner's public key, open it again,
 * and compare the record or the exact error text. The later part runs one list of plaintexts
 * through two paths, the tree decoder behind OpenValue and the one-pass OpenPayload, and requires
 * the same answers from both. Exact texts matter here because they show which stage failed:
 * decryption, reading the tag, matching it, or decoding the record.
 */
#include "runnerjob/seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/hex.h"
#include "base/strings.h"

namespace wendrel::runnerjob {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Hex(const Key& k) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// Makes an anonymous sealed box, which is crypto_box_SEALBYTES (48) longer than its plaintext.
// Each call uses a fresh ephemeral key, so sealing the same text twice gives different bytes. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::string Seal(std::string_view plain, const Key& pub) {
  // sodium_init returns 1 when the library is already initialised, so later calls pass as well.
  EXPECT_GE(sodium_init(), 0);
  std::string out(plain.size() + crypto_box_SEALBYTES, '\0');
  EXPECT_EQ(crypto_box_seal(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), pub.data()),
            0);
  return out;
}

class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = DeriveKeypair("plv_rk_test-runner");
    ASSERT_TRUE(kp.ok());
    kp_ = *kp;
  }
  KeyPair kp_;
};

// A change to the label, the digest or the salt shows up here. Such a change would give every
// runner a new key pair, and boxes sealed to the old public key could no longer be opened.
TEST(DeriveKeypair, GoldenRunnerKeyPinsItsKeys) {
  // Expected values computed outside this code: `openssl kdf` HKDF-SHA256
  // (no salt, info "wendrel-sealbox-v1") for the private key, and
  // `openssl pkey -pubout` of that raw X25519 private key for the public key.
  auto kp = DeriveKeypair("plv_rk_golden-runner-key/0001");
  ASSERT_TRUE(kp.ok()) << kp.error().message();
  EXPECT_EQ(Hex(kp->Private), "6bf1d3abc1e2f3e2bb176b290e97f989c1ed34f8bf2e41fe0836a132aeac6639");
  EXPECT_EQ(Hex(kp->Public), "c49c037ae922f6adddc5e92fbfd29040c73608a2c5c768388241c43cce01b551");
  EXPECT_EQ(kKeyDerivationLabel.size(), 18u);
}

TEST(DeriveKeypair, DeterministicDistinctAndRejectsEmpty) {
  auto a = DeriveKeypair("key-a"), a2 = DeriveKeypair("key-a"), b = DeriveKeypair("key-a ");
  ASSERT_TRUE(a.ok() && a2.ok() && b.ok());
  EXPECT_EQ(a->Public, a2->Public);
  EXPECT_EQ(a->Private, a2->Private);
  EXPECT_NE(a->Public, b->Public);  // no trimming: the trailing blank counts
  auto e = DeriveKeypair("");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "DeriveKeypair: empty secret");
}

TEST_F(SealTest, EveryOpenFunctionOpensItsPayload) {
  QuennetTaskPayload task;
  task.PayloadType = "quennet_task";
  task.RunID = *base::Uuid::Parse("11111111-2222-3333-4444-555555555555");
  task.TaskID = *base::Uuid::Parse("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  task.TaskName = "nightly";
  task.ExecMode = "ssh";
  task.ScriptSource = "inline";
  task.Script = "echo $TOKEN";
  // The initialiser goes by position, so a member added or moved in QuennetSSH shifts these
  // values.
  task.SSH = QuennetSSH{"db.internal", 2222, "ops", "password", "", "pw", "AAAAC3Nza"};
  task.TimeoutS = 600;
  task.EnvVars = {{"TOKEN", "t0k"}};
  task.SecretEnvVars = {"TOKEN"};
  std::string sealed = Seal(ToJSON(task), kp_.Public);
  auto got = OpenQuennetTask(sealed, kp_.Public, kp_.Private);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, task);
  auto tag = PeekType(sealed, kp_.Public, kp_.Private);
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(*tag, "quennet_task");

  QuennetOutboundPayload out;
  // The returned error tests true when set, so ASSERT_FALSE means that the open succeeded. Two
  // tags are accepted here, and matching either one is enough.
  ASSERT_FALSE(OpenValue(Seal(R"({"_type":"quennet_outbound","url":"https://h/x","body":{"a":1}})", kp_.Public),
                         kp_.Public, kp_.Private, out, {"quennet_task", "quennet_outbound"}));
  EXPECT_EQ(out.Body.bytes, R"({"a":1})");

  // Every part of this body would change if it were parsed and written again: the line breaks and
  // tabs, a 30-digit number that a double cannot hold, the trailing zero of 1.50, and an escape
  // that must stay an escape.
  const std::string body = "{\n  \"amount\" : 123456789012345678901234567890,\t\"x\":[ 1.50 , \"\\u00e9\" ]\n}";
  auto ob = OpenQuennetOutbound(
      Seal(R"({"_type":"quennet_outbound","runId":"11111111-2222-3333-4444-555555555555","url":"https://h/x",)"
           R"("bearer":"b","body":)" + body + "}",
           kp_.Public),
      kp_.Public, kp_.Private);
  ASSERT_TRUE(ob.ok()) << ob.error().message();
  EXPECT_EQ(ob->Body.bytes, body);  // byte for byte: big number and whitespace kept
  EXPECT_EQ(ob->URL, "https://h/x");

  TestPayload t;
  t.PayloadType = "test";
  t.Mode = "test_log_export";
  t.LogExport = LogExportPayload{"https", {{"url", "https://c"}}, {{"token", "s3cr3t"}}, {}};
  logexport::Event ev;
  ev.ID = "e1";
  ev.Timestamp = *base::ParseRFC3339("2024-05-01T12:00:00.5+02:00");
  ev.Attributes["n"] = base::json::Any::Number(3);
  t.LogExport->Events.push_back(ev);
  // A whole task record nested in the test payload has to survive the round trip too.
  t.Quennet = task;
  auto tp = OpenTest(Seal(ToJSON(t), kp_.Public), kp_.Public, kp_.Private);
  ASSERT_TRUE(tp.ok()) << tp.error().message();
  EXPECT_EQ(tp->Mode, "test_log_export");
  ASSERT_TRUE(tp->LogExport.has_value());
  EXPECT_EQ(tp->LogExport->Secrets.at("token"), "s3cr3t");
  ASSERT_EQ(tp->LogExport->Events.size(), 1u);
  // Events are compared by their JSON form, which covers the timestamp with its half second and
  // +02:00 offset as well as the numeric attribute.
  EXPECT_EQ(logexport::EventJSON(tp->LogExport->Events[0]), logexport::EventJSON(ev));
  EXPECT_EQ(tp->Quennet, task);
  EXPECT_EQ(ToJSON(*tp), ToJSON(t));
}

// Large payloads open through the decoding that takes strings out of the
// parsed plaintext: long escape-dense and non-ASCII texts, many map entries,
// duplicate keys (the last wins, a map merges) all come out as encoded.
TEST_F(SealTest, LargePayloadsOpenIntact) {
  QuennetTaskPayload task;
  task.PayloadType = "quennet_task";
  task.RunID = *base::Uuid::Parse("11111111-2222-3333-4444-555555555555");
  task.ExecMode = "local";
  task.ScriptSource = "inline";
  // Mixes what an encoder has to treat specially: quotes, backslashes, two- and three-byte UTF-8
  // characters, the HTML characters <, > and &, a tab, a control character and a newline.
  const std::string line = "echo \"step: \\\"q\\\" caf\xc3\xa9 \xe2\x82\xac\" >> /tmp/x && tar </dev/null\t\x01\n";
  for (int i = 0; i < 5000; ++i) task.Script += line + std::to_string(i);
  // The values run from 0 to 599 characters, so strings short enough for an inline buffer and
  // strings on the heap both pass through the decoder.
  for (int i = 0; i < 600; ++i) task.EnvVars["V" + std::to_string(i)] = std::string(static_cast<size_t>(i), 'v');
  task.SSH = QuennetSSH{"h", 22, "u", "key", std::string(20000, 'k'), "", ""};
  auto got = OpenQuennetTask(Seal(ToJSON(task), kp_.Public), kp_.Public, kp_.Private);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, task);

  // Invalid UTF-8 in the plaintext reads as U+FFFD per byte, also in a long
  // string.
  const std::string longText(3000, 'a');
  // The byte \xc3 announces a two-byte character, but the closing quote follows it. The quote must
  // still end the string, so the two bad bytes give exactly two replacement characters.
  auto bad = OpenQuennetTask(Seal("{\"_type\":\"quennet_task\",\"script\":\"" + longText + "\xff\xc3\"}", kp_.Public),
                             kp_.Public, kp_.Private);
  ASSERT_TRUE(bad.ok()) << bad.error().message();
  EXPECT_EQ(bad->Script, longText + "\xef\xbf\xbd\xef\xbf\xbd");

  // "script" and "SCRIPT" are the same member, so "second" stays. The two envVars objects merge: A
  // comes from the first and B is overwritten by the second. A list is replaced instead, so only
  // "z" is left.
  auto dup = OpenQuennetTask(Seal(R"({"_type":"quennet_task","script":"first","SCRIPT":"second",)"
                                  R"("envVars":{"A":"1","B":"2"},"envVars":{"B":"3"},"secretEnvVars":["x","y"],)"
                                  R"("secretEnvVars":["z"]})",
                                  kp_.Public),
                             kp_.Public, kp_.Private);
  ASSERT_TRUE(dup.ok()) << dup.error().message();
  EXPECT_EQ(dup->Script, "second");
  EXPECT_EQ(dup->EnvVars, (StringMap{{"A", "1"}, {"B", "3"}}));
  EXPECT_EQ(dup->SecretEnvVars, std::vector<std::string>{"z"});

  // A record with only the copying decoder opens through OpenValue as well.
  LogExportResult res;
  // An empty list of accepted tags skips the tag check, which is why this plaintext needs no
  // "_type".
  ASSERT_FALSE(OpenValue(Seal(R"({"delivered":3,"note":"n"})", kp_.Public), kp_.Public, kp_.Private, res, {}));
  EXPECT_EQ(res.Delivered, 3);
  EXPECT_EQ(res.Note, "n");
}

TEST_F(SealTest, WrongKeyTruncatedAndTamperedBoxesFail) {
  const std::string want = "runnerjob: decryption failed (wrong key or tampered ciphertext)";
  std::string plain = R"({"_type":"test","mode":"test_quennet_task"})";
  std::string sealed = Seal(plain, kp_.Public);
  // The unchanged box opens, so the failures below come from the changes made to it and not from
  // the plaintext.
  ASSERT_TRUE(OpenTest(sealed, kp_.Public, kp_.Private).ok());

  auto other = DeriveKeypair("another runner");
  ASSERT_TRUE(other.ok());
  // In order: a box for another key, one byte less than the 48-byte overhead, exactly the overhead
  // with no ciphertext left, the last byte cut off, and nothing at all. The 47-byte and empty
  // inputs are stopped by the size check, the others by the authentication in libsodium.
  std::vector<std::string> bad = {Seal(plain, other->Public), sealed.substr(0, 47), sealed.substr(0, 48),
                                  sealed.substr(0, sealed.size() - 1), ""};
  // A sealed box is a 32-byte ephemeral public key, a 16-byte authentication tag and then the
  // ciphertext. The positions are the first and last byte of each part, and flipping one bit in
  // any of them must make the opening fail.
  for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{47}, size_t{48}, sealed.size() - 1}) {
    std::string t = sealed;
    t[i] = static_cast<char>(t[i] ^ 0x01);
    bad.push_back(t);
  }
  // One text covers all these cases, so a caller cannot tell a short box from a wrong key or a
  // changed byte.
  for (const auto& b : bad) {
    auto r = OpenTest(b, kp_.Public, kp_.Private);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
    auto p = PeekType(b, kp_.Public, kp_.Private);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), want);
  }
}

TEST_F(SealTest, TypeTagChecks) {
  auto mismatch = OpenQuennetTask(Seal(R"({"_type":"quennet_outbound","url":"u"})", kp_.Public), kp_.Public, kp_.Private);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), R"(runnerjob: payload type mismatch: got "quennet_outbound", want quennet_task)");

  // A missing tag reads as the empty string. That is a valid answer for PeekType but a mismatch
  // for OpenTest.
  std::string untyped = Seal(R"({"mode":"x"})", kp_.Public);
  auto t = OpenTest(untyped, kp_.Public, kp_.Private);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), R"(runnerjob: payload type mismatch: got "", want test)");
  auto peek = PeekType(untyped, kp_.Public, kp_.Private);
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(*peek, "");

  TestPayload rec;
  // The JSON escape is decoded to a real newline before the comparison, and quoting turns it back
  // into \n in the message. The accepted tags are listed unquoted, joined by " or ".
  auto multi = OpenValue(Seal(R"({"_type":"Test\n"})", kp_.Public), kp_.Public, kp_.Private, rec,
                         {"test", "quennet_task"});
  EXPECT_EQ(multi.message(), R"(runnerjob: payload type mismatch: got "Test\n", want test or quennet_task)");

  // The tag is compared byte for byte, but found by key without regard to case.
  auto folded = OpenTest(Seal(R"({"_TYPE":"test"})", kp_.Public), kp_.Public, kp_.Private);
  EXPECT_TRUE(folded.ok());
}

TEST_F(SealTest, ProbeAndUnmarshalErrors) {
  // The "n" could begin null, so the first wrong byte is the "o" at offset 1; offsets count from
  // zero. OpenTest and PeekType report the same syntax error under different prefixes, "probe
  // payload" and "unmarshal payload".
  std::string notJSON = Seal("not json at all, password=hunter2", kp_.Public);
  auto t = OpenTest(notJSON, kp_.Public, kp_.Private);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "runnerjob: probe payload: json: syntax error at offset 1");
  auto p = PeekType(notJSON, kp_.Public, kp_.Private);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "runnerjob: unmarshal payload: json: syntax error at offset 1");

  // The root is an object but the tag is a number, so it is the probe that fails. The array below
  // fails in the probe too, this time because the root has the wrong kind.
  auto numTag = OpenTest(Seal(R"({"_type":7})", kp_.Public), kp_.Public, kp_.Private);
  ASSERT_FALSE(numTag.ok());
  EXPECT_THAT(numTag.error().message(), StartsWith("runnerjob: probe payload: json: cannot unmarshal number"));
  auto arr = OpenTest(Seal(R"(["test"])", kp_.Public), kp_.Public, kp_.Private);
  ASSERT_FALSE(arr.ok());
  EXPECT_THAT(arr.error().message(), StartsWith("runnerjob: probe payload: json: cannot unmarshal array"));

  // The tag is fine here, so the error belongs to the record and has the "unmarshal payload"
  // prefix. Offset 32 is where the bad value starts, at its opening quote.
  auto badUuid = OpenQuennetTask(Seal(R"({"_type":"quennet_task","runId":"run-hunter2"})", kp_.Public), kp_.Public,
                                 kp_.Private);
  ASSERT_FALSE(badUuid.ok());
  EXPECT_EQ(badUuid.error().message(),
            "runnerjob: unmarshal payload: json: invalid UUID in field QuennetTaskPayload.runId at offset 32");

  // The first object decodes without error, and the fault shows only when the reader checks for
  // the end of the text. The second object's brace is at offset 25. This counts as a syntax error,
  // so it is reported as a probe error although the tag could be read.
  auto trailing = OpenQuennetTask(Seal(R"({"_type":"quennet_task"} {"password":"hunter2"})", kp_.Public), kp_.Public,
                                  kp_.Private);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message(), "runnerjob: probe payload: json: trailing data at offset 25");

  auto badType = OpenQuennetTask(
      Seal(R"({"_type":"quennet_task","ssh":{"password":["hunter2"]}})", kp_.Public), kp_.Public, kp_.Private);
  ASSERT_FALSE(badType.ok());
  EXPECT_EQ(badType.error().message(),
            "runnerjob: unmarshal payload: json: cannot unmarshal array into Go struct field QuennetSSH.password "
            "of type string at offset 42");
  // These five plaintexts all contain the marker word, and no error may repeat it. Kinds, field
  // names and offsets are what a message may show.
  for (const auto& e : {t.error(), p.error(), badUuid.error(), trailing.error(), badType.error()})
    EXPECT_THAT(e.message(), Not(HasSubstr("hunter2")));
}

// The decoding rules, each case a plaintext and a check of the opened task.
TEST_F(SealTest, DecodingRules) {
  struct Case {
    std::string name;
    std::string json;
    bool ok;
    // Null in the cases that must fail; the loop calls it only when ok is true.
    std::function<void(const QuennetTaskPayload&)> check;
  };
  // The largest accepted integer is 9223372036854775807, and the case one above it must fail
  // rather than wrap. A fraction, an exponent and a quoted number are refused for an integer
  // member as well.
  const std::vector<Case> cases = {
      {"keys without regard to case", R"({"_type":"quennet_task","TASKNAME":"a","Script":"s","SSH":{"PORT":22}})",
       true,
       [](const QuennetTaskPayload& p) {
         EXPECT_EQ(p.TaskName, "a");
         EXPECT_EQ(p.Script, "s");
         // Stops the check before the dereference below if the nested record is missing.
         ASSERT_TRUE(p.SSH.has_value());
         EXPECT_EQ(p.SSH->Port, 22);
       }},
      {"last duplicate wins, case variants included",
       R"({"_type":"quennet_task","taskName":"a","TaskName":"b","timeoutS":1,"timeoutS":2})", true,
       [](const QuennetTaskPayload& p) {
         EXPECT_EQ(p.TaskName, "b");
         EXPECT_EQ(p.TimeoutS, 2);
       }},
      {"unknown keys ignored", R"({"_type":"quennet_task","extra":{"deep":[1,{"x":null}]},"taskName":"a"})", true,
       [](const QuennetTaskPayload& p) { EXPECT_EQ(p.TaskName, "a"); }},
      {"null leaves zero values",
       R"({"_type":"quennet_task","taskName":null,"timeoutS":null,"ssh":null,"envVars":null,"runId":null})", true,
       [](const QuennetTaskPayload& p) {
         EXPECT_EQ(p.TaskName, "");
         EXPECT_EQ(p.TimeoutS, 0);
         EXPECT_FALSE(p.SSH.has_value());
         EXPECT_TRUE(p.RunID.IsZero());
       }},
      {"null after a value resets a map (Go's nil)", R"({"_type":"quennet_task","envVars":{"A":"1"},"envVars":null})",
       true, [](const QuennetTaskPayload& p) { EXPECT_TRUE(p.EnvVars.empty()); }},
      {"integer with fraction", R"({"_type":"quennet_task","timeoutS":1.5})", false, nullptr},
      {"integer with exponent", R"({"_type":"quennet_task","timeoutS":1e3})", false, nullptr},
      {"integer as string", R"({"_type":"quennet_task","timeoutS":"60"})", false, nullptr},
      {"64-bit integer", R"({"_type":"quennet_task","timeoutS":9223372036854775807})", true,
       [](const QuennetTaskPayload& p) { EXPECT_EQ(p.TimeoutS, INT64_MAX); }},
      {"integer beyond 64 bits", R"({"_type":"quennet_task","timeoutS":9223372036854775808})", false, nullptr},
      {"string map with a number", R"({"_type":"quennet_task","envVars":{"A":1}})", false, nullptr},
      {"uuid upper case", R"({"_type":"quennet_task","taskId":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"})", true,
       [](const QuennetTaskPayload& p) { EXPECT_EQ(p.TaskID.String(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"); }},
      {"uuid without hyphens", R"({"_type":"quennet_task","taskId":"aaaaaaaabbbbccccddddeeeeeeeeeeee"})", false,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = OpenQuennetTask(Seal(c.json, kp_.Public), kp_.Public, kp_.Private);
    // This has to be ASSERT: the code below reads the record or the error according to c.ok, and
    // each exists only in its own outcome. The first wrong case therefore ends the test.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      c.check(*r);
    } else {
      // Every failing case has a readable tag, so the prefix must be that of the record and not of
      // the probe.
      EXPECT_THAT(r.error().message(), StartsWith("runnerjob: unmarshal payload: json: "));
    }
  }
}

TEST_F(SealTest, TestPayload32BitMembersOverflow) {
  // 2147483648 is one more than the largest int32, 2147483647.
  auto r = OpenTest(Seal(R"({"_type":"test","trevalonOp":{"op":"x","revision":2147483648}})", kp_.Public), kp_.Public,
                    kp_.Private);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("Op.revision of type int32"));
  auto ok = OpenTest(Seal(R"({"_type":"test","sources":{"0f0e0d0c-0b0a-0908-0706-050403020100":{"Type":"pg"}},)"
                          R"("steps":[{"name":"s","args":[1]}],"connectionId":"0f0e0d0c-0b0a-0908-0706-050403020100"})",
                          kp_.Public),
                     kp_.Public, kp_.Private);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->Sources.begin()->second.Type, "pg");
  EXPECT_EQ(ok->Steps.at(0).Name, "s");
  // The step was given "args":[1], yet Args is empty and the open succeeds: the key is ignored,
  // not refused.
  EXPECT_TRUE(ok->Steps.at(0).Args.empty());
}

TEST(ResultRecords, GoldenJSON) {
  // A zero count is still written, while an empty note is left out.
  EXPECT_EQ(ToJSON(LogExportResult{3, 0, ""}), R"({"delivered":3,"rejected":0})");
  EXPECT_EQ(ToJSON(LogExportResult{1, 2, "partial <b>"}), R"({"delivered":1,"rejected":2,"note":"partial \u003cb\u003e"})");
  EXPECT_EQ(ToJSON(QuennetHostKeyResult{"AAAA+/="}), R"({"hostKey":"AAAA+/="})");
  EXPECT_EQ(ToJSON(QuennetHostKeyResult{}), R"({"hostKey":""})");
}

// Pins which members are written even when empty. Some are left out, such as script, ssh and
// envVars of a task or bearer of an outbound call. Zero UUIDs and a zero timeout are written in
// full.
TEST(PayloadRecords, OmissionRules) {
  QuennetTaskPayload t;
  EXPECT_EQ(ToJSON(t),
            R"({"_type":"","runId":"00000000-0000-0000-0000-000000000000","taskId":"00000000-0000-0000-0000-000000000000","taskName":"","execMode":"","scriptSource":"","timeoutS":0})");
  TestPayload p;
  EXPECT_EQ(ToJSON(p),
            R"({"_type":"","mode":"","destination":{"Type":"","Config":null},"environment":{"adapter":"","accountHost":"","warehouseDb":"","role":"","username":"","port":0,"targetSchema":"","threads":0,"authMethod":"","password":"","keySecret":"","passphrase":""},"source":{"Type":"","Config":null,"Password":"","StatementTimeoutS":0,"SecretValues":null},"connectionId":"00000000-0000-0000-0000-000000000000"})");
  QuennetOutboundPayload o;
  // A body that was never set is written as null, so the member is present in any case.
  EXPECT_EQ(ToJSON(o), R"({"_type":"","runId":"00000000-0000-0000-0000-000000000000","url":"","body":null})");
}

}  // namespace
}  // namespace wendrel::runnerjob

namespace wendrel::runnerjob {
namespace {

// What the tree decoder (OpenValue, which parses the whole plaintext into a
// document first) answers for a box: the reference for the one-pass open.
struct TreeAnswers {
  // The "ok " prefix keeps a successful answer apart from an error text, so one string per
  // question is enough for the comparison.
  std::string peek, task, outbound, test;  // error text, or "ok " + the record's JSON
};

// Opens the box four times, once for each question, because OpenValueWith keeps nothing between
// calls.
TreeAnswers treeAnswers(const std::string& box, const KeyPair& kp) {
  TreeAnswers a;
  std::string tag;
  // With no accepted tags the tag is read in the decode step. Its errors then carry the "unmarshal
  // payload" prefix, as those of PeekError do.
  auto e = OpenValueWith(
      box, kp.Public, kp.Private,
      [&tag](base::json::ValueRef v) { return base::json::DecodeObject(v, "payloadProbe", {{"_type", tag}}); }, {});
  a.peek = e ? e.message() : "ok " + tag;
  QuennetTaskPayload t;
  e = OpenValue(box, kp.Public, kp.Private, t, {std::string(kTypeQuennetTask)});
  a.task = e ? e.message() : "ok " + ToJSON(t);
  QuennetOutboundPayload o;
  e = OpenValue(box, kp.Public, kp.Private, o, {std::string(kTypeQuennetOutbound)});
  a.outbound = e ? e.message() : "ok " + ToJSON(o);
  TestPayload p;
  e = OpenValue(box, kp.Public, kp.Private, p, {std::string(kTypeTest)});
  a.test = e ? e.message() : "ok " + ToJSON(p);
  return a;
}

// Opens the box once and asks that one object all four questions. A record is dereferenced only
// after ErrorAs for its tag returned no error, which is when the pointer is not null.
TreeAnswers openedAnswers(const std::string& box, const KeyPair& kp) {
  TreeAnswers a;
  auto p = OpenPayload(box, kp.Public, kp.Private);
  auto e = p.PeekError();
  a.peek = e ? e.message() : "ok " + p.Type();
  e = p.ErrorAs(kTypeQuennetTask);
  a.task = e ? e.message() : "ok " + ToJSON(*p.Task());
  e = p.ErrorAs(kTypeQuennetOutbound);
  a.outbound = e ? e.message() : "ok " + ToJSON(*p.Outbound());
  e = p.ErrorAs(kTypeTest);
  a.test = e ? e.message() : "ok " + ToJSON(*p.Test());
  // At this point e still holds the answer for the test tag, so this line must stay right after
  // that question.
  EXPECT_EQ(p.IsTest(), !e);
  return a;
}

constexpr const char* kEvent =
    R"({"id":"e1","timestamp":"2024-05-01T12:00:00.500+02:00","message":"m","attributes":{"n":3}})";

// The events text is pasted in unchecked. A caller can therefore pass something malformed, or
// close the list and add a second "EVENTS" member after it.
std::string logExport(const std::string& events, const std::string& before = "") {
  return R"({"_type":"test","mode":"test_log_export",)" + before + R"("logExport":{"type":"https","events":)" +
         events + "}}";
}

// The decoding rules on the one-pass path, checked against the tree decoder
// for every answer (type tag, task, outbound call, test): duplicate keys,
// case-insensitive keys, invalid UTF-8, number forms, wrong kinds, and
// syntax errors that come after a decoding error.
TEST_F(SealTest, OpenPayloadAnswersAsTheTreeDecoderDoes) {
  // The checks after the loop pick entries 3, 5, 6 and 8 by position, so a new case must go after
  // those or the indices have to be adjusted.
  const std::vector<std::string> plains = {
      // Records that decode.
      R"({"_type":"quennet_task","runId":"11111111-2222-3333-4444-555555555555","script":"s","ssh":{"host":"h","port":22},"timeoutS":60,"envVars":{"A":"1"},"secretEnvVars":["A"]})",
      R"({"_type":"quennet_outbound","url":"https://x","body": { "a" : [1, 2.50] } })",
      logExport(std::string("[") + kEvent + "," + kEvent + "]"),
      // Duplicate keys: the last wins, case variants included; a list
      // decoded twice reuses its elements (members absent the second time
      // keep their first value).
      logExport(R"([{"id":"a","message":"first"}],"EVENTS":[{"id":"b"}])"),
      R"({"_type":"test","mode":"x","MODE":"test_log_export","Mode":null,"logexport":{"Type":"https","TYPE":"loki"}})",
      logExport(R"([{"ID":"a","Id":"b","attributes":{"k":1,"k":"two","K":true}}])"),
      // Invalid UTF-8 and lone surrogates become U+FFFD.
      logExport("[{\"message\":\"a\xff\xfe b \\ud800 c \xe2\x82\"}]"),
      "{\"_type\":\"quennet_task\",\"script\":\"\xc3\x28\",\"envVars\":{\"k\xff\":\"v\"}}",
      // Number forms: attributes are float64; integers are strict.
      logExport(R"([{"attributes":{"a":-0,"b":1E2,"c":0.1,"d":1e-400,"e":123456789012345678901234567890}}])"),
      logExport(R"([{"attributes":{"big":1e400}}])"),
      R"({"_type":"quennet_task","timeoutS":60.0})",
      R"({"_type":"quennet_task","timeoutS":1e3})",
      R"({"_type":"quennet_task","timeoutS":9223372036854775808})",
      R"({"_type":"quennet_task","ssh":{"port":-0}})",
      // Wrong kinds.
      logExport(R"({"id":"a"})"),
      logExport(R"(["not an event"])"),
      logExport(R"([{"message":5}])"),
      logExport(R"([{"timestamp":"yesterday"}])"),
      logExport(R"([{"timestamp":20240501}])"),
      logExport(R"([{"attributes":[1]}])"),
      logExport(R"([{"id":"a"},{"id":7},{"id":[8]}])"),
      R"({"_type":"quennet_task","runId":"not-a-uuid"})",
      R"({"_type":"quennet_task","envVars":{"A":1}})",
      R"({"_type":"test","logExport":{"values":{"a":{}}}})",
      // The type tag: absent, null, not first, twice, of the wrong kind;
      // roots that are not objects.
      R"({"mode":"test_log_export","_type":"test"})",
      R"({"_type":"quennet_task","_TYPE":"test","mode":"test_quennet_task"})",
      R"({"_type":"test","_type":null,"mode":"m"})",
      R"({"_type":"test","mode":5,"_type":7})",
      R"({"_type":7})",
      R"({"_type":"carrier_pigeon","x":[1,{"y":2}]})",
      R"({"taskName":"t"})",
      "null",
      "[1]",
      "\"text\"",
      "{}",
      // Syntax errors win over decoding errors that come before them.
      R"({"_type":"quennet_task","timeoutS":"soon","script":"x" oops})",
      logExport(R"([{"message":5},{"message":"m"},])"),
      logExport(R"([{"timestamp":"bad"}])") + " trailing",
      R"({"_type":7,"x":[1,2})",
      "{\"_type\":\"test\",\"mode\":\"a\x01\"}",
      R"({"_type":"test","mode":"\x"})",
      R"({"_type":"test")",
      "",
      "  ",
      std::string(10001, '[') + std::string(10001, ']'),
      R"({"_type":"test","logExport":{"events":)" + std::string(9997, '[') + std::string(9997, ']') + "}}",
      R"({"_type":"test","logExport":{"events":)" + std::string(9998, '[') + std::string(9998, ']') + "}}",
  };
  for (const auto& plain : plains) {
    // Some inputs make the one-pass path go back. With "_type":"quennet_task" followed by
    // "_TYPE":"test", it decodes a task first, sees that the last tag is "test", rewinds, reads
    // the tag alone and decodes a test payload. With "mode" before "_type" there is no guess, so
    // the tag is read first from the start.
    const std::string box = Seal(plain, kp_.Public);
    TreeAnswers want = treeAnswers(box, kp_), got = openedAnswers(box, kp_);
    // Cuts the text shown on failure, since the nested inputs are about 20000 characters long.
    // They go 10001, 9999 and 10000 levels deep, the last two counting the two objects around the
    // arrays.
    const std::string shown = plain.substr(0, 120);
    EXPECT_EQ(got.peek, want.peek) << shown;
    EXPECT_EQ(got.task, want.task) << shown;
    EXPECT_EQ(got.outbound, want.outbound) << shown;
    EXPECT_EQ(got.test, want.test) << shown;
  }

  // And the rules themselves, on the one-pass path.
  auto opened = OpenPayload(Seal(plains[3], kp_.Public), kp_.Public, kp_.Private);
  ASSERT_NE(opened.Test(), nullptr);
  // Refers into the opened payload, so it must not be used once opened is assigned again below.
  const auto& events = opened.Test()->LogExport->Events;
  ASSERT_EQ(events.size(), 1u);
  // The second list decodes into the element left by the first: "id" is overwritten, while
  // "message" is absent the second time and keeps "first".
  EXPECT_EQ(events[0].ID, "b");
  EXPECT_EQ(events[0].Message, "first");
  opened = OpenPayload(Seal(plains[5], kp_.Public), kp_.Public, kp_.Private);
  ASSERT_NE(opened.Test(), nullptr);
  // "ID" and "Id" name the same member, so the later value stays. Attribute names are map keys and
  // do count case: "K" and "k" are separate entries below, and only the repeated "k" is
  // overwritten.
  EXPECT_EQ(opened.Test()->LogExport->Events[0].ID, "b");
  EXPECT_EQ(logexport::EventJSON(opened.Test()->LogExport->Events[0]),
            R"({"schema":"","id":"b","timestamp":"0001-01-01T00:00:00Z","stream":"","severity":"","message":"","tenant":"","attributes":{"K":true,"k":"two"}})");
  opened = OpenPayload(Seal(plains[6], kp_.Public), kp_.Public, kp_.Private);
  ASSERT_NE(opened.Test(), nullptr);
  // \xff and \xfe give one replacement character each, the lone surrogate escape gives one, and
  // the two bytes of a cut-off three-byte character give two.
  EXPECT_EQ(opened.Test()->LogExport->Events[0].Message,
            "a\xef\xbf\xbd\xef\xbf\xbd b \xef\xbf\xbd c \xef\xbf\xbd\xef\xbf\xbd");
  opened = OpenPayload(Seal(plains[8], kp_.Public), kp_.Public, kp_.Private);
  ASSERT_NE(opened.Test(), nullptr);
  // The sign of -0 is kept, 1E2 becomes 100, 1e-400 is too small for a double and becomes 0, and
  // the 30-digit number is rounded to 17 significant digits.
  EXPECT_EQ(logexport::EventJSON(opened.Test()->LogExport->Events[0]),
            R"({"schema":"","id":"","timestamp":"0001-01-01T00:00:00Z","stream":"","severity":"","message":"","tenant":"","attributes":{"a":-0,"b":100,"c":0.1,"d":0,"e":1.2345678901234568e+29}})");
  opened = OpenPayload(Seal(R"({"_type":"quennet_task","timeoutS":"soon","script":"x" oops})", kp_.Public),
                       kp_.Public, kp_.Private);
  // The wrong kind of "timeoutS" at offset 35 comes first, but the stray word at offset 55 makes
  // the whole text invalid, and that is what gets reported.
  EXPECT_EQ(opened.ErrorAs(kTypeQuennetTask).message(), "runnerjob: probe payload: json: syntax error at offset 55");
  EXPECT_EQ(opened.PeekError().message(), "runnerjob: unmarshal payload: json: syntax error at offset 55");
  // A syntax error discards the partly decoded record, so no half-filled task can be reached.
  EXPECT_EQ(opened.Task(), nullptr);
}

}  // namespace
}  // namespace wendrel::runnerjob
