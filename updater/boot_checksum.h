// updater/boot_checksum.h — picks a boot file's lines out of the patch's checksum list, for the list
// the boot partition gets after the install. The name field is compared whole: a name that is a
// substring or a pattern match of another (rd.gz, rdXgz, zImage.old) never takes the other's line.
#pragma once

// Appends to szOut (created when missing, never through a symbolic link) the lines of the checksum
// list szList whose name field is exactly szName, in list order; the number of lines, or -1 when a
// file cannot be read or written.
int UPDTChecksumLinesAppend(const char *szList, const char *szName, const char *szOut);
