// enclosure/ses_pages.h — the SES configuration and status pages of an expander's SES device, read
// through the SCSI generic table (dev/sg_dev.h) and joined into one list of elements, and the
// enclosure status (temperature, fans, power supplies, board location) read from them.
#pragma once

#include <cstdint>

enum {
    ORBA_SES_PAGE_BUFFER = 4096,
    ORBA_SES_ELEMENT_ENTRIES = 260,
    ORBA_SES_TYPE_HEADERS_MAX = 1024,
};

// One element of the joined list; an entry with a NULL pElement ends the list.
typedef struct {
    uint16_t elementIndex;
    uint8_t elementType;
    unsigned char *pElement;  // the element's 4 bytes in the status-page buffer
} ORBA_SES_ELEMENT;

typedef struct {
    int temperature;
    int coolingNumber;
    int powerNumber;
    int *pCoolingSpeed;  // rpm
    int *pCoolingOk;
    int *pCoolingSpeedCode;
    int *pPowerOk;
    int vendor80Flag;
    unsigned int vendor80Value;
    int boardLocation;  // 1 or 2; 0 when the enclosure reports none
    int vendor82Flag;
    int vendor83Value;
} ORBA_SES_ENCLOSURE_STATUS;

int ORBASESReceiveDiag(int fd, int pageCode, unsigned char *pBuf, int cbBuf, int *pLen);
int ORBASESProcessJoin(int fd, ORBA_SES_ELEMENT *pEntries, const ORBA_SES_ELEMENT *pEnd, unsigned char *pStatus,
                       int cbStatus);
int ORBASESEnclosureStatusGet(const char *szDevice, ORBA_SES_ENCLOSURE_STATUS **ppStatus);
void ORBASESEnclosureStatusFree(ORBA_SES_ENCLOSURE_STATUS *pStatus);
int ORBASESBoardLocGet(const char *szDevice, int *pLoc);
