// hardware/ebox/ebox_member.h — what every chip member asks first: whether the unit is in error
// handling. A unit in error handling gets a neutral answer without a touch of the chip; a failed
// query gets the member's failure answer. And the fan level of a fan-control mode, which both chips
// take. Shared by the 3xxx and 9705 members only.
#pragma once

#include "hardware/ebox/ebox.h"

enum class EBoxFlag { Clear, Set, Failed };

// The unit's error-handling flag; a handle without the query is never in error handling.
inline EBoxFlag EBoxErrorFlag(ORBA_EBOX_HANDLE *h)
{
    if (nullptr == h->ErrorProcessGet) {
        return EBoxFlag::Clear;
    }
    int flag = 0;
    if (1 != h->ErrorProcessGet(h, &flag)) {
        return EBoxFlag::Failed;
    }
    return 0 != flag ? EBoxFlag::Set : EBoxFlag::Clear;
}

// The fan level a fan-control mode asks of either chip, two bits: 3 for mode 1 (the fastest), 2 for
// modes 2 to 4, 1 for mode 5, 0 for modes 6 to 9 (the slowest); -1 for a mode neither chip knows.
inline int EBoxFanModeLevel(int mode)
{
    if (1 == mode) {
        return 3;
    }
    if (2 <= mode && 4 >= mode) {
        return 2;
    }
    if (5 == mode) {
        return 1;
    }
    if (6 <= mode && 9 >= mode) {
        return 0;
    }
    return -1;
}
