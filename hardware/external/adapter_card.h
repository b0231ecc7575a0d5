// hardware/external/adapter_card.h — PCIe adapter cards that carry M.2 slots. A device's card is found
// by walking from its sysfs node up to the card's PCIe switch and comparing that function's PCI
// identity with the card table; whether a card supports a device kind on this platform comes from
// the system's adapter-card table, extracted per model into the run-time folder on first use.
#pragma once

#define ORBA_ADAPTER_CARD_TABLE "/usr/orba/etc.defaults/adapter_cards.conf"
#define ORBA_ADAPTER_CARD_RUN_CONF "/run/adapter_cards.conf"

enum {
    M2_CARD_V5P43 = 0,
    M2_CARD_V5P46 = 1,
    M2_CARD_G60V52_L1 = 2,
    M2_CARD_V5P52 = 3,
    M2_CARD_ON_BOARD = 4,  // on the main board, or no card matched
    M2_CARD_UNKNOWN = 5,   // not a kind of device that sits on a card, or a bad argument
};

typedef struct {
    int m2cModelID;
    int cutSata;  // trailing components cut from the device's resolved path; -1: no such device
    int cutNvme;
    int cutEth;
    const char *szVendor;
    const char *szDevice;
    const char *szSubVendor;  // NULL: the configuration-word test decides
    const char *szSubDevice;
    int configOffset;
    unsigned int configMask;
    int configShift;
    int configValue;
} M2_ADAPTER_CARD_SPEC;

// The four card rows in table order.
const M2_ADAPTER_CARD_SPEC *ORBAM2AdapterCardSpecGet(int m2cModelID);

int ORBAM2AdapterCardModelIDGet(const char *szDevice);
int ORBAM2AdapterCardModelIDGetByPciPath(const char *szPciPath);
const char *ORBAM2AdapterCardModelNameGet(int m2cModelID);
int ORBAM2AdapterCardPciDevMatch(const char *szPciPath, const M2_ADAPTER_CARD_SPEC *pSpec);
int ORBAM2AdapterCardSysfsValueMatch(const char *szPath, const char *szExpected);

// 1 when the card supports the kind ("sup_sata" or "sup_nvme") on this model, 0 when not, -1.
int ORBAAdapterCardConfGet(const char *szCard, const char *szKind);
