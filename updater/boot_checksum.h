// updater/boot_checksum.h — picks a boot file's lines out of the patch's checksum list, for the list
// the boot partition gets after the install. The name field is compared whole: a name that is a
// substring or a pattern match of another (rd.gz, rdXgz, zImage.old) never takes the other's line.
#pragma once

#include <cstddef>

#include "updater/cksum/cksum_list.h"

// Appends to szOut (created when missing, never through a symbolic link) the lines of the checksum
// list szList whose name field is exactly szName, in list order; the number of lines, or -1 when a
// file cannot be read or written.
int UPDTChecksumLinesAppend(const char *szList, const char *szName, const char *szOut);

// The same onto a descriptor the caller holds open for appending.
int UPDTChecksumLinesAppendFd(const char *szList, const char *szName, int fdOut);

// A new, empty collecting file at szPath, made by this process: whatever holds the name (a file with
// lines of its own, a link) is removed and the file is created exclusively, links not followed, so no
// line but the ones appended through the returned descriptor ends up in it. The descriptor (open for
// appending, close-on-exec; the caller owns it), or -1 with errno.
int UPDTChecksumListCreate(const char *szPath);

// The last line "/usr/bin/cksum -o 3 szPath" prints (CRC, size, name), newline removed. false, logged,
// when cksum cannot be run, fails or prints nothing.
bool UPDTCksumLine(const char *szPath, char *szLine, size_t cbLine);

// What a checksum list says of one file against the CRC and size fields a cksum of it gave, compared
// as text as the verification compares them, over every line whose name field is exactly the name.
enum class UpdtListed {
    None,        // no line names it (or there is no list): nothing to compare with
    Match,       // every line naming it agrees
    Differs,     // a line naming it disagrees; that line is handed back
    Unreadable,  // the list is there but cannot be read to its end (error state set)
};
UpdtListed UPDTChecksumListedCompare(const char *szList, const char *szName, const char *szCrc, const char *szSize,
                                     cksum::DataLine *pDiffering = nullptr);

// A file the patch's own list names goes onto the machine only as the patch was made: a download or
// an unpack cut short leaves another CRC or size, and once installed nothing would tell. true when no
// line names szName or every one agrees with these sums; false, logged, when one disagrees or the
// list cannot be read.
bool UPDTChecksumListAgrees(const char *szList, const char *szName, const char *szCrc, const char *szSize);

// The same for the file at szPath, which the list names szName: cksum reads it only when it is named,
// and a named file that cannot be measured does not agree.
bool UPDTChecksumListAgreesFile(const char *szList, const char *szName, const char *szPath);
