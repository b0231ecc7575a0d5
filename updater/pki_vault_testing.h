// updater/pki_vault_testing.h — for tests only: the device values and the vault file the key vault
// reads, replaced by files and readers of the test's choosing. The calls below are defined in the
// fakes library (tests/fakes), which the shipped program never links.
#pragma once

#include <cstddef>

#include "updater/pki_vault.h"

struct PKI_VAULT_SOURCES {
    const char *szOrbaInfo;                  // /etc.defaults/orbainfo.conf, key "support_qv"
    int (*pfnSerialKernel)(char *, int);     // ORBADevSerialReaderKernel
    int (*pfnSerialChassis)(char *, int);    // ORBADevSerialReaderChassis
    const char *szNetifNum;                  // /proc/sys/kernel/orba_internal_netif_num
    const char *szMacAddresses;              // /proc/sys/kernel/orba_mac_addresses
    const char *szCpuinfo;                   // /proc/cpuinfo
    const char *szVault;                     // /tmp/bootmnt/Sone.9
    const char *szSavedMarker;               // /run/updater.legacy-vault
};

// The system's sources, and the slot the vault reads them from.
extern const PKI_VAULT_SOURCES gPKIVaultSystemSources;
extern const PKI_VAULT_SOURCES *gpPKIVaultSources;

// The key of the vault's accesses: the legacy one (processor identity from the text of /proc/cpuinfo)
// or the current one. 1, or 0 when a device value could not be read.
int PKIVaultKeyDerive(unsigned char key[PKI_VAULT_KEY_BYTES], bool blLegacy);

// Installs the sources (nullptr puts the system's back) and returns the ones replaced.
const PKI_VAULT_SOURCES *PKIVaultSourcesReplace(const PKI_VAULT_SOURCES *pSources);

// The legacy key (serial, MAC list and /proc/cpuinfo digests): 1, or 0.
int PKIVaultGetLegacyKey(unsigned char key[PKI_VAULT_KEY_BYTES]);
