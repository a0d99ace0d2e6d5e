#include "ssh/keys.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/sha.h>

#include <cstdint>

#include "base/base64.h"

namespace wendrel::ssh {

void SSHKeyFree::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

namespace {

// Reads one SSH wire string (uint32 length, bytes) at `off`.
bool wireString(std::string_view b, size_t& off, std::string_view& out) {
  if (b.size() - off < 4) return false;
  uint32_t n = (uint32_t(uint8_t(b[off])) << 24) | (uint32_t(uint8_t(b[off + 1])) << 16) |
               (uint32_t(uint8_t(b[off + 2])) << 8) | uint32_t(uint8_t(b[off + 3]));
  off += 4;
  if (b.size() - off < n) return false;
  out = b.substr(off, n);
  off += n;
  return true;
}

// Whether `text` holds a PEM block as PEM readers find one: a line
// "-----BEGIN <label>-----" and, on a later line, "-----END ". A key whose
// line breaks were lost on the way has none.
bool hasPEMBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) return false;
    std::string_view line = text.substr(at, eol - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.size() > kBegin.size() + 5 && line.substr(line.size() - 5) == "-----" &&
        text.find("\n-----END ", eol) != std::string_view::npos)
      return true;
  }
  return false;
}

// What libssh says while it reads a private key: its log messages of the
// calling thread (libssh keeps the log callback, its data and the level per
// thread), captured for the life of this object. The last one names the
// parser's reason for a failure.
class KeyParseLog {
 public:
  KeyParseLog()
      : prevCallback_(ssh_get_log_callback()), prevData_(ssh_get_log_userdata()), prevLevel_(ssh_get_log_level()) {
    ssh_set_log_callback(&KeyParseLog::record);
    ssh_set_log_userdata(this);
    ssh_set_log_level(SSH_LOG_WARN);
  }
  ~KeyParseLog() {
    ssh_set_log_level(prevLevel_);
    // libssh refuses an empty callback: without an earlier one ours stays,
    // and ignores every record once its data is gone.
    if (prevCallback_) ssh_set_log_callback(prevCallback_);
    ssh_set_log_userdata(prevCallback_ ? prevData_ : nullptr);
  }
  KeyParseLog(const KeyParseLog&) = delete;
  KeyParseLog& operator=(const KeyParseLog&) = delete;

  // The last message, without libssh's "function: " prefix.
  const std::string& last() const { return last_; }

 private:
  static void record(int, const char* function, const char* text, void* data) {
    if (data == nullptr || text == nullptr) return;
    try {
      std::string_view t = text;
      std::string_view prefix = function ? std::string_view(function) : std::string_view();
      if (!prefix.empty() && t.substr(0, prefix.size()) == prefix && t.substr(prefix.size(), 1) == ":")
        t.remove_prefix(prefix.size() + 1);
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      static_cast<KeyParseLog*>(data)->last_ = std::string(t);
    } catch (...) {
      // No exception may cross libssh; the message is then lost.
    }
  }

  ssh_logging_callback prevCallback_;
  void* prevData_;
  int prevLevel_;
  std::string last_;
};

// Asked for a passphrase, libssh learns there is none (the payload carries
// none, and no prompt may ever reach a terminal); the request is noted.
int refusePassphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

// Reads an unencrypted private key; the error is the reason it cannot be
// used, worded as SSH key readers word it.
base::Result<SSHKey> parsePrivateKey(const std::string& text) {
  if (!hasPEMBlock(text)) return base::New("ssh: no key found");
  bool asked = false;
  ssh_key raw = nullptr;
  int rc;
  std::string reason;
  {
    KeyParseLog parserLog;
    rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, &asked, &raw);
    reason = parserLog.last();
  }
  SSHKey key(raw);
  if (rc == SSH_OK && key && ssh_key_is_private(key.get())) return key;
  if (asked) return base::New("ssh: this private key is passphrase protected");
  if (rc == SSH_OK && key) return base::New("ssh: not a private key");
  if (reason.empty()) reason = "the key cannot be decoded";
  return base::New("ssh: " + reason);
}

base::Result<PublicKey> publicKeyFromWire(std::string_view wire) {
  size_t off = 0;
  std::string_view type;
  if (!wireString(wire, off, type) || type.empty()) return base::New("ssh: short read");
  enum ssh_keytypes_e kt = ssh_key_type_from_name(std::string(type).c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN) return base::New(fmt::format("ssh: unknown key algorithm: {}", type));
  ssh_key raw = nullptr;
  const int rc = ssh_pki_import_pubkey_base64(base::Base64Encode(wire).c_str(), kt, &raw);
  SSHKey key(raw);
  if (rc != SSH_OK || !key) return base::New(fmt::format("ssh: invalid {} public key", type));
  return PublicKey{std::string(type), std::string(wire)};
}

base::Result<PublicKey> parseHostKey(std::string_view text) {
  auto wire = base::Base64Decode(text);
  if (!wire.ok()) return base::Errorf("decode: {}", wire.error());
  auto key = publicKeyFromWire(*wire);
  if (!key.ok()) return base::Errorf("parse: {}", key.error());
  return key;
}

std::vector<std::string> hostKeyAlgorithmsFor(const PublicKey& key) {
  if (key.type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {key.type};
}

std::string marshalHostKey(const std::optional<PublicKey>& key) {
  if (!key) return "";
  return base::Base64Encode(key->wire);
}

std::string fingerprintSHA256(const PublicKey& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.wire.data()), key.wire.size(), digest);
  return "SHA256:" + base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                                        base::Base64::RawStd);
}

}  // namespace wendrel::ssh
