/*
 * Stands in for SCSI generic devices by supplying its own table of open, close, ioctl and
 * sg3_utils calls and answering them from memory. Open ties a real descriptor to a Device; the
 * other calls look that device up and hand a command block to Run, which records it, applies a
 * matching fault or calls the handler registered for it, and gives back an Outcome. Each call then
 * turns the Outcome into its own convention: sg_io_hdr fields, -1 with errno, or a category.
 * Devices, open descriptors, handlers and the record are shared without locking. Reset or Install
 * has to come before the table is used.
 */
#include "tests/fakes/fake_scsi_dev.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "dev/sg_dev_testing.h"
#include "tests/fakes/fake_json.h"

namespace fake_scsi {
namespace {

// A deque keeps references to its elements valid when more are pushed at the end, so the pointers
// in gOpen and the references Add returns survive later Adds. A vector would move the devices and
// leave them dangling.
std::deque<Device> gDevices;
// ChunksRecordAt: where, and the process that writes there.
std::string gChunksAt;
pid_t gChunksBy = 0;
std::vector<Command> gCommands;
std::map<int, Device *> gOpen;  // descriptor (a /dev/null of its own) -> device
std::map<std::pair<Kind, int>, Handler> gHandlers;
bool gRequireNode = true;

// What one command came to, before it is put into the shape its call returns.
struct Outcome {
    int errnum = 0;  // the ioctl failed
    bool blTimeout = false;
    int category = 0;  // a fault's category, returned as it stands by the sg3_utils calls
    int status = STATUS_GOOD;
    std::vector<uint8_t> sense;
    int transferred = 0;
    std::vector<uint8_t> registers;
    int hostStatus = 0;
    int driverStatus = 0;
};

// The page a command asks for, or -1.
int PageOf(const std::vector<uint8_t> &cdb)
{
    // The page sits in byte 2 of the blocks handled here, so a shorter block has none.
    if (3 > cdb.size()) {
        return -1;
    }
    switch (cdb[0]) {
    case 0x1C:  // RECEIVE DIAGNOSTIC RESULTS
        return cdb[2];
    case 0x12:  // INQUIRY with EVPD
        return (cdb[1] & 0x01) ? cdb[2] : -1;
    case 0x1A:  // MODE SENSE(6)
    case 0x5A:  // MODE SENSE(10)
    case 0x4D:  // LOG SENSE
        // The upper two bits of this byte are the page control field, not part of the page: 0x6F
        // asks for page 0x2F.
        return cdb[2] & 0x3F;
    default:
        return -1;
    }
}

// The offset is the 24-bit big-endian number in bytes 3 to 5, so 01 02 00 gives 66048. The block
// must not be empty, since byte 0 is read first; FaultFor checks that before calling.
long OffsetOf(const std::vector<uint8_t> &cdb)
{
    if (0x3B != cdb[0] || 6 > cdb.size()) {
        return -1;
    }
    return (static_cast<long>(cdb[3]) << 16) | (cdb[4] << 8) | cdb[5];
}

// The first fault that matches, spent by one when it counts its commands.
const Fault *FaultFor(Device &d, Call call, const std::vector<uint8_t> &cdb)
{
    // List order decides when several faults match. A spent fault (times 0) stays in the list and
    // is passed over, so a later one can take its place: a fault with times 2 followed by one with
    // times -1 gives the first two matching commands to the first and the rest to the second. An
    // empty block counts as opcode 0. The returned pointer is into d.faults and holds only until
    // that vector changes.
    for (Fault &f : d.faults) {
        int opcode = cdb.empty() ? 0 : cdb[0];
        if ((!f.call.empty() && f.call != CallName(call)) || (0 <= f.opcode && f.opcode != opcode) ||
            (0 <= f.page && f.page != PageOf(cdb)) || (0 <= f.offset && (cdb.empty() || f.offset != OffsetOf(cdb))) ||
            (0 <= f.chunk && (Call::WriteBuffer != call || f.chunk != d.writeBuffers)) || 0 == f.times) {
            continue;
        }
        if (0 < f.times) {
            --f.times;
        }
        return &f;
    }
    return nullptr;
}

// Fixed-format sense data for a category, as a device would send it.
std::vector<uint8_t> SenseFor(int category)
{
    // The pairs are chosen so that CategoryOf turns the sense back into the same category.
    // Categories 5 and 9 share sense key 5 and differ in the additional code: 0x24 gives 5, 0x20
    // gives 9.
    int key = 0x04;  // hardware error for a category no sense key stands for
    int asc = 0x44;
    switch (category) {
    case 2: key = 0x02; asc = 0x04; break;
    case 3: key = 0x03; asc = 0x11; break;
    case 5: key = 0x05; asc = 0x24; break;
    case 6: key = 0x06; asc = 0x29; break;
    case 9: key = 0x05; asc = 0x20; break;
    case 11: key = 0x0B; asc = 0x47; break;
    default: break;
    }
    Exchange ex{};
    ex.Refuse(key, asc);
    return ex.sense;
}

// The sg3_utils category of a CHECK CONDITION, from its sense key.
int CategoryOf(const Outcome &o)
{
    if (STATUS_GOOD == o.status) {
        return 0;
    }
    // Byte 2 holds the sense key and byte 12 the additional code, so shorter sense cannot be
    // classified. Any status other than good or CHECK CONDITION also ends as -1.
    if (STATUS_CHECK_CONDITION != o.status || 14 > o.sense.size()) {
        return -1;
    }
    switch (o.sense[2] & 0x0F) {
    case 0x02: return 2;
    case 0x03:
    case 0x04: return 3;
    case 0x05: return 0x20 == o.sense[12] ? 9 : 5;
    case 0x06: return 6;
    case 0x07: return 7;
    case 0x0B: return 11;
    default: return -1;
    }
}

Device *ByFd(int fd)
{
    auto it = gOpen.find(fd);
    return gOpen.end() == it ? nullptr : it->second;
}

// A held command: its signal file made, then a wait for the release file, a minute at most.
void Hold(const Fault &f)
{
    if (!f.holdSignal.empty()) {
        int fd = open(f.holdSignal.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (0 <= fd) {
            close(fd);
        }
    }
    // 1200 polls of 50 ms make the minute. When it runs out, the command goes on just as if it had
    // been released.
    for (int i = 0; i < 1200 && 0 != access(f.holdUntil.c_str(), F_OK); ++i) {
        usleep(50 * 1000);
    }
}

// Records, applies the faults, dispatches. cbOut bytes at pOut go to the device; up to cbIn bytes
// of its answer are written to pIn, only those that moved (the two may overlap: what is sent is
// taken first).
Outcome Run(Device &d, Call call, Kind kind, std::vector<uint8_t> cdb, int direction, const uint8_t *pOut,
            int cbOut, uint8_t *pIn, int cbIn, unsigned timeoutMs)
{
    // A null buffer or a negative length counts as no data, so the copies further down never touch
    // a null pointer.
    cbOut = nullptr == pOut ? 0 : std::max(cbOut, 0);
    cbIn = nullptr == pIn ? 0 : std::max(cbIn, 0);
    Command c{d.node, CallName(call), cdb, direction, std::max(cbOut, cbIn), timeoutMs, {}};
    if (0 < cbOut) {
        c.dataOut.assign(pOut, pOut + cbOut);
    }
    // Recorded before any fault is looked up, so commands that fail are in the record too.
    gCommands.push_back(c);
    Outcome o;
    const Fault *pFault = FaultFor(d, call, cdb);
    if (nullptr != pFault && !pFault->holdUntil.empty()) {
        Hold(*pFault);
    }
    if (nullptr != pFault && 0 != pFault->errnum) {
        o.errnum = pFault->errnum;
        return o;
    }
    if (nullptr != pFault && pFault->timeout) {
        o.blTimeout = true;
        return o;
    }
    // Category, status and sense are all filled because the callers read different ones: LibResult
    // takes the category, SgIo passes on the status and the sense bytes.
    if (nullptr != pFault && 0 != pFault->category) {
        o.category = pFault->category;
        o.status = STATUS_CHECK_CONDITION;
        o.sense = SenseFor(pFault->category);
        return o;
    }
    int size = std::max(cbOut, cbIn);
    // A transfer fault shrinks the buffer the handler sees. With 4096 bytes asked for and transfer
    // 512, the limit is 512, the handler gets cbData 512, and SgIo reports a residual of 3584. A
    // transfer larger than the request is cut to the request, and 0 moves nothing.
    int limit = nullptr != pFault && 0 <= pFault->transfer ? std::min(pFault->transfer, size) : size;
    // The device's buffer: what was sent (no more than moved), zeros after it.
    std::vector<uint8_t> scratch(limit, 0);
    std::copy_n(c.dataOut.begin(), std::min(limit, cbOut), scratch.begin());
    Exchange ex{call, kind, cdb, direction, scratch.data(), limit, limit, STATUS_GOOD, {}, {}};
    // Calls without a command block are looked up under opcode 0, which is where a handler for
    // Kind::Identity has to be registered.
    auto handler = gHandlers.find({kind, cdb.empty() ? 0 : cdb[0]});
    if (gHandlers.end() == handler) {
        ex.Refuse(0x05, 0x20);  // invalid command operation code
    } else {
        handler->second(d, ex);
    }
    if (0 != ex.errnum) {
        o.errnum = ex.errnum;
        return o;
    }
    o.status = ex.status;
    o.sense = ex.sense;
    o.registers = ex.registers;
    o.hostStatus = ex.hostStatus;
    o.driverStatus = ex.driverStatus;
    // The handler's count is not taken as it stands: clamping keeps the copy below inside scratch
    // and the residual between 0 and the requested length.
    o.transferred = std::clamp(ex.transferred, 0, limit);
    // The caller's buffer is written only when status, host status and driver status are all good;
    // after a refusal it keeps its old contents.
    if (STATUS_GOOD == o.status && 0 == o.hostStatus && 0 == o.driverStatus && 0 < cbIn) {
        std::copy_n(scratch.begin(), std::min(o.transferred, cbIn), pIn);
    }
    return o;
}

// ---- the built-in answers

void SesReceive(Device &d, Exchange &ex)
{
    if (!d.blSes) {
        ex.Refuse(0x05, 0x20);
        return;
    }
    if (3 > ex.cdb.size()) {
        ex.Refuse(0x05, 0x24);
        return;
    }
    // Page code 1 gets the configuration page and every other code the status page. A page longer
    // than the buffer is cut, but its length field still tells the full size: a 56-byte page read
    // into 32 bytes delivers 32 and says 52.
    std::vector<uint8_t> page = 1 == ex.cdb[2] ? SesConfigPage(d) : SesStatusPage(d);
    ex.transferred = std::min<int>(static_cast<int>(page.size()), ex.cbData);
    std::copy_n(page.begin(), ex.transferred, ex.pData);
}

// Walks the control page in the layout SesStatusPage produces: 8 header bytes, then for each type
// a 4-byte overall element and 4 bytes per individual element. With types of 2 and 1 elements, the
// individual ones lie at 12, 16 and 24. Overall elements are skipped, and a page code other than 2
// is accepted without effect.
void SesSend(Device &d, Exchange &ex)
{
    if (!d.blSes) {
        ex.Refuse(0x05, 0x20);
        return;
    }
    const uint8_t *p = ex.pData;
    if (0 < ex.cbData && 2 == p[0]) {
        // Selected elements take their control bytes into the status image.
        size_t at = 8;
        for (SesType &t : d.ses) {
            at += 4;  // overall element
            for (auto &element : t.elements) {
                // Bit 7 of the first byte selects the element. Elements the data does not fully
                // cover stay as they were, and byte 0 of the status image, the element's status,
                // is never overwritten.
                if (at + 4 <= static_cast<size_t>(ex.cbData) && (p[at] & 0x80)) {
                    element[1] = p[at + 1];
                    element[2] = p[at + 2];
                    element[3] = p[at + 3];
                }
                at += 4;
            }
        }
    }
}

// The chunk goes into the device's record; a firmware image changes the revision it reports.
void WriteBufferTake(Device &d, Exchange &ex)
{
    // The parameter length is read from bytes 6 to 8, and WRITE BUFFER is a 10-byte command.
    if (10 > ex.cdb.size()) {
        ex.Refuse(0x05, 0x24);
        return;
    }
    Chunk c;
    c.mode = ex.cdb[1] & 0x1F;
    c.bufferId = ex.cdb[2];
    c.offset = OffsetOf(ex.cdb);
    // This is the length the block announces, while bytes holds what really moved. After a short
    // transfer they differ, for example 4096 against 512 bytes.
    c.length = (ex.cdb[6] << 16) | (ex.cdb[7] << 8) | ex.cdb[8];
    c.bytes.assign(ex.pData, ex.pData + std::max(ex.cbData, 0));
    d.chunks.push_back(std::move(c));
    // The chunk is already in d.chunks here, so the file written includes it. The process check
    // matters after a fork: a child inherits the path but has another pid, and so leaves the
    // parent's file alone.
    if (!gChunksAt.empty() && getpid() == gChunksBy && 0 != ChunksWrite(gChunksAt.c_str())) {
        ex.Refuse(0x04, 0x44);  // the record could not be written: a fault of the fake
        return;
    }
    // The revision is written on every chunk for buffer id 0, not just on the last one of an
    // image. The open has no O_CREAT, so revPath must already exist, and O_NOFOLLOW makes it fail
    // on a symbolic link.
    if (0 == d.chunks.back().bufferId && !d.revPath.empty() && !d.revAfterDownload.empty()) {
        int fd = open(d.revPath.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        std::string text = d.revAfterDownload + "\n";
        if (0 > fd || static_cast<ssize_t>(text.size()) != write(fd, text.data(), text.size())) {
            ex.Refuse(0x04, 0x44);  // the test's /sys could not take the revision: a fault of the fake
        }
        if (0 <= fd) {
            close(fd);
        }
    }
}

// Clearing first drops whatever Handle registered. Only Kind::Scsi has built-in answers, so the
// other kinds are refused as unknown opcodes until a test registers a handler.
void BuiltIns()
{
    gHandlers.clear();
    gHandlers[{Kind::Scsi, 0x1C}] = SesReceive;
    gHandlers[{Kind::Scsi, 0x1D}] = SesSend;
    gHandlers[{Kind::Scsi, 0x3B}] = WriteBufferTake;
}

// ---- the table

int Open(const char *szPath, int)
{
    Device *pDev = Find(szPath);
    // Recorded before the checks, so an open that fails shows up as well.
    gCommands.push_back({szPath, "open", {}, DIR_NONE, 0, 0, {}});
    if (nullptr == pDev) {
        errno = ENOENT;
        return -1;
    }
    // Both switches must be on for the check: RequireNode turns it off for all devices,
    // blRequireNode for one. A missing node, one that is no character device, or one with other
    // numbers looks to the caller like a device that is not there.
    if (gRequireNode && pDev->blRequireNode) {
        struct stat st{};
        if (0 != stat(szPath, &st) || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(pDev->major, pDev->minor)) {
            errno = ENOENT;
            return -1;
        }
    }
    // A real descriptor gives a number that no other open file in the process has, so it is a
    // unique key for gOpen. The caller's open flags are not used.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (0 <= fd) {
        gOpen[fd] = pDev;
    }
    return fd;
}

int Close(int fd)
{
    Device *pDev = ByFd(fd);
    if (nullptr == pDev) {
        errno = EBADF;
        return -1;
    }
    gCommands.push_back({pDev->node, "close", {}, DIR_NONE, 0, 0, {}});
    // The entry goes before the descriptor is closed, because the system may hand the same number
    // out again for the next open.
    gOpen.erase(fd);
    return close(fd);
}

int SgIo(int fd, sg_io_hdr_t *pHdr)
{
    Device *pDev = ByFd(fd);
    if (nullptr == pDev || nullptr == pHdr) {
        errno = nullptr == pDev ? EBADF : EFAULT;
        return -1;
    }
    // Only version 3 headers with a plain buffer and a command block of 1 to 16 bytes are served;
    // scatter lists are turned away.
    if ('S' != pHdr->interface_id || 0 != pHdr->iovec_count || nullptr == pHdr->cmdp || 0 == pHdr->cmd_len ||
        16 < pHdr->cmd_len) {
        errno = EINVAL;
        return -1;
    }
    // Any direction other than to-device and none is handled as a read from the device.
    int direction = SG_DXFER_TO_DEV == pHdr->dxfer_direction ? DIR_TO_DEV
                    : SG_DXFER_NONE == pHdr->dxfer_direction ? DIR_NONE
                                                             : DIR_FROM_DEV;
    int cbData = DIR_NONE == direction ? 0 : static_cast<int>(pHdr->dxfer_len);
    auto *pData = static_cast<uint8_t *>(pHdr->dxferp);
    bool blOut = DIR_TO_DEV == direction;
    Outcome o = Run(*pDev, Call::SgIo, Kind::Scsi, std::vector<uint8_t>(pHdr->cmdp, pHdr->cmdp + pHdr->cmd_len),
                    direction, blOut ? pData : nullptr, blOut ? cbData : 0, blOut ? nullptr : pData,
                    blOut ? 0 : cbData, pHdr->timeout);
    if (0 != o.errnum) {
        errno = o.errnum;
        return -1;
    }
    // A timed-out command still returns 0 with a good SCSI status; only the host and driver status
    // and the info flag show the failure. The masked status is the status shifted right by one, so
    // CHECK CONDITION 2 becomes 1.
    pHdr->status = static_cast<unsigned char>(o.status);
    pHdr->masked_status = static_cast<unsigned char>((o.status >> 1) & 0x7F);
    pHdr->msg_status = 0;
    pHdr->host_status = static_cast<unsigned short>(o.blTimeout ? HOST_TIME_OUT : o.hostStatus);
    pHdr->driver_status =
        static_cast<unsigned short>(o.blTimeout ? DRIVER_TIMEOUT : (o.sense.empty() ? 0 : DRIVER_SENSE) | o.driverStatus);
    // Sense is cut to the room the caller gave, and sb_len_wr reports what was really copied, 0
    // without a sense buffer.
    size_t cbSense = nullptr == pHdr->sbp ? 0 : std::min<size_t>(o.sense.size(), pHdr->mx_sb_len);
    if (0 < cbSense) {
        memcpy(pHdr->sbp, o.sense.data(), cbSense);
    }
    pHdr->sb_len_wr = static_cast<unsigned char>(cbSense);
    pHdr->resid = cbData - o.transferred;
    pHdr->duration = 0;
    pHdr->info = STATUS_GOOD != o.status || o.blTimeout || 0 != o.hostStatus || 0 != o.driverStatus ? SG_INFO_CHECK : 0;
    return 0;
}

// The ioctls that answer with -1 and errno only: a command nothing serves is not taken (ENOTTY),
// a refused one failed (EIO).
int IoctlResult(const Outcome &o)
{
    if (0 != o.errnum) {
        errno = o.errnum;
    } else if (o.blTimeout) {
        errno = ETIMEDOUT;
    } else if (0 != o.hostStatus || 0 != o.driverStatus) {
        errno = EIO;
    } else if (STATUS_GOOD != o.status) {
        // ENOTTY is kept for sense that came from a handler's refusal or a missing handler. A
        // scripted fault of category 9 carries the same sense but has its category set, so it
        // gives EIO.
        errno = 0 == o.category && 9 == CategoryOf(o) ? ENOTTY : EIO;
    } else {
        return 0;
    }
    return -1;
}

// The bare call without an argument block (a probe whether the ioctl is there at all): recorded with
// an empty command block and served by the handler of opcode 0; a device that takes it answers
// EINVAL, as the kernel does for the missing block, one that does not ENOTTY.
int BareCall(Device &d, Call call, Kind kind)
{
    Outcome o = Run(d, call, kind, {}, DIR_NONE, nullptr, 0, nullptr, 0, 0);
    if (0 == IoctlResult(o)) {
        errno = EINVAL;
    }
    return -1;
}

int DriveCmd(int fd, unsigned char *pArgs)
{
    Device *pDev = ByFd(fd);
    if (nullptr == pDev) {
        errno = EBADF;
        return -1;
    }
    if (nullptr == pArgs) {
        return BareCall(*pDev, Call::DriveCmd, Kind::DriveCmd);
    }
    // Byte 3 counts 512-byte sectors and the data follows the four register bytes, so with a count
    // of 1 the caller's block must hold 516 bytes.
    int cbData = 512 * pArgs[3];
    Outcome o = Run(*pDev, Call::DriveCmd, Kind::DriveCmd, std::vector<uint8_t>(pArgs, pArgs + 4),
                    0 < cbData ? DIR_FROM_DEV : DIR_NONE, nullptr, 0, pArgs + 4, cbData, 0);
    if (0 != IoctlResult(o)) {
        return -1;
    }
    // Reached only on success; a handler that sets no registers leaves the caller's bytes
    // unchanged.
    memcpy(pArgs, o.registers.data(), std::min<size_t>(o.registers.size(), 4));
    return 0;
}

int IdentityGet(int fd, unsigned char *pIdentity)
{
    Device *pDev = ByFd(fd);
    if (nullptr == pDev || nullptr == pIdentity) {
        errno = nullptr == pDev ? EBADF : EFAULT;
        return -1;
    }
    // The caller's buffer must have room for 512 bytes.
    return IoctlResult(Run(*pDev, Call::IdentityGet, Kind::Identity, {}, DIR_FROM_DEV, nullptr, 0, pIdentity, 512, 0));
}

int ScsiSendCommand(int fd, void *pBlock)
{
    Device *pDev = ByFd(fd);
    if (nullptr == pDev) {
        errno = EBADF;
        return -1;
    }
    if (nullptr == pBlock) {
        return BareCall(*pDev, Call::ScsiSendCommand, Kind::SendCommand);
    }
    ORBA_SCSI_SEND_COMMAND_HDR hdr;
    memcpy(&hdr, pBlock, sizeof hdr);
    uint8_t *pCmd = static_cast<uint8_t *>(pBlock) + sizeof hdr;
    static constexpr int kCommandSize[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    // The header carries no command length, so it follows from the group code in the top three
    // bits of the opcode: 0x12 is group 0 with 6 bytes, 0x85 group 4 with 16, 0xA1 group 5 with
    // 12. The caller's block must hold that many bytes.
    int cbCmd = kCommandSize[pCmd[0] >> 5];
    if (hdr.inLen > 0x10000 || hdr.outLen > 0x10000) {
        errno = EINVAL;
        return -1;
    }
    // What is sent follows the command; the answer comes back over the command bytes.
    int direction = 0 < hdr.inLen ? DIR_TO_DEV : 0 < hdr.outLen ? DIR_FROM_DEV : DIR_NONE;
    Outcome o = Run(*pDev, Call::ScsiSendCommand, Kind::SendCommand, std::vector<uint8_t>(pCmd, pCmd + cbCmd),
                    direction, pCmd + cbCmd, static_cast<int>(hdr.inLen), pCmd, static_cast<int>(hdr.outLen), 0);
    return IoctlResult(o);
}

// The sg3_utils commands: the command block as sg3_utils builds it, the result as a category.
int LibResult(const Outcome &o)
{
    if (0 != o.errnum) {
        return -1;
    }
    if (o.blTimeout) {
        return ORBA_SG_CAT_TIMEOUT;
    }
    // A scripted category wins over the one read from the sense. Category 7 shows why: SenseFor
    // has no entry for it and sends sense key 4, which CategoryOf would report as 3.
    return 0 != o.category ? o.category : CategoryOf(o);
}

int ReceiveDiag(int fd, bool pcv, int pageCode, void *pResp, int cbResp, bool, int)
{
    Device *pDev = ByFd(fd);
    if (nullptr == pDev) {
        return -1;
    }
    // The allocation length is 16 bits, high byte first, so 4096 is sent as 10 00.
    std::vector<uint8_t> cdb = {0x1C, static_cast<uint8_t>(pcv ? 1 : 0), static_cast<uint8_t>(pageCode),
                                static_cast<uint8_t>(cbResp >> 8), static_cast<uint8_t>(cbResp), 0};
    return LibResult(Run(*pDev, Call::ReceiveDiag, Kind::Scsi, cdb, DIR_FROM_DEV, nullptr, 0,
                         static_cast<uint8_t *>(pResp), cbResp, ORBA_SG_LIB_TIMEOUT_MS));
}

int SendDiag(int fd, int stCode, bool pf, void *pParam, int cbParam, bool, int)
{
    Device *pDev = ByFd(fd);
    if (nullptr == pDev) {
        return -1;
    }
    // The self-test code takes bits 5 to 7 and the page format flag bit 4, so a page sent without
    // a self-test has 0x10 here.
    std::vector<uint8_t> cdb = {0x1D, static_cast<uint8_t>(((stCode & 7) << 5) | (pf ? 0x10 : 0)), 0,
                                static_cast<uint8_t>(cbParam >> 8), static_cast<uint8_t>(cbParam), 0};
    return LibResult(Run(*pDev, Call::SendDiag, Kind::Scsi, cdb, 0 < cbParam ? DIR_TO_DEV : DIR_NONE,
                         static_cast<const uint8_t *>(pParam), cbParam, nullptr, 0, ORBA_SG_LIB_TIMEOUT_MS));
}

int WriteBuffer(int fd, int mode, int bufferId, int offset, void *pParam, int cbParam, bool, int)
{
    Device *pDev = ByFd(fd);
    if (nullptr == pDev) {
        return -1;
    }
    // Counted before Run so that FaultFor sees 1 for the first command. Failed commands count too:
    // if chunk 3 fails, its retry is number 4. A WRITE BUFFER sent through SgIo does not advance
    // the count and cannot match a chunk fault.
    ++pDev->writeBuffers;
    std::vector<uint8_t> cdb = {0x3B,
                                static_cast<uint8_t>(mode & 0x1F),
                                static_cast<uint8_t>(bufferId),
                                static_cast<uint8_t>(offset >> 16),
                                static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset),
                                static_cast<uint8_t>(cbParam >> 16),
                                static_cast<uint8_t>(cbParam >> 8),
                                static_cast<uint8_t>(cbParam),
                                0};
    return LibResult(Run(*pDev, Call::WriteBuffer, Kind::Scsi, cdb, 0 < cbParam ? DIR_TO_DEV : DIR_NONE,
                         static_cast<const uint8_t *>(pParam), cbParam, nullptr, 0, ORBA_SG_LIB_TIMEOUT_MS));
}

// The entries are matched to the members by position, so their order must follow the declaration
// of ORBA_SG_DEV_OPS.
const ORBA_SG_DEV_OPS kFakeOps = {Open,           Close,       SgIo,     DriveCmd,   IdentityGet,
                                  ScsiSendCommand, ReceiveDiag, SendDiag, WriteBuffer};

const char *DirectionName(int direction)
{
    return DIR_TO_DEV == direction ? "to_dev" : DIR_FROM_DEV == direction ? "from_dev" : "none";
}

// One scripted fault; the call it applies to is given (a write-buffer fault names none of its own).
Fault FaultParse(json_object *pF, const std::string &call)
{
    using fake_json::Int;
    Fault f;
    // The defaults below equal those of Fault, so a key left out neither narrows the match nor
    // adds an effect.
    f.call = call;
    f.opcode = static_cast<int>(Int(pF, "opcode", -1));
    f.page = static_cast<int>(Int(pF, "page", -1));
    f.offset = static_cast<long>(Int(pF, "offset", -1));
    f.chunk = static_cast<int>(Int(pF, "chunk", -1));
    f.times = static_cast<int>(Int(pF, "times", -1));
    f.errnum = static_cast<int>(Int(pF, "errno", 0));
    f.timeout = fake_json::Bool(pF, "timeout", false);
    f.category = static_cast<int>(Int(pF, "category", 0));
    f.transfer = static_cast<int>(Int(pF, "transfer", -1));
    f.holdSignal = fake_json::Text(pF, "hold_signal");
    f.holdUntil = fake_json::Text(pF, "hold_until");
    return f;
}

}  // namespace

// These strings are also what FaultFor compares with a fault's call, so changing one stops
// existing fault scripts from matching.
const char *CallName(Call call)
{
    switch (call) {
    case Call::SgIo: return "sg_io";
    case Call::DriveCmd: return "drive_cmd";
    case Call::IdentityGet: return "get_identity";
    case Call::ScsiSendCommand: return "send_command";
    case Call::ReceiveDiag: return "receive_diag";
    case Call::SendDiag: return "send_diag";
    case Call::WriteBuffer: return "write_buffer";
    }
    return "?";
}

void Exchange::Refuse(int senseKey, int asc, int ascq)
{
    // Builds 18 bytes of fixed-format sense: response code 0x70, the key in byte 2, and 10 in byte
    // 7 for the bytes that follow the first 8. Setting transferred to 0 means no data counts as
    // moved.
    status = STATUS_CHECK_CONDITION;
    sense.assign(18, 0);
    sense[0] = 0x70;
    sense[2] = static_cast<uint8_t>(senseKey & 0x0F);
    sense[7] = 10;
    sense[12] = static_cast<uint8_t>(asc);
    sense[13] = static_cast<uint8_t>(ascq);
    transferred = 0;
}

std::vector<uint8_t> SesConfigPage(const Device &d)
{
    // The page is an 8-byte header, one 40-byte enclosure descriptor, then a 4-byte header per
    // type starting at byte 48. Two types make 56 bytes, and the length field, which leaves out
    // the first 4, says 52.
    std::vector<uint8_t> page(8 + 40 + 4 * d.ses.size(), 0);
    page[0] = 1;
    page[1] = 0;  // no secondary subenclosure
    size_t len = page.size() - 4;
    page[2] = static_cast<uint8_t>(len >> 8);
    page[3] = static_cast<uint8_t>(len);
    page[8 + 2] = static_cast<uint8_t>(d.ses.size());
    page[8 + 3] = 36;  // descriptor of 40 bytes
    for (size_t i = 0; i < d.ses.size(); ++i) {
        page[48 + 4 * i] = static_cast<uint8_t>(d.ses[i].type);
        page[48 + 4 * i + 1] = static_cast<uint8_t>(d.ses[i].elements.size());
    }
    return page;
}

std::vector<uint8_t> SesStatusPage(const Device &d)
{
    std::vector<uint8_t> page(8, 0);
    page[0] = 2;
    for (const SesType &t : d.ses) {
        // The overall element of each type is sent as zeros. Types of 2 and 1 elements give 8 + 12
        // + 8 = 28 bytes and a length field of 24. The types must keep the order of SesConfigPage,
        // as a reader pairs the two pages by position.
        page.insert(page.end(), 4, 0);
        for (const auto &element : t.elements) {
            page.insert(page.end(), element.begin(), element.end());
        }
    }
    size_t len = page.size() - 4;
    page[2] = static_cast<uint8_t>(len >> 8);
    page[3] = static_cast<uint8_t>(len);
    return page;
}

void Reset()
{
    // Descriptors are closed directly, without a close record, and gOpen is emptied before the
    // devices its pointers lead to. A path set with ChunksRecordAt stays in force.
    for (auto &[fd, pDev] : gOpen) {
        close(fd);
    }
    gOpen.clear();
    gDevices.clear();
    gCommands.clear();
    gRequireNode = true;
    BuiltIns();
    ORBASgDevOpsInstall(&kFakeOps);
}

void Install()
{
    // The built-ins are filled in only while no handler exists at all, so installing again keeps
    // those a test has registered.
    if (gHandlers.empty()) {
        BuiltIns();
    }
    ORBASgDevOpsInstall(&kFakeOps);
}

Device &Add(const std::string &node)
{
    gDevices.push_back(Device{});
    gDevices.back().node = node;
    return gDevices.back();
}

Device &AddSes(const std::string &node)
{
    Device &d = Add(node);
    d.blSes = true;
    return d;
}

std::deque<Device> &Devices()
{
    return gDevices;
}

// When two devices share a node, the one added first is found and the other cannot be opened.
Device *Find(const std::string &node)
{
    for (Device &d : gDevices) {
        if (d.node == node) {
            return &d;
        }
    }
    return nullptr;
}

const std::vector<Command> &Commands()
{
    return gCommands;
}

void RequireNode(bool blRequire)
{
    gRequireNode = blRequire;
}

void Handle(Kind kind, int opcode, Handler handler)
{
    gHandlers[{kind, opcode}] = std::move(handler);
}

void Uninstall()
{
    ORBASgDevOpsInstall(nullptr);
}

std::vector<SesType> SesTypesParse(json_object *pArray)
{
    std::vector<SesType> types;
    for (size_t k = 0; nullptr != pArray && k < json_object_array_length(pArray); ++k) {
        json_object *pT = json_object_array_get_idx(pArray, k);
        SesType t;
        t.type = static_cast<int>(fake_json::Int(pT, "type", 0));
        json_object *pStatus = fake_json::Array(pT, "status");
        for (size_t s = 0; nullptr != pStatus && s < json_object_array_length(pStatus); ++s) {
            std::vector<uint8_t> bytes = fake_json::Bytes(json_object_array_get_idx(pStatus, s));
            std::array<uint8_t, 4> element{};
            // Missing status bytes stay zero and extra ones are dropped: [1, 0] becomes 01 00 00
            // 00.
            std::copy_n(bytes.begin(), std::min<size_t>(4, bytes.size()), element.begin());
            t.elements.push_back(element);
        }
        types.push_back(t);
    }
    return types;
}

int Load(const char *szPath)
{
    fake_json::Object root = fake_json::Read(szPath);
    // Checked before Reset, so an unreadable file or one that is not an array leaves the present
    // devices and record as they were.
    if (!root || !json_object_is_type(root.get(), json_type_array)) {
        return -1;
    }
    Reset();
    using fake_json::Int;
    for (size_t i = 0; i < json_object_array_length(root.get()); ++i) {
        json_object *pD = json_object_array_get_idx(root.get(), i);
        Device &d = Add(fake_json::Text(pD, "node"));
        d.major = static_cast<unsigned>(Int(pD, "major", 21));
        d.minor = static_cast<unsigned>(Int(pD, "minor", 0));
        d.blRequireNode = fake_json::Bool(pD, "require_node", true);
        if (json_object *pSes = fake_json::Array(pD, "ses")) {
            d.blSes = true;
            d.ses = SesTypesParse(pSes);
        }
        json_object *pFaults = fake_json::Array(pD, "faults");
        for (size_t k = 0; nullptr != pFaults && k < json_object_array_length(pFaults); ++k) {
            json_object *pF = json_object_array_get_idx(pFaults, k);
            d.faults.push_back(FaultParse(pF, fake_json::Text(pF, "call")));
        }
        // Runs after the general faults are added, so those come first in the list and win when
        // both kinds match a WRITE BUFFER.
        WriteBufferScriptLoad(d, pD);
    }
    return 0;
}

int RecordWrite(const char *szPath)
{
    fake_json::Object record{json_object_new_array()};
    for (const Command &c : gCommands) {
        json_object *pC = json_object_new_object();
        json_object_object_add(pC, "node", json_object_new_string(c.node.c_str()));
        json_object_object_add(pC, "call", json_object_new_string(c.call.c_str()));
        json_object_object_add(pC, "cdb", json_object_new_string(fake_json::Hex(c.cdb).c_str()));
        json_object_object_add(pC, "direction", json_object_new_string(DirectionName(c.direction)));
        json_object_object_add(pC, "length", json_object_new_int(c.length));
        json_object_object_add(pC, "timeout", json_object_new_int64(c.timeoutMs));
        json_object_object_add(pC, "data_out", json_object_new_string(fake_json::Hex(c.dataOut).c_str()));
        // The array takes over the reference to pC, so it must not be released here; it is freed
        // together with the record.
        json_object_array_add(record.get(), pC);
    }
    return fake_json::Write(szPath, record.get());
}

void WriteBufferScriptLoad(Device &d, json_object *pEntry, const std::string &revPath)
{
    json_object *pFaults = fake_json::Array(pEntry, "write_buffer_faults");
    for (size_t k = 0; nullptr != pFaults && k < json_object_array_length(pFaults); ++k) {
        d.faults.push_back(FaultParse(json_object_array_get_idx(pFaults, k), CallName(Call::WriteBuffer)));
    }
    d.revAfterDownload = fake_json::Text(pEntry, "rev_after_download");
    d.revPath = revPath.empty() ? fake_json::Text(pEntry, "rev_path") : revPath;
}

void ChunksRecordAt(const std::string &path)
{
    // An empty path turns the running record off.
    gChunksAt = path;
    gChunksBy = getpid();
}

int ChunksWrite(const char *szPath)
{
    fake_json::Object record{json_object_new_array()};
    // The whole file is rewritten on each call. Chunks are grouped by device in the order the
    // devices were added, so the order between chunks of different devices is not kept.
    for (const Device &d : gDevices) {
        for (const Chunk &c : d.chunks) {
            json_object *pC = json_object_new_object();
            json_object_object_add(pC, "node", json_object_new_string(d.node.c_str()));
            json_object_object_add(pC, "mode", json_object_new_int(c.mode));
            json_object_object_add(pC, "buffer_id", json_object_new_int(c.bufferId));
            json_object_object_add(pC, "offset", json_object_new_int64(c.offset));
            json_object_object_add(pC, "length", json_object_new_int(c.length));
            json_object_object_add(pC, "bytes", json_object_new_string(fake_json::Hex(c.bytes).c_str()));
            json_object_array_add(record.get(), pC);
        }
    }
    return fake_json::Write(szPath, record.get());
}

}  // namespace fake_scsi
