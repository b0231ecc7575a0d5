// core/dev_serial_ha.h — the serial number as an HA pair presents it: the pair's own custom serial
// while HA runs, none on a dual-head model outside HA, else this device's custom serial. The HA answers
// come through the route the HA library registers (core/ha_route.h); core links nothing of HA.
#pragma once

// 0 with the serial in buf, or -1.
int ORBADevSerialReaderHaAware(char *buf, int cbBuf);
