// The connection steps of the ssh package (dial to the approved addresses,
// handshake) under the executor's names.
#pragma once

#include "ssh/connect.h"
#include "wendrel/sshkeys.h"
#include "wendrel/sshsession.h"

namespace wendrel::wendrel {
using ssh::dialApproved;
using ssh::handshake;
using ssh::HandshakeSettings;
}  // namespace wendrel::wendrel
