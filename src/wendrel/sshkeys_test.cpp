/*
 * Checks the key helpers and the choice of authentication methods against key pairs that
 * ssh-keygen makes during the run. Host keys go from a .pub file through parsing and back to text,
 * and damaged texts must fail in the right stage, "decode: " for base64 and "parse: " for the key
 * inside. Private keys go through sshAuthMethods, whose error texts are compared in full or by
 * prefix and searched for pieces of the key.
 */
#include "wendrel/sshkeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runnerjob/payloads.h"
#include "tests/support/testutil.h"
#include "wendrel/ssh_testing.h"

namespace wendrel::wendrel {
namespace {

using testsupport::PubKeyField;
using testsupport::ReadFile;

// Lets a failed assertion print an error that may be unset.
std::string txt(const base::Error& e) { return e ? e.message() : "<nil>"; }

TEST(ParseHostKey, KeysAndAlgorithms) {
  TempDir d;
  struct Case {
    std::string name, args, type;
    std::vector<std::string> algos;
  } cases[] = {
      {"ed", "-t ed25519 -N ''", "ssh-ed25519", {"ssh-ed25519"}},
      {"ec", "-t ecdsa -b 256 -N ''", "ecdsa-sha2-nistp256", {"ecdsa-sha2-nistp256"}},
      {"ec384", "-t ecdsa -b 384 -N ''", "ecdsa-sha2-nistp384", {"ecdsa-sha2-nistp384"}},
      {"rsa", "-t rsa -b 2048 -N ''", "ssh-rsa", {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
  };
  for (const auto& c : cases) {
    // The base64 field of the public key file is both the input and the expected output, so a key
    // must come back from marshalHostKey unchanged to the character.
    std::string b64 = PubKeyField(makeKey(d, c.name, c.args) + ".pub");
    auto k = parseHostKey(b64);
    ASSERT_TRUE(k.ok()) << c.name << ": " << txt(k.error());
    EXPECT_EQ(k->type, c.type);
    EXPECT_EQ(hostKeyAlgorithmsFor(*k), c.algos);
    EXPECT_EQ(marshalHostKey(*k), b64);
  }
  // Having no host key is a legal input and gives an empty text, not an error.
  EXPECT_EQ(marshalHostKey(std::nullopt), "");
}

TEST(ParseHostKey, Errors) {
  TempDir d;
  // An ed25519 key takes 4 + 11 + 4 + 32 = 51 bytes on the wire, which is 68 base64 characters.
  // Dropping one leaves 67, not a multiple of four, while swapping one character keeps the length
  // and leaves the alphabet as the only error.
  std::string b64 = PubKeyField(makeKey(d, "ed", "-t ed25519 -N ''") + ".pub");
  struct Case {
    std::string text, prefix;
  } cases[] = {
      {"!!!", "decode: "},
      {b64.substr(0, b64.size() - 1), "decode: "},  // padding cut
      {"", "parse: "},
      {"AAAAB3Nz", "parse: "},                      // type name cut short
      {"AAAAC3NzaC1lZDI1NTE5AAAAIAAA", "parse: "},  // ed25519 key cut short
      {"AAAAB2Zvbw==", "parse: "},                  // unknown type "foo"
      {"AAAAB2Zvbw==AAAA", "decode: "},             // data after the padding
      {b64.substr(0, 20) + "\xc9" + b64.substr(21), "decode: "},
      {b64.substr(0, 20) + "-" + b64.substr(21), "decode: "},  // URL alphabet
  };
  // Line breaks are skipped, as standard base64 readers do.
  auto wrapped = parseHostKey(b64.substr(0, 30) + "\n" + b64.substr(30));
  ASSERT_TRUE(wrapped.ok()) << txt(wrapped.error());
  // The line break is not kept: marshalling gives the text on one line again.
  EXPECT_EQ(marshalHostKey(*wrapped), b64);
  for (const auto& c : cases) {
    auto k = parseHostKey(c.text);
    ASSERT_FALSE(k.ok()) << c.text;
    // Only the stage is compared; the text after the prefix is left open.
    EXPECT_EQ(k.error().message().substr(0, c.prefix.size()), c.prefix) << txt(k.error());
  }
}

runnerjob::QuennetSSH sshSettings(std::string mode, std::string password, std::string key) {
  runnerjob::QuennetSSH s;
  s.AuthMode = std::move(mode);
  s.Password = std::move(password);
  s.PrivateKey = std::move(key);
  return s;
}

TEST(SSHAuthMethods, Modes) {
  TempDir d;
  auto pw = sshAuthMethods(sshSettings("password", "pw", ""));
  ASSERT_TRUE(pw.ok());
  ASSERT_EQ(pw->size(), 2u);
  EXPECT_EQ((*pw)[0].kind, AuthMethod::Kind::Password);
  EXPECT_EQ((*pw)[1].kind, AuthMethod::Kind::KeyboardInteractive);
  EXPECT_EQ((*pw)[1].password, "pw");

  // The key field is filled here to show that password mode does not fall back to it.
  auto empty = sshAuthMethods(sshSettings("password", "", "ignored"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            "this task authenticates with a password, but no password reached the runner -- the stored "
            "password is empty, or the named secret resolved to nothing");

  // Any other mode is public key, in OpenSSH or PEM form.
  for (std::string args :
       {"-t ed25519 -N ''", "-t ecdsa -N '' -m PEM", "-t rsa -b 2048 -N '' -m PEM", "-t rsa -b 2048 -N ''"}) {
    std::string k = ReadFile(makeKey(d, "k", args));
    for (std::string mode : {"key", ""}) {
      auto m = sshAuthMethods(sshSettings(mode, "", k));
      ASSERT_TRUE(m.ok()) << args << ": " << txt(m.error());
      ASSERT_EQ(m->size(), 1u);
      EXPECT_EQ((*m)[0].kind, AuthMethod::Kind::PublicKey);
    }
    // The next round reuses the name "k", and ssh-keygen asks before it overwrites an existing
    // file.
    testsupport::CommandOutput("rm -f " + d.path() + "/k " + d.path() + "/k.pub");
  }

  auto none = sshAuthMethods(sshSettings("key", "", ""));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "parse ssh private key: no key reached the runner -- the named secret resolved to nothing");

  // A key that does not parse is named with the parser's cause; the key's
  // text never shows.
  std::string pem = ReadFile(makeKey(d, "flat", "-t rsa -b 2048 -m PEM -N ''"));
  std::string flat;  // a PEM key whose line breaks were lost on the way
  for (char c : pem)
    if (c != '\n') flat.push_back(c);
  std::string openssh = ReadFile(makeKey(d, "ed", "-t ed25519 -N ''"));
  // The OpenSSH label line is 35 characters long, so a search from 40 finds the end of the first
  // body line. The result has both labels but just one line of key data.
  std::string cut = openssh.substr(0, openssh.find('\n', 40)) + "\n-----END OPENSSH PRIVATE KEY-----\n";
  std::string notRSA = pem;  // a block whose body is not the key its label names
  // Eight characters are replaced by eight from the base64 alphabet, so the text still decodes and
  // the failure comes from the structure inside.
  notRSA.replace(notRSA.find('\n') + 1, 8, "AAAAAAAA");
  const std::string noKey = "ssh: no key found";
  const std::string passphrase = "ssh: this private key is passphrase protected";
  struct Case {
    std::string name, key, cause;
    bool whole = true;  // else the cause begins so (the rest is OpenSSL's code)
  } cases[] = {
      {"flattened PEM", flat, noKey},
      {"not a key", "garbage", noKey},
      {"public key", ReadFile(d.path() + "/ed.pub"), noKey},
      {"encrypted OpenSSH", ReadFile(makeKey(d, "enc", "-t ed25519 -N secret-pass")), passphrase},
      {"encrypted PEM", ReadFile(makeKey(d, "encpem", "-t rsa -b 2048 -m PEM -N secret-pass")), passphrase},
      // libssh's own reasons for damaged text.
      {"cut OpenSSH", cut, "ssh: Not an OpenSSH private key (base64 error)"},
      {"damaged PEM", notRSA, "ssh: Parsing private key: error:", false},
  };
  for (const auto& c : cases) {
    auto m = sshAuthMethods(sshSettings("key", "", c.key));
    ASSERT_FALSE(m.ok()) << c.name;
    const std::string& msg = m.error().message();
    const std::string head = "parse ssh private key: ", tail = " (a PEM key must keep its line breaks)";
    // The message must be longer than head and tail together; this proves that a cause stands
    // between them and keeps the lengths below from wrapping around.
    ASSERT_GT(msg.size(), head.size() + tail.size()) << msg;
    EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
    EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
    const std::string cause = msg.substr(head.size(), msg.size() - head.size() - tail.size());
    EXPECT_EQ(c.whole ? cause : cause.substr(0, c.cause.size()), c.cause) << c.name << ": " << cause;
    EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos) << "key text leaked: " << msg;
    // The sample is 20 characters from offset 40. A short text such as "garbage" has no such
    // range, and substr would throw.
    if (c.key.size() > 60) {
      EXPECT_EQ(msg.find(c.key.substr(40, 20)), std::string::npos) << "key text leaked: " << msg;
    }
  }
}

}  // namespace
}  // namespace wendrel::wendrel
