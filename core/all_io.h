// core/all_io.h — whole-buffer reads and writes: a signal or a short transfer never ends them early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// All cb bytes, or false with errno from write().
bool OrbaWriteAll(int fd, const void *buf, size_t cb);

// Reads until cb bytes are in or the end of the file: the count read, or -1 with errno from read().
ssize_t OrbaReadAll(int fd, void *buf, size_t cb);

#include <cstdio>

// OrbaStreamReadAll's end: the whole stream read, a block that could not be had (first or grown), or
// a read error.
enum class OrbaStreamEnd { Done, NoMemory, NoMoreMemory, ReadError };

// Reads fp to its end into a block from malloc with a NUL after the text: *ppBuf (the caller frees
// it, NULL on failure) and *pLen, the bytes kept. At most cbMax bytes are kept; the rest is read and
// dropped, so that the writer can end, and *pCut tells it (pCut may be NULL).
OrbaStreamEnd OrbaStreamReadAll(FILE *fp, char **ppBuf, size_t *pLen, size_t cbMax = SIZE_MAX, bool *pCut = nullptr);

// The whole of a small file as text: at most cbBuf - 1 bytes into buf, a NUL after them; openFlags
// are added to O_RDONLY | O_CLOEXEC. The length, or -1 when it cannot be opened, -2 when it cannot
// be read (errno from open or read). A longer file is cut.
ssize_t OrbaFileReadSmall(const char *szPath, char *buf, size_t cbBuf, int openFlags = 0);
