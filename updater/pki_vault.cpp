// The key vault. Every access derives the key and nonce afresh from the device and wipes them, and
// the store it opened, before it returns; only a whole, authenticated file is ever accepted, and a
// rewrite replaces the file in one step so that a power loss leaves the old vault or the new one.
#include "updater/pki_vault.h"
#include "updater/pki_vault_testing.h"

#include <cctype>
#include <cerrno>
#include <cpuid.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/dev_serial.h"
#include "core/fd.h"
#include "core/fixed_name.h"
#include "core/kv_read.h"
#include "core/marker.h"
#include "core/written_out.h"
#include "hardware/boot/boot_lock.h"

const PKI_VAULT_SOURCES gPKIVaultSystemSources = {
    "/etc.defaults/orbainfo.conf",
    ORBADevSerialReaderKernel,
    ORBADevSerialReaderChassis,
    "/proc/sys/kernel/orba_internal_netif_num",
    "/proc/sys/kernel/orba_mac_addresses",
    "/proc/cpuinfo",
    PKI_VAULT_PATH,
    PKI_VAULT_SAVED_MARKER,
};
const PKI_VAULT_SOURCES *gpPKIVaultSources = &gPKIVaultSystemSources;

namespace {

const PKI_VAULT_SOURCES *&gpSources = gpPKIVaultSources;

constexpr int kMountAttempts = 5;
constexpr unsigned long kMacCountMax = 65535;
constexpr size_t kMacBytes = 6;
constexpr size_t kPartBytes = 16;
constexpr size_t kSerialBuffer = 36;

// Key material of one access, wiped however the access ends.
template <size_t N>
struct Secret {
    unsigned char b[N];
    Secret() { sodium_memzero(b, N); }
    ~Secret() { sodium_memzero(b, N); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
};

struct HashState {
    crypto_generichash_state st;
    ~HashState() { sodium_memzero(&st, sizeof st); }
};

// Guarded memory from libsodium: guard pages around it, wiped when freed.
struct SodiumFree {
    void operator()(void *p) const { sodium_free(p); }
};

bool SodiumReady() { return 0 <= sodium_init(); }

bool DigestLengthValid(size_t len) { return PKI_VAULT_DIGEST_MIN <= len && PKI_VAULT_DIGEST_MAX >= len; }

bool SupportQv()
{
    char szValue[16] = "";
    // Exactly "yes": the capability readers ignore case, this test does not.
    return 0 < OLIBCFileGetKeyValue(gpSources->szOrbaInfo, "support_qv", szValue, sizeof szValue, 0) &&
           0 == strcmp("yes", szValue);
}

// The interface count: a decimal number 1 to 65535 and an optional line end; 0 for anything else.
unsigned long MacCountGet()
{
    char szText[32];
    const ssize_t cb = OrbaFileReadSmall(gpSources->szNetifNum, szText, sizeof szText);
    if (0 >= cb) {
        return 0;
    }
    size_t len = static_cast<size_t>(cb);
    if ('\n' == szText[len - 1]) {
        szText[--len] = '\0';
    }
    if (0 == len || 6 < len) {
        return 0;
    }
    unsigned long count = 0;
    for (size_t i = 0; i < len; ++i) {
        if ('0' > szText[i] || '9' < szText[i]) {
            return 0;
        }
        count = count * 10 + static_cast<unsigned long>(szText[i] - '0');
    }
    return kMacCountMax >= count ? count : 0;
}

bool MacLineParse(const char *szLine, unsigned char mac[kMacBytes])
{
    for (size_t i = 0; i < 2 * kMacBytes; ++i) {
        if (!isxdigit(static_cast<unsigned char>(szLine[i]))) {
            return false;
        }
    }
    if ('\n' != szLine[2 * kMacBytes] || '\0' != szLine[2 * kMacBytes + 1]) {
        return false;
    }
    unsigned int v[kMacBytes];
    if (6 != sscanf(szLine, "%02x%02x%02x%02x%02x%02x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5])) {
        return false;
    }
    for (size_t i = 0; i < kMacBytes; ++i) {
        mac[i] = static_cast<unsigned char>(v[i]);
    }
    return true;
}

bool CpuinfoDigest(unsigned char out[kPartBytes])
{
    FILE *fp = fopen(gpSources->szCpuinfo, "re");
    if (nullptr == fp) {
        return false;
    }
    UniqueFile owner{fp};
    HashState h;
    if (0 != crypto_generichash_init(&h.st, nullptr, 0, kPartBytes)) {
        return false;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t cb;
    // The clock lines change with the processor's speed; the key must not.
    while (0 < (cb = getline(&line, &cap, fp))) {
        if (nullptr != strstr(line, "cpu MHz\t\t:") || nullptr != strstr(line, "bogomips\t:")) {
            continue;
        }
        crypto_generichash_update(&h.st, reinterpret_cast<const unsigned char *>(line), static_cast<size_t>(cb));
    }
    // Read to its end, or the key would be made of part of the file: a line too long to be held ends
    // getline as the end of the file does, without marking the stream.
    const bool blRead = !ferror(fp) && feof(fp);
    if (nullptr != line) {
        sodium_memzero(line, cap);
    }
    free(line);
    return blRead && 0 == crypto_generichash_final(&h.st, out, kPartBytes);
}

}  // namespace

// BLAKE2b-256 over the serial, MAC-list and processor digests of 16 bytes each.
int PKIVaultKeyDerive(unsigned char key[PKI_VAULT_KEY_BYTES], bool blLegacy)
{
    if (!SodiumReady()) {
        return 0;
    }
    Secret<kPartBytes> serial, macs, cpu;
    if (1 != PKIVaultGetKeyPart(serial.b, kPartBytes) || 1 != PKIVaultHashMacList(macs.b, kPartBytes)) {
        return 0;
    }
    if (blLegacy ? !CpuinfoDigest(cpu.b) : 1 != PKIVaultHashCpuId(cpu.b, kPartBytes)) {
        return 0;
    }
    HashState h;
    if (0 != crypto_generichash_init(&h.st, nullptr, 0, PKI_VAULT_KEY_BYTES) ||
        0 != crypto_generichash_update(&h.st, serial.b, kPartBytes) ||
        0 != crypto_generichash_update(&h.st, macs.b, kPartBytes) ||
        0 != crypto_generichash_update(&h.st, cpu.b, kPartBytes) ||
        0 != crypto_generichash_final(&h.st, key, PKI_VAULT_KEY_BYTES)) {
        sodium_memzero(key, PKI_VAULT_KEY_BYTES);
        return 0;
    }
    return 1;
}

namespace {

enum class VaultKey { Current, Legacy };

// The key and nonce of one vault access, wiped however the access ends.
struct AccessKeys {
    Secret<PKI_VAULT_KEY_BYTES> key;
    Secret<PKI_VAULT_NONCE_BYTES> nonce;

    // Both derived from the device: true, or false after the line that says which could not be.
    bool Derive(VaultKey which)
    {
        if (1 != PKIVaultKeyDerive(key.b, VaultKey::Legacy == which)) {
            syslog(LOG_ERR, VaultKey::Legacy == which ? "fail to get legacy key" : "fail to get key");
            return false;
        }
        if (1 != PKIVaultGetNonce(nonce.b, PKI_VAULT_NONCE_BYTES)) {
            syslog(LOG_ERR, "fail to get nonce");
            return false;
        }
        return true;
    }
};

// Opens the vault into buf. A quiet load (the test whether the vault is current) logs only what
// points at a broken device or file system, not the answer "no".
int LoadWith(VaultKey which, unsigned char *buf, size_t len, bool blQuiet)
{
    if (nullptr == buf || PKI_VAULT_PLAIN_BYTES != len) {
        return 0;
    }
    AccessKeys keys;
    if (!keys.Derive(which)) {
        return 0;
    }
    // Not waiting on a FIFO at the name: only a regular file is read, and that is told by fstat.
    UniqueFd fd{open(gpSources->szVault, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (!fd) {
        if (!blQuiet) {
            syslog(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
        }
        return 0;
    }
    struct stat st;
    if (0 != fstat(fd.get(), &st)) {
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        if (!blQuiet) {
            syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
        }
        return 0;
    }
    if (PKI_VAULT_FILE_BYTES != st.st_size) {
        if (!blQuiet) {
            syslog(LOG_CRIT, "invalid Vault: st_size");
        }
        return 0;
    }
    unsigned char sealed[PKI_VAULT_FILE_BYTES];
    if (PKI_VAULT_FILE_BYTES != OrbaReadAll(fd.get(), sealed, sizeof sealed)) {
        syslog(LOG_CRIT, "unable to read the Vault");
        return 0;
    }
    if (0 != crypto_secretbox_open_easy(buf, sealed, sizeof sealed, keys.nonce.b, keys.key.b)) {
        if (!blQuiet) {
            syslog(LOG_CRIT, "fail to decrypt vault");
        }
        return 0;
    }
    if (0 != fd.Close()) {
        syslog(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
    }
    return 1;
}

// Temporaries of the vault's replacement are "Sone.9.orbatmp.XXXXXX" beside it; one left by a run that was
// killed is removed before the next is made, so they never pile up on the small partition.
void RemoveLeftoverTemporaries(const char *szVault)
{
    const char *szSlash = strrchr(szVault, '/');
    if (nullptr == szSlash) {
        return;
    }
    std::string dir(szVault, static_cast<size_t>(szSlash - szVault));
    if (0 != OrbaTempFileLeftoversRemove(dir.empty() ? "/" : dir.c_str(), szSlash + 1)) {
        syslog(LOG_ERR, "unable to remove the leftover temporaries of %s, %s", szVault, strerror(errno));
    }
}

}  // namespace

int PKIVaultHashSerial(unsigned char *out, size_t len)
{
    if (nullptr == out || !DigestLengthValid(len) || !SodiumReady()) {
        return 0;
    }
    char szSerial[kSerialBuffer];
    const int rc = SupportQv() ? gpSources->pfnSerialChassis(szSerial, sizeof szSerial)
                               : gpSources->pfnSerialKernel(szSerial, sizeof szSerial);
    const size_t cb = 0 == rc ? strnlen(szSerial, sizeof szSerial) : 0;
    // An empty serial is none: a key derived from it would be the same on every such device.
    const bool blOk = 0 < cb && cb < sizeof szSerial &&
                      0 == crypto_generichash(out, len, reinterpret_cast<const unsigned char *>(szSerial), cb, nullptr, 0);
    sodium_memzero(szSerial, sizeof szSerial);
    return blOk ? 1 : 0;
}

int PKIVaultGetKeyPart(unsigned char *out, size_t len)
{
    return DigestLengthValid(len) ? PKIVaultHashSerial(out, len) : 0;
}

int PKIVaultGetNonce(unsigned char *out, size_t len)
{
    return DigestLengthValid(len) ? PKIVaultHashSerial(out, len) : 0;
}

int PKIVaultHashMacList(unsigned char *out, size_t len)
{
    if (nullptr == out || !DigestLengthValid(len) || !SodiumReady()) {
        return 0;
    }
    const unsigned long count = MacCountGet();
    if (0 == count) {
        return 0;
    }
    std::unique_ptr<unsigned char, SodiumFree> macs{static_cast<unsigned char *>(sodium_malloc(count * kMacBytes))};
    if (!macs) {
        return 0;
    }
    FILE *fp = fopen(gpSources->szMacAddresses, "re");
    if (nullptr == fp) {
        return 0;
    }
    UniqueFile owner{fp};
    char szLine[32];
    for (unsigned long i = 0; i < count; ++i) {
        if (nullptr == fgets(szLine, sizeof szLine, fp) || !MacLineParse(szLine, macs.get() + i * kMacBytes)) {
            sodium_memzero(szLine, sizeof szLine);
            return 0;
        }
    }
    sodium_memzero(szLine, sizeof szLine);
    return 0 == crypto_generichash(out, len, macs.get(), count * kMacBytes, nullptr, 0) ? 1 : 0;
}

int PKIVaultHashCpuId(unsigned char *out, size_t len)
{
    if (nullptr == out || !DigestLengthValid(len) || !SodiumReady()) {
        return 0;
    }
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    unsigned char signature[4];
    memcpy(signature, &eax, sizeof signature);  // the register's bytes as they lie in memory
    char szBrand[49] = "";
    // (clang declares the highest leaf as int, gcc as unsigned int.)
    if (0x80000004u <= static_cast<unsigned int>(__get_cpuid_max(0x80000000, nullptr))) {
        for (unsigned int leaf = 0; leaf < 3; ++leaf) {
            unsigned int regs[4] = {0, 0, 0, 0};
            __get_cpuid(0x80000002 + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
            memcpy(szBrand + 16 * leaf, regs, sizeof regs);
        }
    }
    HashState h;
    return 0 == crypto_generichash_init(&h.st, nullptr, 0, len) &&
                   0 == crypto_generichash_update(&h.st, signature, sizeof signature) &&
                   0 == crypto_generichash_update(&h.st, reinterpret_cast<const unsigned char *>(szBrand),
                                                  strnlen(szBrand, 48)) &&
                   0 == crypto_generichash_final(&h.st, out, len)
               ? 1
               : 0;
}

int PKIVaultGetCurrentKey(unsigned char key[PKI_VAULT_KEY_BYTES])
{
    return nullptr != key ? PKIVaultKeyDerive(key, false) : 0;
}

int PKIVaultLoadLegacy(unsigned char *buf, size_t len) { return LoadWith(VaultKey::Legacy, buf, len, false); }

int PKIVaultLoad(unsigned char *buf, size_t len) { return LoadWith(VaultKey::Current, buf, len, false); }

int PKIVaultIsCurrent()
{
    Secret<PKI_VAULT_PLAIN_BYTES> scratch;
    return LoadWith(VaultKey::Current, scratch.b, sizeof scratch.b, true);
}

int PKIVaultFlush(const unsigned char *buf, size_t len)
{
    if (nullptr == buf || PKI_VAULT_PLAIN_BYTES != len) {
        return 0;
    }
    AccessKeys keys;
    if (!keys.Derive(VaultKey::Current)) {
        return 0;
    }
    unsigned char sealed[PKI_VAULT_FILE_BYTES];
    if (0 != crypto_secretbox_easy(sealed, buf, len, keys.nonce.b, keys.key.b)) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return 0;
    }
    // The old vault stays whole at its name until the new one is synced and renamed over it.
    RemoveLeftoverTemporaries(gpSources->szVault);
    OrbaAtomicFile file;
    if (!file.Open(gpSources->szVault)) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
        return 0;
    }
    if (!OrbaWriteAll(file.fd(), sealed, sizeof sealed)) {
        syslog(LOG_CRIT, "unable to flush the Vault (write), %s", strerror(errno));
        return 0;
    }
    switch (file.Commit(0400)) {
    case OrbaCommit::Done:
        return 1;
    case OrbaCommit::WriteFailed:
        syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(errno));
        return 0;
    case OrbaCommit::RenameFailed:
        syslog(LOG_CRIT, "unable to flush the Vault (rename), %s", strerror(errno));
        return 0;
    case OrbaCommit::DirSyncFailed:
        syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(errno));
        return 0;
    }
    return 0;
}

namespace {

std::string SavedPath() { return std::string(gpSources->szVault) + PKI_VAULT_SAVED_SUFFIX; }

// 1 when szPath is a regular file (not a link), 0 when nothing is there, -1 otherwise.
int RegularFileAt(const char *szPath)
{
    struct stat st;
    if (0 != lstat(szPath, &st)) {
        return ENOENT == errno ? 0 : -1;
    }
    return S_ISREG(st.st_mode) ? 1 : -1;
}

}  // namespace

namespace {

// The marker made anew by this process (whatever stood at its name is taken away first): true, or
// false with errno.
bool MarkerMake()
{
    UniqueFd fd{OrbaFixedFileCreate(gpSources->szSavedMarker, O_WRONLY, 0600)};
    return static_cast<bool>(fd) && 0 == fd.Close();
}

// Only root's own marker is taken away; anything else at its name was never one.
void MarkerRemove()
{
    if (OrbaMarkerIsTrusted(gpSources->szSavedMarker) && 0 != unlink(gpSources->szSavedMarker) && ENOENT != errno) {
        syslog(LOG_ERR, "unable to remove %s, %s", gpSources->szSavedMarker, strerror(errno));
    }
}

}  // namespace

int PKIVaultLegacySave()
{
    UniqueFd fd{open(gpSources->szVault, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st;
    unsigned char sealed[PKI_VAULT_FILE_BYTES];
    if (!fd || 0 != fstat(fd.get(), &st) || !S_ISREG(st.st_mode) || PKI_VAULT_FILE_BYTES != st.st_size ||
        PKI_VAULT_FILE_BYTES != OrbaReadAll(fd.get(), sealed, sizeof sealed)) {
        syslog(LOG_ERR, "unable to save the legacy Vault (read), %s", strerror(errno));
        return 0;
    }
    // A copy without its marker would never be settled: the marker comes first.
    if (!MarkerMake()) {
        syslog(LOG_ERR, "unable to save the legacy Vault (mark %s), %s", gpSources->szSavedMarker, strerror(errno));
        return 0;
    }
    const std::string saved = SavedPath();
    RemoveLeftoverTemporaries(saved.c_str());
    if (0 != OrbaAtomicReplace(saved.c_str(), sealed, sizeof sealed, 0400)) {
        syslog(LOG_ERR, "unable to save the legacy Vault (write), %s", strerror(errno));
        return 0;
    }
    return 1;
}

int PKIVaultLegacyMark()
{
    const int at = RegularFileAt(SavedPath().c_str());
    if (1 != at) {
        return at;
    }
    if (OrbaMarkerIsTrusted(gpSources->szSavedMarker)) {
        return 1;
    }
    if (!MarkerMake()) {
        syslog(LOG_ERR, "unable to mark the legacy Vault (%s), %s", gpSources->szSavedMarker, strerror(errno));
        return -1;
    }
    return 1;
}

namespace {

// The saved copy renamed over the vault (blPutBack) or removed: 1, 0 when there is none, -1. Only a
// change the partition confirms settles the copy: the vault's folder is opened before the change and
// the partition asked through it afterwards, as a folder opened later by name would hear nothing of a
// write that failed before (another process's sync may have taken the error). A change it does not
// confirm may be lost with the next power cut, so the marker stays: the next run mounts the partition
// anew, finds there what the device holds and settles it again. Unless it fails, nothing is left to
// settle and the marker goes.
int SavedCopyEnd(bool blPutBack)
{
    const std::string saved = SavedPath();
    const int at = RegularFileAt(saved.c_str());
    if (0 == at) {
        MarkerRemove();
    }
    if (1 != at) {
        return at;
    }
    const char *szWhat = blPutBack ? "put the legacy Vault back" : "remove the legacy Vault";
    const size_t slash = saved.rfind('/');
    const std::string folder = std::string::npos == slash ? "." : 0 == slash ? "/" : saved.substr(0, slash);
    OrbaWriteCheck check;
    if (!check.Open(folder.c_str())) {
        syslog(LOG_ERR, "unable to %s (open %s), %s", szWhat, folder.c_str(), strerror(errno));
        return -1;
    }
    if (0 != (blPutBack ? rename(saved.c_str(), gpSources->szVault) : unlink(saved.c_str()))) {
        syslog(LOG_ERR, "unable to %s, %s", szWhat, strerror(errno));
        return -1;
    }
    if (0 != check.WrittenOut()) {
        syslog(LOG_ERR, "unable to %s (fsync), %s", szWhat, strerror(errno));
        return -1;
    }
    MarkerRemove();
    return 1;
}

}  // namespace

int PKIVaultLegacyRestore() { return SavedCopyEnd(true); }

int PKIVaultLegacyDrop() { return SavedCopyEnd(false); }

void PKIVaultLegacySettle(int blNewSystem)
{
    if (1 != ORBABootPartition2Present()) {
        return;  // no partition, no vault
    }
    BootMount mount{BootPartition::Two};
    if (!mount) {
        syslog(LOG_ERR, "unable to look for the legacy Vault (mount)");
        return;
    }
    if (blNewSystem) {
        if (1 == PKIVaultLegacyDrop()) {
            syslog(LOG_ERR, "the new system is installed, the legacy Vault removed");
        }
    } else if (1 == PKIVaultLegacyRestore()) {
        syslog(LOG_ERR, "the old system stays, the legacy Vault put back");
    }
}

void PKIVaultRunEnd(int blNewSystem, int blInstaller)
{
    // The installer's /run is its own: the re-seal ran on the old system before the reboot into it, so
    // no marker can tell of a copy here, and the partition is looked at in any case. Otherwise no copy
    // was saved (or the marker is not root's own): the boot partition is not this run's to touch.
    if (blInstaller || OrbaMarkerIsTrusted(gpSources->szSavedMarker)) {
        PKIVaultLegacySettle(blNewSystem);
    }
}

int PKIVaultExists() { return 0 == access(gpSources->szVault, F_OK) ? 1 : 0; }

int PKIVaultOpen()
{
    for (int attempt = 0; attempt < kMountAttempts; ++attempt) {
        if (0 == ORBABootPartition2Mount()) {
            return 1;
        }
        ORBABootPartition2Umount();
    }
    syslog(LOG_CRIT, "unable to open the Vault (mount)");
    return 0;
}

int PKIVaultClose()
{
    for (int attempt = 0; attempt < kMountAttempts; ++attempt) {
        if (0 == ORBABootPartition2Umount()) {
            return 1;
        }
    }
    syslog(LOG_ERR, "unable to close the Vault (unmount)");
    return 0;
}
