// fuzz-links: orbaenc
// The enclosure index record with its copy and the enclosure maximum, through every call of its
// header, in a private root (tests/fuzz/private_root.h). The input is the maximum (first line), the
// record's text and the copy's text (each ended by a NUL byte), then calls of three bytes each:
// which call (low four bits; the high ones carry a digit's value), a number and an enclosure. Every
// call answers within its results; a digit set is read back as set, a number given is read back as
// given, and a faulty map read has encMax + 1 digits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/hash.h"
#include "core/list.h"
#include "enclosure/enclosure_info.h"
#include "enclosure/index_record.h"
#include "enclosure/model_lookup.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "tests/fuzz/private_root.h"

namespace {

// Plays a short script of calls against an enclosure index record set up from the input, and
// aborts when an answer leaves its range or a stored value does not read back. The entry point
// writes the configuration and the record files first, then asks the library for the maximum,
// against which the calls are checked. The calls of one input share these files, so a later call
// sees what earlier ones stored; the record and its copy are replaced for the next input.
constexpr unsigned long long kUnique = 0x500e004aaaaaaa3fULL;
constexpr size_t kCallsMax = 16;

std::string Section(unsigned long long unique)
{
    char sz[32];
    snprintf(sz, sizeof sz, "%llx", unique);
    return sz;
}

// The buffer has room for digits 0 to ORBA_NR_ENCLOSURE_MAX and the NUL. It starts empty, so the
// map is a valid string even if the call writes nothing.
int FaultyMapRead(std::string *pMap)
{
    char szMap[ORBA_NR_ENCLOSURE_MAX + 2] = "";
    int rc = ORBAEnclosureFaultyMapGet(szMap, sizeof szMap);
    Check(-1 == rc || 0 == rc || 1 == rc);
    *pMap = szMap;
    return rc;
}

// Runs one call on its own ENCLOSURE_INFO, which is freed after the switch, so a case has to end
// in break and not return.
void Call(uint8_t which, int number, unsigned long long unique, int encMax)
{
    ENCLOSURE_INFO *pInfo = nullptr;
    Check(0 == ORBAEnclosureInfoInit(&pInfo, ORBA_QK4925sas));
    pInfo->enclosureUnique = unique;
    std::string map;
    // A marker for "not written": case 5 relies on it to see that a failed lookup leaves idx
    // alone.
    int idx = -7;
    // Low bits 10 to 15 fold onto cases 0 to 5, and 9 reaches the default.
    switch ((which & 0x0f) % 10) {
    case 0: {
        const int value = (number >> 8) & 3;
        // The low byte less 8 gives -8 to 247, so numbers below one and far above the maximum are
        // tried too. With number 0x20a, digit is 2 and value is 2, and the map must then hold '2'
        // at position 2.
        const int digit = (number & 0xff) - 8;
        const int rc = ORBAEnclosureFaultyMapSet(digit, value);
        Check(0 == rc || -1 == rc);
        if (0 == rc) {
            Check(0 < digit && digit <= encMax && 3 > value);
            Check(1 == FaultyMapRead(&map) && map[digit] == '0' + value);
        }
        break;
    }
    case 1:
        if (1 == FaultyMapRead(&map)) {
            Check(map.size() == static_cast<size_t>(encMax) + 1);
        }
        break;
    case 2: {
        const int rc = ORBAEnclosureNextIndexValidationCheck((number & 0xff) - 8);
        Check(-1 <= rc && 2 >= rc);
        break;
    }
    case 3: {
        const int n = (number & 0xff) - 8;
        if (0 == ORBAEnclosureAddIndexToRecord(pInfo, n)) {
            Check(1 == ORBAEnclosureIndexGetFromRecord(pInfo, &idx) && n == idx);
        }
        break;
    }
    case 4: {
        const int rc = ORBAEnclosureIndexGetFromRecord(pInfo, &idx);
        Check(-1 <= rc && 1 >= rc);
        break;
    }
    case 5:
        Check(0 == ORBAEnclosureGetIndexFromRecordByUnique(unique, &idx) || -7 == idx);
        break;
    case 6: {
        const std::string name = "expander-0:" + std::to_string(number & 3);
        const int rc = ORBAEnclosureRemoveFromRecord(name.c_str());
        Check(0 == rc || -1 == rc);
        break;
    }
    case 7: {
        const int n = (number & 0xff) - 8;
        const int rc = ORBAEnclosureIndexCheckAndAdd(pInfo, n);
        // Result 1 means the number itself was recorded, so it must be in range and read back; for
        // 2 no number is checked.
        Check(-1 == rc || 1 == rc || 2 == rc);
        if (1 == rc) {
            Check(0 < n && n <= encMax);
            Check(1 == ORBAEnclosureIndexGetFromRecord(pInfo, &idx) && n == idx);
        }
        break;
    }
    case 8: {
        POLIBSZHASH pHash = OLIBCSzHashAlloc(512);
        Check(nullptr != pHash);
        const std::string value = std::to_string(number & 0xff);
        OLIBCSzHashSetValue(&pHash, "enclosure_index", value.c_str());
        const int rc = ORBAEnclosureSectionCompareToRecordNoLock(ORBA_ENC_INDEX_RECORD, Section(unique).c_str(), pHash);
        Check(-1 <= rc && 1 >= rc);
        OLIBCSzHashFree(pHash);
        break;
    }
    default: {
        POLIBSZHASH pHash = nullptr;
        POLIBSZLIST pKeys = nullptr;
        const int rc = ORBAEnumSepcificSectionKeysNoLock(ORBA_ENC_INDEX_RECORD, Section(unique).c_str(), &pHash,
                                                         &pKeys);
        // A failure must leave both outputs null, with nothing half built for the caller.
        Check(0 == rc || (-1 == rc && nullptr == pHash && nullptr == pKeys));
        OLIBCSzHashFree(pHash);
        OLIBCSzListFree(pKeys);
        int fd = ORBAEnclosureReadLockGet(ORBA_ENC_INDEX_LOCK);
        ORBAEnclosureLockRelease(&fd);
        // The release has to reset the caller's descriptor to -1, not just close it.
        Check(-1 == fd);
        fd = ORBAEnclosureReadWriteLockGet(ORBA_ENC_INDEX_LOCK);
        ORBAEnclosureLockRelease(&fd);
        break;
    }
    }
    ORBAEnclosureInfoFree(pInfo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The paths below are absolute, so without the private root the writes would land in the real
    // system's files.
    if (!PrivateRootEnter()) {
        return 0;
    }
    const uint8_t *p = data;
    const uint8_t *end = data + size;
    const uint8_t *eol = static_cast<const uint8_t *>(memchr(p, '\n', size));
    const std::string max(reinterpret_cast<const char *>(p), (nullptr == eol ? end : eol) - p);
    // Without a line end the whole input is the maximum, and no record, copy or calls follow.
    p = nullptr == eol ? end : eol + 1;
    const std::string record = Part(p, end);
    const std::string copy = Part(p, end);

    mkdir("/run/orbasas", 0755);
    mkdir("/var/lib/orbasas", 0755);
    WriteAll("/etc.defaults/orbainfo.conf", "sas_enclosure_max=\"" + max + "\"\n");
    // Files outlive an input within the process, so old ones go first; an empty text then means a
    // missing file, not an empty one.
    unlink(ORBA_ENC_INDEX_RECORD);
    unlink(ORBA_ENC_INDEX_RECORD_COPY);
    if (!record.empty()) {
        WriteAll(ORBA_ENC_INDEX_RECORD, record);
    }
    if (!copy.empty()) {
        WriteAll(ORBA_ENC_INDEX_RECORD_COPY, copy);
    }
    const int encMax = ORBAEnclosureEncMaxGet();
    for (size_t n = 0; n < kCallsMax && 3 <= end - p; ++n, p += 3) {
        // The first byte's high half becomes bits 8 to 11 of the number: bytes 0x20 and 0x0a give
        // 0x20a for case 0. The third byte picks one of four neighbouring enclosures, so calls
        // often meet the same one again.
        Call(p[0], p[1] | ((p[0] >> 4) << 8), kUnique + (p[2] & 3), encMax);
    }
    return 0;
}
