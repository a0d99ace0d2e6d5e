// Seals arbitrary plaintext to a fixed key pair and feeds it through every
// payload decoder. Nothing may crash, and an error text may hold no bytes of
// the plaintext: apart from the received tag of a type mismatch (quoted by
// design), it consists of fixed words, record and member names, kinds and
// decimal offsets only.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "runnerjob/seal.h"

namespace rj = wendrel::runnerjob;

namespace {

// The pair comes from a fixed seed, so a saved input meets the same keys in every run. It is
// derived once, after sodium_init, which libsodium needs before its other functions.
const rj::KeyPair& Keys() {
  static const rj::KeyPair kp = [] {
    if (sodium_init() < 0) std::abort();
    auto r = rj::DeriveKeypair("fuzz-runner-key");
    if (!r.ok()) std::abort();
    return *r;
  }();
  return kp;
}

// Every word an error text may contain besides digits.
const std::set<std::string, std::less<>>& Words() {
  // Built once because it is consulted for each word of each error. The transparent std::less<>
  // lets a string_view be looked up without making a string.
  static const std::set<std::string, std::less<>> words = [] {
    std::set<std::string, std::less<>> w = {
        "runnerjob:", "probe", "payload:", "unmarshal", "json:", "syntax", "error", "at", "offset", "unexpected",
        "end", "of", "input", "nesting", "too", "deep", "trailing", "data", "cannot", "into", "Go", "struct",
        "field", "value", "type", "invalid", "in", "UUID", "map", "key", "RFC", "3339", "time", "null", "bool",
        "number", "string", "array", "object", "int32", "int64", "uint64", "float64", "slice", "uuid.UUID",
        "time.Time"};
    const char* records[] = {"payloadProbe", "QuennetTaskPayload", "QuennetSSH", "QuennetOutboundPayload",
                             "TestPayload", "DbtEnvironment", "DbtPlatform", "TrevalonCreds", "LogExportPayload",
                             "Event", "Destination", "Source", "Step", "RequestSpec", "KV", "Pagination", "FileSpec",
                             "Capture", "SourceQuery", "Mapping", "Op"};
    const char* members[] = {
        "_type", "runId", "taskId", "taskName", "execMode", "scriptSource", "script", "scriptPath", "ssh",
        "timeoutS", "envVars", "secretEnvVars", "host", "port", "user", "authMode", "privateKey", "password",
        "hostKey", "url", "bearer", "body", "mode", "destination", "repoUrl", "branch", "subdir", "authMethod",
        "authSecret", "dbtPath", "environment", "platform", "source", "schema", "table", "steps", "sources",
        "baseVars", "secrets", "timezone", "previewLimit", "maxBranches", "connectionId", "trevalon", "trevalonOp",
        "prefix", "key", "quennet", "logExport", "adapter", "accountHost", "warehouseDb", "warehouse", "role",
        "username", "targetSchema", "threads", "keySecret", "passphrase", "httpPath", "clientId", "tenantId",
        "profileExtra", "kind", "config", "externalRef", "baseUrl", "token", "type", "values", "events", "id",
        "timestamp", "stream", "severity", "message", "tenant", "attributes", "Type", "Config", "Password",
        "StatementTimeoutS", "SecretValues", "ordinal", "name", "query", "request", "file", "captures", "dbType",
        "sourceQuery", "sourceQueryRef", "method", "path", "queryParams", "headers", "cookies", "bodyMode",
        "formBody", "contentType", "rowsPath", "pagination", "maxAttempts", "value", "cursorParam", "cursorPath",
        "pageParam", "startPage", "offsetParam", "limitParam", "limit", "maxPages", "format", "delimiter",
        "noHeader", "sheet", "pathColumn", "maxFiles", "allowEmpty", "column", "itemField", "queryId", "revision",
        "sha256", "params", "op"};
    // Every record is paired with every member, including pairs that do not exist, which is
    // simpler than listing the real ones and still admits only fixed names. A member name without
    // its record is accepted only if it is also in the list of plain words.
    for (const char* r : records) {
      w.insert(r);
      for (const char* m : members) w.insert(std::string(r) + "." + m);
    }
    return w;
  }();
  return words;
}

// Aborts unless msg has one of three forms: the fixed decryption failure, a type mismatch that
// quotes exactly tag, or a run of allowed words and decimal numbers. A new error wording in a
// decoder must be added to Words() or it will be reported as a crash.
void Check(const std::string& msg, std::string_view tag) {
  if (msg == rj::kDecryptionFailed) return;
  std::string_view m = msg;
  std::string_view mismatch = "runnerjob: payload type mismatch: got ";
  if (m.substr(0, mismatch.size()) == mismatch) {
    std::string rest(m.substr(mismatch.size()));
    // The tag comes from the plaintext and may hold spaces or any other bytes, so it is matched
    // whole and cut off before the rest is compared, never split into words.
    std::string q = wendrel::base::Quote(tag);
    if (rest.substr(0, q.size()) != q) std::abort();
    rest = rest.substr(q.size());
    if (rest != ", want quennet_task" && rest != ", want quennet_outbound" && rest != ", want test") std::abort();
    return;
  }
  // Splits on single spaces. In "at offset 12" the first two words are looked up and 12 passes as
  // digits. Matching is exact, punctuation included, and two spaces in a row give an empty word,
  // which aborts.
  size_t i = 0;
  while (i < m.size()) {
    size_t j = m.find(' ', i);
    if (j == std::string_view::npos) j = m.size();
    std::string_view word = m.substr(i, j - i);
    bool digits = !word.empty();
    for (char c : word) digits = digits && c >= '0' && c <= '9';
    if (!digits && !Words().count(word)) std::abort();
    i = j + 1;
  }
}

}  // namespace

// Each input is sealed as if a sender had made it, so the fuzzer reaches the decoders behind the
// decryption instead of stopping at it. A broken rule ends in abort(), which the fuzzer records as
// a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& kp = Keys();
  // A sealed box is longer than its plaintext by a fixed amount, so an empty input still gives a
  // valid box.
  std::string sealed(size + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()), data, size, kp.Public.data());

  // The tag is read first because Check needs it to recognise the quoted part of a mismatch error.
  // If it cannot be read, t stays empty.
  auto tag = rj::PeekType(sealed, kp.Public, kp.Private);
  std::string t = tag.ok() ? *tag : std::string();
  if (!tag.ok()) Check(tag.error().message(), t);
  if (auto r = rj::OpenQuennetTask(sealed, kp.Public, kp.Private); !r.ok()) Check(r.error().message(), t);
  if (auto r = rj::OpenQuennetOutbound(sealed, kp.Public, kp.Private); !r.ok()) Check(r.error().message(), t);
  if (auto r = rj::OpenTest(sealed, kp.Public, kp.Private); !r.ok()) {
    Check(r.error().message(), t);
  } else {
    (void)rj::ToJSON(*r);  // writing what was read must work too
  }
  // The one-pass open answers as the document-tree decoder does.
  {
    auto opened = rj::OpenPayload(sealed, kp.Public, kp.Private);
    std::string probe;
    // Decodes only _type through the document tree, under the same record name as the probe, so
    // that even the error texts can be compared.
    auto pe = rj::OpenValueWith(
        sealed, kp.Public, kp.Private,
        [&probe](wendrel::base::json::ValueRef v) {
          return wendrel::base::json::DecodeObject(v, "payloadProbe", {{"_type", probe}});
        },
        {});
    auto ope = opened.PeekError();
    // Both ways must agree on whether the probe fails, then on the error text, or else on the type
    // found. The messages are read only when there is an error.
    if (bool(pe) != bool(ope) || (pe && pe.message() != ope.message()) || (!pe && probe != opened.Type())) std::abort();
    rj::TestPayload tree;
    auto te = rj::OpenValue(sealed, kp.Public, kp.Private, tree, {std::string(rj::kTypeTest)});
    // ErrorAs gives the error for treating the opened payload as this type, which must equal what
    // a direct open as that type reports.
    auto ote = opened.ErrorAs(rj::kTypeTest);
    if (bool(te) != bool(ote) || (te && te.message() != ote.message())) std::abort();
    // The check above has already shown that neither side failed, so Test() can be dereferenced.
    // The records are compared through their JSON text.
    if (!te && rj::ToJSON(tree) != rj::ToJSON(*opened.Test())) std::abort();
    // The same comparison for the task record.
    rj::QuennetTaskPayload task;
    auto ke = rj::OpenValue(sealed, kp.Public, kp.Private, task, {std::string(rj::kTypeQuennetTask)});
    auto oke = opened.ErrorAs(rj::kTypeQuennetTask);
    if (bool(ke) != bool(oke) || (ke && ke.message() != oke.message())) std::abort();
    if (!ke && rj::ToJSON(task) != rj::ToJSON(*opened.Task())) std::abort();
  }
  // Unsealed garbage of the same bytes must fail cleanly as well.
  if (auto r = rj::PeekType(std::string_view(reinterpret_cast<const char*>(data), size), kp.Public, kp.Private);
      r.ok() || r.error().message() != rj::kDecryptionFailed)
    std::abort();
  return 0;
}
