// enclosure/firmware.h — the firmware of an enclosure's expanders against the target revision its
// model row names: the test the ordering runs before it takes an enclosure into the list, and the
// ground of the firmware auto-update.
#pragma once

#include "enclosure/enclosure.h"

// Whether every expander of the enclosure runs its model row's target firmware (a row without a
// target accepts any): 0 with *pUpToDate (1 for the pseudo enclosure); -1 when a revision or a model
// row cannot be read, *pUpToDate then untouched.
int ORBAEnclosureFirmwareIsUpToDate(const ENCLOSURE_INFO *pInfo, int *pUpToDate);
