// Forwarding header, to be removed once every unit test includes tests/unit/support/ directly.
#pragma once

#include "tests/unit/support/child_run.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"
