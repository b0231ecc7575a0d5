/*
 * Reads an enclosure's SES pages and turns them into an element list and a summary of its state.
 * ORBASESProcessJoin has ORBASESReceiveDiag fetch page 1, which tells the element types and
 * counts, then page 2, whose 4-byte elements carry no type and are matched by order alone.
 * ORBASESEnclosureStatusGet walks that list twice, first to size its arrays and then to fill them.
 * List entries point into the caller's page buffer, whereas the summary is heap memory the caller
 * releases with ORBASESEnclosureStatusFree.
 */
#include "enclosure/ses_pages.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <syslog.h>

#include "core/error.h"
#include "dev/sg_dev.h"

// Returns 0 once the command succeeds, with *pLen the page length including its 4-byte header and
// never above cbBuf; otherwise -1 for bad arguments or the result of the last attempt.
int ORBASESReceiveDiag(int fd, int pageCode, unsigned char *pBuf, int cbBuf, int *pLen)
{
    static constexpr const char ORBA_UNIT[] = "ses_receive_diag";
    if (nullptr == pBuf || nullptr == pLen || 4 > cbBuf) {
        return -1;
    }
    const ORBA_SG_DEV_OPS *pOps = ORBASgDevOps();
    int rc = -1;
    for (int attempt = 1; attempt <= 21; ++attempt) {
        // Cleared before each attempt, so nothing of a failed one remains and bytes the device
        // does not send read as 0.
        memset(pBuf, 0, cbBuf);
        *pLen = 0;
        rc = pOps->pfnReceiveDiag(fd, true, pageCode, pBuf, cbBuf, false, 0);
        if (0 == rc) {
            break;
        }
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Retry sg_ll_receive_diag().");
    }
    if (0 != rc) {
        ORBA_LOG(LOG_ERR, "Failed to receive diagnosis");
        return rc;
    }
    *pLen = pBuf[2] * 256 + pBuf[3] + 4;
    // Length bytes 0x10 0x00 mean 4096 + 4 = 4100 bytes, which a 4096-byte buffer cuts to 4096;
    // callers use *pLen as the bound for their reads.
    if (*pLen > cbBuf) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "rsp_len > rsp_buff_size. ");
        *pLen = cbBuf;
    }
    if (pBuf[0] != pageCode) {
        if (9 == pBuf[0] && (pBuf[1] & 0x01)) {
            ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Response buffer too small. ");
        } else if (8 == pBuf[0]) {
            ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Enclosure only supports Short Enclosure. but got 0x%x", pBuf[0]);
        }
    }
    return 0;
}

// Each type header yields one overall element, listed as type 0, then its individual ones: two
// slots and one fan give 0, 0x17, 0x17, 0, 0x03. pStatus must outlive the list. The result is 0
// even when the list's size or the end of the status page cuts it short.
int ORBASESProcessJoin(int fd, ORBA_SES_ELEMENT *pEntries, const ORBA_SES_ELEMENT *pEnd, unsigned char *pStatus,
                       int cbStatus)
{
    static constexpr const char ORBA_UNIT[] = "ses_process_join";
    if (nullptr == pEntries || nullptr == pEnd || pEnd <= pEntries || nullptr == pStatus || 8 > cbStatus) {
        return -1;
    }
    unsigned char config[ORBA_SES_PAGE_BUFFER];
    int cbConfig = 0;
    if (0 != ORBASESReceiveDiag(fd, 1, config, sizeof config, &cbConfig)) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "populate: couldn't read config page. ");
        return -1;
    }
    if (3 >= cbConfig) {
        return -1;
    }
    int nEnclosures = config[1] + 1;
    int pos = 8;
    int nTypes = 0;
    for (int i = 0; i < nEnclosures; ++i) {
        if (pos + 4 > cbConfig) {
            return -1;
        }
        // The length byte leaves out the descriptor's first 4 bytes: 36 means 40 in all. The
        // checks before and after keep the walk inside the page received.
        int cbDescriptor = config[pos + 3] + 4;
        if (pos + cbDescriptor > cbConfig) {
            return -1;
        }
        if (39 >= cbDescriptor) {
            ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "populate: short enc descriptor len=%d? ", cbDescriptor);
        }
        // The type headers of all enclosures follow the last enclosure descriptor, so their number
        // is summed before any is read.
        nTypes += config[pos + 2];
        pos += cbDescriptor;
    }
    unsigned char types[ORBA_SES_TYPE_HEADERS_MAX][2];
    for (int i = 0; i < nTypes; ++i) {
        if (pos + 4 > cbConfig) {
            return -1;
        }
        if (ORBA_SES_TYPE_HEADERS_MAX <= i) {
            ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "populate: too many elements. ");
            return -1;
        }
        types[i][0] = config[pos];
        types[i][1] = config[pos + 1];
        pos += 4;
    }
    int cbRead = 0;
    int rc = ORBASESReceiveDiag(fd, 2, pStatus, cbStatus, &cbRead);
    if (0 != rc) {
        return rc;
    }
    // Leaves every entry not filled below with a NULL pElement, the mark at which callers stop.
    memset(pEntries, 0, sizeof(ORBA_SES_ELEMENT) * (pEnd - pEntries));
    ORBA_SES_ELEMENT *pEntry = pEntries;
    const ORBA_SES_ELEMENT *pLast = pEnd - 1;  // never filled: it ends the list
    int at = 8;
    // Numbers the individual elements across all types without restarting, overall ones left out:
    // after a first type of two elements, the next type starts at 2.
    int index = 0;
    auto add = [&](uint8_t type, uint16_t idx) {
        // Only elements the device sent are handed out.
        if (pEntry >= pLast || at + 4 > cbRead) {
            return false;
        }
        pEntry->elementType = type;
        pEntry->elementIndex = idx;
        pEntry->pElement = pStatus + at;
        ++pEntry;
        at += 4;
        return true;
    };
    for (int i = 0; i < nTypes; ++i) {
        // The status page has an overall element for each header, even one with a count of 0;
        // leaving it out would shift every later element by 4 bytes.
        if (!add(0, 0)) {
            break;
        }
        bool blFull = false;
        for (int k = 0; k < types[i][1] && !blFull; ++k) {
            blFull = !add(types[i][0], static_cast<uint16_t>(index++));
        }
        if (blFull) {
            break;
        }
    }
    return 0;
}

void ORBASESEnclosureStatusFree(ORBA_SES_ENCLOSURE_STATUS *pStatus)
{
    if (nullptr == pStatus) {
        return;
    }
    free(pStatus->pCoolingSpeed);
    free(pStatus->pCoolingOk);
    free(pStatus->pCoolingSpeedCode);
    free(pStatus->pPowerOk);
    free(pStatus);
}

namespace {

// The cooling arrays rotated by half: what board 2 reads first is the other board's first fan.
void CoolingRotate(ORBA_SES_ENCLOSURE_STATUS *pStatus)
{
    static constexpr const char ORBA_UNIT[] = "ses_enclosure_status_get";
    int n = pStatus->coolingNumber;
    for (int *pArray : {pStatus->pCoolingSpeed, pStatus->pCoolingOk, pStatus->pCoolingSpeedCode}) {
        int *pCopy = static_cast<int *>(malloc(sizeof(int) * n));
        if (nullptr == pCopy) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return;
        }
        memcpy(pCopy, pArray, sizeof(int) * n);
        for (int k = 0; k < n; ++k) {
            // With four fans, 0 and 1 move to 2 and 3, and 2 and 3 move to 0 and 1. Reading from
            // the copy matters, since these writes overwrite values still to be moved.
            pArray[(n / 2 + k) % n] = pCopy[k];
        }
        free(pCopy);
    }
}

}  // namespace

int ORBASESEnclosureStatusGet(const char *szDevice, ORBA_SES_ENCLOSURE_STATUS **ppStatus)
{
    static constexpr const char ORBA_UNIT[] = "ses_enclosure_status_get";
    if (nullptr == szDevice || nullptr == ppStatus) {
        return -1;
    }
    SgDev device{szDevice, O_RDONLY | O_NONBLOCK};
    if (!device) {
        return -1;
    }
    ORBA_SES_ELEMENT entries[ORBA_SES_ELEMENT_ENTRIES];
    unsigned char status[ORBA_SES_PAGE_BUFFER];
    if (0 != ORBASESProcessJoin(device.fd(), entries, entries + ORBA_SES_ELEMENT_ENTRIES, status, sizeof status)) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "ORBASESProcessJoin() failed. ");
        return -1;
    }
    int nCooling = 0;
    int nPower = 0;
    for (int i = 0; i < ORBA_SES_ELEMENT_ENTRIES && nullptr != entries[i].pElement; ++i) {
        nCooling += 0x03 == entries[i].elementType;
        nPower += 0x02 == entries[i].elementType;
    }
    auto *pStatus = static_cast<ORBA_SES_ENCLOSURE_STATUS *>(calloc(1, sizeof(ORBA_SES_ENCLOSURE_STATUS)));
    bool blFailed = nullptr == pStatus;
    if (!blFailed) {
        pStatus->coolingNumber = nCooling;
        pStatus->powerNumber = nPower;
        if (0 < nCooling) {
            pStatus->pCoolingSpeed = static_cast<int *>(calloc(nCooling, sizeof(int)));
            pStatus->pCoolingOk = static_cast<int *>(calloc(nCooling, sizeof(int)));
            pStatus->pCoolingSpeedCode = static_cast<int *>(calloc(nCooling, sizeof(int)));
            blFailed |= nullptr == pStatus->pCoolingSpeed || nullptr == pStatus->pCoolingOk ||
                        nullptr == pStatus->pCoolingSpeedCode;
        }
        if (0 < nPower) {
            pStatus->pPowerOk = static_cast<int *>(calloc(nPower, sizeof(int)));
            blFailed |= nullptr == pStatus->pPowerOk;
        }
    }
    if (blFailed) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        ORBASESEnclosureStatusFree(pStatus);
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "ORBASESEnclosureStatusInit() failed.");
        return -1;
    }
    int lastType = -1;
    int position = 0;
    for (int i = 0; i < ORBA_SES_ELEMENT_ENTRIES && nullptr != entries[i].pElement; ++i) {
        const ORBA_SES_ELEMENT &entry = entries[i];
        if (0 == entry.elementType) {
            continue;
        }
        // Position is the index within a run of one type. Overall entries are skipped above, so
        // adjacent headers of one type continue the run. No run is longer than the total counted
        // earlier, which keeps the index inside the arrays.
        if (entry.elementType != lastType) {
            lastType = entry.elementType;
            position = 0;
        }
        const unsigned char *e = entry.pElement;
        switch (entry.elementType) {
        case 0x03:
            pStatus->pCoolingOk[position] = 1 == (e[0] & 0x0F);
            // An 11-bit count of 10 rpm steps: 0x01 and 0x2C give 300, so 3000 rpm.
            pStatus->pCoolingSpeed[position] = ((e[1] & 0x07) * 256 + e[2]) * 10;
            pStatus->pCoolingSpeedCode[position] = e[3] & 0x07;
            break;
        case 0x02:
            pStatus->pPowerOk[position] = 1 == (e[0] & 0x0F);
            break;
        case 0x04:
            // The raw byte is degrees Celsius plus 20, so 45 means 25. A raw 0 is skipped, and of
            // several sensors the last nonzero one remains.
            if (0 != e[2]) {
                pStatus->temperature = e[2] - 20;
            }
            break;
        case 0x80:
            pStatus->vendor80Flag = 0 != e[3];
            if (0 != e[2]) {
                pStatus->vendor80Value = e[2];
            }
            break;
        case 0x81:
            pStatus->boardLocation = 1 == e[3] ? 1 : 2;
            break;
        case 0x82:
            pStatus->vendor82Flag = 1 == e[3];
            break;
        case 0x83:
            pStatus->vendor83Value = e[3];
            break;
        default:
            break;
        }
        ++position;
    }
    // Done after the walk because the board location may come later in the page than the fans.
    // With no fans there are no arrays to rotate.
    if (2 == pStatus->boardLocation && 0 < pStatus->coolingNumber) {
        CoolingRotate(pStatus);
    }
    *ppStatus = pStatus;
    return 0;
}

// Costs a full status read for one field. *pLoc is 0, with a return of 0, when the list held no
// 0x81 element.
int ORBASESBoardLocGet(const char *szDevice, int *pLoc)
{
    if (nullptr == szDevice || nullptr == pLoc) {
        return -1;
    }
    ORBA_SES_ENCLOSURE_STATUS *pStatus = nullptr;
    if (0 > ORBASESEnclosureStatusGet(szDevice, &pStatus)) {
        return -1;
    }
    *pLoc = pStatus->boardLocation;
    ORBASESEnclosureStatusFree(pStatus);
    return 0;
}
