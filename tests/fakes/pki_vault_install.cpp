/*
 * Swaps the vault's key sources, null selecting the system's, and exposes one key derivation.
 */
#include "updater/pki_vault_testing.h"

const PKI_VAULT_SOURCES *PKIVaultSourcesReplace(const PKI_VAULT_SOURCES *pSources)
{
    const PKI_VAULT_SOURCES *previous = gpPKIVaultSources;
    gpPKIVaultSources = nullptr == pSources ? &gPKIVaultSystemSources : pSources;
    return previous;
}

// A null key yields 0 without deriving.
int PKIVaultGetLegacyKey(unsigned char key[PKI_VAULT_KEY_BYTES])
{
    return nullptr != key ? PKIVaultKeyDerive(key, true) : 0;
}
