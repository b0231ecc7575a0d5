/*
 * Plays SATA and SAS disks behind the scripted SCSI devices. Install registers one handler per
 * transport; each finds its disk by the device's node, lets Failed apply a scripted failure, and
 * only then builds an answer. The three ATA command transports reduce their command block to
 * AtaRegs and share AtaRun, so they differ just in how they unpack the request and pack the result
 * or the abort. SAS commands are answered in ScsiServe. Disks live in gDisks, filled by Add
 * directly or by LoadDisks from a fixture whose devices are already loaded.
 */
#include "tests/fakes/fake_scsi_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "tests/fakes/fake_json.h"
#include "tests/fakes/fake_scsi_dev.h"

namespace fake_scsi_disk {
namespace {

using fake_scsi::Device;
using fake_scsi::Exchange;
using fake_scsi::Kind;

// A deque, since push_back leaves references to its elements valid: Add hands out references that
// must survive later Adds.
std::deque<Disk> gDisks;

enum : uint8_t {
    ATA_SMART = 0xB0,
    ATA_IDENTIFY = 0xEC,
    ATA_PIDENTIFY = 0xA1,
    ATA_CHECK_POWER_MODE = 0xE5,
    ATA_STANDBY = 0xE0,
    ATA_IDLE = 0xE3,
    // From here on these are register values, not commands: 0x51 is 0x50 with the ERR bit (bit 0)
    // set.
    ATA_STATUS_OK = 0x50,
    ATA_STATUS_ERR = 0x51,
    ATA_ERROR_ABORT = 0x04,
};

// Low byte first, as ATA words lie in a sector: 0x8500 at 0 gives s[0] = 0x00 and s[1] = 0x85. The
// caller keeps at + 1 inside the sector.
void Put16(std::vector<uint8_t> &s, size_t at, unsigned value)
{
    s[at] = static_cast<uint8_t>(value);
    s[at + 1] = static_cast<uint8_t>(value >> 8);
}

// An ATA string: blank-padded to len, the two bytes of every word swapped.
void AtaString(std::vector<uint8_t> &s, size_t at, const std::string &text, size_t len)
{
    // Longer text is cut, shorter text padded before the swap, so an odd length swaps with a
    // blank: "1.0.2" in 8 bytes becomes ".1.0 2" and two blanks.
    std::string padded = text.substr(0, len);
    padded.resize(len, ' ');
    for (size_t i = 0; i + 1 < len; i += 2) {
        s[at + i] = static_cast<uint8_t>(padded[i + 1]);
        s[at + i + 1] = static_cast<uint8_t>(padded[i]);
    }
}

// The sum wraps modulo 256. The sector builders store its negation in byte 511, which brings all
// 512 bytes to 0: a sum of 0x30 over the first 511 gives 0xD0.
uint8_t Sum(const std::vector<uint8_t> &s, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum = static_cast<uint8_t>(sum + s[i]);
    }
    return sum;
}

// Takes a copy, so the raw answer kept in the Disk stays as scripted; a short one is zero-filled
// and a long one cut.
std::vector<uint8_t> Sized(std::vector<uint8_t> raw, size_t size)
{
    raw.resize(size, 0);
    return raw;
}

// Descriptor-format sense with the ATA status return descriptor.
std::vector<uint8_t> AtaRegisterSense(int key, int ascq, uint8_t error, uint8_t count, uint8_t status)
{
    // 8 header bytes plus one 14-byte descriptor, hence 14 in byte 7; the descriptor's own length
    // of 12 leaves out its first two bytes. The ASC in byte 2 stays 0, so callers choose only the
    // ASCQ.
    std::vector<uint8_t> sense(22, 0);
    sense[0] = 0x72;
    sense[1] = static_cast<uint8_t>(key);
    sense[3] = static_cast<uint8_t>(ascq);
    sense[7] = 14;
    sense[8] = 0x09;
    sense[9] = 0x0C;
    sense[11] = error;
    sense[13] = count;
    sense[21] = status;
    return sense;
}

Disk *DiskOf(const Device &d)
{
    return Find(d.node);
}

// The first failure for the command over this transport, spent by one.
const Failure *FailureFor(Disk &disk, const std::string &command, const Exchange &ex)
{
    // List order decides. An entry whose times has reached 0 is passed over, so a later match
    // takes its place: times 2 followed by times 1 fails three commands, each in its own way.
    for (Failure &f : disk.failures) {
        if ((!f.command.empty() && f.command != command) || (!f.via.empty() && f.via != fake_scsi::CallName(ex.call)) ||
            0 == f.times) {
            continue;
        }
        // Only a positive count runs down; a negative one stays and matches without end.
        if (0 < f.times) {
            --f.times;
        }
        // Points into disk.failures, so it holds only as long as that vector isn't changed.
        return &f;
    }
    return nullptr;
}

// Applies a chosen failure: true when the command failed.
bool Failed(Disk &disk, const std::string &command, Exchange &ex)
{
    // Asking spends the failure, so a handler calls this once per command, before doing the work.
    const Failure *f = FailureFor(disk, command, ex);
    if (nullptr == f) {
        return false;
    }
    // One effect applies, in this order: errno, sense, then host and driver status together.
    if (0 != f->errnum) {
        ex.errnum = f->errnum;
    } else if ("fixed" == f->sense) {
        ex.Refuse(0x03, 0x11);  // MEDIUM ERROR, unrecovered read error
    } else if ("descriptor" == f->sense) {
        ex.status = fake_scsi::STATUS_CHECK_CONDITION;
        // Tested by sign because 0 is a usable sense key and status; -1 falls back to ABORTED
        // COMMAND and 0x51.
        ex.sense = AtaRegisterSense(0 <= f->senseKey ? f->senseKey : 0x0B, 0, ATA_ERROR_ABORT, 0,
                                    static_cast<uint8_t>(0 <= f->ataStatus ? f->ataStatus : int{ATA_STATUS_ERR}));
        ex.transferred = 0;
    } else if (0 != f->host || 0 != f->driver) {
        ex.hostStatus = f->host;
        ex.driverStatus = f->driver;
    } else {
        // A failure that names no effect still fails the command.
        ex.errnum = EIO;
    }
    return true;
}

// ---- ATA disks

struct AtaRegs {
    // The handlers fill this by position, so the field order is part of their code: command,
    // feature, count, LBA low.
    uint8_t command = 0;
    uint8_t feature = 0;
    uint8_t count = 0;
    uint8_t lbaLow = 0;
    bool smartSignature = true;  // LBA mid and high hold 0x4F and 0xC2 (HDIO_DRIVE_CMD sets them itself)
};

// These names are what Failure::command is compared with, so a change here also changes which
// scripted failures match. Commands without a name of their own share "smart" or "ata".
std::string AtaName(const AtaRegs &r)
{
    switch (r.command) {
    case ATA_IDENTIFY: return "identify";
    case ATA_PIDENTIFY: return "pidentify";
    case ATA_CHECK_POWER_MODE: return "check_power_mode";
    case ATA_STANDBY: return "standby";
    case ATA_IDLE: return "idle";
    case ATA_SMART:
        switch (r.feature) {
        case 0xD0: return "read_values";
        case 0xD1: return "read_thresholds";
        case 0xD8: return "smart_enable";
        default: return "smart";
        }
    default: return "ata";
    }
}

// What the disk does with one ATA command: false when it aborts it; else the data it sends (none
// for a non-data command) and its count register.
bool AtaRun(const Disk &disk, const AtaRegs &r, std::vector<uint8_t> *pData, uint8_t *pCount)
{
    *pCount = r.count;
    // Cleared first, so an aborted command leaves no data; the count register echoes the request
    // unless CHECK POWER MODE replaces it.
    pData->clear();
    switch (r.command) {
    case ATA_IDENTIFY:
    case ATA_PIDENTIFY:
        // Each kind of disk aborts the other's identify: with packet set IDENTIFY fails, with
        // packet clear IDENTIFY PACKET DEVICE does.
        if ((ATA_PIDENTIFY == r.command) != disk.packet) {
            return false;
        }
        *pData = IdentifySector(disk);
        return true;
    case ATA_CHECK_POWER_MODE:
        *pCount = static_cast<uint8_t>(disk.powerMode);
        return true;
    case ATA_STANDBY:
    case ATA_IDLE:
        return true;
    case ATA_SMART:
        // SMART needs the signature in LBA mid and high, and a packet device aborts every SMART
        // command.
        if (!r.smartSignature || disk.packet) {
            return false;
        }
        if (0xD0 == r.feature && 1 == r.count) {
            *pData = ValuesSector(disk);
            return true;
        }
        if (0xD1 == r.feature && 1 == r.count && 1 == r.lbaLow) {
            *pData = ThresholdsSector(disk);
            return true;
        }
        if (0xD5 == r.feature && 1 == r.count) {
            *pData = std::vector<uint8_t>(512, 0);  // an empty log
            return true;
        }
        return 0xD8 == r.feature && 1 == r.lbaLow;
    default:
        return false;
    }
}

void DriveCmdServe(Device &d, Exchange &ex)
{
    Disk *disk = DiskOf(d);
    // A SAS disk has no ATA side, so it is refused like a node without a disk, with ILLEGAL
    // REQUEST, invalid command operation code.
    if (nullptr == disk || disk->sas) {
        ex.Refuse(0x05, 0x20);
        return;
    }
    if (ex.cdb.empty()) {  // the bare probe
        if (!Failed(*disk, "probe", ex)) {
            ex.transferred = 0;
        }
        return;
    }
    // HDIO_DRIVE_CMD orders its bytes command, sector number, feature, count, so indexes 1 to 3
    // are rearranged to fit AtaRegs.
    AtaRegs r{ex.cdb[0], ex.cdb[2], ex.cdb[3], ex.cdb[1]};
    if (Failed(*disk, AtaName(r), ex)) {
        return;
    }
    std::vector<uint8_t> data;
    uint8_t count = 0;
    // A data command moves as many sectors as the count register asks for.
    if (!AtaRun(*disk, r, &data, &count) || static_cast<int>(data.size()) > ex.cbData) {
        ex.Refuse(0x0B, 0x00);  // aborted: the ioctl fails with EIO
        return;
    }
    std::copy(data.begin(), data.end(), ex.pData);
    ex.transferred = static_cast<int>(data.size());
    // The count sits third: CHECK POWER MODE with a powerMode of 0xFF returns {0x50, 0, 0xFF, 0}.
    ex.registers = {ATA_STATUS_OK, 0, count, 0};
}

void IdentityServe(Device &d, Exchange &ex)
{
    Disk *disk = DiskOf(d);
    if (nullptr == disk || disk->sas) {
        ex.Refuse(0x05, 0x20);
        return;
    }
    if (Failed(*disk, "identity", ex)) {
        return;
    }
    // Goes past AtaRun, so a packet device answers here as well, and a small buffer gets a cut
    // sector instead of an error.
    std::vector<uint8_t> id = IdentifySector(*disk);
    std::copy_n(id.begin(), std::min<size_t>(id.size(), ex.cbData), ex.pData);
}

// ATA PASS-THROUGH(16) as a SCSI-ATA translation layer serves it.
void SatServe(Disk &disk, Exchange &ex)
{
    if (16 > ex.cdb.size()) {
        ex.Refuse(0x05, 0x24);
        return;
    }
    const std::vector<uint8_t> &c = ex.cdb;
    // The even bytes hold the low halves of the registers; the high halves used by 48-bit commands
    // are not looked at. Here the caller must supply the SMART signature itself.
    AtaRegs r{c[14], c[4], c[6], c[8], 0x4F == c[10] && 0xC2 == c[12]};
    if (Failed(disk, AtaName(r), ex)) {
        return;
    }
    // The protocol is in bits 1 to 4: a byte of 0x08 gives 4, PIO data-in.
    int protocol = (c[1] >> 1) & 0x0F;
    bool dataIn = 4 == protocol;
    std::vector<uint8_t> data;
    uint8_t count = 0;
    bool done = AtaRun(disk, r, &data, &count);
    // The transfer the command block announces must be the one the command makes.
    if (done && (dataIn != !data.empty() || (dataIn && (0x0E != c[2] || ex.direction != fake_scsi::DIR_FROM_DEV ||
                                                         static_cast<int>(data.size()) > ex.cbData)))) {
        done = false;
    }
    if (!done) {
        ex.status = fake_scsi::STATUS_CHECK_CONDITION;
        ex.sense = AtaRegisterSense(0x0B, 0, ATA_ERROR_ABORT, 0, ATA_STATUS_ERR);
        ex.transferred = 0;
        return;
    }
    std::copy(data.begin(), data.end(), ex.pData);
    ex.transferred = static_cast<int>(data.size());
    // Reached only by non-data commands, as data needs byte 2 to be 0x0E, which leaves this bit
    // clear. CHECK POWER MODE thus returns its power mode in sense byte 13, under RECOVERED ERROR.
    if (c[2] & 0x20) {  // CK_COND: the registers come back as sense
        ex.status = fake_scsi::STATUS_CHECK_CONDITION;
        ex.sense = AtaRegisterSense(0x01, 0x1D, 0, count, ATA_STATUS_OK);
    }
}

// The Marvell driver's command block: after six command bytes the ATA command, sector number,
// feature and count; the answer comes back over the command bytes, its data from byte 6.
void MarvellServe(Device &d, Exchange &ex)
{
    Disk *disk = DiskOf(d);
    if (nullptr == disk) {
        ex.Refuse(0x05, 0x20);
        return;
    }
    if (ex.cdb.empty()) {
        if (!Failed(*disk, "probe", ex)) {
            ex.transferred = 0;
        }
        return;
    }
    if (disk->sas || 4 > ex.cbData || 6 > ex.cdb.size() || 6 != ex.cdb[4]) {
        ex.Refuse(0x05, 0x24);
        return;
    }
    // The registers come from the data buffer, not the cdb, and must be read before the fill below
    // wipes them.
    AtaRegs r{ex.pData[0], ex.pData[2], ex.pData[3], ex.pData[1]};
    if (Failed(*disk, AtaName(r), ex)) {
        return;
    }
    std::vector<uint8_t> data;
    uint8_t count = 0;
    // The answer needs its 6 leading bytes too: a 512-byte sector takes a buffer of at least 518.
    if (!AtaRun(*disk, r, &data, &count) || 6 + static_cast<int>(data.size()) > ex.cbData) {
        ex.Refuse(0x0B, 0x00);
        return;
    }
    std::fill(ex.pData, ex.pData + ex.cbData, 0);
    if (ATA_CHECK_POWER_MODE == r.command) {
        ex.pData[6] = count;
    }
    std::copy(data.begin(), data.end(), ex.pData + 6);
}

// ---- SCSI commands

// An answer of the disk cut to the allocation length and the buffer.
void Answer(Exchange &ex, const std::vector<uint8_t> &answer, int allocation)
{
    // The smallest of the three wins: a 36-byte INQUIRY answer with an allocation of 96 and a
    // 64-byte buffer sends 36 bytes, with an allocation of 5 only 5.
    ex.transferred = std::min({static_cast<int>(answer.size()), ex.cbData, allocation});
    std::copy_n(answer.begin(), ex.transferred, ex.pData);
}

std::vector<uint8_t> InquiryData(const Disk &disk)
{
    if (!disk.inquiry.empty()) {
        return disk.inquiry;
    }
    // Starting from blanks pads short text fields; the binary header bytes are then set one by
    // one.
    std::vector<uint8_t> data(36, ' ');
    data[0] = 0;
    data[1] = 0;
    data[2] = 6;
    data[3] = 2;
    // Additional length: the bytes after this one, 36 - 5.
    data[4] = 31;
    data[5] = data[6] = data[7] = 0;
    auto put = [&](size_t at, const std::string &text, size_t len) {
        // Text is cut to its field and no terminator is written: firmware "1.0.2" becomes "1.0.".
        const size_t n = std::min({text.size(), len, data.size() - at});
        if (0 < n) {
            memcpy(data.data() + at, text.data(), n);
        }
    };
    put(8, disk.vendor, 8);
    put(16, disk.model, 16);
    put(32, disk.firmware, 4);
    return data;
}

std::vector<uint8_t> SerialPage(const Disk &disk)
{
    if (!disk.vpd80.empty()) {
        return disk.vpd80;
    }
    // A 4-byte header, then the serial unpadded: 14 characters give an 18-byte page with 14 in
    // byte 3.
    std::vector<uint8_t> page(4 + disk.serial.size(), 0);
    page[1] = 0x80;
    page[3] = static_cast<uint8_t>(disk.serial.size());
    std::copy(disk.serial.begin(), disk.serial.end(), page.begin() + 4);
    return page;
}

std::vector<uint8_t> LogPage(const Disk &disk, int page)
{
    if (0x0D == page && !disk.logPage.empty()) {
        return disk.logPage;
    }
    // Pages other than temperature come back as a bare header with no parameters, not as an error.
    if (0x0D != page) {
        return {static_cast<uint8_t>(page), 0, 0, 0};
    }
    uint8_t reference = static_cast<uint8_t>(disk.temperature + 20);
    // Two 6-byte parameters make up the length of 12: the current temperature, then the reference,
    // 20 degrees higher (40 gives 60). The page code comes from the disk, so a test can have it
    // differ from the page asked for.
    return {static_cast<uint8_t>(disk.logPageCode), 0, 0, 12,
            0, 0, 3, 2, 0, static_cast<uint8_t>(disk.temperature),
            0, 1, 3, 2, 0, reference};
}

void ScsiServe(Device &d, Exchange &ex)
{
    Disk *disk = DiskOf(d);
    if (nullptr == disk || ex.cdb.empty()) {
        ex.Refuse(0x05, 0x20);
        return;
    }
    const std::vector<uint8_t> &c = ex.cdb;
    // Tested ahead of the SAS commands because it is the one opcode a SATA disk answers here; its
    // other SCSI commands are refused below.
    if (0x85 == c[0]) {
        if (disk->sas) {
            ex.Refuse(0x05, 0x20);
        } else {
            SatServe(*disk, ex);
        }
        return;
    }
    // Six bytes cover the fixed indexes used by the short commands; LOG SENSE reads further and
    // checks for ten itself.
    if (!disk->sas || 6 > c.size()) {
        ex.Refuse(0x05, 0x20);
        return;
    }
    switch (c[0]) {
    case 0x12: {
        bool evpd = c[1] & 0x01;
        // The failure is chosen by the EVPD bit alone, before the page is looked at, so "vpd80"
        // also hits a request for another page.
        if (Failed(*disk, evpd ? "vpd80" : "inquiry", ex)) {
            return;
        }
        // Big-endian: bytes 0x01 and 0x00 mean 256.
        int allocation = (c[3] << 8) | c[4];
        if (!evpd) {
            Answer(ex, InquiryData(*disk), allocation);
        } else if (0x80 == c[2]) {
            Answer(ex, SerialPage(*disk), allocation);
        } else {
            ex.Refuse(0x05, 0x24);
        }
        return;
    }
    case 0x4D:
        if (10 > c.size()) {
            ex.Refuse(0x05, 0x24);
        } else if (!Failed(*disk, "log_sense", ex)) {
            // The mask drops the page control bits, so current, default and saved values look the
            // same.
            Answer(ex, LogPage(*disk, c[2] & 0x3F), (c[7] << 8) | c[8]);
        }
        return;
    case 0x1A: {
        if (Failed(*disk, "mode_sense", ex)) {
            return;
        }
        int page = c[2] & 0x3F;
        if (0x1C != page && 0x0A != page) {
            ex.Refuse(0x05, 0x24);
            return;
        }
        // A 4-byte mode header, the page code and its length of 10, then ten zero bytes: 16 in
        // all. Byte 0 doesn't count itself, so it says 15.
        std::vector<uint8_t> answer = {0, 0, 0, 0, static_cast<uint8_t>(page), 10};
        answer.resize(6 + 10, 0);
        answer[0] = static_cast<uint8_t>(answer.size() - 1);
        Answer(ex, answer, c[4]);
        return;
    }
    case 0x00:
        // A scripted failure goes first and hides notReady; once it is spent, notReady shows again
        // as NOT READY, initializing command required.
        if (!Failed(*disk, "test_unit_ready", ex) && disk->notReady) {
            ex.Refuse(0x02, 0x04, 0x02);
        }
        return;
    case 0x03:
        if (!Failed(*disk, "request_sense", ex)) {
            // Fixed-format sense with key 0, nothing to report: 8 bytes plus the additional length
            // of 10 make 18.
            std::vector<uint8_t> none(18, 0);
            none[0] = 0x70;
            none[7] = 10;
            Answer(ex, none, c[4]);
        }
        return;
    case 0x15:
        // Failed has already filled in any failure; without one the exchange is left as it came.
        // The same goes for the two commands below.
        Failed(*disk, "mode_select", ex);
        return;
    case 0x1B:
        Failed(*disk, "start_stop", ex);
        return;
    case 0x35:
        Failed(*disk, "sync_cache", ex);
        return;
    default:
        ex.Refuse(0x05, 0x20);
    }
}

}  // namespace

std::vector<uint8_t> IdentifySector(const Disk &disk)
{
    if (!disk.identify.empty()) {
        return Sized(disk.identify, 512);
    }
    std::vector<uint8_t> s(512, 0);
    Put16(s, 0, disk.packet ? 0x8500 : 0x0040);  // a packet device of type 5
    // Byte offsets are twice the word numbers of the IDENTIFY layout: serial at word 10, firmware
    // at word 23, model at word 27.
    AtaString(s, 20, disk.serial, 20);
    AtaString(s, 46, disk.firmware, 8);
    AtaString(s, 54, disk.model, 40);
    // Must stay last, since the checksum covers every byte before it, 0xA5 included.
    if (disk.signature) {
        s[510] = 0xA5;
        s[511] = static_cast<uint8_t>(-Sum(s, 511) + disk.checksumError);
    }
    return s;
}

std::vector<uint8_t> ValuesSector(const Disk &disk)
{
    if (!disk.values.empty()) {
        return Sized(disk.values, 512);
    }
    std::vector<uint8_t> s(512, 0);
    Put16(s, 0, 0x0010);
    // The table has 30 slots of 12 bytes after the 2-byte revision; attributes past the 30th are
    // left out.
    for (size_t i = 0; i < disk.attributes.size() && i < 30; ++i) {
        size_t at = 2 + 12 * i;
        s[at] = static_cast<uint8_t>(disk.attributes[i].first);
        Put16(s, at + 1, 0x0032);
        s[at + 3] = 100;
        s[at + 4] = 100;
        for (int b = 0; b < 6; ++b) {
            // Raw values take six bytes, lowest first: the default {194, 36} puts 194 in s[2] and
            // 36 in s[7].
            s[at + 5 + b] = static_cast<uint8_t>(disk.attributes[i].second >> (8 * b));
        }
    }
    s[511] = static_cast<uint8_t>(-Sum(s, 511));
    return s;
}

std::vector<uint8_t> ThresholdsSector(const Disk &disk)
{
    std::vector<uint8_t> s(512, 0);
    Put16(s, 0, 0x0010);
    for (size_t i = 0; i < disk.attributes.size() && i < 30; ++i) {
        // Same slot numbering as ValuesSector, so each threshold lines up with its attribute. 10
        // lies below the 100 used there, so no built attribute counts as failing.
        s[2 + 12 * i] = static_cast<uint8_t>(disk.attributes[i].first);
        s[2 + 12 * i + 1] = 10;
    }
    s[511] = static_cast<uint8_t>(-Sum(s, 511) + disk.thresholdsChecksumError);
    return s;
}

Disk &Add(const std::string &node, bool sas)
{
    Device *pDev = fake_scsi::Find(node);
    if (nullptr == pDev) {
        pDev = &fake_scsi::Add(node);
    }
    // Clears the flag even on a device that already existed; LoadDisks relies on setting it again
    // afterwards.
    pDev->blRequireNode = false;
    gDisks.push_back(Disk{});
    gDisks.back().node = node;
    gDisks.back().sas = sas;
    Install();
    return gDisks.back();
}

// The earliest disk added at a node is the one found; null when there is none.
Disk *Find(const std::string &node)
{
    for (Disk &disk : gDisks) {
        if (disk.node == node) {
            return &disk;
        }
    }
    return nullptr;
}

void Reset()
{
    gDisks.clear();
    fake_scsi::Reset();
}

void Install()
{
    fake_scsi::Install();
    fake_scsi::Handle(Kind::DriveCmd, 0, DriveCmdServe);
    // Keep this list in step with the commands AtaRun knows, and the opcode list below with the
    // switch in ScsiServe.
    for (int command : {ATA_IDENTIFY, ATA_PIDENTIFY, ATA_SMART, ATA_CHECK_POWER_MODE, ATA_STANDBY, ATA_IDLE}) {
        fake_scsi::Handle(Kind::DriveCmd, command, DriveCmdServe);
    }
    fake_scsi::Handle(Kind::Identity, 0, IdentityServe);
    fake_scsi::Handle(Kind::SendCommand, 0, MarvellServe);
    fake_scsi::Handle(Kind::SendCommand, 0x0C, MarvellServe);
    for (int opcode : {0x85, 0x12, 0x4D, 0x1A, 0x00, 0x03, 0x15, 0x1B, 0x35}) {
        fake_scsi::Handle(Kind::Scsi, opcode, ScsiServe);
    }
}

int LoadDisks(json_object *pArray)
{
    using fake_json::Int;
    if (nullptr == pArray || !json_object_is_type(pArray, json_type_array)) {
        return -1;
    }
    for (size_t i = 0; i < json_object_array_length(pArray); ++i) {
        json_object *pD = json_object_array_get_idx(pArray, i);
        json_object *pDisk = nullptr;
        // Devices without a disk object are skipped, not treated as errors.
        if (!json_object_object_get_ex(pD, "disk", &pDisk) || !json_object_is_type(pDisk, json_type_object)) {
            continue;
        }
        std::string node = fake_json::Text(pD, "node");
        Device *pDev = fake_scsi::Find(node);
        // The device must have been loaded before. An unknown node stops the load, and the disks
        // added up to then stay.
        if (nullptr == pDev) {
            return -1;
        }
        bool requireNode = fake_json::Bool(pD, "require_node", false);
        Disk &disk = Add(node, "sas" == fake_json::Text(pDisk, "kind"));
        pDev = fake_scsi::Find(node);
        // Has to follow Add, which clears the flag.
        pDev->blRequireNode = requireNode;
        // Keys absent from the fixture leave the defaults of Disk in place; the settings below do
        // the same by passing a fallback.
        for (auto [key, field] : {std::pair{"model", &disk.model}, {"serial", &disk.serial},
                                  {"firmware", &disk.firmware}, {"vendor", &disk.vendor}}) {
            json_object *pValue = nullptr;
            if (json_object_object_get_ex(pDisk, key, &pValue)) {
                *field = json_object_get_string(pValue);
            }
        }
        disk.packet = fake_json::Bool(pDisk, "packet", disk.packet);
        disk.signature = fake_json::Bool(pDisk, "signature", disk.signature);
        disk.notReady = fake_json::Bool(pDisk, "not_ready", disk.notReady);
        disk.checksumError = static_cast<int>(Int(pDisk, "checksum_error", 0));
        disk.thresholdsChecksumError = static_cast<int>(Int(pDisk, "thresholds_checksum_error", 0));
        disk.powerMode = static_cast<int>(Int(pDisk, "power_mode", disk.powerMode));
        disk.temperature = static_cast<int>(Int(pDisk, "temperature", disk.temperature));
        disk.logPageCode = static_cast<int>(Int(pDisk, "log_page_code", disk.logPageCode));
        if (json_object *pAttrs = fake_json::Array(pDisk, "attributes")) {
            // A given list replaces the default temperature attribute instead of adding to it, so
            // an empty array means no attributes.
            disk.attributes.clear();
            for (size_t k = 0; k < json_object_array_length(pAttrs); ++k) {
                json_object *pA = json_object_array_get_idx(pAttrs, k);
                // Each entry is [id, raw]; the raw value is read as 64 bits because it can fill
                // six bytes.
                disk.attributes.emplace_back(json_object_get_int(json_object_array_get_idx(pA, 0)),
                                             static_cast<uint64_t>(json_object_get_int64(json_object_array_get_idx(pA, 1))));
            }
        }
        for (auto [key, field] : {std::pair{"identify", &disk.identify}, {"values", &disk.values},
                                  {"vpd80", &disk.vpd80}, {"inquiry", &disk.inquiry}, {"log_page", &disk.logPage}}) {
            json_object *pValue = nullptr;
            if (json_object_object_get_ex(pDisk, key, &pValue)) {
                *field = fake_json::Bytes(pValue);
            }
        }
        json_object *pFailures = fake_json::Array(pDisk, "faults");
        for (size_t k = 0; nullptr != pFailures && k < json_object_array_length(pFailures); ++k) {
            json_object *pF = json_object_array_get_idx(pFailures, k);
            Failure f;
            f.command = fake_json::Text(pF, "command");
            f.via = fake_json::Text(pF, "via");
            // Without "times" the failure never runs out; the -1 defaults further down likewise
            // mean not chosen, since 0 is a real value there.
            f.times = static_cast<int>(Int(pF, "times", -1));
            f.errnum = static_cast<int>(Int(pF, "errno", 0));
            f.sense = fake_json::Text(pF, "sense");
            f.host = static_cast<int>(Int(pF, "host", 0));
            f.driver = static_cast<int>(Int(pF, "driver", 0));
            f.senseKey = static_cast<int>(Int(pF, "sense_key", -1));
            f.ataStatus = static_cast<int>(Int(pF, "ata_status", -1));
            // Fixture order is kept, and it is the order in which FailureFor tries them.
            disk.failures.push_back(f);
        }
    }
    return 0;
}

int Load(const char *szPath)
{
    // Devices first, because LoadDisks rejects a node it can't find. If this fails, the disks of
    // an earlier load are left untouched.
    if (0 != fake_scsi::Load(szPath)) {
        return -1;
    }
    // Old disks must go before new ones are added, or Find would still return the earlier disk at
    // the same node.
    gDisks.clear();
    fake_json::Object root = fake_json::Read(szPath);
    return root ? LoadDisks(root.get()) : -1;
}

}  // namespace fake_scsi_disk
