// enclosure/disk_led.h — the status LED of a disk slot, for one slot or all slots of an enclosure.
// Behind an expander the LED is an SES array-device element (enclosure/ses_control.h) found through
// the expander model's disk-order map; in a head unit whose disks hang on its own SAS controllers
// (a pseudo enclosure) it is the controller's ioctl on the disk's /dev/sas<n> node (dev/hba_led.h).
// The enumeration stores the fitting pair of handlers in each record; the public calls go through
// them. Some expansion models show green through another SES value: the ForModel calls pick it.
#pragma once

#include "enclosure/enclosure.h"

// Through the record's handlers; none set: -1.
int ORBAEnclosureDiskLedSet(ENCLOSURE_INFO *pEncInfo, int disk, ORBA_DISK_LED led);
int ORBAEnclosureDiskLedSetAll(ENCLOSURE_INFO *pEncInfo, ORBA_DISK_LED led);

// The SES path: the first expander whose map has the slot gets the LED; altGreen sends green as 3.
int ORBAEnclosureDiskLedSetBySES(ENCLOSURE_INFO *pEncInfo, int order, ORBA_DISK_LED led, int altGreen);
int ORBASetEncDisksBySES(ENCLOSURE_INFO *pEncInfo, int order, ORBA_DISK_LED led);
int ORBAEnclosureDiskLedSetBySESForModel(ENCLOSURE_INFO *pEncInfo, int order, ORBA_DISK_LED led);
int ORBAEnclosureDiskLedSetForModel(ENCLOSURE_INFO *pEncInfo, int order, ORBA_DISK_LED led);
// The host path: 0 at once for an empty slot; a slot outside 1 .. diskMax is -1 with 0x0D00.
int ORBASetEncDisksByHost(ENCLOSURE_INFO *pEncInfo, int order, ORBA_DISK_LED led);

// Every slot 1 .. diskMax. The SES forms stop at the first failure (-1); the host form sets every
// occupied slot, logs the ones that fail and returns 0.
int ORBASetAllEncDisksBySES(ENCLOSURE_INFO *pEncInfo, ORBA_DISK_LED led);
int ORBAEnclosureDiskLedSetAllBySESForModel(ENCLOSURE_INFO *pEncInfo, ORBA_DISK_LED led);
int ORBAEnclosureDiskLedSetAllForModel(ENCLOSURE_INFO *pEncInfo, ORBA_DISK_LED led);
int ORBASetAllEncDisksByHost(ENCLOSURE_INFO *pEncInfo, ORBA_DISK_LED led);

// The first internal enclosure of a fresh enumeration: all its LEDs, or one; 0 when there is none.
int ORBAEnclosureDiskLedSetHostAll(ORBA_DISK_LED led);
int ORBAEnclosureDiskLedSetHostSingle(int disk, ORBA_DISK_LED led);

// The 1-based SES array-device element of a slot in the expander model's map, or -1.
int ORBAEnclosureDiskOrderToArrayElementIndex(ORBA_SAS_EXPANDER_MODEL_ID expanderId, int order);

// The handler pair of a record: the host controller's for a pseudo enclosure, else the SES pair.
void ORBAEnclosureDiskLedHandlersSet(ENCLOSURE_INFO *pEncInfo);
