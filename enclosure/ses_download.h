// enclosure/ses_download.h — an expander image sent to the expander's SES device in one SCSI WRITE
// BUFFER (the image whole, offset 0), through the SCSI generic table (dev/sg_dev.h). The device
// takes images below 8 MiB: the expander firmware (buffer id 0) and its configuration (buffer id 1).
#pragma once

enum {
    ORBA_SES_WRITE_BUFFER_MODE_DOWNLOAD = 0x0E,  // download microcode with offsets, save, defer activate
    ORBA_SES_IMAGE_FIRMWARE = 0,
    ORBA_SES_IMAGE_CONFIG = 1,
    ORBA_SES_IMAGE_MAX = 8 * 1024 * 1024,  // an image must be smaller than this
};

// The image of type 0 or 1 to szDevice with the download mode 0x0E: 0, or -1 (logged).
int ORBASESFirmwareUpdate(const char *szDevice, const char *szImage, int type);
// The image (NULL: nothing, a WRITE BUFFER of length 0) to szDevice in one WRITE BUFFER of the mode,
// buffer id = type. 0 when the device took it, -1 otherwise (every refusal logged by its category).
int ORBASESWriteBuffer(const char *szDevice, const char *szImage, int mode, int type);
