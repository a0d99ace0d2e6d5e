// The keys of an SSH run: the pinned host key (parsed from its stored text,
// compared with the key the server presents, and reported in its text form)
// and the task's credentials turned into authentication methods (a password,
// or an unencrypted private key in PEM or OpenSSH form).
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

namespace wendrel::runnerjob {
struct QuennetSSH;
}  // namespace wendrel::runnerjob

namespace wendrel::wendrel {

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

// The authentication methods of the task's settings: "password" gives password
// and keyboard-interactive (every prompt answered with the password); any other
// mode public key with the unencrypted private key (PEM or OpenSSH form). A
// key that does not parse fails with "parse ssh private key: <cause> (a PEM
// key must keep its line breaks)".
base::Result<std::vector<AuthMethod>> sshAuthMethods(const runnerjob::QuennetSSH& s);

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

}  // namespace wendrel::wendrel
