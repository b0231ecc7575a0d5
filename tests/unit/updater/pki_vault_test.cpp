// The key vault on a fixture device: the device values, the file and the serial readers are the
// test's own files. Expected seals are made here from the documented derivation with libsodium
// directly, so a derivation that drifts from it shows.
#include "updater/pki_vault.h"
#include "updater/pki_vault_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/dev_serial.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using Bytes = std::vector<unsigned char>;

// The serial readers are plain function pointers without a context argument, so the paths reach
// them through these globals. SetUp sets both before it installs the sources.
std::string gKernelSerial;
std::string gChassisSerial;
int KernelReader(char *buf, int cb) { return ORBADevSerialFileRead(gKernelSerial.c_str(), buf, cb); }
int ChassisReader(char *buf, int cb) { return ORBADevSerialFileRead(gChassisSerial.c_str(), buf, cb); }

// The tab counts matter: LegacySeal matches "cpu MHz" with two tabs and "bogomips" with one. The
// cpuinfo test also looks up "1200.000" and "4800.00" by value and length, so a change here must
// be made there too.
const char kCpuinfo[] = "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 1200.000\n"
                        "model name\t: Test CPU\nbogomips\t: 4800.00\nflags\t\t: fpu sse\n\n";

// An unkeyed BLAKE2b digest. The output length goes into the hash itself, so a 16-byte digest is
// not the start of the 24-byte one over the same data, and a separate call is needed for each
// length.
Bytes Blake(const std::string &data, size_t len)
{
    Bytes out(len);
    crypto_generichash(out.data(), len, reinterpret_cast<const unsigned char *>(data.data()), data.size(), nullptr, 0);
    return out;
}

// Gives each test a well-formed device in its own temporary folder, with the vault's sources
// pointing into it. The sources hold bare c_str() pointers, so the path strings must stay alive
// and unassigned while they are installed. No vault file is made here; a test that needs one
// writes it first.
class Vault : public ::testing::Test {
protected:
    void SetUp() override
    {
        // sodium_init returns 0 the first time and 1 when the library is already set up, which is
        // the case from the second test of a run on. Only a negative value is a failure.
        ASSERT_LE(0, sodium_init());
        gKernelSerial = dir / "orba_serial";
        gChassisSerial = dir / "chassis";
        orbainfo = dir / "orbainfo.conf";
        netif = dir / "netif_num";
        macs = dir / "mac_addresses";
        cpuinfo = dir / "cpuinfo";
        vault = dir / "Sone.9";
        marker = dir / "run/updater.legacy-vault";
        // The marker's folder has to exist, because a marker that cannot be made stops the save of
        // the legacy copy.
        std::filesystem::create_directory(dir / "run");
        // The file ends in a newline, but the expected digests are made over the serial alone, so
        // the newline must be gone before the vault hashes it.
        WriteFile(gKernelSerial, "2010ABN123456\n");
        WriteFile(gChassisSerial, "QV99887766\n");
        WriteFile(orbainfo, "support_qv=\"no\"\n");
        WriteFile(netif, "2\n");
        // One address in lower and one in upper case: both spellings must decode to the same raw
        // bytes, 00 11 32 aa bb cc and 00 11 32 aa bb cd, twelve in all.
        WriteFile(macs, "001132aabbcc\n001132AABBCD\n");
        WriteFile(cpuinfo, kCpuinfo);
        sources = {orbainfo.c_str(), KernelReader, ChassisReader, netif.c_str(), macs.c_str(), cpuinfo.c_str(),
                   vault.c_str(), marker.c_str()};
        // Tests change members of sources after this call, such as szVault, and expect the next
        // vault call to see it. The struct must therefore stay in place until TearDown.
        previous = PKIVaultSourcesReplace(&sources);
        // The step 7 is odd, so the byte pattern repeats only after 256 positions and a shifted or
        // partly filled buffer shows. It wraps on the way: index 36 gives 255, index 37 gives 262,
        // stored as 6.
        for (size_t i = 0; i < plain.size(); ++i) {
            plain[i] = static_cast<unsigned char>(i * 7 + 3);
        }
    }
    // Puts the former sources back before the fixture and its strings are destroyed, so no pointer
    // into them stays installed.
    void TearDown() override { PKIVaultSourcesReplace(previous); }

    // The legacy seal as an old system made it: the cpuinfo text without its clock lines.
    std::string LegacySeal(const std::string &serial, const std::string &macBytes, const std::string &cpuText)
    {
        // Collects up to each newline, then keeps the line, newline included, unless it holds one
        // of the two clock labels with exactly these tabs. Text after the last newline is kept as
        // well.
        std::string filtered, line;
        for (char c : cpuText) {
            line += c;
            if ('\n' == c) {
                if (std::string::npos == line.find("cpu MHz\t\t:") && std::string::npos == line.find("bogomips\t:")) {
                    filtered += line;
                }
                line.clear();
            }
        }
        filtered += line;
        // Three 16-byte digests, in the order serial, MAC bytes, filtered cpuinfo, make 48 bytes,
        // which are hashed again into the 32-byte key. Another order would give another key. The
        // nonce is a 24-byte digest of the serial alone, so the same inputs give the same 512
        // bytes, and tests can compare a file with a fresh LegacySeal().
        std::string parts;
        for (const Bytes &b : {Blake(serial, 16), Blake(macBytes, 16), Blake(filtered, 16)}) {
            parts.append(b.begin(), b.end());
        }
        Bytes key = Blake(parts, 32), nonce = Blake(serial, 24);
        // 496 bytes of plain text plus the 16-byte tag that crypto_secretbox_easy writes in front
        // of the ciphertext fill the 512 exactly.
        std::string sealed(512, '\0');
        crypto_secretbox_easy(reinterpret_cast<unsigned char *>(sealed.data()), plain.data(), plain.size(),
                              nonce.data(), key.data());
        return sealed;
    }
    std::string LegacySeal()
    {
        // The length 12 is passed because the first byte is zero; without it the string would be
        // taken as empty.
        return LegacySeal("2010ABN123456", std::string("\x00\x11\x32\xaa\xbb\xcc\x00\x11\x32\xaa\xbb\xcd", 12),
                          kCpuinfo);
    }
    // Turns a refused load into an empty vector. A successful one has 496 bytes, so the two cannot
    // be confused, and one comparison checks both the return value and the content.
    Bytes Loaded(int (*load)(unsigned char *, size_t))
    {
        Bytes out(PKI_VAULT_PLAIN_BYTES);
        return 1 == load(out.data(), out.size()) ? out : Bytes{};
    }
    Bytes Plain() const { return Bytes(plain.begin(), plain.end()); }

    TempDir dir;
    std::string orbainfo, netif, macs, cpuinfo, vault, marker;
    PKI_VAULT_SOURCES sources{};
    const PKI_VAULT_SOURCES *previous = nullptr;
    std::array<unsigned char, PKI_VAULT_PLAIN_BYTES> plain{};
};

// Both loads are tried on either side of the flush, which shows that the same device values lead
// to two different keys. The legacy load has to come first, since the flush replaces the file it
// reads.
TEST_F(Vault, ALegacyVaultOpensOnlyWithTheLegacyKeyAndReSealsToTheSameStore)
{
    WriteFile(vault, LegacySeal());
    EXPECT_EQ(Plain(), Loaded(PKIVaultLoadLegacy));
    EXPECT_EQ(Bytes{}, Loaded(PKIVaultLoad));
    EXPECT_EQ(0, PKIVaultIsCurrent());

    ASSERT_EQ(1, PKIVaultFlush(plain.data(), plain.size()));
    EXPECT_EQ(1, PKIVaultIsCurrent());
    EXPECT_EQ(Plain(), Loaded(PKIVaultLoad));
    EXPECT_EQ(Bytes{}, Loaded(PKIVaultLoadLegacy));
    struct stat st;
    ASSERT_EQ(0, stat(vault.c_str(), &st));
    // The vault is readable by its owner and writable by nobody. Later flushes still succeed
    // because a rename needs write permission on the folder, not on the file it replaces.
    EXPECT_EQ(0400u, st.st_mode & 07777);
    EXPECT_EQ(512, st.st_size);
}

// The clock lines change with the processor's speed; the key must not.
TEST_F(Vault, TheLegacyKeyIgnoresOnlyTheClockLinesOfCpuinfo)
{
    // Sealed over the original text, so opening it after the edits proves that the changed values
    // did not enter the key.
    WriteFile(vault, LegacySeal());
    std::string text = kCpuinfo;
    text.replace(text.find("1200.000"), 8, "3400.000");
    text.replace(text.find("4800.00"), 7, "9600.00");
    WriteFile(cpuinfo, text);
    EXPECT_EQ(Plain(), Loaded(PKIVaultLoadLegacy));

    // With one tab fewer the label no longer matches, so the line is hashed like any other and the
    // key changes.
    text.replace(text.find("cpu MHz\t\t:"), 10, "cpu MHz\t:");  // not the clock line any more
    WriteFile(cpuinfo, text);
    EXPECT_EQ(Bytes{}, Loaded(PKIVaultLoadLegacy));
    // Starts again from the unedited text, so the added line is the sole difference. It stands
    // after the blank line, which shows that hashing does not stop at the first processor block.
    WriteFile(cpuinfo, std::string(kCpuinfo) + "microcode\t: 0xf0\n");
    EXPECT_EQ(Bytes{}, Loaded(PKIVaultLoadLegacy));
}

TEST_F(Vault, TheSerialComesFromTheChassisOnlyWhenSupportQvIsExactlyYes)
{
    unsigned char out[24];
    // The nonce depends on the serial alone, so comparing it with both digests tells which of the
    // two files was read.
    const Bytes kernel = Blake("2010ABN123456", 24), chassis = Blake("QV99887766", 24);
    // The file is rewritten on each pass within one process, so the setting must be read anew at
    // each call: after "yes" picks the chassis, "Yes" has to go back to the kernel serial.
    for (auto [value, expected] : {std::pair{"yes", chassis}, {"Yes", kernel}, {"no", kernel}, {"", kernel}}) {
        WriteFile(orbainfo, std::string("support_qv=\"") + value + "\"\n");
        ASSERT_EQ(1, PKIVaultGetNonce(out, sizeof out)) << value;
        EXPECT_EQ(expected, Bytes(out, out + sizeof out)) << value;
    }
}

TEST_F(Vault, DigestsTakeLengthsSixteenToSixtyFourOnly)
{
    // One byte more than the largest length accepted, so the refused call with 65 still names a
    // buffer of that size.
    unsigned char out[65];
    for (auto fn : {PKIVaultHashSerial, PKIVaultGetKeyPart, PKIVaultGetNonce, PKIVaultHashMacList, PKIVaultHashCpuId}) {
        EXPECT_EQ(0, fn(out, 15));
        EXPECT_EQ(1, fn(out, 16));
        EXPECT_EQ(1, fn(out, 64));
        EXPECT_EQ(0, fn(out, 65));
        EXPECT_EQ(0, fn(nullptr, 16));
    }
    ASSERT_EQ(1, PKIVaultHashMacList(out, 16));
    EXPECT_EQ(Blake(std::string("\x00\x11\x32\xaa\xbb\xcc\x00\x11\x32\xaa\xbb\xcd", 12), 16), Bytes(out, out + 16));
}

// One replacement on top of the good fixture, so a case has a single changed value to blame. The
// content "<absent>" removes the file instead of writing it.
struct DeviceCase {
    const char *name;
    const char *file;  // which fixture file to replace
    std::string content;
    int key;  // 1: the key can still be derived
};

class DeviceValues : public Vault, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceValues, AMissingOrMalformedValueStopsTheKey)
{
    const DeviceCase &c = GetParam();
    // The vault is sealed before the device value is changed, so the flush below has a whole file
    // that it must leave alone.
    WriteFile(vault, LegacySeal());
    const std::string path = dir / c.file;
    if (c.content == "<absent>") {
        std::remove(path.c_str());
    } else {
        WriteFile(path, c.content);
    }
    unsigned char key[32];
    EXPECT_EQ(c.key, PKIVaultGetCurrentKey(key));
    EXPECT_EQ(c.key, PKIVaultGetLegacyKey(key));
    if (0 == c.key) {
        EXPECT_EQ(0, PKIVaultFlush(plain.data(), plain.size()));
        // LegacySeal() works from constants, not from the fixture's files, so it still gives the
        // original bytes after one of those files was broken.
        EXPECT_EQ(LegacySeal(), ReadFile(vault));  // neither opened nor rewritten
    }
}

// The count may lack its newline, but an address line may not: "2" passes, while a last address of
// twelve digits without a newline fails. Lines beyond the count are not looked at, so "zz" as a
// third line does no harm when the count is 2.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DeviceValues,
    ::testing::Values(DeviceCase{"count_zero", "netif_num", "0\n", 0},
                      DeviceCase{"count_one", "netif_num", "1\n", 1},
                      DeviceCase{"count_without_newline", "netif_num", "2", 1},
                      DeviceCase{"count_not_a_number", "netif_num", "2x\n", 0},
                      DeviceCase{"count_negative", "netif_num", "-1\n", 0},
                      DeviceCase{"count_over_65535", "netif_num", "65536\n", 0},
                      DeviceCase{"count_empty", "netif_num", "", 0},
                      DeviceCase{"count_absent", "netif_num", "<absent>", 0},
                      DeviceCase{"fewer_lines_than_count", "mac_addresses", "001132aabbcc\n", 0},
                      DeviceCase{"eleven_digits", "mac_addresses", "001132aabbc\n001132aabbcd\n", 0},
                      DeviceCase{"thirteen_digits", "mac_addresses", "001132aabbcc0\n001132aabbcd\n", 0},
                      DeviceCase{"not_hex", "mac_addresses", "001132aabbcg\n001132aabbcd\n", 0},
                      DeviceCase{"last_without_newline", "mac_addresses", "001132aabbcc\n001132aabbcd", 0},
                      DeviceCase{"extra_lines_ignored", "mac_addresses", "001132aabbcc\n001132aabbcd\nzz\n", 1},
                      DeviceCase{"mac_file_absent", "mac_addresses", "<absent>", 0},
                      DeviceCase{"serial_empty", "orba_serial", "\n", 0},
                      DeviceCase{"serial_absent", "orba_serial", "<absent>", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vault, CountsUpTo65535InterfacesAreRead)
{
    // Writes one line more than the largest count allowed, so the refusal of 65536 comes from the
    // limit and not from a lack of lines. Each line is 13 bytes: for i = 255 it is "0011000000ff"
    // and a newline.
    std::string lines;
    for (int i = 0; i < 65536; ++i) {
        char line[16];
        snprintf(line, sizeof line, "0011%08x\n", i);
        lines += line;
    }
    WriteFile(macs, lines);
    unsigned char out[16];
    WriteFile(netif, "65536\n");
    EXPECT_EQ(0, PKIVaultHashMacList(out, sizeof out));
    WriteFile(netif, "65535\n");
    EXPECT_EQ(1, PKIVaultHashMacList(out, sizeof out));
    // Keeps 65534 lines, or 851942 bytes, one fewer than the count still in the file, so reading
    // must fail at the very last address.
    WriteFile(macs, lines.substr(0, 65534 * 13));
    EXPECT_EQ(0, PKIVaultHashMacList(out, sizeof out));
}

// Besides the markers named below, "<flip>" stands for a good seal with one bit changed.
struct FileCase {
    const char *name;
    std::string content;  // "<dir>", "<fifo>": a folder or a FIFO at the vault's name; "<absent>": nothing there
    const char *logged;
};

class VaultFiles : public Vault, public ::testing::WithParamInterface<FileCase> {};

TEST_P(VaultFiles, OnlyAWholeAuthenticFileOpens)
{
    const FileCase &c = GetParam();
    std::string sealed = LegacySeal();
    if ("<dir>" == c.content) {
        std::filesystem::create_directory(vault);
    } else if ("<fifo>" == c.content) {
        ASSERT_EQ(0, mkfifo(vault.c_str(), 0600));  // no writer: an open that waited would hang here
    } else if ("<absent>" != c.content) {
        if ("<flip>" == c.content) {
            // Byte 100 lies past the 16-byte tag, in the ciphertext. The size stays 512, so the
            // authentication has to catch the change.
            sealed[100] = static_cast<char>(sealed[100] ^ 1);
        }
        WriteFile(vault, "<flip>" == c.content ? sealed : c.content);
    }
    {
        // The block ends the first capture before the second begins. The load must log its reason,
        // while PKIVaultIsCurrent must answer 0 for the same file without logging it.
        LogCapture log;
        EXPECT_EQ(Bytes{}, Loaded(PKIVaultLoadLegacy));
        EXPECT_NE(std::string::npos, log.Take().find(c.logged));
    }
    LogCapture quiet;
    EXPECT_EQ(0, PKIVaultIsCurrent());
    EXPECT_EQ(std::string::npos, quiet.Take().find(c.logged));
}

// 511 and 513 enclose the one valid size. The "foreign" file has the right size and so gets as far
// as decryption.
INSTANTIATE_TEST_SUITE_P(
    Files, VaultFiles,
    ::testing::Values(FileCase{"size_511", std::string(511, 'v'), "invalid Vault: st_size"},
                      FileCase{"size_513", std::string(513, 'v'), "invalid Vault: st_size"},
                      FileCase{"folder", "<dir>", "invalid Vault: !S_ISREG"},
                      FileCase{"fifo", "<fifo>", "invalid Vault: !S_ISREG"},
                      FileCase{"absent", "<absent>", "unable to load the Vault (open), No such file"},
                      FileCase{"flipped_byte", "<flip>", "fail to decrypt vault"},
                      FileCase{"foreign", std::string(512, 'v'), "fail to decrypt vault"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vault, LoadAndFlushTakeExactly496Bytes)
{
    WriteFile(vault, LegacySeal());
    // Big enough for the longer of the two wrong lengths. 495 and 497 lie on either side of the
    // 496 accepted.
    unsigned char buf[497];
    EXPECT_EQ(0, PKIVaultLoadLegacy(buf, 495));
    EXPECT_EQ(0, PKIVaultLoadLegacy(buf, 497));
    EXPECT_EQ(0, PKIVaultFlush(buf, 495));
    EXPECT_EQ(0, PKIVaultFlush(buf, 497));
    EXPECT_EQ(LegacySeal(), ReadFile(vault));
}

// A run killed between creating and renaming its temporary leaves one behind; the next flush clears
// it and leaves nothing of its own.
TEST_F(Vault, AFlushReplacesTheVaultInOneStepAndClearsLeftovers)
{
    WriteFile(vault, LegacySeal());
    // The leftover has the form of a temporary: the vault's name, a dot and six characters.
    // ".keep" has four after the dot and must survive.
    WriteFile(vault + ".Ab3xYz", "leftover");
    ASSERT_EQ(0, chmod((vault + ".Ab3xYz").c_str(), 0600));  // as mkstemp made it
    WriteFile(vault + ".keep", "not a temporary of ours");
    ASSERT_EQ(1, PKIVaultFlush(plain.data(), plain.size()));
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // The full listing of the folder, so a file newly added in SetUp must be added here too. It is
    // sorted because directory_iterator gives no fixed order.
    EXPECT_EQ((std::vector<std::string>{"Sone.9", "Sone.9.keep", "chassis", "cpuinfo", "mac_addresses", "netif_num",
                                        "orba_serial", "orbainfo.conf", "run"}),
              names);
    EXPECT_EQ(Plain(), Loaded(PKIVaultLoad));
}

TEST_F(Vault, AFailedFlushLeavesWhatWasThere)
{
    // Here the temporary can be written and the flush fails at its last step, so it must remove
    // the temporary itself. The file inside shows that the folder was not emptied to make room.
    std::filesystem::create_directory(vault);  // the rename cannot replace a folder
    WriteFile(vault + "/inside", "x");
    {
        LogCapture log;
        EXPECT_EQ(0, PKIVaultFlush(plain.data(), plain.size()));
        EXPECT_NE(std::string::npos, log.Take().find("unable to flush the Vault (rename)"));
    }
    EXPECT_EQ("x", ReadFile(vault + "/inside"));
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        // The trailing dot lets the search find temporaries but not the folder "Sone.9" itself.
        EXPECT_EQ(std::string::npos, e.path().filename().string().find("Sone.9.")) << "temporary left behind";
    }
    // With no folder to create the temporary in, the flush fails one stage earlier, and the log
    // must name that stage.
    sources.szVault = "/nonexistent-folder/Sone.9";
    LogCapture log;
    EXPECT_EQ(0, PKIVaultFlush(plain.data(), plain.size()));
    EXPECT_NE(std::string::npos, log.Take().find("unable to flush the Vault (open)"));
}

TEST_F(Vault, ExistsTellsWhetherAnythingIsAtThePath)
{
    EXPECT_EQ(0, PKIVaultExists());
    // An empty file counts as existing, although a load would refuse its size.
    WriteFile(vault, "");
    EXPECT_EQ(1, PKIVaultExists());
}

// The re-seal's saved copy: the legacy-sealed file as it was, put back for the old system (and it
// opens with the legacy key again) or dropped once the new system is in.
TEST_F(Vault, TheLegacySealedFileIsSavedAndPutBackOrDropped)
{
    const std::string saved = vault + PKI_VAULT_SAVED_SUFFIX;
    // Restore and drop return 0 when there is no copy, 1 when it was dealt with and -1 when that
    // failed.
    EXPECT_EQ(0, PKIVaultLegacyRestore());  // nothing saved: nothing to do
    EXPECT_EQ(0, PKIVaultLegacyDrop());
    WriteFile(vault, LegacySeal());
    WriteFile(saved + ".Ab3xYz", "leftover of a killed save");
    ASSERT_EQ(0, chmod((saved + ".Ab3xYz").c_str(), 0600));
    ASSERT_EQ(1, PKIVaultLegacySave());
    EXPECT_EQ(LegacySeal(), ReadFile(saved));
    EXPECT_FALSE(std::filesystem::exists(saved + ".Ab3xYz"));
    struct stat st;
    ASSERT_EQ(0, stat(saved.c_str(), &st));
    EXPECT_EQ(0400u, st.st_mode & 07777);

    ASSERT_EQ(1, PKIVaultFlush(plain.data(), plain.size()));
    // Makes sure the flush really replaced the legacy seal; otherwise the load after the restore
    // would prove nothing.
    ASSERT_EQ(Bytes{}, Loaded(PKIVaultLoadLegacy));
    EXPECT_EQ(1, PKIVaultLegacyRestore());
    EXPECT_EQ(Plain(), Loaded(PKIVaultLoadLegacy));
    EXPECT_FALSE(std::filesystem::exists(saved));

    // The restore has used up the first copy and left the legacy vault in place, so a second save
    // can start the other path. Dropping must leave the newly sealed vault as it is.
    ASSERT_EQ(1, PKIVaultLegacySave());
    ASSERT_EQ(1, PKIVaultFlush(plain.data(), plain.size()));
    EXPECT_EQ(1, PKIVaultLegacyDrop());
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_EQ(Plain(), Loaded(PKIVaultLoad));
}

TEST_F(Vault, OnlyAWholeVaultIsSavedAndOnlyAFileIsPutBack)
{
    const std::string saved = vault + PKI_VAULT_SAVED_SUFFIX;
    {
        LogCapture log;
        EXPECT_EQ(0, PKIVaultLegacySave());  // no vault
        WriteFile(vault, LegacySeal() + "x");
        EXPECT_EQ(0, PKIVaultLegacySave());  // 513 bytes
        EXPECT_NE(std::string::npos, log.Take().find("unable to save the legacy Vault (read)"));
    }
    EXPECT_FALSE(std::filesystem::exists(saved));
    // A folder at the copy's name is neither "nothing saved" nor a usable copy, so both calls must
    // report -1 and leave the vault alone.
    std::filesystem::create_directory(saved);
    EXPECT_EQ(-1, PKIVaultLegacyRestore());
    EXPECT_EQ(-1, PKIVaultLegacyDrop());
    EXPECT_EQ(LegacySeal() + "x", ReadFile(vault));
}

// The marker tells the end of the upgrade that a copy waits: made before the copy, so a run killed
// between the two leaves a marker without a copy (one mount too many), never a copy without one; gone
// once the copy was put back or removed, or when there turned out to be none.
TEST_F(Vault, TheMarkerComesBeforeTheCopyAndGoesOnceTheCopyIsSettled)
{
    namespace fs = std::filesystem;
    const std::string saved = vault + PKI_VAULT_SAVED_SUFFIX;
    WriteFile(vault, LegacySeal());
    // The link points to a name that does not exist. Opening the marker through it would create
    // "elsewhere", which is checked below.
    fs::create_symlink(dir / "elsewhere", marker);  // whatever stood at its name is not written through
    ASSERT_EQ(1, PKIVaultLegacySave());
    struct stat st;
    // lstat looks at the marker itself, where stat would follow a link that had been left in
    // place.
    ASSERT_EQ(0, lstat(marker.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(1, PKIVaultLegacyRestore());
    EXPECT_FALSE(fs::exists(marker));

    ASSERT_EQ(1, PKIVaultLegacySave());
    EXPECT_EQ(1, PKIVaultLegacyDrop());
    EXPECT_FALSE(fs::exists(marker));

    WriteFile(marker, "");  // left by a run killed before its copy was written
    EXPECT_EQ(0, PKIVaultLegacyRestore());
    EXPECT_FALSE(fs::exists(marker));

    // The vault is still the legacy one put back above, so this save succeeds and makes a new
    // marker before the copy is swapped for a folder.
    ASSERT_EQ(1, PKIVaultLegacySave());
    fs::remove(saved);
    fs::create_directory(saved);  // a copy that cannot be settled keeps its marker for the next run
    EXPECT_EQ(-1, PKIVaultLegacyRestore());
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Vault, NoCopyIsSavedWithoutItsMarker)
{
    const std::string saved = vault + PKI_VAULT_SAVED_SUFFIX;
    // The vault is whole, so the marker that cannot be made is the one reason left for the save to
    // fail.
    WriteFile(vault, LegacySeal());
    sources.szSavedMarker = "/nonexistent-folder/updater.legacy-vault";
    LogCapture log;
    EXPECT_EQ(0, PKIVaultLegacySave());
    EXPECT_NE(std::string::npos, log.Take().find("unable to save the legacy Vault (mark"));
    EXPECT_FALSE(std::filesystem::exists(saved));
}

// /run does not outlive a reboot, the copy on the boot partition does: a copy found without its
// marker is marked again.
TEST_F(Vault, ACopyFoundWithoutItsMarkerIsMarkedAgain)
{
    // Without a copy there is nothing to mark: the call returns 0 and must not create a marker.
    EXPECT_EQ(0, PKIVaultLegacyMark());
    EXPECT_FALSE(std::filesystem::exists(marker));
    WriteFile(vault, LegacySeal());
    ASSERT_EQ(1, PKIVaultLegacySave());
    // Stands in for the reboot: the marker goes and the copy stays.
    std::filesystem::remove(marker);
    EXPECT_EQ(1, PKIVaultLegacyMark());
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(1, PKIVaultLegacyMark());  // marked already
    EXPECT_EQ(LegacySeal(), ReadFile(vault + PKI_VAULT_SAVED_SUFFIX));
}

}  // namespace
