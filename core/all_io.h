// core/all_io.h — whole-buffer reads and writes: a signal or a short transfer never ends them early.
#pragma once

#include <cstddef>
#include <sys/types.h>

// All cb bytes, or false with errno from write().
bool OrbaWriteAll(int fd, const void *buf, size_t cb);

// Reads until cb bytes are in or the end of the file: the count read, or -1 with errno from read().
ssize_t OrbaReadAll(int fd, void *buf, size_t cb);
