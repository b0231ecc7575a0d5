/*
 * Puts enumerated enclosures into chain order and judges the links between them.
 * ORBAEnclosureEnumByValidLink enumerates, picks a sorter by the head's model and runs it; the
 * sorter starts at the head, moves accepted nodes one by one into a new list and frees the rest.
 * On the way, ports that lead the wrong way get blLinkIsValid cleared in the enclosure's own port
 * records, while *pValid speaks for the chain as a whole. The checks rely on local type, target
 * type and target address, so the port records must be filled before a sort.
 */
#include "enclosure/topology.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <syslog.h>
#include <vector>

#include "core/capability.h"
#include "core/error.h"
#include "core/file.h"
#include "dev/sys_roots.h"
#include "enclosure/enclosure_list.h"
#include "enclosure/firmware.h"
#include "enclosure/index_record.h"
#include "enclosure/model_lookup.h"
#include "enclosure/model_tables.h"
#include "enclosure/ses_pages.h"
#include "enclosure/sys_readers.h"

namespace {

// Names are compared after the cut at "-j", so entries carry no such suffix. On these platforms an
// external enclosure is expected to report board location 1.
constexpr const char *kBoardOnePlatforms[] = {"WB8140", "QB39485kb+", "WB8390", "WB7360", "WB2734", "WB2859",
                                              "BL8390", "BL8415",     "WB8415", "PN8390", "BL2859", "PN2859"};
// On these platforms the expected location depends on which controller is running, see NtbSideGet,
// and ExternalIsBlock lets just one external model through.
constexpr const char *kDualControllerPlatforms[] = {"VELMOR", "BL8275n"};

// The array size is deduced, so a new table entry needs no count. The comparison is whole and
// case-sensitive: "VELMOR" matches, "velmor" or a longer name does not.
template <size_t N>
bool InList(const char *const (&list)[N], const char *sz)
{
    for (const char *szItem : list) {
        if (0 == strcmp(szItem, sz)) {
            return true;
        }
    }
    return false;
}

// These models may follow one another in one chain. The sorter applies the group both ways: after
// a member the next external enclosure must be a member too, and after any other model it must be
// that very model.
bool Mixable(int model)
{
    return ORBA_QK4925sas == model || ORBA_QK7583sas == model || ORBA_QKN4938sas == model || ORBA_WK7596 == model ||
           ORBA_QK4957sas == model;
}

// The controller side of a dual-controller head: 0 or 1, -1 while unknown. Read once per process.
int gNtbSide = -1;

// The first line with "Connection Topology" decides: USD gives 0, DSD gives 1. Just a known side
// is remembered; after a failed read or an unknown topology gNtbSide stays -1 and the next call
// reads the entry again.
int NtbSideGet()
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_dual_link";
    if (0 <= gNtbSide) {
        return gNtbSide;
    }
    // The whole file in one read, as a debugfs file hands it over; its lines are taken as fgets(3)
    // would take them into 512 bytes.
    constexpr size_t kInfoMax = 64 * 1024;
    std::vector<char> info(kInfoMax);
    const ssize_t cbInfo = ORBASysfsOpen().ReadRaw(ORBA_NTB_INFO_ENTRY, info.data(), info.size());
    if (0 > cbInfo) {
        ORBA_LOG(LOG_ERR, "Open ntb info (/sys/%s) faild.", ORBA_NTB_INFO_ENTRY);
        return -1;
    }
    // The text ends at the first zero byte or at the number of bytes read, whichever comes first.
    std::string_view rest(info.data(), strnlen(info.data(), cbInfo));
    while (!rest.empty()) {
        constexpr size_t kLineMax = 511;
        const size_t newline = rest.find('\n');
        // Takes the newline along, and at most 511 bytes: a line of 600 bytes is handled as pieces
        // of 511 and 89. At least one byte is taken from a non-empty rest, so the loop always
        // ends.
        const size_t cbLine = std::min(std::string_view::npos == newline ? rest.size() : newline + 1, kLineMax);
        char szLine[kLineMax + 1];
        memcpy(szLine, rest.data(), cbLine);
        szLine[cbLine] = '\0';
        rest.remove_prefix(cbLine);
        if (nullptr == strstr(szLine, "Connection Topology")) {
            continue;
        }
        if (nullptr != strstr(szLine, "NTB_TOPO_B2B_USD")) {
            gNtbSide = 0;
        } else if (nullptr != strstr(szLine, "NTB_TOPO_B2B_DSD")) {
            gNtbSide = 1;
        } else {
            szLine[strcspn(szLine, "\n")] = '\0';
            ORBA_LOG(LOG_ERR, "Unknown link status:%s.", szLine);
        }
        return gNtbSide;
    }
    ORBA_LOG(LOG_ERR, "Fail to find location from ntb info.");
    return -1;
}

// -1 when the platform cannot be read, 1 blocked, 0 allowed.
int ExternalIsBlock(const ENCLOSURE_INFO *pInfo, const ENCLOSURE_INFO *pHead)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_dual_link";
    char szPlatform[128] = "";
    if (0 > OrbaHWVersionGet(szPlatform, sizeof szPlatform)) {
        ORBA_LOG(LOG_ERR, "OrbaHWVersionGet failed");
        ORBA_LOG(LOG_ERR, "ExternalIsBlock() failed.");
        return -1;
    }
    // The model rule works both ways: a dual-controller platform allows ORBA_QKN4938sas and
    // nothing else, and other platforms refuse it. One more pair is refused there, ORBA_QK4852sas
    // in a chain headed by ORBA_QB39471kbp.
    if (InList(kDualControllerPlatforms, szPlatform)) {
        return ORBA_QKN4938sas != pInfo->modelID ? 1 : 0;
    }
    if (ORBA_QKN4938sas == pInfo->modelID) {
        return 1;
    }
    return (ORBA_QK4852sas == pInfo->modelID && nullptr != pHead && ORBA_QB39471kbp == pHead->modelID) ? 1 : 0;
}

// -1 on a read failure, 1 when the enclosure reports the wrong board location, 0 otherwise.
int ExternalIsInvalidLocation(const ENCLOSURE_INFO *pInfo)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_dual_link";
    // The exempt models and the skip file are settled before the platform name or the enclosure is
    // read, so a read that fails cannot stop the sort in these cases.
    if (ORBA_QK2968sas == pInfo->modelID || ORBA_WK7596 == pInfo->modelID || ORBA_QK4957sas == pInfo->modelID) {
        return 0;
    }
    if (1 == OLIBCFileExist(ORBA_ENC_NO_CHECK_LOC)) {
        ORBA_LOG(LOG_ERR, "Skip board location check");
        return 0;
    }
    char szPlatform[128] = "";
    if (0 > ORBAEnclosurePlatformNameRead(szPlatform, sizeof szPlatform, true)) {
        ORBA_LOG(LOG_ERR, "Fail to get model name from /proc/%s.", ORBA_ENC_HW_VERSION_ENTRY);
        ORBA_LOG(LOG_ERR, "Fail to check is invalid board location");
        return -1;
    }
    int expected = 0;
    if (InList(kBoardOnePlatforms, szPlatform)) {
        expected = 1;
    } else if (InList(kDualControllerPlatforms, szPlatform)) {
        int side = NtbSideGet();
        if (0 > side) {
            ORBA_LOG(LOG_ERR, "Fail to get controller location on NTB");
            ORBA_LOG(LOG_ERR, "Fail to check is invalid board location");
            return -1;
        }
        // Side 0 expects location 1 and side 1 expects location 2. A platform in neither table has
        // no expectation and passes without asking the enclosure.
        expected = 0 == side ? 1 : 2;
    } else {
        return 0;
    }
    int loc = 0;
    if (0 > ORBAEnclosureBoardLocGet(pInfo, &loc)) {
        ORBA_LOG(LOG_ERR, "Fail to get enclosure board location : %llx.", pInfo->enclosureUnique);
        if (1 != expected || InList(kDualControllerPlatforms, szPlatform)) {
            ORBA_LOG(LOG_ERR, "Fail to check dual controller external controller: %llx.", pInfo->enclosureUnique);
        }
        ORBA_LOG(LOG_ERR, "Fail to check is invalid board location");
        return -1;
    }
    return loc == expected ? 0 : 1;
}

// 1 when a host port of the system leads the wrong way (marked invalid), 0 when all are right, -1.
int MpHostPortIsValid(ENCLOSURE_INFO *pInfo)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_dual_link";
    bool blInvalid = false;
    for (const HBA_INFO_LIST *pHba = pInfo->HBAInfoList; nullptr != pHba; pHba = pHba->pNext) {
        HBA_MODEL_SPEC *pModelRow = nullptr;
        if (0 > ORBAEnclosureDirectHostSpecGet(pHba->HBAModelID, &pModelRow)) {
            ORBA_LOG(LOG_ERR, "Failed to get model spec: %d", pHba->HBAModelID);
            ORBA_LOG(LOG_ERR, "MpHostPortIsValid error");
            return -1;
        }
        if (nullptr != pModelRow->hostPortWideIdx) {
            // The first wide-port index of the model row is checked. An index outside the port
            // array, or a port with nothing attached (targetUnique 0), counts as right.
            int i = pModelRow->hostPortWideIdx[0];
            if (0 <= i && i < pInfo->widePortNumber && nullptr != pInfo->widePortInfo &&
                0 != pInfo->widePortInfo[i].targetUnique) {
                // The expectation concerns the far end of the cable: hostPortType 1 wants an
                // uplink there, other values want a downlink.
                int expected = 1 == pModelRow->hostPortType ? ORBA_SAS_UPLINK : ORBA_SAS_DOWNLINK;
                if (pInfo->widePortInfo[i].targetPortType != expected) {
                    pInfo->widePortInfo[i].blLinkIsValid = FALSE;
                    blInvalid = true;
                }
            }
        }
        ORBAEnclosureDirectHostSpecFree(pModelRow);
    }
    return blInvalid ? 1 : 0;
}

// 1 when every downlink port had to be marked (and one was), 0 otherwise, -1.
int GeneralDownPortIsValid(ENCLOSURE_INFO *pInfo)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_dual_link";
    int nPorts = ORBAEnclosurePortCountGet(pInfo);
    if (0 > nPorts) {
        ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosurePortCountGet().");
        ORBA_LOG(LOG_ERR, "GeneralDownPortIsValid error");
        return -1;
    }
    int nDown = 0;
    int nMarked = 0;
    const WIDEPORT_INFO *pPrev = nullptr;
    for (int i = 0; nullptr != pInfo->widePortInfo && i < nPorts; ++i) {
        WIDEPORT_INFO &port = pInfo->widePortInfo[i];
        if (ORBA_SAS_DOWNLINK != port.localPortType) {
            continue;
        }
        ++nDown;
        if (0 == port.targetUnique) {
            continue;
        }
        // A wired downlink has to end at an uplink. Compared with the wired downlink before it, it
        // must also reach the same enclosure at the same or a higher port: far ports 1 then 2
        // pass, while 2 then 1 gets the second one marked.
        bool blGood = ORBA_SAS_UPLINK == port.targetPortType &&
                      (nullptr == pPrev ||
                       (port.targetUnique == pPrev->targetUnique && port.targetPhyUsage >= pPrev->targetPhyUsage));
        if (!blGood) {
            port.blLinkIsValid = FALSE;
            ++nMarked;
        }
        // Moves on after a marked port too, so the next one is compared with the last wired
        // downlink whether or not that one was good.
        pPrev = &port;
    }
    // Empty downlinks count in nDown but are never marked. With one bad and one empty downlink it
    // is 1 of 2 and the result is 0, though the bad port stays marked; with both bad it is 2 of 2
    // and the result is 1.
    return (0 < nMarked && nMarked == nDown) ? 1 : 0;
}

// Marks invalid the downlinks of the previous enclosure that lead to pSkipped.
int PreviousDownLinksMark(ENCLOSURE_LIST *pPrev, const ENCLOSURE_INFO *pSkipped)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_dual_link";
    // Nothing has been taken yet when the refused enclosure is the first one, so there is no link
    // to mark and that is no error.
    if (nullptr == pPrev || nullptr == pSkipped) {
        return 0;
    }
    if (0 > DownLinkIsVaild(pPrev->pEncInfo, pSkipped->enclosureUnique)) {
        ORBA_LOG(LOG_ERR, "Enclosure Set DownLink invalid fail");
        return -1;
    }
    return 0;
}

// Whether the ordered list already holds an enclosure of that node's unique id: an expander that
// answers with the address of one taken before (a loop, or a twin of one name) is never taken again.
bool TakenBefore(ENCLOSURE_LIST *pOrdered, const ENCLOSURE_LIST *pNode)
{
    // An empty list, a node without a record and an id of 0 cannot prove a repeat and count as not
    // taken.
    ENCLOSURE_INFO *pSame = nullptr;
    return nullptr != pOrdered && nullptr != pNode && nullptr != pNode->pEncInfo &&
           0 != pNode->pEncInfo->enclosureUnique &&
           0 == ORBAEnclosureGet(pOrdered, &pSame, pNode->pEncInfo->enclosureUnique) && nullptr != pSame;
}

// True when the enclosure has exactly one native enclosure and that one is of the secondary type.
// The count is tested first, so entry 0 is read just when it is meant to be there.
bool SecondaryPathOnly(const ENCLOSURE_INFO *pInfo)
{
    return 1 == pInfo->nativeEncNumber && nullptr != pInfo->pNativeEnclosures[0] &&
           ORBA_SAS_ENC_TYPE_MP_SECONDARY_NATIVE == pInfo->pNativeEnclosures[0]->encType;
}

}  // namespace

int ORBAEnclosureUniqueGet(const ENCLOSURE_INFO *pInfo, ENCLOSURE_UNIQUE_ID *pUnique)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_unique_get";
    if (nullptr == pInfo || nullptr == pUnique) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    *pUnique = pInfo->enclosureUnique;
    return 0;
}

// Picks one of the enclosure's SES devices through ORBAEnclosureHandlerSelect and asks that device
// for the location. Both steps talk about the live enclosure, so -1 can also mean that no device
// was usable or that it gave no answer.
int ORBAEnclosureBoardLocGet(const ENCLOSURE_INFO *pInfo, int *pLoc)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_board_loc_get";
    if (nullptr == pInfo || nullptr == pLoc) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szDevice[64] = "";
    if (0 > ORBAEnclosureHandlerSelect(pInfo, szDevice, sizeof szDevice)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureHandlerSelect() failed.");
        return -1;
    }
    if (0 > ORBASESBoardLocGet(szDevice, pLoc)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBASESBoardLocGet() failed.");
        return -1;
    }
    return 0;
}

// Marks as invalid every downlink of pInfo that leads to target; it does not test a link. The
// result is 0 whether or not a port matched. A target of 0 would also match downlinks with nothing
// attached, so pass a real id.
int DownLinkIsVaild(ENCLOSURE_INFO *pInfo, ENCLOSURE_UNIQUE_ID target)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_dual_link";
    if (nullptr == pInfo) {
        ORBA_LOG(LOG_ERR, "Error parameter for DownLinkIsVaild().");
        return -1;
    }
    int nPorts = ORBAEnclosurePortCountGet(pInfo);
    if (0 > nPorts) {
        ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosurePortCountGet().");
        return -1;
    }
    for (int i = 0; nullptr != pInfo->widePortInfo && i < nPorts; ++i) {
        WIDEPORT_INFO &port = pInfo->widePortInfo[i];
        if (ORBA_SAS_DOWNLINK == port.localPortType && target == port.targetUnique) {
            port.blLinkIsValid = FALSE;
        }
    }
    return 0;
}

// Tells whether a downlink of pEnc is cabled to a downlink of pOther, looking at pEnc's ports
// alone. An internal pEnc always gives 0, and so do null arguments, after a log line.
int DownLinkPairIsConnected(const ENCLOSURE_INFO *pEnc, const ENCLOSURE_INFO *pOther)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_dual_link";
    if (nullptr == pEnc || nullptr == pOther) {
        ORBA_LOG(LOG_ERR, "Error parameter.");
        return 0;
    }
    if (1 == pEnc->isInternal) {
        return 0;
    }
    for (int i = 0; nullptr != pEnc->widePortInfo && i < pEnc->widePortNumber; ++i) {
        const WIDEPORT_INFO &port = pEnc->widePortInfo[i];
        if (ORBA_SAS_DOWNLINK == port.localPortType && ORBA_SAS_DOWNLINK == port.targetPortType &&
            port.targetUnique == pOther->enclosureUnique) {
            return 1;
        }
    }
    return 0;
}

// Walks from the head of *pList and moves each accepted enclosure to *pOut, checking model mix,
// platform, board location, firmware, index record and links on the way. Nodes that are refused,
// skipped or not reached stay in *pList, so afterwards the caller owns both lists, on -1 as well.
// A chain cut short still returns 0; *pValid carries the verdict where one is given.
int ORBAEnclosureListSortedDualLinkGet(ENCLOSURE_LIST **pList, ENCLOSURE_LIST **pOut, int *pValid, int)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_dual_link_get";
    if (nullptr == pList || nullptr == pOut || nullptr == pValid) {
        ORBA_LOG(LOG_ERR, "Error parameter for ORBAEnclosureListSortedDualLinkGet()");
        return -1;
    }
    ENCLOSURE_LIST *pOrdered = nullptr;
    *pOut = nullptr;
    int encMax = ORBAEnclosureEncMaxGet();
    ENCLOSURE_LIST *pHead = nullptr == *pList ? nullptr : EncHeadGet(*pList);
    if (0 >= encMax || nullptr == pHead) {
        return -1;
    }
    const bool blMultipath = 1 == OLIBCConfSupportMultipath();
    ENCLOSURE_INFO *pHeadInfo = pHead->pEncInfo;
    int running = 0;
    int prevModel = -1;
    ENCLOSURE_LIST *pPrevTaken = nullptr;
    int steps = 0;
    // Every exit from here on goes through done, so the nodes moved so far reach the caller. A
    // plain return would leave them in neither list.
    auto done = [&](int rc) {
        *pOut = pOrdered;
        return rc;
    };
    ENCLOSURE_LIST *pNode = pHead;
    while (nullptr != pNode) {
        ENCLOSURE_INFO *pInfo = pNode->pEncInfo;
        bool blSkip = false;
        if (nullptr != pInfo && 1 != pInfo->isInternal) {
            // Internal enclosures do not set prevModel, so the first external one is free to be of
            // any model and each later one is held against the external one before it.
            if (-1 != prevModel &&
                (Mixable(prevModel) ? !Mixable(pInfo->modelID) : pInfo->modelID != prevModel)) {
                *pValid = 0;
                return done(0);
            }
            prevModel = pInfo->modelID;
            int blocked = ExternalIsBlock(pInfo, pHeadInfo);
            if (0 > blocked) {
                return done(-1);
            }
            if (1 == blocked) {
                return done(0);
            }
            int invalid = ExternalIsInvalidLocation(pInfo);
            if (0 > invalid) {
                return done(-1);
            }
            if (1 == invalid) {
                *pValid = 0;
                // The refused enclosure is not moved, so the fault is shown on the last accepted
                // one, at the downlinks that lead to it.
                if (0 > PreviousDownLinksMark(pPrevTaken, pInfo)) {
                    return done(-1);
                }
                return done(0);
            }
            int upToDate = 0;
            if (0 > ORBAEnclosureFirmwareIsUpToDate(pInfo, &upToDate)) {
                ORBA_LOG(LOG_ERR, "Failed to check is firmware up to date: %llx", pInfo->enclosureUnique);
                return done(-1);
            }
            if (!upToDate) {
                return done(0);
            }
        }
        if (blMultipath) {
            if (nullptr == pInfo || nullptr == pHeadInfo) {
                ORBA_LOG(LOG_ERR, "parameters error");
                return done(-1);
            }
            // An internal enclosure uses up one index without an entry in the record, so the first
            // external one behind a single internal head is offered index 1.
            if (1 == pInfo->isInternal) {
                ++running;
            } else {
                int recorded = running;
                int rc = ORBAEnclosureIndexGetFromRecord(pInfo, &recorded);
                if (0 > rc) {
                    return done(-1);
                }
                // An index on record wins over the counted one: with running at 2 and 5 on record,
                // this enclosure keeps 5 and the next one is offered 6.
                if (1 == rc) {
                    running = recorded;
                    if (0 > ORBAEnclosureAddIndexToRecord(pInfo, running)) {
                        return done(-1);
                    }
                    ++running;
                } else if (SecondaryPathOnly(pInfo)) {
                    // An enclosure reached over its secondary path alone does not join the chain.
                    // If it is cabled downlink to downlink with the head, the head's side of that
                    // link is marked as well.
                    if (1 == DownLinkPairIsConnected(pInfo, pHeadInfo) &&
                        0 > DownLinkIsVaild(pHeadInfo, pInfo->enclosureUnique)) {
                        ORBA_LOG(LOG_ERR, "SECONDARY_PATH Enclosure Set DownLink invalid fail");
                        return done(-1);
                    }
                    // A skipped node stays in *pList, but the walk goes on from it to its
                    // neighbour.
                    blSkip = true;
                } else {
                    // Check, section and digit under one hold of the record's lock.
                    int check = ORBAEnclosureIndexCheckAndAdd(pInfo, running);
                    // 1 accepts the index and moves the count on, 2 leaves the enclosure out
                    // without ending the walk, and other answers are errors.
                    if (1 == check) {
                        ++running;
                    } else if (2 == check) {
                        blSkip = true;
                    } else {
                        ORBA_LOG(LOG_ERR, "some error occurred when index validation check, EncIdx=%d, %llx", running,
                                 pInfo->enclosureUnique);
                        return done(-1);
                    }
                }
            }
        }
        if (blSkip) {
            if (0 > PreviousDownLinksMark(pPrevTaken, pInfo)) {
                return done(-1);
            }
        } else {
            // The move comes before the link checks, so an enclosure with bad downlinks stays in
            // the result with its ports marked and the chain ends behind it.
            if (0 > ORBAEnclosureListRemove(pList, pNode) || 0 > ORBAEnclosureListAdd(&pOrdered, pNode)) {
                return done(-1);
            }
            if (nullptr == pInfo || nullptr == pHeadInfo) {
                ORBA_LOG(LOG_ERR, "Error parameter for DownLinkIsVaild().");
                return done(-1);
            }
            int bad = 0;
            if (1 == pInfo->isInternal && blMultipath) {
                bad = MpHostPortIsValid(pInfo);
            } else if (blMultipath && 1 == DownLinkPairIsConnected(pInfo, pHeadInfo)) {
                // A downlink-to-downlink cable to the head is allowed with multipath.
                // GeneralDownPortIsValid would mark such a port because its far end is no uplink,
                // so it is not called here.
                bad = 0;
            } else {
                bad = GeneralDownPortIsValid(pInfo);
            }
            if (0 > bad) {
                return done(-1);
            }
            if (1 == bad) {
                *pValid = 0;
                return done(0);
            }
            pPrevTaken = pNode;
        }
        // pNode may already have left *pList, but it is still a live node and is used as the place
        // to search on from. Once *pList is empty there is no neighbour to look for.
        ENCLOSURE_LIST *pNext = nullptr == *pList ? nullptr : EncListNextGet(*pList, pNode, pHead);
        if (TakenBefore(pOrdered, pNext)) {
            ORBA_LOG(LOG_ERR, "find same enclosure %llx in the chain again, probably unsupported topology",
                     pNext->pEncInfo->enclosureUnique);
            *pValid = 0;
            return done(0);
        }
        ++steps;
        // Reaching the end and reaching the step limit both count as a valid chain. The limit also
        // ends a walk that returns to a skipped enclosure, which TakenBefore does not see because
        // it is not in pOrdered.
        if (nullptr == pNext || steps > encMax || nullptr == *pList) {
            *pValid = 1;
            return done(0);
        }
        pNode = pNext;
    }
    *pValid = 1;
    return done(0);
}

// Replaces *pList by its ordered part and frees the nodes that were not taken, so pointers the
// caller kept into the old list may be dead. This happens on failure too: *pList then holds what
// had been ordered so far and is still the caller's to free.
int ORBAEnclosureListSortDualLink(ENCLOSURE_LIST **pList, int *pValid)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_dual_link";
    if (nullptr == pList || nullptr == pValid) {
        ORBA_LOG(LOG_ERR, "Error parameter for ORBAEnclosureListSortDualLink()");
        return -1;
    }
    ENCLOSURE_LIST *pOrdered = nullptr;
    int rc = ORBAEnclosureListSortedDualLinkGet(pList, &pOrdered, pValid, 0);
    ORBAEnclosureListFree(*pList);
    *pList = pOrdered;
    return rc;
}

// Sorts a chain in which every enclosure has to report the same board location as the head. The
// first one that differs ends the walk: with the head at 1 and the next at 2, the links leading to
// that next one are marked and *pValid becomes 0. As in the dual-link sorter, *pList is replaced
// by the ordered part once finish runs.
int ORBAEnclosureListSortBananaSplit(ENCLOSURE_LIST **pList, int *pValid)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_banana_split";
    if (nullptr == pList || nullptr == pValid) {
        ORBA_LOG(LOG_ERR, "Error parameter for ORBAEnclosureListSort()");
        return -1;
    }
    int encMax = ORBAEnclosureEncMaxGet();
    if (0 >= encMax) {
        return -1;
    }
    ENCLOSURE_LIST *pOrdered = nullptr;
    auto finish = [&](int rc) {
        ORBAEnclosureListFree(*pList);
        *pList = pOrdered;
        return rc;
    };
    // An empty list is a valid chain and not an error.
    ENCLOSURE_LIST *pHead = nullptr == *pList ? nullptr : EncHeadGet(*pList);
    if (nullptr == pHead) {
        *pValid = 1;
        return finish(0);
    }
    int headLoc = 0;
    ENCLOSURE_LIST *pPrev = nullptr;
    ENCLOSURE_LIST *pNode = pHead;
    for (int steps = 0; nullptr != pNode && steps < encMax; ++steps) {
        ENCLOSURE_INFO *pInfo = pNode->pEncInfo;
        ENCLOSURE_UNIQUE_ID unique = 0;
        if (0 > ORBAEnclosureUniqueGet(pInfo, &unique)) {
            if (nullptr == pInfo) {
                ORBA_LOG(LOG_ERR, "Error parameter for UpLinkIsVaild().");
            }
            ORBA_LOG(LOG_ERR, "Failed to get enclosure unique");
            return finish(-1);
        }
        int loc = 0;
        if (0 > ORBAEnclosureBoardLocGet(pInfo, &loc)) {
            ORBA_LOG(LOG_ERR, "Failed to ORBAEnclosureBoardLocGet of %llx", unique);
            return finish(-1);
        }
        // The head sets the reference location. For later nodes pPrev is never null, because it is
        // set before pNode moves on.
        if (pNode == pHead) {
            headLoc = loc;
        } else {
            if (0 > ORBAEnclosurePortCountGet(pPrev->pEncInfo)) {
                ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosurePortCountGet().");
                return finish(-1);
            }
            if (loc != headLoc) {
                DownLinkIsVaild(pPrev->pEncInfo, unique);
                *pValid = 0;
                return finish(0);
            }
        }
        // The node is moved before its own downlinks are judged, so it stays in the result even
        // when the walk ends at it.
        if (0 > ORBAEnclosureListRemove(pList, pNode) || 0 > ORBAEnclosureListAdd(&pOrdered, pNode)) {
            return finish(-1);
        }
        int nPorts = ORBAEnclosurePortCountGet(pInfo);
        if (0 > nPorts) {
            ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosurePortCountGet().");
            return finish(-1);
        }
        int nDown = 0;
        int nMarked = 0;
        for (int i = 0; nullptr != pInfo->widePortInfo && i < nPorts; ++i) {
            WIDEPORT_INFO &port = pInfo->widePortInfo[i];
            if (ORBA_SAS_DOWNLINK != port.localPortType) {
                continue;
            }
            ++nDown;
            // Looks at the far port's type alone; unlike GeneralDownPortIsValid it does not ask
            // that the downlinks share a target or rise in port order. An empty downlink is
            // counted but not marked, so one bad and one empty port give 1 of 2 and the walk goes
            // on.
            if (0 != port.targetUnique && ORBA_SAS_UPLINK != port.targetPortType) {
                port.blLinkIsValid = FALSE;
                ++nMarked;
            }
        }
        if (0 == nPorts || nMarked == nDown) {
            *pValid = 0;
            return finish(0);
        }
        pPrev = pNode;
        pNode = nullptr == *pList ? nullptr : EncListNextGet(*pList, pNode, pHead);
        if (TakenBefore(pOrdered, pNode)) {
            ORBA_LOG(LOG_ERR, "find same enclosure %llx in the chain again, probably unsupported topology",
                     pNode->pEncInfo->enclosureUnique);
            *pValid = 0;
            return finish(0);
        }
    }
    *pValid = 1;
    return finish(0);
}

// Sorts two chains that hang on the same system and joins them, the second behind the first. The
// dual-link walk runs once, then again over the nodes it left, where a new head is found. The
// return value is that of the first walk, and the first chain is kept even when the second adds
// nothing.
int ORBAEnclosureListSortDualChain(ENCLOSURE_LIST **pList, int *pValid)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_dual_chain";
    if (nullptr == pList || nullptr == pValid) {
        ORBA_LOG(LOG_ERR, "Error parameter for ORBAEnclosureListSortDualChain()");
        return -1;
    }
    ENCLOSURE_LIST *pFirst = nullptr;
    int rc = ORBAEnclosureListSortedDualLinkGet(pList, &pFirst, pValid, 0);
    if (nullptr != *pList) {
        ENCLOSURE_LIST *pSecond = nullptr;
        // Starts at 1 because the walk has exits that return 0 without writing the flag, such as a
        // blocked enclosure or firmware that is not up to date. The value counts just when both
        // chains hold nodes.
        int validSecond = 1;
        ORBAEnclosureListSortedDualLinkGet(pList, &pSecond, &validSecond, 0);
        if (nullptr != pFirst && nullptr != pSecond) {
            if (0 == validSecond) {
                *pValid = 0;
            }
            while (nullptr != pSecond) {
                ENCLOSURE_LIST *pNode = pSecond;
                ENCLOSURE_UNIQUE_ID unique = 0;
                ENCLOSURE_INFO *pSame = nullptr;
                if (nullptr == pNode->pEncInfo) {
                    ORBA_LOG(LOG_ERR, "failed to get enclosure info on the second chain");
                    break;
                }
                if (0 > ORBAEnclosureUniqueGet(pNode->pEncInfo, &unique)) {
                    ORBA_LOG(LOG_ERR, "failed to get enclosure unique on the second chain");
                    break;
                }
                // An enclosure already in the first chain ends the joining; it and the nodes
                // behind it stay in pSecond. An id of 0 is not compared.
                if (0 != unique && 0 == ORBAEnclosureGet(pFirst, &pSame, unique) && nullptr != pSame) {
                    ORBA_LOG(LOG_ERR, "find same enclosure %llx in first chain, probably unsupported topology", unique);
                    break;
                }
                // The successor is read before the add, which puts pNode into the other list.
                pSecond = pNode->pNext;
                ORBAEnclosureListAdd(&pFirst, pNode);
            }
        }
        // Frees what was not joined: the rest after a break, or the whole second chain when the
        // first one is empty.
        ORBAEnclosureListFree(pSecond);
    }
    ORBAEnclosureListFree(*pList);
    *pList = pFirst;
    return rc;
}

// Checks that each uplink port of the head enclosure leads to a plain host port. The model row of
// its first expander tells which ports are uplinks. An empty list is valid, while a head without
// expanders is an error.
int ORBAEnclosureHeadUplinkIsValid(ENCLOSURE_LIST *pList, int *pValid)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_enum_by_valid_link";
    if (nullptr == pValid) {
        return -1;
    }
    if (nullptr == pList) {
        *pValid = 1;
        return 0;
    }
    ENCLOSURE_LIST *pHead = EncHeadGet(pList);
    if (nullptr == pHead || nullptr == pHead->pEncInfo) {
        return -1;
    }
    const ENCLOSURE_INFO *pInfo = pHead->pEncInfo;
    if (nullptr == pInfo->expanderInfoList) {
        ORBA_LOG(LOG_ERR, "There's no expanderInfoList: %llu", pInfo->enclosureUnique);
        return -1;
    }
    int nPorts = ORBAEnclosurePortCountGet(pInfo);
    if (0 > nPorts) {
        ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosurePortCountGet().");
        return -1;
    }
    EXPANDER_MODEL_SPEC *pModelRow = nullptr;
    if (0 > ORBAEnclosureExpanderSpecGet(pInfo->expanderInfoList->expanderID, &pModelRow)) {
        ORBA_LOG(LOG_ERR, "Failed to get model spec of %d", pInfo->expanderInfoList->expanderID);
        return -1;
    }
    std::unique_ptr<EXPANDER_MODEL_SPEC, void (*)(EXPANDER_MODEL_SPEC *)> guard{pModelRow, ORBAEnclosureExpanderSpecFree};
    // Without the type table no uplink can be told from a downlink, so this is an error and not a
    // valid result; guard still frees the row.
    if (nullptr == pModelRow->portType) {
        if (pInfo->blPseudoEnc) {
            ORBA_LOG(LOG_ERR, "Pseudo Enclosure not support this function");
        } else {
            ORBA_LOG(LOG_ERR, "Error: encPortType is NULL");
        }
        return -1;
    }
    *pValid = 1;
    // The index runs through two arrays, the record's ports and the model row's types, so both
    // counts bound it.
    for (int i = 0; i < nPorts && i < pModelRow->widePortNumber && nullptr != pInfo->widePortInfo; ++i) {
        if (ORBA_SAS_UPLINK != pModelRow->portType[i]) {
            continue;
        }
        const WIDEPORT_INFO &port = pInfo->widePortInfo[i];
        // One uplink that is empty, leads to something other than a plain host port or was marked
        // during the sort is enough to make the head invalid.
        if (0 == port.targetUnique || ORBA_SAS_PHY_HOSTPORT != port.targetPhyUsage || !port.blLinkIsValid) {
            *pValid = 0;
            break;
        }
    }
    return 0;
}

// The model of the head enclosure alone picks the sorter. A null result means no head or a model
// without a sorter, and ORBAEnclosureEnumByValidLink treats that as a failure.
ORBA_ENC_LIST_SORT_FN ORBAEnclosureListSortFuncGet(ENCLOSURE_LIST *pList)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_sort_func_get";
    ENCLOSURE_LIST *pHead = nullptr == pList ? nullptr : EncHeadGet(pList);
    if (nullptr == pHead || nullptr == pHead->pEncInfo) {
        ORBA_LOG(LOG_ERR, "Can not find enclosure list's head");
        return nullptr;
    }
    int model = pHead->pEncInfo->modelID;
    // Model m is looked up in bit m - 1 of the mask: model 1 tests bit 0, which is set, and model
    // 2 tests bit 1, which is clear, so it goes on to the comparisons below. The range test comes
    // first and keeps the shift between 0 and 26; a negative or too large shift would be
    // undefined.
    if (1 <= model && model <= 27 && (0x47ef889u & (1u << (model - 1)))) {
        return ORBAEnclosureListSortDualLink;
    }
    if (ORBA_QKN4873sas == model || ORBA_QBN39471kbp == model) {
        return ORBAEnclosureListSortBananaSplit;
    }
    if (ORBA_QB39471Nkbp == model) {
        return ORBAEnclosureListSortDualChain;
    }
    ORBA_LOG(LOG_ERR, "Unknown model id as head %d", model);
    return nullptr;
}

// Enumerates, sorts by the head's model and hands the ordered list to the caller, who then owns
// it. A 0 with *pValid at 0 still delivers a list: the accepted part of the chain, with the
// offending links marked in its port records.
int ORBAEnclosureEnumByValidLink(ENCLOSURE_LIST **ppOut, int *pValid)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_enum_by_valid_link";
    if (nullptr == ppOut || nullptr == pValid) {
        ORBA_LOG(LOG_ERR, "Error parameter for ORBAEnclosureEnumByValidLink().");
        return -1;
    }
    ENCLOSURE_LIST *pList = nullptr;
    if (0 > ORBAEnclosureListEnum(&pList)) {
        ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosureListEnum().");
        *ppOut = nullptr;
        return -1;
    }
    if (nullptr == pList) {
        return 0;
    }
    ORBA_ENC_LIST_SORT_FN pfnSort = ORBAEnclosureListSortFuncGet(pList);
    // The sorter replaces pList even when it fails, so the free below releases the ordered part it
    // left behind; with no sorter it releases the list as enumerated.
    if (nullptr == pfnSort || 0 > pfnSort(&pList, pValid)) {
        ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosureListSort()");
        ORBAEnclosureListFree(pList);
        *ppOut = nullptr;
        return -1;
    }
    *ppOut = pList;
    return 0;
}
