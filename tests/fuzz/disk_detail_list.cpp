// fuzz-links: orbahw orbacore
// The hardware daemon's cached detail list: any bytes read as its fixed records, once with every
// location and once with the mask the first byte gives, and once with one record more than the bytes
// hold (a file that shrank while it was read). Every kept record's texts end inside their fields, the
// mask holds, nothing is made from a record cut short, and a record written again reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "hardware/disk/disk_info.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

void ReadOnce(std::string &bytes, long long records, const int *pMask)
{
    FILE *fp = fmemopen(bytes.empty() ? nullptr : bytes.data(), bytes.empty() ? 1 : bytes.size(), "rb");
    if (nullptr == fp) {
        return;
    }
    DISK_INFO_LIST *pList = nullptr;
    int kept = DiskInfoDetailListRead(fp, records, pMask, &pList);
    fclose(fp);
    Check(0 <= kept && kept <= static_cast<long long>(bytes.size() / DISK_INFO_RECORD_SIZE));
    int count = 0;
    for (const DISK_INFO_LIST *p = pList; nullptr != p; p = p->pNext, ++count) {
        const DISK_INFO *pInfo = p->pInfo;
        Check(nullptr != memchr(pInfo->szName, '\0', sizeof pInfo->szName));
        Check(nullptr != memchr(pInfo->szPath, '\0', sizeof pInfo->szPath));
        Check(nullptr != memchr(pInfo->szModel, '\0', sizeof pInfo->szModel));
        Check(nullptr == pMask || 0 != (pInfo->container & *pMask));
        unsigned char record[DISK_INFO_RECORD_SIZE];
        DiskInfoRecordEncode(pInfo, record);
        DISK_INFO again{};
        DiskInfoRecordDecode(record, &again);
        again.blSecureErasing = pInfo->blSecureErasing;
        Check(0 == memcmp(&again, pInfo, sizeof again));
    }
    Check(count == kept);
    DiskInfoListFree(pList);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    const long long records = static_cast<long long>(size / DISK_INFO_RECORD_SIZE);
    ReadOnce(bytes, records, nullptr);
    const int mask = 0 < size ? data[0] : 0;
    ReadOnce(bytes, records, &mask);
    ReadOnce(bytes, records + 1, nullptr);
    return 0;
}
