// fuzz-links: orbaenc
// The enclosure-list cache image as the reader decodes it (the trailer is appended when the input
// lacks it, so the checks behind it are reached). Every node of a decoded list is walked through the
// lookups that the disk library uses; a decoded list must serialize to an image that decodes again
// and serializes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "enclosure/disk_led.h"
#include "enclosure/enclosure_list.h"
#include "enclosure/list_cache.h"

namespace {

std::vector<uint8_t> Image(ENCLOSURE_LIST *pList)
{
    std::vector<uint8_t> buf(ORBA_ENC_LIST_IMAGE_MAX);
    int cb = ORBAEnclosureListSerialize(pList, buf.data(), static_cast<int>(buf.size()));
    if (0 >= cb || 0 != ORBAEnclosureListPointerToOffset(buf.data(), cb)) {
        return {};
    }
    buf.resize(cb);
    return buf;
}

void Walk(ENCLOSURE_LIST *pList)
{
    for (ENCLOSURE_LIST *pNode = pList; nullptr != pNode; pNode = pNode->pNext) {
        ENCLOSURE_INFO *pInfo = pNode->pEncInfo;
        if (nullptr == pInfo) {
            continue;
        }
        // No pointer from the file survives the decoder: the LED handlers are this process's own.
        if (pInfo->fpORBASetEncDisks != (pInfo->blPseudoEnc ? ORBASetEncDisksByHost : ORBASetEncDisksBySES) ||
            pInfo->fpORBASetAllEncDisks !=
                (pInfo->blPseudoEnc ? ORBASetAllEncDisksByHost : ORBASetAllEncDisksBySES) ||
            pInfo->pNativeEnclosures[0] != nullptr) {
            abort();
        }
        ENCLOSURE_INFO *pFound = nullptr;
        for (int i = 0; nullptr != pInfo->diskId && i < pInfo->diskMax; ++i) {
            if (0 != pInfo->diskId[i] && (0 != ORBAEnclosureGetByDiskId(pList, &pFound, pInfo->diskId[i]) ||
                                          nullptr == pFound)) {
                abort();
            }
        }
        if (0 != pInfo->enclosureUnique) {
            ORBAEnclosureGet(pList, &pFound, pInfo->enclosureUnique);
        }
        char szModel[128];
        ORBAEnclosureModelGet(pInfo, szModel, sizeof szModel);
        int id = 0;
        ORBAEnclosureIdGet(pInfo, &id);
        char szDevice[64];
        ORBAEnclosureHandlerSelect(pInfo, szDevice, sizeof szDevice);
    }
    EncHeadGet(pList);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    const unsigned char *pTrailer = ORBAEnclosureCacheVerInfoGet();
    if (size < ORBA_ENC_LIST_TRAILER_LEN || 0 != memcmp(data + size - ORBA_ENC_LIST_TRAILER_LEN, pTrailer,
                                                        ORBA_ENC_LIST_TRAILER_LEN)) {
        file.insert(file.end(), pTrailer, pTrailer + ORBA_ENC_LIST_TRAILER_LEN);
    }
    ENCLOSURE_LIST *pList = nullptr;
    if (0 != ORBAEnclosureListImageDecode(file.data(), file.size(), &pList)) {
        if (nullptr != pList) {
            abort();
        }
        return 0;
    }
    Walk(pList);
    std::vector<uint8_t> again = Image(pList);
    ORBAEnclosureListFree(pList);
    if (again.empty()) {
        return 0;  // more than an image may hold once padded
    }
    ENCLOSURE_LIST *pBack = nullptr;
    if (0 != ORBAEnclosureListImageDecode(again.data(), again.size(), &pBack)) {
        abort();
    }
    std::vector<uint8_t> third = Image(pBack);
    ORBAEnclosureListFree(pBack);
    if (third != again) {
        abort();
    }
    return 0;
}
