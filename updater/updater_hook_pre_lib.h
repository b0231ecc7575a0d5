// updater/updater_hook_pre_lib.h — the pre-upgrade hook actions apart from the virtualization
// cluster's: on an HA pair the peer's message handler is patched with the cases an upgrade started on
// the active node needs and pushed to the peer, the peer's disk information is put in place and the
// KPTI setting copied to it; on every system the key vault is re-sealed under the current key. Each
// runs in a child of its own (updater_hook.h) and returns 0 or -1.
//
// The HA package's tool, handler script and cluster messaging lie outside this program: only the
// calls, the inserted handler cases, the files and the answers are fixed here.
#pragma once

#include <cstddef>
#include <cstdio>

// Pre-upgrade hooks (hard, except the vault's).
int UPDTHookHaPreparePeer();
int UPDTHookHaPreparePeerLegacy();
int UPDTHookCopyRemoteDiskInfo();
int UPDTHookKptiSync();
int UpdateOrbaPKIVaultKey();

// Reads the stream to its end into a new NUL-terminated buffer (*ppBuf NULL on entry; the caller
// frees it): the buffer's size with the NUL, or 0.
size_t UPDTPipeReadAll(FILE *stream, char **ppBuf);

// vsnprintf into buf bounded by cbBuf: the length, or -1 when the text needs cbBuf bytes or more.
int UPDTSnprintf(char *buf, size_t cbBuf, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Asks the HA peer's web API to set its KPTI mitigation (enable non-zero: on): 1 when the peer
// answers with success, else 0.
int UPDTHaRemoteWebApiSet(int enable);

// The sed commands that insert the handler's extra cases, in the order they are applied: the
// package layout's patch-check and passive-start cases, the old layout's pre-upgrade case.
extern const char *const gUPDTHaFragmentPatchCheck;
extern const char *const gUPDTHaFragmentPassiveStart;
extern const char *const gUPDTHaFragmentLegacyPre;

// Whether a hook of the active node has work here, on one reading of the HA state: 1 HA runs and
// this node is the active one, 0 not (HA does not run, or the passive node), -1 when the HA state
// could not be read ("Failed to get HA status" logged after the reader's line): such a hook fails
// rather than take the node for one without HA.
int UPDTHaActiveNodeAnswer();

// The HA software's layout: 1 when the package layout is installed, 0 when it is not (the old layout),
// -1 when that cannot be looked at (logged).
int UPDTHaPackageLayout();
