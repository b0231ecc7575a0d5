// hardware/ebox/ebox.h — expansion units behind SATA port multipliers. The kernel shows every SCSI host
// that drives a port multiplier with two attribute files: orba_pm_info (the chip's identity, the unit
// model and the disks behind it) and orba_pm_gpio (a command and data register for the chip's GPIO
// lines: LEDs, fans, power button, power and fan states). One handle drives one host through a table
// of operations chosen by chip family (3726/3826, "3xxx", or 9705) and unit model; a unit handle
// spreads the same operations over the port multipliers of one unit. Every GPIO sequence runs under
// the host's System V semaphore so that strobes of two processes never interleave.
#pragma once

#include "core/list.h"

#include <cstdint>

#define ORBA_SCSI_HOST_DIR "/sys/class/scsi_host/"
#define ORBA_EBOX_PM_INFO "orba_pm_info"
#define ORBA_EBOX_PM_GPIO "orba_pm_gpio"
#define ORBA_EBOX_UNIT_SEQ_FILE "/tmp/eunitseq"
#define ORBA_EBOX_SEM_KEY 0x10953726

typedef struct _tag_ORBA_EBOX_HANDLE ORBA_EBOX_HANDLE;
typedef ORBA_EBOX_HANDLE *PORBA_EBOX_HANDLE;

struct _tag_ORBA_EBOX_HANDLE {
    char szPmGpioPath[4096];
    char szPmInfoPath[4096];
    uint32_t hostNo;
    int semId;  // -1 until obtained
    ORBA_EBOX_HANDLE *pNext;

    int (*GpioAddrGet)(ORBA_EBOX_HANDLE *, int number);
    int (*GpioValueConvert)(ORBA_EBOX_HANDLE *, int value);
    int (*ReadGpio)(ORBA_EBOX_HANDLE *, int number, int *pValue);
    int (*WriteGpio)(ORBA_EBOX_HANDLE *, int value);
    int (*IsPowerOn)(ORBA_EBOX_HANDLE *, int *pReading);
    int (*WhichFanErr)(ORBA_EBOX_HANDLE *, int *pReading);
    int (*FanSpeedGet)(ORBA_EBOX_HANDLE *);
    const char *(*UniqueGet)(ORBA_EBOX_HANDLE *);
    int (*PowerControl)(ORBA_EBOX_HANDLE *, int blOn);
    int (*LedRaidReadyControl)(ORBA_EBOX_HANDLE *, int mode);
    int (*LedDiskStatusControl)(ORBA_EBOX_HANDLE *, int mode, int diskIndex);
    int (*LedDiskStatusAllControl)(ORBA_EBOX_HANDLE *, int mode);
    int (*FanControl)(ORBA_EBOX_HANDLE *, int mode);
    int (*VendorIdGet)(ORBA_EBOX_HANDLE *, char *szBuf, int cbBuf);
    int (*DeviceIdGet)(ORBA_EBOX_HANDLE *, char *szBuf, int cbBuf);
    int (*RedundantPowerStatGet)(ORBA_EBOX_HANDLE *, int *pMask);
    int (*DeviceListGet)(ORBA_EBOX_HANDLE *, char *szBuf, int cbBuf);
    int (*ErrorProcessGet)(ORBA_EBOX_HANDLE *, int *pFlag);
    int (*DeviceListExist)(ORBA_EBOX_HANDLE *);
    int (*MaxDiskGet)(ORBA_EBOX_HANDLE *);
    int (*FanCountGet)(ORBA_EBOX_HANDLE *);
    int (*Wait)(ORBA_EBOX_HANDLE *);
    int (*Signal)(ORBA_EBOX_HANDLE *);
    int (*PsuBuzzerMute)(ORBA_EBOX_HANDLE *);
    int (*PowerBtnDisableSet)(ORBA_EBOX_HANDLE *, int blDisable);
    int (*IsPowerBtnDisabled)(ORBA_EBOX_HANDLE *);
    int (*IsSupportPowerBtnDisable)(ORBA_EBOX_HANDLE *);
    int (*SwitchModeGet)(ORBA_EBOX_HANDLE *);
    int (*DeepSleepLedCtl)(ORBA_EBOX_HANDLE *, int blOn);
    int (*LedDiskLight)(ORBA_EBOX_HANDLE *, int flag);
};

// LED modes of LedDiskStatusControl and LedDiskStatusAllControl.
enum { EBOX_LED_CLEAR = 3, EBOX_LED_SET = 4 };

// ---- handle construction and attribute readers (1 on success, 0 on failure unless said)
int ORBAEBoxHandleGet(const char *szHostDir, ORBA_EBOX_HANDLE *pHandle, uint32_t hostNo);
int ORBAEBoxHostDeviceListExist(const char *szHostDir);
int ORBAEBoxKeyValueGet(const char *szKey, const char *szFile, char *szBuf, int cbBuf);
int ORBAEBoxVendorIdGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf);
int ORBAEBoxDeviceIdGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf);
int ORBAEBoxDeviceListGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf);
int ORBAEBoxHostInfoDeviceEMIDGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf);
int ORBAEBoxHostInfoDeviceUniqueGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf);
int ORBAEBoxHostInfoDeviceSataHostGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf);
int ORBAEBoxHostInfoDevicePortNoGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf);
int ORBAEBoxDeviceListExist(ORBA_EBOX_HANDLE *pHandle);
int ORBAEBoxHostInfoErrorProcessGet(ORBA_EBOX_HANDLE *pHandle, int *pFlag);
int ORBAEBoxDeviceIdIs3xxx(const char *szDeviceId);
int ORBAEBoxDeviceIdIs9705(const char *szDeviceId);
const char *ORBAEBox3xxxUniqueGet(ORBA_EBOX_HANDLE *pHandle);
const char *ORBAEBox9705UniqueGet(ORBA_EBOX_HANDLE *pHandle);
// Counts from the model table; -1 for a model not listed, a set or failing error flag, no UniqueGet.
int ORBAEBoxFanCountGet(ORBA_EBOX_HANDLE *pHandle);
int ORBAEBoxMaxDiskGet(ORBA_EBOX_HANDLE *pHandle);

// ---- model table
typedef struct {
    const char *szUnique;  // orba_pm_info's Unique, without the maker prefix
    int blIs9705;
    int fanCount;
    int maxDisk;  // disks behind one port multiplier
} EBOX_MODEL_INFO;
// The row of a model string ("Orbalith-" and the Unique value), or NULL.
const EBOX_MODEL_INFO *ORBAEBoxModelInfoGet(const char *szModel);

// ---- GPIO access and the host lock
int ORBAEBoxPmGpioWrite(ORBA_EBOX_HANDLE *pHandle, int word);
int ORBAEBox3xxxGpioAddrGet(ORBA_EBOX_HANDLE *pHandle, int input);
int ORBAEBox9705GpioAddrGet(ORBA_EBOX_HANDLE *pHandle, int reg);
int ORBAEBox3xxxReadGpio(ORBA_EBOX_HANDLE *pHandle, int input, int *pValue);
int ORBAEBox9705ReadGpio(ORBA_EBOX_HANDLE *pHandle, int reg, int *pValue);
int ORBAEBox3xxxWriteGpio(ORBA_EBOX_HANDLE *pHandle, int value);
// value: the register's address field and the data.
int ORBAEBox9705WriteGpio(ORBA_EBOX_HANDLE *pHandle, int value);
int ORBAEBoxGpioInfoGet(int number, ORBA_EBOX_HANDLE *pHandle, int *pValue, int blLock);
int ORBAEBoxGpioInfoSet(int ignored, ORBA_EBOX_HANDLE *pHandle, int value, int blLock);
int ORBAEBox3xxxAllInputInfoGet(ORBA_EBOX_HANDLE *pHandle, int *pWord);
int ORBAEBox3xxxSemGet(ORBA_EBOX_HANDLE *pHandle, int *pSemId);
int ORBAEBox3xxxWait(ORBA_EBOX_HANDLE *pHandle);
int ORBAEBox3xxxSignal(ORBA_EBOX_HANDLE *pHandle);

// ---- chip members of the slots (LEDs, fans, power, buzzer)
int ORBAEBox3xxxIsPowerOn(ORBA_EBOX_HANDLE *, int *pReading);
int ORBAEBox3xxxWhichFanErrSingle(ORBA_EBOX_HANDLE *, int *pReading);
int ORBAEBox3xxxWhichFanErr(ORBA_EBOX_HANDLE *, int *pReading);
int ORBAEBox3xxxFanSpeedGet(ORBA_EBOX_HANDLE *);
int ORBAEBox3xxxRedundantPowerStatGet(ORBA_EBOX_HANDLE *, int *pMask);
int ORBAEBox3826IsPowerBtnDisabled(ORBA_EBOX_HANDLE *);
int ORBAEBox3826SwitchModeGet(ORBA_EBOX_HANDLE *);
int ORBAEBox3xxxPowerControl(ORBA_EBOX_HANDLE *, int blOn);
int ORBAEBox3xxxFanControl(ORBA_EBOX_HANDLE *, int mode);
int ORBAEBox3xxxLedRaidReadyControl(ORBA_EBOX_HANDLE *, int mode);
int ORBAEBox3xxxLedDiskStatusControl(ORBA_EBOX_HANDLE *, int mode, int diskIndex);
int ORBAEBox3xxxLedDiskStatusAllControl(ORBA_EBOX_HANDLE *, int mode);
int ORBAEBox3xxxPsuBuzzerMute(ORBA_EBOX_HANDLE *);
int ORBAEBox3826PowerBtnDisableSet(ORBA_EBOX_HANDLE *, int blDisable);

int ORBAEBox9705IsPowerOn(ORBA_EBOX_HANDLE *, int *pReading);
int ORBAEBox9705WhichFanErr(ORBA_EBOX_HANDLE *, int *pReading);
int ORBAEBox9705FanSpeedGet(ORBA_EBOX_HANDLE *);
int ORBAEBox9705RedundantPowerStatGet(ORBA_EBOX_HANDLE *, int *pMask);
int ORBAEBox9705IsPowerBtnDisabled(ORBA_EBOX_HANDLE *);
int ORBAEBox9705SwitchModeGet(ORBA_EBOX_HANDLE *);
int ORBAEBox9705PowerControl(ORBA_EBOX_HANDLE *, int blOn);
int ORBAEBox9705FanControl(ORBA_EBOX_HANDLE *, int mode);
int ORBAEBox9705LedRaidReadyControl(ORBA_EBOX_HANDLE *, int mode);
int ORBAEBox9705LedDiskStatusControl(ORBA_EBOX_HANDLE *, int mode, int diskIndex);
int ORBAEBox9705LedDiskStatusAllControl(ORBA_EBOX_HANDLE *, int mode);
int ORBAEBox9705PsuBuzzerMute(ORBA_EBOX_HANDLE *);
int ORBAEBox9705PowerBtnDisableSet(ORBA_EBOX_HANDLE *, int blDisable);
int ORBAEBox9705DeepSleepLedCtl(ORBA_EBOX_HANDLE *, int blOn);
int ORBAEBox9705LedDiskLight(ORBA_EBOX_HANDLE *, int flag);

// ---- unit handle members: forward to the first chip handle or walk the chain
int ORBAEBoxUnitGpioAddrGet(ORBA_EBOX_HANDLE *, int number);
int ORBAEBoxUnitReadGpio(ORBA_EBOX_HANDLE *, int number, int *pValue);
int ORBAEBoxUnitWriteGpio(ORBA_EBOX_HANDLE *, int value);
int ORBAEBoxUnitIsPowerOn(ORBA_EBOX_HANDLE *, int *pReading);
int ORBAEBoxUnitWhichFanErr(ORBA_EBOX_HANDLE *, int *pReading);
int ORBAEBoxUnitFanSpeedGet(ORBA_EBOX_HANDLE *);
const char *ORBAEBoxUnitUniqueGet(ORBA_EBOX_HANDLE *);
int ORBAEBoxUnitPowerControl(ORBA_EBOX_HANDLE *, int blOn);
int ORBAEBoxUnitLedRaidReadyControl(ORBA_EBOX_HANDLE *, int mode);
int ORBAEBoxUnitLedDiskStatusControl(ORBA_EBOX_HANDLE *, int mode, int diskIndex);
int ORBAEBoxUnitLedDiskStatusAllControl(ORBA_EBOX_HANDLE *, int mode);
int ORBAEBoxUnitFanControl(ORBA_EBOX_HANDLE *, int mode);
int ORBAEBoxUnitRedundantPowerStatGet(ORBA_EBOX_HANDLE *, int *pMask);
int ORBAEBoxUnitDiskPathGet(ORBA_EBOX_HANDLE *, char *szBuf, int cbBuf);
int ORBAEBoxUnitErrorProcessGet(ORBA_EBOX_HANDLE *, int *pFlag);
int ORBAEBoxUnitDiskCountGet(ORBA_EBOX_HANDLE *);
int ORBAEBoxUnitFanCountGet(ORBA_EBOX_HANDLE *);
int ORBAEBoxUnitWait(ORBA_EBOX_HANDLE *);
int ORBAEBoxUnitSignal(ORBA_EBOX_HANDLE *);
int ORBAEBoxUnitPsuBuzzerMute(ORBA_EBOX_HANDLE *);
int ORBAEBoxUnitPowerBtnDisableSet(ORBA_EBOX_HANDLE *, int blDisable);
int ORBAEBoxUnitIsPowerBtnDisabled(ORBA_EBOX_HANDLE *);
int ORBAEBoxUnitIsSupportPowerBtnDisable(ORBA_EBOX_HANDLE *);
int ORBAEBoxUnitSwitchModeGet(ORBA_EBOX_HANDLE *);
int ORBAEBoxUnitDeepSleepLedCtl(ORBA_EBOX_HANDLE *, int blOn);
int ORBAEBoxUnitLedDiskLight(ORBA_EBOX_HANDLE *, int flag);

// ---- hosts and units
typedef struct _tag_ORBA_EBOX_HOST_INFO {
    char szVendorId[32];
    char szDeviceId[32];
    char szHostPath[4096];  // the host's sysfs directory with a trailing "/"
    uint32_t hostNo;
    uint32_t unitSeq;  // the unit number of unit names
    int blDeepSleep;
    POLIBSZLIST pDiskList;  // "/dev/" paths of the host's (merged: the unit's) disks
    ORBA_EBOX_HANDLE handle;
    struct _tag_ORBA_EBOX_HOST_INFO *pNext;
} ORBA_EBOX_HOST_INFO;

int ORBAEBoxHostInfoListGet(ORBA_EBOX_HOST_INFO **ppHead);
void ORBAEBoxHostInfoListFree(ORBA_EBOX_HOST_INFO *pList);
void ORBAEBoxHandleListFree(ORBA_EBOX_HANDLE *pFirst);
int ORBAEBoxHostInfoInit(const char *szEntry, ORBA_EBOX_HOST_INFO *pInfo);
int ORBAEBoxHostInfoFill(ORBA_EBOX_HOST_INFO *pInfo);
int ORBAEBoxHostInfoVendorIdGet(ORBA_EBOX_HOST_INFO *pInfo, char *szBuf, int cbBuf);
int ORBAEBoxHostInfoDeviceIdGet(ORBA_EBOX_HOST_INFO *pInfo, char *szBuf, int cbBuf);
int ORBAEBoxHostInfoDeviceListGet(ORBA_EBOX_HOST_INFO *pInfo, char *szBuf, int cbBuf);
int ORBAEBoxHostInfoDeepSleepSupportGet(ORBA_EBOX_HOST_INFO *pInfo, char *szBuf, int cbBuf);
int ORBAEBoxHostInfoIsEMIDZero(ORBA_EBOX_HOST_INFO *pInfo);
int ORBAEBoxUnitHandleGet(const char *szHostDir, ORBA_EBOX_HANDLE *pHandle, uint32_t hostNo);
int ORBAEBoxHostInfoMergeHost(ORBA_EBOX_HOST_INFO **ppHead, ORBA_EBOX_HOST_INFO *pHost, POLIBSZLIST pSeq);
int ORBAEBoxHostInfoHandleAppend(ORBA_EBOX_HOST_INFO *pUnit, ORBA_EBOX_HANDLE *pChip);
ORBA_EBOX_HOST_INFO *ORBAEBoxHostInfoMerge(ORBA_EBOX_HOST_INFO *pHosts);
int ORBAEBoxHostInfoUnitNameGet(const char *szDisk, char *szBuf, int cbBuf, ORBA_EBOX_HOST_INFO *pList);
// Index of the disk in its unit's list with "<model>-<unit number>" in szBuf; -1 when expansion units
// are not supported, no unit exists or none holds the disk.
int ORBAEBoxNameGetByDev(const char *szDisk, char *szBuf, int cbBuf);
int ORBAEBoxNameGetByDevNoCheck(const char *szDisk, char *szBuf, int cbBuf);
