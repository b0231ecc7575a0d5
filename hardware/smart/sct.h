// hardware/smart/sct.h — a SATA disk's temperature through its SCT status, read with the system's
// sg_raw (an ATA PASS-THROUGH READ LOG EXT of log 0xE0), and whether the disk supports SCT at all
// (word 206 of the IDENTIFY data that sg_sat_identify prints). The storage daemon keeps the support
// answer in the attribute cache; the temperature reader asks the cache only. Every failure is soft:
// -1 or 0 means "no SCT reading", and the caller falls back to SMART.
#pragma once

#include <cstdio>

#define ORBA_SG_RAW_TOOL "/usr/orba/bin/sg_raw"
#define ORBA_SG_SAT_IDENTIFY_TOOL "/usr/orba/bin/sg_sat_identify"

// Degrees Celsius from the SCT status, or -1.
int ORBADiskSctTemperatureGet(const char *path);
// 1 when the model enables SCT commands, the disk talks ATA, its rules do not switch SCT off and
// its IDENTIFY data says it supports SCT; else 0.
int ORBADiskSctCmdSupport(const char *path);
// The cached support flag of /dev/<name>; 0 on any failure.
int ORBADiskSctCmdSupportFromCache(const char *path);
// 1 when the disk's action rules include SCT_OFF, else 0.
int ORBADiskSctCmdIsOff(const char *path);

// The parsing halves, over the tools' output. The current temperature from sg_raw's hex dump of
// the SCT status (byte 200), or -1 (no such line, a line that does not scan, a value above 100).
int ORBADiskSctStatusDumpTemperature(FILE *fp);
// 1 when the IDENTIFY dump of sg_sat_identify has bit 0 of word 206 set, else 0.
int ORBADiskSctIdentifyDumpSupport(FILE *fp);
