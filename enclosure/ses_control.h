// enclosure/ses_control.h — changing one element of an expander's SES device: the status page is
// read and joined with the configuration page (enclosure/ses_pages.h), the control bytes of the one
// element an operation names are changed, and the whole page goes back as the enclosure control
// page, every other element as it was read. The disk LED of an array-device slot is one of the
// operations. Every command goes through the SCSI generic table (dev/sg_dev.h).
#pragma once

// Operations of ORBASESSendEncCtl and the element type each one changes.
enum {
    ORBA_SES_CTL_FAN_SPEED = 1,      // cooling 0x03: requested speed code = value
    ORBA_SES_CTL_DISK_LED = 2,       // array device slot 0x17: LED value 0 .. 3
    ORBA_SES_CTL_SLOT_POWER = 3,     // array device slot 0x17: 0 off, 1 on
    ORBA_SES_CTL_ENC_FAILURE = 4,    // enclosure 0x0E: request failure indication
    ORBA_SES_CTL_ALARM = 5,          // audible alarm 0x06: 0 mutes
    ORBA_SES_CTL_DISPLAY_NUMBER = 6, // display 0x0C: two decimal digits
    ORBA_SES_CTL_FAN_STOP = 7,       // cooling 0x03: control byte cleared
    ORBA_SES_CTL_DISPLAY_DEFAULT = 8,// display 0x0C: mode 1
    ORBA_SES_CTL_VENDOR_CLEAR = 9,   // vendor-specific 0x80: bytes 2 and 3 cleared
    ORBA_SES_CTL_POWER_CYCLE = 10,   // enclosure 0x0E: power cycle, off for 63 units
    ORBA_SES_CTL_VENDOR_SET = 11,    // vendor-specific 0x80: byte 3 = value * 2 + 1
    ORBA_SES_CTL_OPERATION_MAX = 11,
};

// Each diagnostic command is tried this many times, one right after the other.
enum { ORBA_SES_DIAG_ATTEMPTS = 21 };

// Changes the elementNumber-th (from 1) individual element of the operation's type: 0 when the
// page was sent, 1 when slot power was already as asked (nothing sent), -1 on failure or when the
// device has no such element.
int ORBASESSendEncCtl(const char *szDevice, int operation, int elementNumber, int value);
// The disk LED of array-device element elementNumber (from 1), value 0 .. 3: 0 or -1.
int ORBASESDiskLedSet(const char *szDevice, int elementNumber, int value);
