/*
 * Changes one element of an enclosure by editing its status page in place and sending that page
 * back as control data. ORBASESSendEncCtl lets ORBASESProcessJoin fill a local buffer and a list
 * whose entries point into it, so what ControlChange writes through such a pointer is already part
 * of the page to send. ElementTypeOf gives the element type of the operation, and the element is
 * found by counting entries of that type. ORBASESDiskLedSet is a range-checked front for the LED
 * operation.
 */
#include "enclosure/ses_control.h"

#include <fcntl.h>
#include <syslog.h>

#include "core/error.h"
#include "dev/sg_dev.h"
#include "enclosure/ses_pages.h"

namespace {

// The element type an operation changes; 0 outside 1 .. ORBA_SES_CTL_OPERATION_MAX.
int ElementTypeOf(int operation)
{
    // Indexed by the operation number itself, so entry 0 is only filler: operation 6 gives 0x0C. A
    // new operation needs an entry here as well as a case in ControlChange.
    static constexpr int kTypes[ORBA_SES_CTL_OPERATION_MAX + 1] = {0,    0x03, 0x17, 0x17, 0x0E, 0x06,
                                                                   0x0C, 0x03, 0x0C, 0x80, 0x0E, 0x80};
    return 1 <= operation && operation <= ORBA_SES_CTL_OPERATION_MAX ? kTypes[operation] : 0;
}

enum class Change { Send, Unchanged };

// The operation's change to the element's control bytes. Slot power already as asked is Unchanged.
Change ControlChange(int operation, int value, unsigned char *e)
{
    switch (operation) {
    case ORBA_SES_CTL_FAN_SPEED:
        e[3] = static_cast<unsigned char>(value | 0x20);
        break;
    case ORBA_SES_CTL_DISK_LED:
        if (0 == value) {
            e[2] &= static_cast<unsigned char>(~(0x40 | 0x02));
            e[3] &= static_cast<unsigned char>(~0x20);
        } else if (1 == value) {
            e[2] |= 0x02;
            e[3] &= static_cast<unsigned char>(~0x20);
        } else if (2 == value) {
            e[2] &= static_cast<unsigned char>(~(0x40 | 0x02));
            e[3] |= 0x20;
        } else if (3 == value) {
            e[2] = static_cast<unsigned char>((e[2] & ~0x02) | 0x40);
            e[3] &= static_cast<unsigned char>(~0x20);
        }
        break;
    case ORBA_SES_CTL_SLOT_POWER: {
        const bool blOff = 0 != (e[3] & 0x10);
        // Bit 0x10 of byte 3 set means the slot is off, so 0 with the bit set and 1 with it clear
        // have nothing to do.
        if ((0 == value && blOff) || (1 == value && !blOff)) {
            return Change::Unchanged;
        }
        if (0 == value) {
            e[3] |= 0x10;
        } else if (1 == value) {
            e[3] &= static_cast<unsigned char>(~0x10);
        }
        break;
    }
    case ORBA_SES_CTL_ENC_FAILURE:
        e[3] = static_cast<unsigned char>(0 != value ? e[3] | 0x02 : e[3] & ~0x02);
        break;
    case ORBA_SES_CTL_ALARM:
        e[3] = static_cast<unsigned char>(0 != value ? e[3] & ~0x40 : e[3] | 0x40);
        break;
    case ORBA_SES_CTL_DISPLAY_NUMBER:
        e[1] = 2;
        // ASCII digits, tens first: 42 gives '4' and '2', 7 gives '0' and '7'. Only 0 to 99 yields
        // two digits.
        e[2] = static_cast<unsigned char>('0' + value / 10);
        e[3] = static_cast<unsigned char>('0' + value % 10);
        break;
    case ORBA_SES_CTL_FAN_STOP:
        e[3] = 0;
        break;
    case ORBA_SES_CTL_DISPLAY_DEFAULT:
        e[1] = 1;
        break;
    case ORBA_SES_CTL_VENDOR_CLEAR:
        e[2] = 0;
        e[3] = 0;
        break;
    case ORBA_SES_CTL_POWER_CYCLE:
        e[2] = 0x40;
        // The upper six bits hold the off time, 0xFC being 63 << 2; the low two bits stay as read.
        e[3] |= 0xFC;
        break;
    case ORBA_SES_CTL_VENDOR_SET:
        e[2] = 0;
        e[3] = static_cast<unsigned char>(value * 2 + 1);
        break;
    default:
        break;
    }
    return Change::Send;
}

}  // namespace

int ORBASESSendEncCtl(const char *szDevice, int operation, int elementNumber, int value)
{
    static constexpr const char ORBA_UNIT[] = "ses_send_enclosure_ctl";
    if (nullptr == szDevice) {
        return -1;
    }
    SgDev device{szDevice, O_RDONLY | O_NONBLOCK};
    if (!device) {
        return -1;
    }
    ORBA_SES_ELEMENT entries[ORBA_SES_ELEMENT_ENTRIES];
    unsigned char status[ORBA_SES_PAGE_BUFFER];
    if (0 != ORBASESProcessJoin(device.fd(), entries, entries + ORBA_SES_ELEMENT_ENTRIES, status, sizeof status)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBASESProcessJoin() failed.");
        return -1;
    }
    const int type = ElementTypeOf(operation);
    // Must be refused before the search: 0 is also the type the join gives each overall element,
    // which would then match.
    if (0 == type) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "GetElementId() failed. operation:%d, idx:%d", operation, elementNumber);
        return -1;
    }
    unsigned char *pElement = nullptr;
    int seen = 0;
    for (int i = 0; i < ORBA_SES_ELEMENT_ENTRIES && nullptr != entries[i].pElement; ++i) {
        // The count runs on across type headers, and the overall elements between them do not
        // count. It is at least 1 once incremented, so an elementNumber of 0 or less finds
        // nothing.
        if (type == entries[i].elementType && ++seen == elementNumber) {
            pElement = entries[i].pElement;
            break;
        }
    }
    if (nullptr == pElement) {
        return -1;
    }
    if (Change::Unchanged == ControlChange(operation, value, pElement)) {
        return 1;
    }
    // Byte 0 carries the status code when read but the select bit 0x80 when written, and a device
    // acts only on selected elements. Predicted failure 0x40 is kept and the rest dropped: 0x41
    // becomes 0xC0.
    pElement[0] = static_cast<unsigned char>((pElement[0] & 0x40) | 0x80);
    // The page goes back as long as the device said it is, but never longer than what was read:
    // the length bytes are the device's and may claim more than the buffer holds.
    int cbPage = status[2] * 256 + status[3] + 4;
    if (cbPage > static_cast<int>(sizeof status)) {
        cbPage = sizeof status;
    }
    for (int attempt = 1; attempt <= ORBA_SES_DIAG_ATTEMPTS; ++attempt) {
        if (0 == device.SendDiag(0, true, status, cbPage, false, 0)) {
            return 0;
        }
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Retry sg_ll_send_diag().");
    }
    ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "sg_ll_send_diag() failed.");
    return -1;
}

int ORBASESDiskLedSet(const char *szDevice, int elementNumber, int value)
{
    static constexpr const char ORBA_UNIT[] = "ses_disk_led_set";
    if (nullptr == szDevice || 1 > elementNumber) {
        return -1;
    }
    if (0 > value || 3 < value) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "Invalid arg:%d", value);
        return -1;
    }
    int rc = ORBASESSendEncCtl(szDevice, ORBA_SES_CTL_DISK_LED, elementNumber, value);
    // The result 1 comes only from slot power, so for the LED every nonzero result is a failure.
    if (0 != rc) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "ORBASESSendEncCtl() failed. path:%s, DevIdx:%d, status:%d", szDevice, elementNumber, rc);
        return -1;
    }
    return 0;
}
