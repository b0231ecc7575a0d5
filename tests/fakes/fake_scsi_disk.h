// tests/fakes/fake_scsi_disk.h — scripted disks on the scripted SCSI devices (fake_scsi_dev.h),
// answering through fake_scsi::Handle. A SATA disk answers IDENTIFY (IDENTIFY PACKET DEVICE when it
// is a packet device), SMART READ VALUES and READ THRESHOLDS, SMART ENABLE, CHECK POWER MODE and
// STANDBY, reached by HDIO_DRIVE_CMD (with the kernel's HDIO_GET_IDENTITY copy), by ATA
// PASS-THROUGH(16) over SG_IO and by the Marvell command block of SCSI_IOCTL_SEND_COMMAND. A SAS
// disk answers INQUIRY, the unit serial number page, LOG SENSE, MODE SENSE and TEST UNIT READY.
// What an ATA disk refuses comes back as its transport shows an aborted command (EIO, or a CHECK
// CONDITION with the ATA registers, ERR set). Chosen failures hit one command by name and transport:
// an errno, a CHECK CONDITION with fixed or descriptor sense, or host or driver status.
//
// In a fixture (fake_scsi::Load's array) a device entry with a "disk" object is such a disk:
//   {"node": "/dev/sda", "disk": {"kind": "sata" | "sas", "model", "serial", "firmware", "vendor",
//    "packet", "signature", "checksum_error", "power_mode", "attributes": [[id, raw], ...],
//    "thresholds_checksum_error", "temperature", "log_page_code", "not_ready",
//    "identify", "values", "vpd80", "inquiry", "log_page" (raw answers, hex, in place of the built ones),
//    "faults": [{"command", "via", "times", "errno", "sense": "fixed" | "descriptor", "host", "driver",
//    "sense_key", "ata_status"}]}}
// A disk's node needs no device node unless "require_node" says so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct json_object;

namespace fake_scsi_disk {

struct Failure {
    // What it matches; empty: anything. Commands: "identify", "pidentify", "read_values",
    // "read_thresholds", "smart_enable", "check_power_mode", "standby", "probe", "inquiry", "vpd80",
    // "log_sense", "mode_sense", "test_unit_ready", "request_sense". Transports: "drive_cmd",
    // "get_identity", "sg_io", "send_command".
    std::string command{};
    std::string via{};
    int times = -1;  // matching commands it fails before it is spent; -1: all
    // What it does, the first that is set.
    int errnum = 0;
    std::string sense{};  // "fixed" (MEDIUM ERROR) or "descriptor" (ATA registers with ERR set)
    int host = 0;
    int driver = 0;
    // The "descriptor" sense in other words than ABORTED COMMAND with status 0x51: its sense key
    // and the ATA status register it returns (-1: those).
    int senseKey = -1;
    int ataStatus = -1;
};

struct Disk {
    std::string node;
    bool sas = false;
    bool packet = false;     // word 0 bit 15: only IDENTIFY PACKET DEVICE is answered
    std::string model = "ORBA HAT5300-4T";
    std::string serial = "ORBA0123456789";
    std::string firmware = "1.0.2";
    std::string vendor = "ORBALITH";
    bool signature = true;   // the IDENTIFY sector ends in 0xA5 and its checksum
    int checksumError = 0;   // added to the IDENTIFY checksum byte
    int thresholdsChecksumError = 0;
    int powerMode = 0xFF;
    std::vector<std::pair<int, uint64_t>> attributes = {{194, 36}};
    int temperature = 40;    // byte 9 of the temperature log page
    int logPageCode = 0x0D;
    bool notReady = false;   // TEST UNIT READY: CHECK CONDITION, NOT READY
    // Raw answers in place of the built ones (empty: built).
    std::vector<uint8_t> identify, values, vpd80, inquiry, logPage;
    std::vector<Failure> failures;
};

// Builds the sectors and pages as the disk sends them.
std::vector<uint8_t> IdentifySector(const Disk &disk);
std::vector<uint8_t> ValuesSector(const Disk &disk);
std::vector<uint8_t> ThresholdsSector(const Disk &disk);

// Adds a scripted SCSI device at node (no device node needed) with this disk behind it, and serves
// the disk commands from then on. The reference stays valid until Reset.
Disk &Add(const std::string &node, bool sas);
Disk *Find(const std::string &node);
// Forgets the disks and resets the SCSI devices (fake_scsi::Reset).
void Reset();
// Registers the disk handlers with the SCSI devices (after a fake_scsi::Reset, say).
void Install();
// Adds the disks of a fixture's device entries that carry a "disk" object, to devices already
// loaded from it: 0, or -1.
int LoadDisks(json_object *pArray);
// fake_scsi::Load of the file, then its disks: 0, or -1.
int Load(const char *szPath);

}  // namespace fake_scsi_disk
