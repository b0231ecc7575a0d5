// enclosure/transport_testing.h — for tests and the probe only: replaces the SMP transport. The call
// is defined in the fakes library (tests/fakes), which the shipped program never links.
#pragma once

#include "enclosure/transport.h"

extern const ORBA_ENC_TRANSPORT_OPS gOrbaEncTransportLinuxOps;
extern const ORBA_ENC_TRANSPORT_OPS *gpOrbaEncTransportOps;

// Installs pOps (nullptr: the real calls) and returns the table it replaced.
const ORBA_ENC_TRANSPORT_OPS *ORBAEncTransportOpsInstall(const ORBA_ENC_TRANSPORT_OPS *pOps);
