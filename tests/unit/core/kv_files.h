// Forwarding header, to be removed once every unit test includes tests/unit/support/ directly.
#pragma once

#include "tests/unit/support/error_state.h"
#include "tests/unit/support/temp_dir.h"

namespace kvtest {
using testsupport::ClearError;
using testsupport::ScratchDir;
}  // namespace kvtest
