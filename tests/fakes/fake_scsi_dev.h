// tests/fakes/fake_scsi_dev.h — scripted SCSI devices behind the SCSI generic table (dev/sg_dev.h):
// one device per node, answering by a dispatch on the pass-through kind and the command block's
// opcode. Built in: an enclosure services device answers the SES configuration and status pages
// from its element types and takes a control page's selected bytes into its status image, and every
// device takes WRITE BUFFER. Further answers (INQUIRY, VPD pages, IDENTIFY, SMART, log pages) are
// handlers registered with Handle(). Every command is recorded with its command block, direction,
// length, time-out and data out; faults fail chosen commands (by call, opcode, page, WRITE BUFFER
// offset) with a result category, a time-out, a short transfer or a failed ioctl. The probe and the
// test build load the devices from a JSON file (Load) and write the record back (RecordWrite).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct json_object;

namespace fake_scsi {

// How a command reached the device, named as in the record: "sg_io", "drive_cmd", "get_identity",
// "send_command", "receive_diag", "send_diag", "write_buffer".
enum class Call { SgIo, DriveCmd, IdentityGet, ScsiSendCommand, ReceiveDiag, SendDiag, WriteBuffer };
const char *CallName(Call call);

// The pass-through a handler serves: SCSI command blocks (SG_IO and the sg3_utils commands alike),
// the ATA register block of HDIO_DRIVE_CMD (keyed by its command byte), HDIO_GET_IDENTITY (opcode 0)
// and the command bytes of SCSI_IOCTL_SEND_COMMAND.
enum class Kind { Scsi, DriveCmd, Identity, SendCommand };

enum { DIR_NONE = 0, DIR_TO_DEV = 1, DIR_FROM_DEV = 2 };

// SCSI status, host and driver status of a timed-out or failed command as the kernel reports them.
enum { STATUS_GOOD = 0, STATUS_CHECK_CONDITION = 2, HOST_TIME_OUT = 0x03, DRIVER_TIMEOUT = 0x06, DRIVER_SENSE = 0x08 };

struct SesType {
    int type = 0;
    std::vector<std::array<uint8_t, 4>> elements;  // status bytes of each individual element
};

struct Fault {
    // What it matches; -1 or empty: anything.
    std::string call{};  // a call's record name
    int opcode = -1;     // byte 0 of the command block (the command byte of HDIO_DRIVE_CMD)
    int page = -1;       // the page a RECEIVE DIAGNOSTIC RESULTS, INQUIRY (EVPD), MODE SENSE or LOG SENSE asks for
    long offset = -1;    // a WRITE BUFFER's buffer offset
    int chunk = -1;      // the n-th WRITE BUFFER the device received, counting from 1
    int times = -1;      // matching commands it fails before it is spent; -1: all of them
    // What it does, the first that is set.
    int errnum = 0;      // the ioctl fails with this errno (an sg3_utils command: ORBA_SG_CAT_OTHER)
    bool timeout = false;  // the command times out
    int category = 0;    // CHECK CONDITION with the sense of this sg3_utils category (other pass-throughs: EIO)
    int transfer = -1;   // a short transfer: only this many data bytes move, the command succeeds
    // Before any of that, the command is held: the device makes the file holdSignal and waits until
    // the file holdUntil exists (for at most a minute), so a test can act while it is under way.
    std::string holdSignal{};
    std::string holdUntil{};
};

// One WRITE BUFFER the device took, as it took it.
struct Chunk {
    int mode = 0;
    int bufferId = 0;
    long offset = 0;
    int length = 0;
    std::vector<uint8_t> bytes;
};

struct Device {
    std::string node;  // "/dev/sg3"
    unsigned major = 21;
    unsigned minor = 0;
    bool blRequireNode = true;  // an open needs the node to be a character device with these numbers
    bool blSes = false;         // an enclosure services device
    std::vector<SesType> ses;
    std::vector<Fault> faults;
    // WRITE BUFFER: the chunks taken, the count received, and the firmware revision the device
    // reports once it took a firmware image (buffer id 0): written into the file revPath, as the
    // kernel's sysfs shows it (empty: nothing written).
    std::vector<Chunk> chunks;
    int writeBuffers = 0;
    std::string revPath;
    std::string revAfterDownload;
};

// One command as the device received it; opens and closes are recorded as calls "open" and "close".
struct Command {
    std::string node;
    std::string call;
    std::vector<uint8_t> cdb;  // the command block (HDIO_DRIVE_CMD: its four register bytes)
    int direction = DIR_NONE;
    int length = 0;            // data bytes to move
    unsigned timeoutMs = 0;    // 0: the ioctl takes none
    std::vector<uint8_t> dataOut;
};

// A command as a handler answers it. The handler fills data (cbData bytes, zeroed, for a command
// from the device) and says how many bytes moved; a refusal is a CHECK CONDITION with sense.
struct Exchange {
    Call call;
    Kind kind;
    std::vector<uint8_t> cdb;
    int direction;
    uint8_t *pData;
    int cbData;
    int transferred;  // starts at cbData
    int status = STATUS_GOOD;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> registers;  // HDIO_DRIVE_CMD: what comes back over the register bytes
    // A handler's own failures: the ioctl fails with this errno, or the transport reports these
    // host and driver status codes (SG_IO; the other ioctls fail with EIO).
    int errnum = 0;
    int hostStatus = 0;
    int driverStatus = 0;

    // CHECK CONDITION with fixed-format sense data.
    void Refuse(int senseKey, int asc, int ascq = 0);
};
using Handler = std::function<void(Device &, Exchange &)>;

// Forgets every device, command and registered handler (the built-ins stay) and installs the fake
// table (idempotent).
void Reset();
// Installs the fake table and forgets nothing.
void Install();
Device &Add(const std::string &node);
Device &AddSes(const std::string &node);
std::deque<Device> &Devices();
Device *Find(const std::string &node);
const std::vector<Command> &Commands();
// Whether opens check the node at all (unit tests turn it off).
void RequireNode(bool blRequire);
// Serves (kind, opcode) with handler from now on, in place of what served it before.
void Handle(Kind kind, int opcode, Handler handler);
// An SES device's pages, header included.
std::vector<uint8_t> SesConfigPage(const Device &device);
std::vector<uint8_t> SesStatusPage(const Device &device);
// SES element types from a JSON array [{"type", "status": [[b0, b1, b2, b3], ...]}] (nullptr: none).
std::vector<SesType> SesTypesParse(json_object *pArray);
// Resets, then adds the devices of a JSON file: an array of {"node", "major", "minor",
// "require_node", "ses": [{"type", "status": [[b0, b1, b2, b3], ...]}], "faults": [{"call", "opcode",
// "page", "offset", "chunk", "times", "errno", "timeout", "category", "transfer", "hold_signal", "hold_until"}]}
// and the WRITE BUFFER
// keys of WriteBufferScriptLoad. 0, or -1.
int Load(const char *szPath);
// The record as a JSON array of {"node", "call", "cdb", "direction", "length", "timeout", "data_out"}
// (byte strings in hex) over szPath: 0, or -1.
int RecordWrite(const char *szPath);
// The WRITE BUFFER side of a device from its JSON entry: "write_buffer_faults" ([{"chunk", "offset",
// "times", "category", "timeout", "errno", "transfer", "hold_signal", "hold_until"}], each a fault of
// the call "write_buffer")
// and "rev_after_download" (written to revPath, or to the entry's "rev_path" when revPath is empty).
void WriteBufferScriptLoad(Device &device, json_object *pEntry, const std::string &revPath = {});
// The chunks every device took, as a JSON array of {"node", "mode", "buffer_id", "offset", "length",
// "bytes" (hex)} over szPath: 0, or -1.
int ChunksWrite(const char *szPath);
// From now on the chunks are written over szPath (ChunksWrite) as each is taken, by this process only:
// a run ended by a signal, which writes no record at its exit, still leaves what the devices took.
void ChunksRecordAt(const std::string &path);
// Puts the Linux calls back.
void Uninstall();

}  // namespace fake_scsi
