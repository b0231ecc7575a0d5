// hardware/nvme/nvme.h — NVMe devices, read through the system's nvme tool (raw identify-controller
// and SMART log data, never an ioctl of our own) and placed through slot tables: per M.2 adapter card,
// or per platform model for slots on the main board. A row gives the M.2 port, the port value the
// port-type rules use and the slot kind; adapter-card slots take their PCI slot number from the
// extension-port file.
#pragma once

#define ORBA_NVME_TOOL "/usr/sbin/nvme"
#define ORBA_NVME_VENDOR_IDS_FILE "/usr/orba/etc.defaults/pci_vendor_ids.conf"


enum { ORBA_NVME_IDENTIFY_SIZE = 4096, ORBA_NVME_SMART_LOG_SIZE = 512 };

// Identify-controller fields used (bytes, as the standard lays them out).
enum {
    ORBA_NVME_ID_SERIAL_OFFSET = 4,
    ORBA_NVME_ID_SERIAL_LEN = 20,
    ORBA_NVME_ID_MODEL_OFFSET = 24,
    ORBA_NVME_ID_MODEL_LEN = 40,
    ORBA_NVME_ID_FIRMWARE_OFFSET = 64,
    ORBA_NVME_ID_FIRMWARE_LEN = 8,
};

// Port values of a slot row, as the port-type rules read them.
enum { NVME_PORT_BLOCKED = 1, NVME_PORT_INTERNAL = 2, NVME_PORT_CACHE = 3 };
// Slot kinds.
enum { NVME_SLOT_PCI = 1, NVME_SLOT_ON_BOARD = 2, NVME_SLOT_U2 = 3 };

typedef struct {
    const char *szAddress;  // a PCI address or a trailing part of one
    int port;               // M.2 port number
    int portValue;
    int slotType;
    int reserved;
} NVME_SLOT_INFO;

typedef struct {
    int count;
    NVME_SLOT_INFO rows[4];
} NVME_MODEL_SPEC;

// 1 when NVMe is supported and the name contains "nvme", else 0.
int ORBANVMeCheckSupportNVMeSSD(const char *szDevice);

// Runs "nvme <command> --raw-binary /dev/<device>" and reads exactly cbBuf bytes. 0, or -1.
int ORBANVMeCmdRawBinaryGet(const char *szDevice, const char *szCommand, void *pBuf, int cbBuf);
int ORBANVMeIdentifyCtrlGet(const char *szDevice, unsigned char *pBuf);
int ORBANVMeFirmAndSerialRead(const char *szDevice, char *szFirm, int cbFirm, char *szSerial, int cbSerial);
int ORBANVMeDiskModelGet(const char *szDevice, char *szModel, int cbModel);
int ORBANVMeDiskVendorGet(const char *szDevice, char *szVendor, int cbVendor);
// Composite temperature in degrees Celsius, or -1.
int ORBANVMeTemperatureGet(const char *szDevice);

// The parsing halves of the reads above, over data the tool printed: each field copied at most its
// own length and terminated within cbOut. 0, or -1 for bad arguments.
int ORBANVMeIdentifyFieldCopy(const unsigned char *pIdentify, int offset, int length, char *szOut, int cbOut);
int ORBANVMeSmartLogTemperature(const unsigned char *pSmartLog);

int ORBANVMeDevNameGet(const char *szPath, char *szDevName, int cbDevName);
int ORBANVMeDevPrefixAdd(const char *szDevName, char *szPath, int cbPath);
int ORBANVMeModelNameGet(char *szModel, int cbModel);

int ORBANVMeModelSpecGet(const NVME_MODEL_SPEC **ppSpec, const char *szDevice);
// The card's slot table (ids 0..3) or the on-board table of a platform model; never NULL.
const NVME_MODEL_SPEC *ORBANVMeCardSpecGet(int m2cModelID);
const NVME_MODEL_SPEC *ORBANVMeOnBoardSpecGet(const char *szModel);
// The first row whose address occurs in the root-port text, or NULL.
const NVME_SLOT_INFO *ORBANVMeSlotRowMatch(const NVME_MODEL_SPEC *pSpec, const char *szRootPort);
// The root-port part of a PHYSDEVPATH line ("/" and the address one level above the device's own):
// 0, -1 when the line has no "/", -2 when it has only one.
int ORBANVMeRootPortGet(const char *szLine, char *szRootPort, int cbRootPort);

const NVME_SLOT_INFO *ORBANVMeSlotInfoGet(const char *szDevice);
int ORBANVMeDevPortCheck(const char *szDevice);
int ORBANVMeDevIsU2Slot(const char *szDevice);
int ORBANVMeDevLocGet(const char *szDevice, int *pSlot, int *pPort);
