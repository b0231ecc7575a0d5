/*
 * Turns a linked enclosure list into one flat byte image and back. Writing takes two steps that
 * share one buffer: ORBAEnclosureListSerialize lays out each node with its record, arrays and
 * chains and stores raw addresses in the link fields, then ORBAEnclosureListPointerToOffset
 * rewrites those addresses in place as offsets. Reading starts at ORBAEnclosureListImageDecode,
 * which matches and strips the trailer; ORBAEnclosureListOffsetToPointer then walks the blocks
 * twice, first to check and size them, then to fill a single allocation. BlockCheck, DecodedSize
 * and BlockFill must agree with the writer on the order and size of the parts, so a change to one
 * layout step needs the same change in the others.
 */
#include "enclosure/list_codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <syslog.h>
#include <tuple>

#include "core/error.h"
#include "enclosure/disk_led.h"
#include "enclosure/enclosure_info.h"
#include "enclosure/enclosure_list.h"

namespace {

// Compared byte for byte on reading, so changing any byte here makes existing images be refused.
// That is what a change of layout needs, as the offsets below carry no other mark of their format.
constexpr unsigned char kTrailer[ORBA_ENC_LIST_TRAILER_LEN] = {
    'O', 'r', 'B', 'a', 'L', 'i', 'T', 'h', 0, 0, 0, 0, 0x70, 0x02, 0, 0,
    2,   0,   0,   0,   'H', 't', 'I', 'l', 'A', 'b', 'R', 'o', 0, 0, 0, 0,
};

// Record image offsets.
enum : size_t {
    kRecDiskId = 112,
    kRecCacheMax = 120,
    kRecCacheId = 128,
    kRecHba = 136,
    kRecExpander = 144,
    kRecWidePort = 152,
    // These two are not offsets in the record: each is the place of the link to the next image,
    // inside an HBA image and inside an expander image.
    kHbaNext = 88,
    kExpanderNext = 184,
};

// Stores the low byte first whatever the byte order of the machine, and byte by byte, so p needs
// no alignment: 0x0102 becomes 02 01 00 00.
void Put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

void Put64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

uint32_t Get32(const unsigned char *p)
{
    uint32_t v = 0;
    for (int i = 3; 0 <= i; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

uint64_t Get64(const unsigned char *p)
{
    // The upper half is widened before the shift; shifting the 32-bit value by 32 would be
    // undefined.
    return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// Undoes the conversion Put32 makes of a signed field: -1 is stored as four 0xff bytes and comes
// back as -1. Counts read this way can therefore be negative and need a check.
int32_t GetInt(const unsigned char *p)
{
    return static_cast<int32_t>(Get32(p));
}

// Cuts the text at cbField - 1 bytes. The terminator is not written here: it is there because the
// serializer zeroed the buffer before, and HasTerminator insists on it when the image is read.
void PutString(unsigned char *p, const char *sz, size_t cbField)
{
    size_t cb = strnlen(sz, cbField - 1);
    memcpy(p, sz, cb);  // the rest of the field stays zero
}

uint64_t Address(const unsigned char *p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// Writes only the plain values of a record. The links to arrays and chains are filled in by the
// serializer once it knows where those parts land, and bytes not written here keep the zero of the
// cleared buffer.
void RecordImage(unsigned char *p, const ENCLOSURE_INFO *pInfo)
{
    Put32(p + 0, pInfo->isInternal);
    Put32(p + 4, pInfo->modelID);
    Put32(p + 8, pInfo->fanNumber);
    Put32(p + 12, pInfo->fanModuleNumber);
    Put32(p + 16, pInfo->powerNumber);
    Put32(p + 20, pInfo->diskMax);
    Put32(p + 24, pInfo->widePortNumber);
    Put64(p + 32, pInfo->enclosureUnique);
    PutString(p + 40, pInfo->szEnclosureName, 64);
    Put32(p + 104, pInfo->powerCtrl);
    Put32(p + 108, pInfo->fanCtrl);
    Put32(p + kRecCacheMax, pInfo->cacheMax);
    Put32(p + 160, pInfo->iHostId);
    Put32(p + 164, pInfo->iChainId);
    Put32(p + 168, pInfo->blPseudoEnc);
    // 176..215: the LED handlers and native records are this process's pointers: written as 0.
    Put32(p + 192, pInfo->encType);
    Put32(p + 196, pInfo->nativeEncNumber);
    Put32(p + 216, 1);
}

void WidePortImage(unsigned char *p, const WIDEPORT_INFO &port)
{
    // Bytes 4 to 7 are skipped and stay zero, since the 64-bit value after them sits at offset 8.
    Put32(p + 0, port.targetPhyUsage);
    Put64(p + 8, port.targetUnique);
    Put32(p + 16, port.targetPortType);
    Put32(p + 20, port.localPortType);
    Put32(p + 24, port.blLinkIsValid);
}

// The link at kHbaNext is left at zero, which marks the end of the chain; the serializer sets it
// later if another image follows. ExpanderImage leaves its own link the same way.
void HbaImage(unsigned char *p, const HBA_INFO_LIST *pHba)
{
    Put32(p + 0, pHba->iHostId);
    Put64(p + 8, pHba->address);
    PutString(p + 16, pHba->szHostName, 64);
    Put32(p + 80, pHba->HBAModelID);
}

void ExpanderImage(unsigned char *p, const EXPANDER_INFO_LIST *pExp)
{
    Put32(p + 0, pExp->master);
    Put64(p + 8, pExp->address);
    PutString(p + 16, pExp->szExpanderDevNode, 32);
    PutString(p + 48, pExp->szExpanderName, 64);
    PutString(p + 112, pExp->szModelName, 64);
    Put32(p + 176, pExp->expanderID);
}

// Rounds up to a multiple of 8: 12 becomes 16, and 16 stays 16.
size_t Align8(size_t n)
{
    return (n + 7) & ~static_cast<size_t>(7);
}

bool HasTerminator(const unsigned char *p, size_t cbField)
{
    return nullptr != memchr(p, 0, cbField);
}

// The layout of one checked block of an image.
struct BlockView {
    size_t node;        // offset of the node in the image
    size_t end;         // first byte after the block
    // False for a node that carries no record; the fields below then stay zero.
    bool blRecord;
    size_t record;
    int32_t diskMax, cacheMax, widePorts;
    size_t disks, caches, ports;  // offsets of the parts (valid when their counts are above 0)
    // Offsets of the first image of each chain, meaningful only when the matching count below is
    // above 0.
    size_t hba, expander;
    int nHba, nExpander;
    size_t id;
};

// Every check of one block: offsets plus sizes inside the block, counts against what remains,
// chains ending inside the block, strings ending inside their fields.
bool BlockCheck(const unsigned char *pImage, size_t cbData, size_t node, BlockView *pView)
{
    // The link fields of the node are read next, so the whole node has to lie inside the data
    // first.
    if (node + ORBA_ENC_NODE_IMAGE_LEN > cbData) {
        return false;
    }
    // Offsets are read as 32-bit values but kept in 64 bits, so the additions below cannot wrap
    // around.
    uint64_t recordOff = Get32(pImage + node);
    uint64_t nextOff = Get32(pImage + node + 8);
    // A block without a successor reaches to the end of the data; otherwise it ends where the next
    // one starts.
    size_t end = cbData;
    if (0 != nextOff) {
        // The next block starts after this one and holds at least its node.
        if (nextOff < ORBA_ENC_NODE_IMAGE_LEN || node + nextOff + ORBA_ENC_NODE_IMAGE_LEN > cbData) {
            return false;
        }
        end = node + nextOff;
    }
    BlockView v{};
    v.node = node;
    v.end = end;
    *pView = v;
    // A node without a record is valid. The view already holds its node and end, which is all the
    // callers need to go on to the next block.
    if (0 == recordOff) {
        return true;
    }
    // The order of the tests matters: end - start is only taken once start <= end is known, so it
    // cannot wrap to a huge value.
    auto inside = [&](uint64_t start, uint64_t cb) { return start >= node && start <= end && cb <= end - start; };
    if (!inside(node + recordOff, ORBA_ENC_RECORD_IMAGE_LEN)) {
        return false;
    }
    v.blRecord = true;
    v.record = node + recordOff;
    const unsigned char *pRec = pImage + v.record;
    // Counts are compared with what the rest of the block could hold at most, by division, so no
    // product can overflow: with 400 bytes left, up to 100 disk ids pass and 101 are refused. This
    // also bounds the sizes DecodedSize adds up later.
    const size_t remaining = end - v.record;
    v.diskMax = GetInt(pRec + 20);
    v.widePorts = GetInt(pRec + 24);
    v.cacheMax = GetInt(pRec + kRecCacheMax);
    if (0 > v.diskMax || 0 > v.cacheMax || 0 > v.widePorts || remaining / 4 < static_cast<size_t>(v.diskMax) ||
        remaining / 4 < static_cast<size_t>(v.cacheMax) ||
        remaining / ORBA_ENC_WIDEPORT_IMAGE_LEN < static_cast<size_t>(v.widePorts)) {
        return false;
    }
    if (!HasTerminator(pRec + 40, 64)) {
        return false;
    }
    // An array is there exactly when its count says so; a lookup walks counts, not pointers.
    struct Part {
        size_t field;
        int32_t count;
        size_t cbEach;
        size_t *pAt;
    };
    const Part parts[] = {
        {kRecDiskId, v.diskMax, 4, &v.disks},
        {kRecCacheId, v.cacheMax, 4, &v.caches},
        {kRecWidePort, v.widePorts, ORBA_ENC_WIDEPORT_IMAGE_LEN, &v.ports},
    };
    // Array offsets count from the start of the record, not from the node or the image.
    for (const Part &part : parts) {
        uint64_t off = Get32(pRec + part.field);
        if ((0 == off) != (0 == part.count)) {
            return false;
        }
        if (0 != off) {
            if (!inside(v.record + off, static_cast<uint64_t>(part.count) * part.cbEach)) {
                return false;
            }
            *part.pAt = v.record + off;
        }
    }
    // Chains: images one after the other while their pNext is set, each inside the block.
    auto chain = [&](size_t field, size_t cbImage, size_t nextAt, size_t *pAt, int *pCount,
                     const size_t (&strings)[3][2]) {
        uint64_t off = Get32(pRec + field);
        *pCount = 0;
        if (0 == off) {
            return true;
        }
        // The images of a chain are expected back to back, as the serializer writes them. The
        // value of a link is not followed; only zero or not zero matters, so a chain cannot loop
        // back.
        uint64_t at = v.record + off;
        *pAt = at;
        for (;;) {
            if (!inside(at, cbImage)) {
                return false;
            }
            for (const auto &s : strings) {
                if (0 != s[1] && !HasTerminator(pImage + at + s[0], s[1])) {
                    return false;
                }
            }
            // The count grows only after the image has passed its checks, and each round moves on
            // by cbImage, so the loop ends at a zero link or fails at the end of the block.
            ++*pCount;
            if (0 == Get64(pImage + at + nextAt)) {
                return true;
            }
            at += cbImage;
        }
    };
    // Pairs of offset and field size inside one image. A size of 0 marks an unused entry, which
    // the chain check skips.
    static constexpr size_t kHbaStrings[3][2] = {{16, 64}, {0, 0}, {0, 0}};
    static constexpr size_t kExpanderStrings[3][2] = {{16, 32}, {48, 64}, {112, 64}};
    if (!chain(kRecHba, ORBA_ENC_HBA_IMAGE_LEN, kHbaNext, &v.hba, &v.nHba, kHbaStrings) ||
        !chain(kRecExpander, ORBA_ENC_EXPANDER_IMAGE_LEN, kExpanderNext, &v.expander, &v.nExpander,
               kExpanderStrings)) {
        return false;
    }
    // The id has no offset field of its own: it follows all other parts without padding, so its
    // place is the sum of their sizes. With 2 disks, 1 cache and one HBA it lies 12 bytes plus one
    // HBA image after the record.
    uint64_t idOff = ORBA_ENC_RECORD_IMAGE_LEN + ORBA_ENC_WIDEPORT_IMAGE_LEN * static_cast<uint64_t>(v.widePorts) +
                     4 * (static_cast<uint64_t>(v.diskMax) + v.cacheMax) +
                     ORBA_ENC_HBA_IMAGE_LEN * static_cast<uint64_t>(v.nHba) +
                     ORBA_ENC_EXPANDER_IMAGE_LEN * static_cast<uint64_t>(v.nExpander);
    if (!inside(v.record + idOff, 4)) {
        return false;
    }
    v.id = v.record + idOff;
    *pView = v;
    return true;
}

// Bytes the decoded block takes in the aligned allocation; the same walk places the parts.
size_t DecodedSize(const BlockView &v)
{
    // The sizes here are those of the structures in memory, not of their images. The sum has to
    // match the way BlockFill moves pos, or one block would be written over the next.
    size_t cb = sizeof(ENCLOSURE_LIST);
    if (!v.blRecord) {
        return cb;
    }
    cb += sizeof(ENCLOSURE_INFO) + 4 * (static_cast<size_t>(v.diskMax) + v.cacheMax);
    // The id arrays can end on a multiple of 4 only, while the structures after them hold 64-bit
    // fields and pointers. Three ids take 12 bytes and get 4 bytes of padding if such a structure
    // follows.
    if (0 < v.widePorts || 0 < v.nHba || 0 < v.nExpander) {
        cb = Align8(cb);
    }
    // The last 4 bytes hold the enclosure id. The final rounding keeps the next block 8-aligned.
    cb += sizeof(WIDEPORT_INFO) * v.widePorts + sizeof(HBA_INFO_LIST) * v.nHba +
          sizeof(EXPANDER_INFO_LIST) * v.nExpander + 4;
    return Align8(cb);
}

void CopyString(char *szDst, const unsigned char *pSrc, size_t cbField)
{
    // Copies the whole field, so source and destination must both have cbField bytes.
    memcpy(szDst, pSrc, cbField);
    szDst[cbField - 1] = '\0';
}

// Fills one decoded block at pOut (8-aligned) and returns its node.
ENCLOSURE_LIST *BlockFill(const unsigned char *pImage, const BlockView &v, unsigned char *pOut)
{
    // The allocation comes zeroed from calloc, and this function relies on it: pNext, the array
    // pointers of empty arrays and the ends of both chains are never set and stay null.
    auto *pNode = reinterpret_cast<ENCLOSURE_LIST *>(pOut);
    pNode->status = GetInt(pImage + v.node + 16);
    // All nodes live in one allocation that starts at the first node, so a later node must not be
    // freed on its own.
    pNode->blOneBlock = 1;
    if (!v.blRecord) {
        return pNode;
    }
    size_t pos = sizeof(ENCLOSURE_LIST);
    auto *pInfo = reinterpret_cast<ENCLOSURE_INFO *>(pOut + pos);
    pos += sizeof(ENCLOSURE_INFO);
    pNode->pEncInfo = pInfo;
    const unsigned char *r = pImage + v.record;
    pInfo->isInternal = GetInt(r + 0);
    pInfo->modelID = GetInt(r + 4);
    pInfo->fanNumber = GetInt(r + 8);
    pInfo->fanModuleNumber = GetInt(r + 12);
    pInfo->powerNumber = GetInt(r + 16);
    pInfo->diskMax = v.diskMax;
    pInfo->widePortNumber = v.widePorts;
    pInfo->enclosureUnique = Get64(r + 32);
    CopyString(pInfo->szEnclosureName, r + 40, 64);
    pInfo->powerCtrl = GetInt(r + 104);
    pInfo->fanCtrl = GetInt(r + 108);
    pInfo->cacheMax = v.cacheMax;
    pInfo->iHostId = GetInt(r + 160);
    pInfo->iChainId = GetInt(r + 164);
    // Has to be set before the LED handlers are chosen further down, as that choice depends on it.
    pInfo->blPseudoEnc = GetInt(r + 168);
    pInfo->encType = GetInt(r + 192);
    pInfo->nativeEncNumber = GetInt(r + 196);
    pInfo->blSerialized = TRUE;
    // The handlers and native records of the writing process are never called or followed: the
    // LED handlers are this process's own, chosen by the pseudo flag as the enumeration chooses them.
    ORBAEnclosureDiskLedHandlersSet(pInfo);
    pInfo->pNativeEnclosures[0] = nullptr;
    pInfo->pNativeEnclosures[1] = nullptr;
    // With a count of 0 the view holds no usable offset and the pointer stays null.
    if (0 < v.diskMax) {
        pInfo->diskId = reinterpret_cast<int *>(pOut + pos);
        for (int i = 0; i < v.diskMax; ++i) {
            pInfo->diskId[i] = GetInt(pImage + v.disks + 4 * i);
        }
        pos += 4 * static_cast<size_t>(v.diskMax);
    }
    if (0 < v.cacheMax) {
        pInfo->cacheId = reinterpret_cast<int *>(pOut + pos);
        for (int i = 0; i < v.cacheMax; ++i) {
            pInfo->cacheId[i] = GetInt(pImage + v.caches + 4 * i);
        }
        pos += 4 * static_cast<size_t>(v.cacheMax);
    }
    if (0 < v.widePorts || 0 < v.nHba || 0 < v.nExpander) {
        // Must happen under the same condition as in DecodedSize, or pos and the computed size
        // drift apart.
        pos = Align8(pos);
    }
    if (0 < v.widePorts) {
        pInfo->widePortInfo = reinterpret_cast<WIDEPORT_INFO *>(pOut + pos);
        for (int i = 0; i < v.widePorts; ++i) {
            const unsigned char *w = pImage + v.ports + ORBA_ENC_WIDEPORT_IMAGE_LEN * i;
            WIDEPORT_INFO &port = pInfo->widePortInfo[i];
            port.targetPhyUsage = GetInt(w + 0);
            port.targetUnique = Get64(w + 8);
            port.targetPortType = GetInt(w + 16);
            port.localPortType = GetInt(w + 20);
            port.blLinkIsValid = GetInt(w + 24);
        }
        pos += sizeof(WIDEPORT_INFO) * v.widePorts;
    }
    // The first image is hung into the record and each later one into its predecessor, which keeps
    // the order of the image. The expander chain below is built the same way.
    HBA_INFO_LIST *pPrevHba = nullptr;
    for (int i = 0; i < v.nHba; ++i) {
        const unsigned char *h = pImage + v.hba + ORBA_ENC_HBA_IMAGE_LEN * i;
        auto *pHba = reinterpret_cast<HBA_INFO_LIST *>(pOut + pos);
        pos += sizeof(HBA_INFO_LIST);
        pHba->iHostId = GetInt(h + 0);
        pHba->address = Get64(h + 8);
        CopyString(pHba->szHostName, h + 16, 64);
        pHba->HBAModelID = GetInt(h + 80);
        (nullptr == pPrevHba ? pInfo->HBAInfoList : pPrevHba->pNext) = pHba;
        pPrevHba = pHba;
    }
    EXPANDER_INFO_LIST *pPrevExp = nullptr;
    for (int i = 0; i < v.nExpander; ++i) {
        const unsigned char *e = pImage + v.expander + ORBA_ENC_EXPANDER_IMAGE_LEN * i;
        auto *pExp = reinterpret_cast<EXPANDER_INFO_LIST *>(pOut + pos);
        pos += sizeof(EXPANDER_INFO_LIST);
        pExp->master = GetInt(e + 0);
        pExp->address = Get64(e + 8);
        CopyString(pExp->szExpanderDevNode, e + 16, 32);
        CopyString(pExp->szExpanderName, e + 48, 64);
        CopyString(pExp->szModelName, e + 112, 64);
        pExp->expanderID = GetInt(e + 176);
        (nullptr == pPrevExp ? pInfo->expanderInfoList : pPrevExp->pNext) = pExp;
        pPrevExp = pExp;
    }
    // The id goes right behind the last part and no field points to it, so its place follows from
    // the counts alone, as in the image.
    int32_t id = GetInt(pImage + v.id);
    memcpy(pOut + pos, &id, sizeof id);
    return pNode;
}

}  // namespace

// The bytes are static: the caller must not free them, and they are ORBA_ENC_LIST_TRAILER_LEN long
// without a terminator.
const unsigned char *ORBAEnclosureCacheVerInfoGet()
{
    return kTrailer;
}

// Returns 0 on a match and otherwise the memcmp result, which may be negative, so -1 does not tell
// a null argument from a differing trailer. The caller must have a full trailer's length readable
// at pTrailer.
int ORBAEnclosureCacheVerInfoCompare(const void *pTrailer)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_cache_ver_info";
    if (nullptr == pTrailer) {
        ORBA_LOG_ARG_INVALID("((void *)0) != pVerInfo", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return memcmp(pTrailer, kTrailer, sizeof kTrailer);
}

// Returns the used length including the trailer, or -1. A buffer that is too small is no lasting
// failure: ORBAEnclosureSerializedListGet calls again with 1024 bytes more each time. The link
// fields hold addresses inside pBuf, so the block must not be moved before
// ORBAEnclosureListPointerToOffset has run.
int ORBAEnclosureListSerialize(ENCLOSURE_LIST *pList, void *pBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_serialization";
    if (nullptr == pList || nullptr == pBuf || 0 >= cbBuf) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    auto *p = static_cast<unsigned char *>(pBuf);
    const size_t cb = static_cast<size_t>(cbBuf);
    // Everything not written later relies on this: string terminators, padding, and zero links
    // that mean "none".
    memset(p, 0, cb);
    size_t off = 0;
    auto room = [&](size_t need) {
        // Nothing is written before its room was checked, so off never exceeds cb and the
        // subtraction cannot wrap.
        if (need > cb - off) {
            OLIBC_ERR_SET(OLIBC_ERR_BUFFER_TOO_SMALL);
            return false;
        }
        return true;
    };
    for (const ENCLOSURE_LIST *pNode = pList; nullptr != pNode; pNode = pNode->pNext) {
        const ENCLOSURE_INFO *pInfo = pNode->pEncInfo;
        if (!room(ORBA_ENC_NODE_IMAGE_LEN + 1)) {
            return -1;
        }
        unsigned char *pNodeImage = p + off;
        off += ORBA_ENC_NODE_IMAGE_LEN;
        Put32(pNodeImage + 16, pNode->status);
        // ORBAEnclosureListPointerToOffset looks for this mark in the first node before it touches
        // a block.
        Put32(pNodeImage + 20, 1);
        if (nullptr != pInfo) {
            if (!room(ORBA_ENC_RECORD_IMAGE_LEN)) {
                return -1;
            }
            unsigned char *pRec = p + off;
            off += ORBA_ENC_RECORD_IMAGE_LEN;
            RecordImage(pRec, pInfo);
            Put64(pNodeImage, Address(pRec));
            if (nullptr != pInfo->diskId && 0 < pInfo->diskMax) {
                if (!room(4 * static_cast<size_t>(pInfo->diskMax))) {
                    return -1;
                }
                Put64(pRec + kRecDiskId, Address(p + off));
                for (int i = 0; i < pInfo->diskMax; ++i, off += 4) {
                    Put32(p + off, pInfo->diskId[i]);
                }
            }
            if (nullptr != pInfo->cacheId && 0 < pInfo->cacheMax) {
                if (!room(4 * static_cast<size_t>(pInfo->cacheMax))) {
                    return -1;
                }
                Put64(pRec + kRecCacheId, Address(p + off));
                for (int i = 0; i < pInfo->cacheMax; ++i, off += 4) {
                    Put32(p + off, pInfo->cacheId[i]);
                }
            }
            if (nullptr != pInfo->widePortInfo && 0 < pInfo->widePortNumber) {
                if (!room(ORBA_ENC_WIDEPORT_IMAGE_LEN * static_cast<size_t>(pInfo->widePortNumber))) {
                    return -1;
                }
                Put64(pRec + kRecWidePort, Address(p + off));
                for (int i = 0; i < pInfo->widePortNumber; ++i, off += ORBA_ENC_WIDEPORT_IMAGE_LEN) {
                    WidePortImage(p + off, pInfo->widePortInfo[i]);
                }
            }
            unsigned char *pPrev = nullptr;
            for (const HBA_INFO_LIST *pHba = pInfo->HBAInfoList; nullptr != pHba; pHba = pHba->pNext) {
                if (!room(ORBA_ENC_HBA_IMAGE_LEN)) {
                    return -1;
                }
                // The address goes into the record for the first image and into the previous image
                // for the later ones, so the last image keeps its zero link.
                Put64(nullptr == pPrev ? pRec + kRecHba : pPrev + kHbaNext, Address(p + off));
                pPrev = p + off;
                HbaImage(pPrev, pHba);
                off += ORBA_ENC_HBA_IMAGE_LEN;
            }
            pPrev = nullptr;
            for (const EXPANDER_INFO_LIST *pExp = pInfo->expanderInfoList; nullptr != pExp; pExp = pExp->pNext) {
                if (!room(ORBA_ENC_EXPANDER_IMAGE_LEN)) {
                    return -1;
                }
                Put64(nullptr == pPrev ? pRec + kRecExpander : pPrev + kExpanderNext, Address(p + off));
                pPrev = p + off;
                ExpanderImage(pPrev, pExp);
                off += ORBA_ENC_EXPANDER_IMAGE_LEN;
            }
            // An enclosure without an id does not stop the writing: 0 is stored in its place, and
            // the 4 bytes are always there, as BlockCheck requires them.
            int id = 0;
            if (0 > ORBAEnclosureIdGet(pInfo, &id)) {
                ORBA_LOG(LOG_ERR, "ORBASAS: Failed to get enclosure id, it may not be assigned yet %llx",
                         pInfo->enclosureUnique);
                id = 0;
            }
            if (!room(4)) {
                return -1;
            }
            Put32(p + off, static_cast<uint32_t>(id));
            off += 4;
        }
        // The next node starts right where this block ends. Blocks are not padded, so a node may
        // lie at any offset, which is why fields are written and read bytewise.
        if (nullptr != pNode->pNext) {
            Put64(pNodeImage + 8, Address(p + off));
        }
    }
    if (!room(ORBA_ENC_LIST_TRAILER_LEN)) {
        return -1;
    }
    memcpy(p + off, kTrailer, sizeof kTrailer);
    off += ORBA_ENC_LIST_TRAILER_LEN;
    return static_cast<int>(off);
}

// Works in place on the buffer the serializer filled, at the same address, because it recognises
// links by their falling inside the block. cbBlock may include the trailer.
int ORBAEnclosureListPointerToOffset(void *pBlock, int cbBlock)
{
    if (nullptr == pBlock || ORBA_ENC_NODE_IMAGE_LEN > cbBlock) {
        return -1;
    }
    auto *p = static_cast<unsigned char *>(pBlock);
    if (1 != Get32(p + 20)) {
        return -1;
    }
    const uint64_t base = Address(p);
    const uint64_t limit = base + static_cast<uint64_t>(cbBlock);
    // Rewrites a link as its distance from the given start: with the node at 0x5000, a next
    // address of 0x5400 becomes 0x400. Zero stays zero, and a value outside the block is left as
    // it is.
    auto relative = [&](unsigned char *pField, uint64_t from) {
        uint64_t v = Get64(pField);
        if (0 != v && v >= base && v < limit) {
            Put64(pField, v - from);
        }
    };
    unsigned char *pNode = p;
    for (;;) {
        // All three are taken before the fields are rewritten below; afterwards the node holds
        // offsets and the walk could not find its successor from them.
        uint64_t nodeAt = Address(pNode);
        uint64_t recAt = Get64(pNode);
        uint64_t nextAt = Get64(pNode + 8);
        if (0 != recAt && recAt >= base && recAt + ORBA_ENC_RECORD_IMAGE_LEN <= limit) {
            unsigned char *pRec = p + (recAt - base);
            for (size_t field : {kRecDiskId, kRecCacheId, kRecWidePort, kRecHba, kRecExpander}) {
                relative(pRec + field, recAt);
            }
            // The chain links become the distance to the next image (not 0 while one follows),
            // so that the same list always gives the same bytes.
            for (auto [field, next, cbImage] : {std::tuple{kRecHba, kHbaNext, size_t{ORBA_ENC_HBA_IMAGE_LEN}},
                                                std::tuple{kRecExpander, kExpanderNext,
                                                           size_t{ORBA_ENC_EXPANDER_IMAGE_LEN}}}) {
                // Already an offset from the record at this point, as the loop above has converted
                // the chain heads.
                uint64_t off = Get64(pRec + field);
                unsigned char *pImage = 0 == off ? nullptr : pRec + off;
                // Steps by the image size instead of by the stored address, which works because
                // the serializer puts the images of one chain back to back. The last image keeps
                // its zero link.
                while (nullptr != pImage && pImage + cbImage <= p + cbBlock && 0 != Get64(pImage + next)) {
                    Put64(pImage + next, cbImage);
                    pImage += cbImage;
                }
            }
        }
        relative(pNode, nodeAt);
        relative(pNode + 8, nodeAt);
        // Only a step forward is accepted, so the walk ends.
        if (0 == nextAt || nextAt < base || nextAt + ORBA_ENC_NODE_IMAGE_LEN > limit || nextAt <= nodeAt) {
            break;
        }
        pNode = p + (nextAt - base);
    }
    return 0;
}

// Expects the data without its trailer, since the last block is taken to reach to the end of
// cbBlock. On success the caller owns one allocation, whose start is the first node; after a
// failed check or allocation *ppList is null.
int ORBAEnclosureListOffsetToPointer(const void *pBlock, int cbBlock, ENCLOSURE_LIST **ppList)
{
    if (nullptr == pBlock || nullptr == ppList || 0 >= cbBlock) {
        return -1;
    }
    *ppList = nullptr;
    const auto *pImage = static_cast<const unsigned char *>(pBlock);
    const size_t cbData = static_cast<size_t>(cbBlock);
    // First pass: check every block and size the allocation.
    size_t cbTotal = 0;
    size_t nBlocks = 0;
    for (size_t node = 0;;) {
        BlockView v{};
        if (!BlockCheck(pImage, cbData, node, &v)) {
            return -1;
        }
        cbTotal += DecodedSize(v);
        // The first block is counted in any case, so the allocation below is never of size 0.
        ++nBlocks;
        if (v.end == cbData || 0 == Get32(pImage + node + 8)) {
            break;
        }
        // BlockCheck accepts a next block only at least one node length further on, so each round
        // advances.
        node = v.end;
    }
    auto *pOut = static_cast<unsigned char *>(calloc(1, cbTotal));
    if (nullptr == pOut) {
        return -1;
    }
    // Second pass: the same walk fills the allocation.
    size_t pos = 0;
    ENCLOSURE_LIST *pPrev = nullptr;
    for (size_t node = 0, i = 0; i < nBlocks; ++i) {
        BlockView v{};
        // The result needs no second look, as the same bytes passed in the first pass. This holds
        // only while nobody changes the block between the passes, so pass private memory, not a
        // shared mapping.
        BlockCheck(pImage, cbData, node, &v);
        ENCLOSURE_LIST *pNode = BlockFill(pImage, v, pOut + pos);
        if (nullptr != pPrev) {
            pPrev->pNext = pNode;
        }
        pPrev = pNode;
        pos += DecodedSize(v);
        node = v.end;
    }
    *ppList = reinterpret_cast<ENCLOSURE_LIST *>(pOut);
    return 0;
}

// Returns 0 or 1, never -1, and does not say why it refused: a wrong size, another trailer, a
// failed check and a failed allocation all give 1. ORBAEnclosureListGetFromFile answers that with
// a new enumeration.
int ORBAEnclosureListImageDecode(const void *pImage, size_t cbImage, ENCLOSURE_LIST **ppList)
{
    if (nullptr == ppList) {
        return 1;
    }
    *ppList = nullptr;
    // The lower bound keeps the subtraction for the trailer from wrapping and leaves at least one
    // node. The upper bound refuses a file that was too large, for which the reader delivers
    // ORBA_ENC_LIST_IMAGE_MAX + 1 bytes.
    if (nullptr == pImage || ORBA_ENC_LIST_TRAILER_LEN + ORBA_ENC_NODE_IMAGE_LEN > cbImage ||
        ORBA_ENC_LIST_IMAGE_MAX < cbImage) {
        return 1;
    }
    const auto *p = static_cast<const unsigned char *>(pImage);
    if (0 != memcmp(p + cbImage - ORBA_ENC_LIST_TRAILER_LEN, kTrailer, sizeof kTrailer)) {
        return 1;
    }
    return 0 == ORBAEnclosureListOffsetToPointer(p, static_cast<int>(cbImage - ORBA_ENC_LIST_TRAILER_LEN), ppList)
               ? 0
               : 1;
}
