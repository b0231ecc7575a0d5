// updater/pki_vault.h — the key vault: a small sealed store on boot partition 2 that the system's PKI
// library keeps. Its key is never stored; it is derived at every access from values of the device
// itself (serial number, internal MAC addresses, processor identity), so the store opens only on the
// device that sealed it. Older systems took the processor identity from the text of /proc/cpuinfo (the
// legacy key); the current key takes it from the identification registers. The file is libsodium's
// combined secretbox form (16-byte tag, then 496 encrypted bytes) of an opaque 496-byte store.
//
// Key, nonce and store are held only for one access and wiped afterwards. Log lines are bare texts.
#pragma once

#include <cstddef>

#define PKI_VAULT_MOUNT_POINT "/tmp/bootmnt"
#define PKI_VAULT_PATH "/tmp/bootmnt/Sone.9"

enum {
    PKI_VAULT_KEY_BYTES = 32,
    PKI_VAULT_NONCE_BYTES = 24,
    PKI_VAULT_PLAIN_BYTES = 496,
    PKI_VAULT_FILE_BYTES = 512,
    PKI_VAULT_DIGEST_MIN = 16,
    PKI_VAULT_DIGEST_MAX = 64,
};

// 1 with the current key, 0 when a device value could not be read.
int PKIVaultGetCurrentKey(unsigned char key[PKI_VAULT_KEY_BYTES]);
// Unkeyed BLAKE2b digests of len bytes (16 to 64; any other length fails) of one device value: 1 or 0.
int PKIVaultHashSerial(unsigned char *out, size_t len);
int PKIVaultGetKeyPart(unsigned char *out, size_t len);
int PKIVaultGetNonce(unsigned char *out, size_t len);
int PKIVaultHashMacList(unsigned char *out, size_t len);
int PKIVaultHashCpuId(unsigned char *out, size_t len);

// 1 with the 496-byte store in buf (len must be 496), opened with the legacy or the current key; else 0.
int PKIVaultLoadLegacy(unsigned char *buf, size_t len);
int PKIVaultLoad(unsigned char *buf, size_t len);
// 1 when the vault opens with the current key.
int PKIVaultIsCurrent();
// Seals the 496 bytes of buf with the current key and replaces the vault with them in one step (a
// temporary beside it, synced, renamed over it, the folder synced): 1, or 0.
int PKIVaultFlush(const unsigned char *buf, size_t len);
// 1 when something is at the vault's path, else 0, also when the path cannot be looked at: no run
// decides by it.
int PKIVaultExists();

// The old system derives only the legacy key: a vault re-sealed before an upgrade keeps its
// legacy-sealed file beside it ("Sone.9.legacy-key") until the upgrade has ended. Put back over the
// vault when the run ends with the old system in place, removed when the new one is installed.
#define PKI_VAULT_SAVED_SUFFIX ".legacy-key"
// While a saved copy waits on the partition, root's own file here tells the end of an upgrade run
// that there is one to settle: a run without it never mounts the boot partition for the vault. It is
// made before the copy and removed after the copy was settled, so a run killed in between leaves at
// worst a marker without a copy, which costs one mount. /run does not outlive a reboot; the next
// re-seal hook, finding the copy still there, marks it again.
#define PKI_VAULT_SAVED_MARKER "/run/updater.legacy-vault"

// Saves the vault file as it is now (root's regular file of 512 bytes) as the saved copy, replaced in
// one step, after the marker was made: 1, or 0 (no copy made when the marker could not be).
int PKIVaultLegacySave();
// Marks a saved copy found on the partition (one a reboot left without its marker): 1 when marked,
// 0 when there is no copy, -1 on failure.
int PKIVaultLegacyMark();
// The saved copy renamed over the vault: 1 when put back, 0 when there is none, -1 on failure.
int PKIVaultLegacyRestore();
// The saved copy removed: 1 when removed, 0 when there is none, -1 on failure.
// Both take the marker away unless they fail: nothing is left to settle.
int PKIVaultLegacyDrop();
// At the end of an upgrade run, only when the marker says a copy was saved or in installer mode
// (blInstaller 1, where /run is the installer's and never holds the marker): mounts boot partition 2
// and puts the saved copy back (blNewSystem 0) or removes it (blNewSystem 1). A partition without a
// saved copy is left as it is.
void PKIVaultRunEnd(int blNewSystem, int blInstaller);
// The same without asking the marker, for a run that holds the partition's vault anyway.
void PKIVaultLegacySettle(int blNewSystem);

// Boot partition 2 mounted at /tmp/bootmnt (up to 5 attempts) and unmounted again: 1, or 0.
int PKIVaultOpen();
int PKIVaultClose();
