/*
 * Turns a task's SSH settings into the methods to log in with, and refuses an empty credential
 * before it is parsed or offered, so that a secret that resolved to nothing gets a message of its
 * own.
 */
#include "wendrel/sshkeys.h"

#include "runnerjob/payloads.h"

namespace wendrel::wendrel {

base::Result<std::vector<AuthMethod>> sshAuthMethods(const runnerjob::QuennetSSH& s) {
  std::vector<AuthMethod> methods;
  if (s.AuthMode == "password") {
    if (s.Password.empty())
      return base::New(
          "this task authenticates with a password, but no password reached the runner -- the "
          "stored password is empty, or the named secret resolved to nothing");
    methods.push_back({AuthMethod::Kind::Password, s.Password, nullptr});
    // A server that offers only keyboard-interactive can then be answered with the same password.
    methods.push_back({AuthMethod::Kind::KeyboardInteractive, s.Password, nullptr});
    return methods;
  }
  if (s.PrivateKey.empty())
    return base::New("parse ssh private key: no key reached the runner -- the named secret resolved to nothing");
  auto key = parsePrivateKey(s.PrivateKey);
  if (!key.ok()) return base::Errorf("parse ssh private key: {} (a PEM key must keep its line breaks)", key.error());
  methods.push_back({AuthMethod::Kind::PublicKey, "", std::move(*key)});
  return methods;
}

}  // namespace wendrel::wendrel
