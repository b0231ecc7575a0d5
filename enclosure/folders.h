// enclosure/folders.h — the two folders the enclosure library keeps its files in: /run/orbasas for
// the run-time files (the list cache, the id mapping, the index record and its lock) and
// /var/lib/orbasas for the copies that outlive a reboot. Each is made on first use.
#pragma once

#define ORBA_RUN_ORBASAS_DIR "/run/orbasas/"
#define ORBA_VAR_LIB_ORBASAS_DIR "/var/lib/orbasas/"

// The folder is there (made with mode 0755 when it was not): 0, or -1 (logged).
int ORBAEnclosureRunOrbasasFolderCreate();
int ORBAEnclosureVarLibFolderCreate();
