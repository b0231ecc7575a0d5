// Commands that run one call of the core's key/value files, or the checksum-list verification, once
// for every allocation it makes, the n-th of them failing as on a machine out of memory, and print
// how each call ended against the call that ran without a failure: "N RC STATE" a line, STATE telling
// whether the file afterwards is the one before ("old"), the one the call makes ("new") or neither
// ("other"), or whether the answer is that of the whole file ("whole") or not ("part").
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/dev_serial.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/kv_read.h"
#include "core/kv_write.h"
#include "tests/system/probe/alloc_fault.h"
#include "tests/system/probe/probe.h"
#include "updater/boot_checksum.h"
#include "updater/cksum/cksum_check_dir.h"
#include "updater/pki_vault_testing.h"

namespace {

constexpr long kMaxAllocations = 100000;
constexpr const char kLinesOut[] = "/tmp/alloc_sweep.lines";

std::string FileText(const char *szPath)
{
    std::ifstream in(szPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void FileWrite(const char *szPath, const std::string &text)
{
    std::ofstream(szPath, std::ios::binary | std::ios::trunc) << text;
}

// Arms the n-th allocation to fail (0: none) for the library call alone, so that the probe's own
// strings around it never fail; Reached() tells afterwards whether the call came to that allocation.
class Armed {
public:
    explicit Armed(long n) : armed_(0 < n)
    {
        if (armed_) {
            allocfault::FailNth(n);
        }
    }
    ~Armed() { End(); }
    void End()
    {
        if (armed_) {
            reached_ = allocfault::Disarm();
            armed_ = false;
        }
    }
    bool Reached() const { return reached_; }

private:
    bool armed_;
    bool reached_ = false;
};

// The pairs of a section as one text in byte order, or "-" when the call fails.
std::string SectionRead(const char *szFile, const char *szSection, int *pRc, long nFail = 0, bool *pReached = nullptr)
{
    Armed armed(nFail);
    POLIBSZHASH pHash = OLIBCSzHashAlloc(1024);
    if (nullptr == pHash) {
        armed.End();
        *pRc = -1;
        if (nullptr != pReached) {
            *pReached = armed.Reached();
        }
        return "-";
    }
    *pRc = OLIBCFileGetSection(szFile, szSection, &pHash);
    armed.End();
    if (nullptr != pReached) {
        *pReached = armed.Reached();
    }
    std::string text = "-";
    if (0 <= *pRc) {
        std::vector<std::string> pairs;
        for (int i = 0; i < pHash->nHash; ++i) {
            if (nullptr != pHash->pPairs[i].szKey) {
                pairs.push_back(std::string(pHash->pPairs[i].szKey) + "=" + pHash->pPairs[i].szVal + "\n");
            }
        }
        std::sort(pairs.begin(), pairs.end());
        text.clear();
        for (const std::string &pair : pairs) {
            text += pair;
        }
    }
    OLIBCSzHashFree(pHash);
    return text;
}

// The checksum lines of one file taken from a list into szOut, made anew.
int LinesSelect(const char *szList, const char *szName, const char *szOut)
{
    int fd = open(szOut, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (0 > fd) {
        return -2;
    }
    int rc = UPDTChecksumLinesAppendFd(szList, szName, fd);
    close(fd);
    return rc;
}

// The legacy vault key from fixed device values and the given cpuinfo text: "1 <key in hex>", or "0".
int KernelSerial(char *buf, int cb) { return ORBADevSerialFileRead("/tmp/alloc_sweep.serial", buf, cb); }

std::string LegacyKey(int *pRc, long nFail = 0, bool *pReached = nullptr)
{
    unsigned char key[PKI_VAULT_KEY_BYTES];
    Armed armed(nFail);
    *pRc = PKIVaultGetLegacyKey(key);
    armed.End();
    if (nullptr != pReached) {
        *pReached = armed.Reached();
    }
    std::string hex;
    for (unsigned char c : key) {
        char sz[3];
        snprintf(sz, sizeof sz, "%02x", c);
        hex += sz;
    }
    return 1 == *pRc ? hex : "-";
}

}  // namespace

ORBA_PROBE_COMMAND(alloc_sweep, "set FILE KEY VALUE | section FILE SECTION | cksumdir DIR | lines LIST NAME | legacykey CPUINFO")
{
    if (2 > argc) {
        return 2;
    }
    const std::string op = argv[0];
    const char *szPath = argv[1];
    const std::string before = "cksumdir" == op ? std::string() : FileText(szPath);
    // The call once without a failure: what a whole call makes or answers.
    int rcWhole = 0;
    std::string whole;
    if ("set" == op && 4 == argc) {
        rcWhole = OLIBCFileSetKeyValue(szPath, argv[2], argv[3], "%s=\"%s\"\n");
        whole = FileText(szPath);
    } else if ("section" == op && 3 == argc) {
        whole = SectionRead(szPath, argv[2], &rcWhole);
    } else if ("cksumdir" == op && 2 == argc) {
        rcWhole = CksumCheckDir(szPath, 0);
    } else if ("legacykey" == op && 2 == argc) {
        FileWrite("/tmp/alloc_sweep.serial", "2010ABN123456\n");
        FileWrite("/tmp/alloc_sweep.orbainfo", "support_qv=\"no\"\n");
        FileWrite("/tmp/alloc_sweep.netif", "2\n");
        FileWrite("/tmp/alloc_sweep.macs", "001132aabbcc\n001132aabbcd\n");
        static PKI_VAULT_SOURCES sources = gPKIVaultSystemSources;
        sources.szOrbaInfo = "/tmp/alloc_sweep.orbainfo";
        sources.pfnSerialKernel = KernelSerial;
        sources.szNetifNum = "/tmp/alloc_sweep.netif";
        sources.szMacAddresses = "/tmp/alloc_sweep.macs";
        sources.szCpuinfo = szPath;
        PKIVaultSourcesReplace(&sources);
        whole = LegacyKey(&rcWhole);
    } else if ("lines" == op && 3 == argc) {
        rcWhole = LinesSelect(szPath, argv[2], kLinesOut);
        whole = FileText(kLinesOut);
    } else {
        return 2;
    }
    printf("whole %d\n", rcWhole);
    for (long n = 1; n < kMaxAllocations; ++n) {
        int rc = 0;
        const char *szState = "";
        if ("set" == op) {
            FileWrite(szPath, before);
            allocfault::FailNth(n);
            rc = OLIBCFileSetKeyValue(szPath, argv[2], argv[3], "%s=\"%s\"\n");
            const bool blReached = allocfault::Disarm();
            if (!blReached) {
                break;
            }
            const std::string after = FileText(szPath);
            szState = after == before ? "old" : after == whole ? "new" : "other";
        } else if ("section" == op) {
            bool blReached = false;
            const std::string read = SectionRead(szPath, argv[2], &rc, n, &blReached);
            if (!blReached) {
                break;
            }
            szState = read == whole && rc == rcWhole ? "whole" : "-" == read ? "failed" : "part";
        } else if ("legacykey" == op) {
            bool blReached = false;
            const std::string key = LegacyKey(&rc, n, &blReached);
            if (!blReached) {
                break;
            }
            szState = key == whole ? "whole" : "-" == key ? "failed" : "other";
        } else if ("lines" == op) {
            allocfault::FailNth(n);
            rc = LinesSelect(szPath, argv[2], kLinesOut);
            if (!allocfault::Disarm()) {
                break;
            }
            const std::string selected = FileText(kLinesOut);
            szState = selected == whole && rc == rcWhole ? "whole" : 0 > rc ? "failed" : "part";
        } else {
            allocfault::FailNth(n);
            rc = CksumCheckDir(szPath, 0);
            if (!allocfault::Disarm()) {
                break;
            }
            szState = rc == rcWhole ? "whole" : "changed";
        }
        printf("%ld %d %s\n", n, rc, szState);
    }
    return 0;
}
