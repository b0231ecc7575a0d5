// Forwarding header, to be removed once every unit test includes tests/unit/support/ directly.
#pragma once

#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace updater_test {
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
}  // namespace updater_test
