#include "runnerjob/seal.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <memory>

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

namespace {

base::Error mismatch(std::string_view got, std::string_view want) {
  return base::New("runnerjob: payload type mismatch: got " + base::Quote(got) + ", want " + std::string(want));
}

// The tag of the first member when that member is "_type" (the service
// writes it first): the record to guess at. "" otherwise. Reads no further.
std::string firstTag(json::Reader& r) {
  auto k = r.PeekKind();
  if (!k.ok() || *k != json::Kind::Object || r.BeginObject()) return "";
  std::string key;
  auto more = r.NextMember(key);
  if (!more.ok() || !*more || !base::EqualFold(key, "_type")) return "";
  auto vk = r.PeekKind();
  if (!vk.ok() || *vk != json::Kind::String) return "";
  json::Value v;
  if (r.ReadValue(v)) return "";
  std::string tag = std::move(v.mutable_text());
  r.Drop(v);
  return tag;
}

}  // namespace

template <class T>
T* OpenedPayload::record(std::string_view tag) {
  if (decryptFailed_ || syntax_ || probe_ || tag_ != tag || record_) return nullptr;
  return std::get_if<T>(&rec_);
}

QuennetTaskPayload* OpenedPayload::Task() { return record<QuennetTaskPayload>(kTypeQuennetTask); }
QuennetOutboundPayload* OpenedPayload::Outbound() { return record<QuennetOutboundPayload>(kTypeQuennetOutbound); }
TestPayload* OpenedPayload::Test() { return record<TestPayload>(kTypeTest); }

base::Error OpenedPayload::PeekError() const {
  if (decryptFailed_) return base::New(std::string(kDecryptionFailed));
  if (syntax_) return base::Errorf("runnerjob: unmarshal payload: {}", syntax_);
  if (probe_) return base::Errorf("runnerjob: unmarshal payload: {}", probe_);
  return {};
}

base::Error OpenedPayload::ErrorAs(std::string_view tag) const {
  if (decryptFailed_) return base::New(std::string(kDecryptionFailed));
  if (syntax_) return base::Errorf("runnerjob: probe payload: {}", syntax_);
  if (probe_) return base::Errorf("runnerjob: probe payload: {}", probe_);
  if (tag_ != tag) return mismatch(tag_, tag);
  if (record_) return base::Errorf("runnerjob: unmarshal payload: {}", record_);
  return {};
}

// Decodes the whole plaintext into the record of `tag` (a known tag) and
// reads to its end; false on a syntax error (kept in syntax_), else the
// decoding error in `err` and the record's own type tag member decoded.
bool OpenedPayload::decodeAs(json::Reader& r, std::string_view tag, base::Error& err) {
  if (tag == kTypeQuennetTask)
    err = Decode(r, rec_.emplace<QuennetTaskPayload>(), "");
  else if (tag == kTypeQuennetOutbound)
    err = Decode(r, rec_.emplace<QuennetOutboundPayload>(), "");
  else
    err = Decode(r, rec_.emplace<TestPayload>(), "");
  if (!r.failed()) (void)r.Finish();
  if (r.failed()) {
    syntax_ = r.Finish();
    rec_.emplace<std::monostate>();
    return false;
  }
  return true;
}

void OpenedPayload::decode(json::Reader& r) {
  auto known = [](std::string_view t) {
    return t == kTypeQuennetTask || t == kTypeQuennetOutbound || t == kTypeTest;
  };
  auto typeOf = [this]() -> std::string_view {
    if (auto* p = std::get_if<QuennetTaskPayload>(&rec_)) return p->PayloadType;
    if (auto* p = std::get_if<QuennetOutboundPayload>(&rec_)) return p->PayloadType;
    if (auto* p = std::get_if<TestPayload>(&rec_)) return p->PayloadType;
    return {};
  };
  const auto start = r.Save();
  // One pass when the tag comes first: the record it names is decoded at
  // once. That record's own "_type" member is matched and decoded as the
  // probe's is, so when the decoding succeeds its tag is the probe's.
  const std::string guess = firstTag(r);
  r.Restore(start);
  base::Error guessErr;
  if (known(guess)) {
    if (!decodeAs(r, guess, guessErr)) return;
    if (!guessErr && typeOf() == guess) {
      tag_ = guess;
      return;
    }
    r.Restore(start);
  }
  // Otherwise the tag alone first (as the probe reads it), then the record.
  base::Error probe = json::DecodeObject(r, "payloadProbe", {{"_type", tag_}});
  if (!r.failed()) (void)r.Finish();
  if (r.failed()) {
    syntax_ = r.Finish();
    rec_.emplace<std::monostate>();
    return;
  }
  if (probe) {
    probe_ = probe;
    rec_.emplace<std::monostate>();
    return;
  }
  if (!known(tag_)) {
    rec_.emplace<std::monostate>();
    return;
  }
  if (tag_ == guess) {
    record_ = guessErr;
    return;
  }
  r.Restore(start);
  decodeAs(r, tag_, record_);
}

OpenedPayload OpenPayload(std::string_view sealed, const Key& pub, const Key& priv) {
  return openPayload(sealed, nullptr, pub, priv);
}

OpenedPayload OpenPayload(std::string&& sealed, const Key& pub, const Key& priv) {
  return openPayload(sealed, &sealed, pub, priv);
}

// Opens `sealed`; `release`, when given, owns it and is freed as soon as
// the plaintext is out, before the decoding.
OpenedPayload openPayload(std::string_view sealed, std::string* release, const Key& pub, const Key& priv) {
  OpenedPayload out;
  if (!sodiumReady() || sealed.size() < crypto_box_SEALBYTES) {
    out.decryptFailed_ = true;
    return out;
  }
  // The plaintext lives only while it is decoded and is zeroed before it is
  // freed; the records take their strings from it.
  const size_t n = sealed.size() - crypto_box_SEALBYTES;
  std::unique_ptr<char[]> plain(new char[n == 0 ? 1 : n]);
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.get()),
                           reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), pub.data(),
                           priv.data()) != 0) {
    out.decryptFailed_ = true;
    return out;  // nothing was written
  }
  if (release) std::string().swap(*release);
  {
    json::ParseOptions opts;
    opts.wipe = true;
    json::Reader r(std::string_view(plain.get(), n), opts);
    out.decode(r);
  }
  sodium_memzero(plain.get(), n);
  return out;
}

base::Result<std::string> PeekType(std::string_view sealed, const Key& pub, const Key& priv) {
  auto p = OpenPayload(sealed, pub, priv);
  if (auto e = p.PeekError()) return e;
  return p.Type();
}

base::Result<QuennetTaskPayload> OpenQuennetTask(std::string_view sealed, const Key& pub, const Key& priv) {
  auto p = OpenPayload(sealed, pub, priv);
  if (auto e = p.ErrorAs(kTypeQuennetTask)) return e;
  return std::move(*p.Task());
}

base::Result<QuennetOutboundPayload> OpenQuennetOutbound(std::string_view sealed, const Key& pub, const Key& priv) {
  auto p = OpenPayload(sealed, pub, priv);
  if (auto e = p.ErrorAs(kTypeQuennetOutbound)) return e;
  return std::move(*p.Outbound());
}

base::Result<TestPayload> OpenTest(std::string_view sealed, const Key& pub, const Key& priv) {
  auto p = OpenPayload(sealed, pub, priv);
  if (auto e = p.ErrorAs(kTypeTest)) return e;
  return std::move(*p.Test());
}

}  // namespace wendrel::runnerjob
