// The test CA of log-export deliveries for the test build of the wendrel
// binary.
//
// The tests that run the binary whole deliver to a loopback HTTPS collector
// whose certificate comes from a throw-away CA. Only the test binary, built
// from the same main with WENDREL_TEST_BINARY defined, links this file and
// calls UseTestLogExportCA while it builds the executor's options; the
// product binary neither links it nor reads the variable.
#pragma once

#include "logexport/sender.h"

namespace wendrel::testsupport {

// Reads PLV_LOGEXPORT_TEST_CA_FILE, the path of a PEM CA certificate; when
// it is set, log-export deliveries go through a guarded transport that also
// trusts that CA. Unset or empty: nothing changes. A file that cannot be
// read ends the program (a broken test set-up, never a product path).
// PLV_LOGEXPORT_TEST_AWS_ENDPOINT and PLV_LOGEXPORT_TEST_PUBSUB_ENDPOINT,
// when set, replace the AWS sinks' regional endpoint and Pub/Sub's service
// URL (a loopback stand-in).
// PLV_LOGEXPORT_TEST_CONNECT_TO (comma-separated "host:port:to-host:to-port")
// then sends fixed vendor hosts to a loopback collector.
void UseTestLogExportCA(logexport::Options& opts);

}  // namespace wendrel::testsupport
