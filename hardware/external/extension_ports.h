// hardware/external/extension_ports.h — the PCI slot of a device on an adapter card. Section "pci"
// of the extension-port file maps keys pci1, pci2, ... to the PCI addresses of the slots; a device
// sits in the slot whose address begins with one component of its resolved sysfs path.
#pragma once

#define ORBA_EXTENSION_PORTS_FILE "/etc.defaults/extensionPorts"

// The slot number N of the key "pciN" matching a component of szRealPath (components walked from
// the root, keys in the order the section hash lists them; empty components never match). 0 found, 1 no match, -1 on error
// (logged under szUnit).
int ORBAExtensionPortSlotGet(const char *szUnit, const char *szRealPath, int *pSlot);
