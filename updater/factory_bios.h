// updater/factory_bios.h — the two firmware pieces brought up to date after the boot partition: the
// boot-loader configuration on the factory partition (partition 1 of the boot device) and the platform
// BIOS. Both run in the patch directory (the current directory) and take partition 1 only through the
// boot-device lock.
#pragma once

// Factory partition (boot loader) update with its five tries; 0, or the last failure. *pStopFlag is
// set when the flow must end at once with the result.
int UPDTUpdateFactoryPartition(int *pStopFlag);

// BIOS update from the patch's image: 0 (written, or no image), -1 on failure.
int UPDTUpdateBios();

#define UPDT_FACTORY_TRIES 5
#define UPDT_GRUB_VERSION_UNREADABLE 9999   // partition's version unknown: no update by version
#define UPDT_GRUB_VERSION_NO_CONFIG 25345   // patch without a configuration: partition not read
#define UPDT_GRUB_VERSION_INVALID (-1)      // patch's version missing or out of range
#define UPDT_GRUB_ALWAYS_COPY_BUILD 25344   // installed builds up to this one always get the copy

// What the flash tool needs beside the image; the module is loaded as UPDT_BIOS_MODULE_NAME.
#define UPDT_BIOS_IMAGE "bios.ROM"
#define UPDT_BIOS_SETTINGS "platform.ini"
#define UPDT_BIOS_TOOL "H2OFFT-Lx64"
#define UPDT_BIOS_MODULE_FILE "phy_alloc_0810_x64.ko"
#define UPDT_BIOS_MODULE_NAME "phy_alloc"

// Copies the patch's boot-loader configuration into EFI/boot/ of the factory partition when the
// installed build is old enough or the partition's GRUB_VER is below the patch's. 0 when copied or
// nothing was to be done (also when the model name or the installed build cannot be read), -1 on
// failure.
int UPDTUpdateGrub();

// Verifies the mounted factory partition (at /tmp/bootmnt) against its checksum lists: mask bit 0 the
// folder EFI/boot/, a mask above 1 the whole partition. 0, or -1 (also for a mask of 0 or below).
int ORBAFactoryVerifyPatch(int mask);

// The same entry as UPDTUpdateBios.
int UPDTUpdateBiosEntry();

// The factory-partition tries with the boot-loader step given, so that the handling of each result
// can be driven on its own. A positive result of the step is a verification mask: the partition is
// mounted and verified with it; a failed verification ends at once with 21 and *pStopFlag set in
// group mode, and is tried again otherwise.
int UPDTUpdateFactoryPartitionWith(int (*pfnUpdate)(), int *pStopFlag);

// Reads "GRUB_VERSION" of a GRUB_VER file as a decimal number: the version (1 to 99), 0 when the value
// is empty, not a number or out of range, -1 when the file or the key cannot be read.
int UPDTGrubVersionRead(const char *szFile);
