// enclosure/discovery.h — what the kernel's SAS transport layer shows of the expanders and hosts
// (names, SES devices, SAS addresses, models and firmware revisions, read through
// enclosure/sys_readers.h) and what an expander answers over SMP about its phys (DISCOVER LIST). These reads take no lock and
// change nothing but what they fill, except that a missing SCSI generic node of an SES device is
// created (mode 0600). The SMP failures go to standard error, as the tools of the system do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/list.h"
#include "enclosure/enclosure.h"

// One usable phy of a DISCOVER LIST answer.
typedef struct _ORBA_SMP_PHY_LIST {
    int phyId;                    // the descriptor's position in the answer (phy 0 first)
    unsigned long long attachedSasAddress;
    int attachedPhyId;
    int attachedDevType;          // 0 none, 1 end device, 2 expander
    struct _ORBA_SMP_PHY_LIST *pNext;
} ORBA_SMP_PHY_LIST;

enum {
    ORBA_SMP_DISCOVER_LIST_REQUEST_LEN = 32,
    ORBA_SMP_DISCOVER_LIST_RESPONSE_LEN = 1028,
    ORBA_SMP_DISCOVER_LIST_MAX_DESCRIPTORS = 40,
    ORBA_SMP_SHORT_DESCRIPTOR_LEN = 24,
    ORBA_SMP_DESCRIPTORS_OFFSET = 48,
};

int ORBASESExpanderEnum(POLIBSZLIST *ppList);
int SASHostEnum(POLIBSZLIST *ppList);
int ORBASESExpanderDevNodeGet(const char *szExpanderName, char *szBuf, int cbBuf);
int ORBAEnclosureExpanderInfoGet(const char *szExpanderName, EXPANDER_INFO_LIST *pNode, BOOL master);
int ORBAEnclosureExpanderFirmwareVersionGet(const char *szExpanderName, unsigned long long *pVersion);
int ORBASMPExpanderPhyEnum(unsigned long long sasAddress, ORBA_SMP_PHY_LIST **ppList);
int ORBASMPExpanderPhyListFree(ORBA_SMP_PHY_LIST *pList);

// The DISCOVER LIST request bytes (buffer of ORBA_SMP_DISCOVER_LIST_REQUEST_LEN).
void ORBASMPDiscoverListRequestBuild(unsigned char *pRequest);
// The usable phys of a response of cbResponse bytes received: 0 with the list (NULL when none is
// usable), -1 when a node cannot be allocated. The descriptor count is bounded by 40 and by the
// bytes received.
int ORBASMPDiscoverListParse(const unsigned char *pResponse, int cbResponse, ORBA_SMP_PHY_LIST **ppList);
