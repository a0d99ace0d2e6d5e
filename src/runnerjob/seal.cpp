#include "runnerjob/seal.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include "base/openssl_handles.h"
#include "base/strings.h"

namespace wendrel::runnerjob {

namespace json = base::json;

namespace {

bool sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The probe: a record with the single key "_type".
base::Error decodeTag(json::ValueRef v, std::string& tag) {
  return json::DecodeObject(v, "payloadProbe", {{"_type", tag}});
}

}  // namespace

base::Result<KeyPair> DeriveKeypair(std::string_view runnerKey) {
  if (runnerKey.empty()) return base::New("DeriveKeypair: empty secret");
  if (!sodiumReady()) return base::New("DeriveKeypair: libsodium initialisation failed");
  KeyPair kp;
  base::EVPKDFPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::Errorf("DeriveKeypair: hkdf: {}", base::New(opensslError()));
  base::EVPKDFCtxPtr kctx(EVP_KDF_CTX_new(kdf.get()));
  if (!kctx) return base::Errorf("DeriveKeypair: hkdf: {}", base::New(opensslError()));
  // No salt: HKDF then uses a string of HashLen zeros (RFC 5869).
  std::string ikm(runnerKey);
  std::string info(kKeyDerivationLabel);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  int rc = EVP_KDF_derive(kctx.get(), kp.Private.data(), kp.Private.size(), params);
  sodium_memzero(ikm.data(), ikm.size());
  if (rc != 1) return base::Errorf("DeriveKeypair: hkdf: {}", base::New(opensslError()));
  // X25519 clamps the scalar whenever the private key is used.
  crypto_scalarmult_base(kp.Public.data(), kp.Private.data());
  return kp;
}

base::Error OpenValueWith(std::string_view sealed, const Key& pub, const Key& priv,
                          const std::function<base::Error(json::ValueRef)>& decode,
                          const std::vector<std::string>& accepted) {
  if (!sodiumReady() || sealed.size() < crypto_box_SEALBYTES) return base::New(std::string(kDecryptionFailed));
  // The plaintext goes straight into the parsed document, which zeroes it
  // (and every string decoded from it) when it is freed.
  std::string plain(sealed.size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                           reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), pub.data(),
                           priv.data()) != 0) {
    sodium_memzero(plain.data(), plain.size());  // nothing is written on failure; zeroed all the same
    return base::New(std::string(kDecryptionFailed));
  }
  json::ParseOptions opts;
  opts.wipe = true;
  auto doc = json::ParseOwned(std::move(plain), opts);
  // A short text is copied, not moved, and stays behind in the moved-from
  // string's inline buffer: zero that too.
  plain.resize(plain.capacity());
  sodium_memzero(plain.data(), plain.size());
  if (!accepted.empty()) {
    if (!doc.ok()) return base::Errorf("runnerjob: probe payload: {}", doc.error());
    std::string tag;
    if (auto e = decodeTag(doc.value().root(), tag)) return base::Errorf("runnerjob: probe payload: {}", e);
    bool ok = false;
    for (const auto& a : accepted) ok = ok || a == tag;
    if (!ok) {
      std::string want;
      for (size_t i = 0; i < accepted.size(); ++i) {
        if (i) want += " or ";
        want += accepted[i];
      }
      return base::New("runnerjob: payload type mismatch: got " + base::Quote(tag) + ", want " + want);
    }
  }
  if (!doc.ok()) return base::Errorf("runnerjob: unmarshal payload: {}", doc.error());
  if (auto e = decode(doc.value().mutable_root())) return base::Errorf("runnerjob: unmarshal payload: {}", e);
  return {};
}

base::Result<std::string> PeekType(std::string_view sealed, const Key& pub, const Key& priv) {
  std::string tag;
  auto e = OpenValueWith(
      sealed, pub, priv, [&tag](json::ValueRef v) { return decodeTag(v, tag); }, {});
  if (e) return e;
  return tag;
}

namespace {
template <class T>
base::Result<T> openAs(std::string_view sealed, const Key& pub, const Key& priv, std::string_view tag) {
  T rec{};
  if (auto e = OpenValue(sealed, pub, priv, rec, {std::string(tag)})) return e;  // the partial record is dropped
  return rec;
}
}  // namespace

base::Result<QuennetTaskPayload> OpenQuennetTask(std::string_view sealed, const Key& pub, const Key& priv) {
  return openAs<QuennetTaskPayload>(sealed, pub, priv, kTypeQuennetTask);
}

base::Result<QuennetOutboundPayload> OpenQuennetOutbound(std::string_view sealed, const Key& pub, const Key& priv) {
  return openAs<QuennetOutboundPayload>(sealed, pub, priv, kTypeQuennetOutbound);
}

base::Result<TestPayload> OpenTest(std::string_view sealed, const Key& pub, const Key& priv) {
  return openAs<TestPayload>(sealed, pub, priv, kTypeTest);
}

}  // namespace wendrel::runnerjob
