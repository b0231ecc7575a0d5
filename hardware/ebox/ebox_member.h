// hardware/ebox/ebox_member.h — what every chip member asks first: whether the unit is in error
// handling. A unit in error handling gets a neutral answer without a touch of the chip; a failed
// query gets the member's failure answer. Shared by the 3xxx and 9705 members only.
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
