// enclosure/module_sn.h — the serial number of an enclosure module, as the system's sg_vpd reads it
// from the unit serial number page of the expander's SES device.
#pragma once

#include "enclosure/enclosure.h"

// szBuf must hold more than 32 bytes: 0 with the serial, or -1.
int ORBAEnclosureExpanderModuleSNGet(const char *szNode, char *szBuf, int cbBuf);
int ORBAEnclosureModuleSNGet(const ENCLOSURE_INFO *pInfo, char *szBuf, int cbBuf);
