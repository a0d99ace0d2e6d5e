// The runner's X25519 key pair and sealed job payloads.
//
// The key pair is derived from the runner key (HKDF-SHA-256, X25519), so
// every replica of one runner has the same pair. Payloads are libsodium
// anonymous sealed boxes holding one JSON object whose "_type" member names
// its kind. All functions are pure and safe to call from any thread. Error
// texts never carry plaintext, and plaintext buffers are zeroed after use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "runnerjob/payloads.h"

namespace wendrel::runnerjob {

using Key = std::array<uint8_t, 32>;

struct KeyPair {
  Key Public;
  Key Private;
};

// The HKDF info label of the key derivation: 18 ASCII characters, fixed for
// every replica.
inline constexpr std::string_view kKeyDerivationLabel = "wendrel-sealbox-v1";

// Errors: "DeriveKeypair: empty secret", "DeriveKeypair: hkdf: <cause>".
base::Result<KeyPair> DeriveKeypair(std::string_view runnerKey);

// The text of every failure to open a box.
inline constexpr std::string_view kDecryptionFailed = "runnerjob: decryption failed (wrong key or tampered ciphertext)";

// Opens `sealed` and decodes its plaintext with `decode`, after checking the
// type tag against `accepted` when that list is not empty. Each call decrypts
// afresh. `decode` gets the root of the parsed plaintext as a taking ref:
// the document is dropped right after, so strings are moved out of it
// instead of copied. Errors: kDecryptionFailed, "runnerjob: probe payload:
// <cause>", "runnerjob: payload type mismatch: got <%q tag>, want <tags
// joined by " or ">", "runnerjob: unmarshal payload: <cause>".
base::Error OpenValueWith(std::string_view sealed, const Key& pub, const Key& priv,
                          const std::function<base::Error(base::json::ValueRef)>& decode,
                          const std::vector<std::string>& accepted);

// OpenValue into any record that has a Decode(json::ValueRef, T&, field).
template <class T>
base::Error OpenValue(std::string_view sealed, const Key& pub, const Key& priv, T& record,
                      const std::vector<std::string>& accepted) {
  return OpenValueWith(
      sealed, pub, priv, [&record](base::json::ValueRef v) { return Decode(v, record, ""); }, accepted);
}

// A job's payload opened once: decrypted, its type tag read and the whole
// plaintext decoded, straight from the text, into the record the tag names
// ("quennet_task", "quennet_outbound" or "test"; other tags are read but
// decode into nothing). It answers what each open operation below would
// answer for the same box, errors included, without opening it again. Not
// thread-safe; owned by the job that opened it.
class OpenedPayload {
 public:
  // What PeekType gives: the error (empty when the tag could be read) and
  // the tag ("" when the plaintext has none).
  base::Error PeekError() const;
  const std::string& Type() const { return tag_; }
  // What OpenQuennetTask, OpenQuennetOutbound or OpenTest gives for `tag`:
  // the error, or none when the record below is there.
  base::Error ErrorAs(std::string_view tag) const;
  // True when the payload opens as a test payload (OpenTest succeeds).
  bool IsTest() const { return !ErrorAs(kTypeTest); }
  // The decoded record; nullptr unless ErrorAs(its tag) is empty.
  QuennetTaskPayload* Task();
  QuennetOutboundPayload* Outbound();
  TestPayload* Test();

 private:
  friend OpenedPayload openPayload(std::string_view sealed, std::string* release, const Key& pub, const Key& priv);
  void decode(base::json::Reader& r);
  bool decodeAs(base::json::Reader& r, std::string_view tag, base::Error& err);
  template <class T>
  T* record(std::string_view tag);

  bool decryptFailed_ = false;
  base::Error syntax_;  // the plaintext is not one JSON value
  base::Error probe_;   // its "_type" could not be read
  std::string tag_;
  base::Error record_;  // the record of the tag could not be decoded
  std::variant<std::monostate, QuennetTaskPayload, QuennetOutboundPayload, TestPayload> rec_;
};

// Opens `sealed` once (see OpenedPayload); never fails by itself.
OpenedPayload OpenPayload(std::string_view sealed, const Key& pub, const Key& priv);
// The same, freeing the sealed bytes as soon as they are decrypted (a large
// payload is then not held three times over while it is decoded).
OpenedPayload OpenPayload(std::string&& sealed, const Key& pub, const Key& priv);
OpenedPayload openPayload(std::string_view sealed, std::string* release, const Key& pub, const Key& priv);

// The type tag of a payload ("" when it has none).
base::Result<std::string> PeekType(std::string_view sealed, const Key& pub, const Key& priv);

base::Result<QuennetTaskPayload> OpenQuennetTask(std::string_view sealed, const Key& pub, const Key& priv);
base::Result<QuennetOutboundPayload> OpenQuennetOutbound(std::string_view sealed, const Key& pub, const Key& priv);
base::Result<TestPayload> OpenTest(std::string_view sealed, const Key& pub, const Key& priv);

}  // namespace wendrel::runnerjob
