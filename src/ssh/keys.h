// SSH keys: host keys (parsed from their stored text, compared with the key
// the server presents, reported in their text and fingerprint forms), private
// keys, and the authentication methods a connection offers.
//
// Everything here is pure and safe from any thread; no error text carries a
// password or any part of a private key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// libssh's key object (ssh_key is a pointer to it).
struct ssh_key_struct;

namespace wendrel::ssh {

// The one owner of a libssh key.
struct SSHKeyFree {
  void operator()(ssh_key_struct* k) const;
};
using SSHKey = std::unique_ptr<ssh_key_struct, SSHKeyFree>;

// An SSH public key as the wire carries it: its type name (the first field of
// the encoding, e.g. "ssh-ed25519") and the whole encoding.
struct PublicKey {
  std::string type;
  std::string wire;
};

// One way to authenticate, tried in list order. Move-only: it may own the
// private key.
struct AuthMethod {
  enum class Kind { Password, KeyboardInteractive, PublicKey };
  Kind kind;
  std::string password;  // Password and KeyboardInteractive
  SSHKey key;            // PublicKey: the parsed private key
};

// Parses an unencrypted private key in PEM or OpenSSH form. The error names
// the parser's reason ("ssh: ..."), never any part of the key.
base::Result<SSHKey> parsePrivateKey(const std::string& text);

// The SHA-256 fingerprint of a key: "SHA256:" and the unpadded standard
// base64 of the digest of its wire encoding (the form OpenSSH prints).
std::string fingerprintSHA256(const PublicKey& key);

// Parses a pinned host key: standard base64 (padded) of the SSH wire encoding.
// Errors "decode: %w" and "parse: %w".
base::Result<PublicKey> parseHostKey(std::string_view text);

// A public key from its wire encoding, checked by libssh. Errors read like
// "ssh: unknown key algorithm: foo".
base::Result<PublicKey> publicKeyFromWire(std::string_view wire);

// Host-key algorithms to offer for a pinned key: the rsa-sha2 family and
// ssh-rsa for an RSA key, otherwise the key's own type.
std::vector<std::string> hostKeyAlgorithmsFor(const PublicKey& key);

// Standard base64 (padded) of the key's wire encoding; empty when absent.
std::string marshalHostKey(const std::optional<PublicKey>& key);

}  // namespace wendrel::ssh
