// Where the file-share writers (SFTP, SMB) put a file, and the names they
// refuse. A name or sub-path comes from outside: it may hold a NUL byte
// (which the server or the client library would cut the path at, so that
// another file is written) or ".." elements that climb above the
// destination's "path" setting. Both are refused before any connection is
// made, so nothing is written, listed or read outside that folder.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fetch/writer.h"
#include "netguard/netguard.h"

namespace wendrel::fetch {

// The limits and collaborators of the file-share writers; tests shorten the
// limits and give a resolver.
struct fileShareOptions {
  std::chrono::milliseconds connectLimit{15000};  // establishing the TCP connection
  std::chrono::milliseconds uploadLimit{120000};  // one upload of a session
  netguard::Resolver resolver;                    // empty: the system's
  std::string smbHelper;  // the SMB helper program; empty: wendrel-smb beside the running executable
};

// How a share reads the names it is given.
enum class shareSeparators {
  slash,           // "/" only (SFTP)
  slashBackslash,  // "/" and "\" (SMB: the server splits at both)
};

// The remote path of `name` (what: "name" or "sub-path", for the message):
// the destination's "path" joined with objectKey of the name and cleaned,
// "/"-separated (joinRemotePath). Refused, with a sentence naming the
// problem, when the name, the path or the prefix holds a NUL byte, or when
// the result would lie outside "path": ".." climbing above it, or an
// absolute name where "path" is empty (the session's starting folder). With
// slashBackslash every "\" is read as "/" first.
base::Result<std::string> shareRemotePath(const Destination& dest, std::string_view name, std::string_view what,
                                          shareSeparators seps);

// `a` and `b` joined with "/" and cleaned; an empty part is skipped, both
// empty give "".
std::string joinRemotePath(std::string_view a, std::string_view b);

// The name of the file an upload writes before it is renamed over the
// remote path `final`: beside it, hidden, with a random part, so that a
// failed upload never leaves a partial file under the final name.
std::string uploadTempPath(std::string_view final);

}  // namespace wendrel::fetch
