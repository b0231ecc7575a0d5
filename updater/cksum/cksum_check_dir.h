// updater/cksum/cksum_check_dir.h — verification of a directory against its checksum list
// "checksum.orba": per file the POSIX CRC and size as "/usr/bin/cksum -o 3" prints them, plus a quick
// sum of four bytes at a position chosen when the list was written, so that a file the boot loader
// cannot read back whole is still caught. The results are the codes below; no error state is stored.
#pragma once

#include <cstdint>

#define CKSUM_LIST_NAME "checksum.orba"
#define CKSUM_TMP_FILE "/tmp/cksum.tmp"
#define CKSUM_HEADER_MAGIC "Orbacksum"

enum {
    CKSUM_OK = 0,
    CKSUM_ERR_OPEN = 0x0900,        // a file cannot be opened
    CKSUM_ERR_READ = 0x0A00,        // the quick-sum read came up short, or a file did not read back from the device
    CKSUM_ERR_WRITE = 0x0B00,       // writing CKSUM_TMP_FILE, or the checked filesystem out, failed
    CKSUM_ERR_SEEK = 0x2600,
    CKSUM_ERR_LSTAT = 0x2700,
    CKSUM_ERR_NO_DIR = 0x3100,      // no directory given
    CKSUM_ERR_POSITION = 0x3200,    // the list's position field is below the file size
    CKSUM_ERR_MISMATCH = 0x3800,    // the list does not match or is malformed
    CKSUM_ERR_CKSUM = 0x8100,       // CKSUM_TMP_FILE cannot be created or cksum failed
};

// CksumCheckDir (szDir, 0); NULL or "" gives CKSUM_ERR_NO_DIR.
int CksumCheckDirDefault(const char *szDir);

// With blStrict the header line is required and every data line must end with a newline.
int CksumCheckDir(const char *szDir, int blStrict);

// CksumCheckDirDefault reading the list and every listed regular file from the device, not from the
// page cache (updater/cksum/cksum_read_back.h): the filesystem is written out first, cksum is fed
// the bytes read back and the quick sum taken from them. cksum's answers come back through pipes
// and are compared as CksumCompareResult compares CKSUM_TMP_FILE's first line, which this road
// neither writes nor reads. A read-back made through a new mount alone would not do: while any
// process keeps another mount of the same partition alive (detached or not), the new mount shares its
// filesystem and its cache, and a page a process maps is never dropped.
int CksumCheckDirFromDevice(const char *szDir);

// *pPosition in: negative to pick a random position, else the list's position field (position plus
// size). Out: the position used, the quick sum and the size. Special files get fixed pseudo values.
int CksumQuickSum(const char *szPath, int64_t *pPosition, int64_t *pSum, int64_t *pSize);

// Whether the first line of CKSUM_TMP_FILE starts with these CRC and size fields (compared as text).
int CksumCompareResult(const char *szCrc, const char *szSize);
