// The key vault's re-seal before an upgrade: the upgraded system opens the vault with the current key
// only, so a vault sealed by an old system with the legacy key is opened with that and sealed again,
// its legacy-sealed file kept beside it until the upgrade has ended. A vault that is current, damaged
// or another device's is left as it is.
#include "updater/updater_hook_pre_lib.h"

#include <cerrno>
#include <cstring>
#include <sodium.h>
#include <unistd.h>

#include "core/error.h"
#include "core/proc_children.h"
#include "updater/pki_vault.h"

static constexpr const char ORBA_UNIT[] = "updater_hook_pre_lib";

namespace {

// The packages' own copies of the PKI library were built for the legacy key.
constexpr const char *kPkiLibraryCopies[] = {
    "/var/packages/Docker/target/lib/liborbapki.so",
    "/var/packages/Docker/target/lib/liborbapki.so.6",
    "/var/packages/Virtualization/target/lib/liborbapki.so",
    "/var/packages/Virtualization/target/lib/liborbapki.so.6",
    "/var/packages/Postrill-Server/target/lib/liborbapki.so",
    "/var/packages/Postrill-Server/target/lib/liborbapki.so.6",
    "/var/packages/TarvelServer/target/lib/liborbapki.so",
    "/var/packages/TarvelServer/target/lib/liborbapki.so.6",
};

struct Store {
    unsigned char b[PKI_VAULT_PLAIN_BYTES];
    ~Store() { sodium_memzero(b, sizeof b); }
};

// Taken away once the vault on the partition is sealed with the current key.
void LibraryCopiesRemove()
{
    for (const char *szPath : kPkiLibraryCopies) {
        if (0 != unlink(szPath) && ENOENT != errno && ENOTDIR != errno) {
            ORBA_LOG(LOG_ERR, "Failed to remove %s: %s", szPath, strerror(errno));
        }
    }
}

int Reseal()
{
    if (1 == PKIVaultIsCurrent()) {
        ORBA_LOG(LOG_ERR, "new vault, skip update");
        // Re-sealed by an earlier run whose marker a reboot has taken: the copy it saved is settled
        // at the end of this upgrade all the same. That run may have ended between the new vault's
        // rename and the removal of the packages' copies (killed, or its folder's sync failed): a
        // saved copy says the re-seal was this program's, and its copies go now.
        if (1 == PKIVaultLegacyMark()) {
            LibraryCopiesRemove();
        }
        return 0;
    }
    Store store;
    if (1 != PKIVaultLoadLegacy(store.b, sizeof store.b)) {
        ORBA_LOG(LOG_ERR, "UpdateOrbaPKIVaultKey fail (load)");
        return -1;
    }
    // Kept until the upgrade has ended: should it fail, the old system gets its vault back.
    if (1 != PKIVaultLegacySave()) {
        ORBA_LOG(LOG_ERR, "UpdateOrbaPKIVaultKey fail (save)");
        return -1;
    }
    // From the new vault's rename on, the packages' copies must go too: a later run finds the vault
    // current and never takes them away. A signal waits until both are done.
    OLIBCEndingSignalsHeld held;
    if (1 != PKIVaultFlush(store.b, sizeof store.b)) {
        ORBA_LOG(LOG_ERR, "UpdateOrbaPKIVaultKey fail (flush)");
        // A flush whose folder's sync failed has the new vault at its name all the same.
        if (1 == PKIVaultIsCurrent()) {
            LibraryCopiesRemove();
        }
        return -1;
    }
    LibraryCopiesRemove();
    return 0;
}

}  // namespace

int UpdateOrbaPKIVaultKey()
{
    if (0 > sodium_init()) {
        return -1;
    }
    int result = -1;
    if (1 != PKIVaultOpen()) {
        ORBA_LOG(LOG_ERR, "UpdateOrbaPKIVaultKey fail (open)");
    } else {
        result = Reseal();
    }
    if (1 != PKIVaultClose()) {
        ORBA_LOG(LOG_ERR, "UpdateOrbaPKIVaultKey fail (close)");
    }
    return result;
}
