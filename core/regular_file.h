// core/regular_file.h — a data file opened for reading the safe way: without waiting on a FIFO that
// was planted at its name, and kept only when what was opened is a regular file, so a FIFO, device
// or socket can neither block a reader nor feed it endless data.
#pragma once

#include "core/fd.h"

// The descriptor (close-on-exec, links followed), or empty with errno (EINVAL: no regular file).
UniqueFd OrbaRegularFileOpen(const char *szPath);
// The same as a stream.
UniqueFile OrbaRegularFileStream(const char *szPath);
