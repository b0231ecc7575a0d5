// The core library's error state between the steps of a test.
#pragma once

#include "core/error.h"

namespace testsupport {

// A failure the test provokes must store its code; a stale one from before must not count.
inline void ClearError() { OLIBCErrSet(OLIBC_ERR_NONE, nullptr, 0); }

}  // namespace testsupport
