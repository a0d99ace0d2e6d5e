// The task's credentials of an SSH run turned into authentication methods (a
// password, or an unencrypted private key in PEM or OpenSSH form), and the
// key helpers of the ssh package under the executor's names.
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
#include "ssh/keys.h"

namespace wendrel::runnerjob {
struct QuennetSSH;
}  // namespace wendrel::runnerjob

namespace wendrel::wendrel {

using ssh::AuthMethod;
using ssh::hostKeyAlgorithmsFor;
using ssh::marshalHostKey;
using ssh::parseHostKey;
using ssh::parsePrivateKey;
using ssh::PublicKey;
using ssh::publicKeyFromWire;
using ssh::SSHKey;

// The authentication methods of the task's settings: "password" gives password
// and keyboard-interactive (every prompt answered with the password); any other
// mode public key with the unencrypted private key (PEM or OpenSSH form). A
// key that does not parse fails with "parse ssh private key: <cause> (a PEM
// key must keep its line breaks)".
base::Result<std::vector<AuthMethod>> sshAuthMethods(const runnerjob::QuennetSSH& s);

}  // namespace wendrel::wendrel
