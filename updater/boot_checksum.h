// updater/boot_checksum.h — picks a boot file's lines out of the patch's checksum list, for the list
// the boot partition gets after the install. The name field is compared whole: a name that is a
// substring or a pattern match of another (rd.gz, rdXgz, zImage.old) never takes the other's line.
#pragma once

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
