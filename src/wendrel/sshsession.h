// The SSH connection owner of the ssh package under the executor's name.
#pragma once

#include "ssh/session.h"

namespace wendrel::wendrel {
using ssh::SSHConnection;
}  // namespace wendrel::wendrel
