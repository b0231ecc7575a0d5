// core/ha_route.h — the way from the core library to the HA library. Core stands below HA and links
// nothing of it, yet its HA-aware serial-number reader must ask whether HA runs and take the pair's
// serial number. The HA library fills this table when a program that links it starts; in a program
// without HA the table stays empty and answers as a machine on which HA does not run.
#pragma once

struct OLIBC_HA_ROUTE {
    int (*pfnIsRunning)();                                   // 1 when HA runs, else 0
    int (*pfnSerialGet)(int custom, char *buf, int cbBuf);  // the pair's serial number: 0, or -1
};

// Installs the HA library's table (nullptr empties it) and returns the one it replaced.
const OLIBC_HA_ROUTE *OLIBCHaRouteRegister(const OLIBC_HA_ROUTE *pRoute);

// 1 when HA runs; 0 when it does not or no HA library is registered.
int OLIBCHaRouteIsRunning();
// The HA pair's serial number (custom 0: "ha_sn", other: "ha_sn_custom") into buf: 0, or -1 when it
// cannot be read or no HA library is registered.
int OLIBCHaRouteSerialGet(int custom, char *buf, int cbBuf);
