/*
 * Answers the enclosure code's SMP calls from a list of scripted expanders instead of real
 * hardware. An open finds the expander by its bsg name and leaves its list position in the target
 * handle; a send uses that handle to reach the script, applies its faults in turn, or builds a
 * DISCOVER LIST answer from its phys. The expander list and the command record are shared by the
 * whole process, so a test starts with Reset or LoadScript, which also install the fake table, and
 * ends with Uninstall. RecordWrite saves what was recorded in between.
 */
#include "tests/fakes/fake_expander.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "enclosure/transport_testing.h"
#include "tests/fakes/fake_json.h"
#include "tests/fakes/fake_scsi_dev.h"

namespace fake_expander {
namespace {

// Open handles refer to entries by position, so the order must not change while a target is open.
std::vector<Expander> gExpanders;
std::vector<Command> gCommands;

std::string Basename(const std::string &path)
{
    size_t at = path.rfind('/');
    return std::string::npos == at ? path : path.substr(at + 1);
}

// Compares only the last path component: "/sys/class/bsg/expander-0:0" opens the entry whose bsg
// is "expander-0:0". The attempt is recorded before the lookup, so an open that fails with -1
// shows up too.
int SmpOpen(const char *szDevice, int, const char *, uint64_t, ORBA_SMP_TARGET *pTarget, int)
{
    gCommands.push_back({szDevice, "smp_open", 0, {}});
    std::string name = Basename(szDevice);
    for (size_t i = 0; i < gExpanders.size(); ++i) {
        if (gExpanders[i].bsg == name) {
            // The position is stored plus one, so that the first expander does not get a null
            // handle.
            pTarget->pHandle = reinterpret_cast<void *>(i + 1);
            return 0;
        }
    }
    return -1;
}

int SmpSend(const ORBA_SMP_TARGET *pTarget, ORBA_SMP_REQ_RESP *pExchange, int)
{
    // Undoes the plus one from SmpOpen. The null handle left by SmpClose wraps round to the
    // largest size_t and so fails the range check below.
    size_t index = reinterpret_cast<size_t>(pTarget->pHandle) - 1;
    if (index >= gExpanders.size()) {
        return -1;
    }
    Expander &e = gExpanders[index];
    // Recorded ahead of the faults, so a send that is scripted to fail still appears. A request of
    // fewer than two bytes has no function byte and is recorded with code 0.
    gCommands.push_back({e.bsg, "smp_send", 1 < pExchange->cbRequest ? pExchange->pRequest[1] : 0,
                         std::vector<uint8_t>(pExchange->pRequest, pExchange->pRequest + pExchange->cbRequest)});
    if (0 != e.smpSendResult) {
        return e.smpSendResult;
    }
    // A transport error is reported through the exchange while the call itself returns 0; the
    // response buffer stays untouched.
    if (0 != e.smpTransportError) {
        pExchange->transportErr = e.smpTransportError;
        return 0;
    }
    std::vector<uint8_t> rsp(1028, 0);
    rsp[0] = e.blSmpWrongType ? 0x40 : 0x41;
    rsp[1] = pExchange->pRequest[1];
    size_t len = 8;
    if (0x20 != pExchange->pRequest[1]) {
        rsp[2] = 0x01;  // unknown function
    } else {
        rsp[2] = static_cast<uint8_t>(e.smpFunctionResult);
        rsp[9] = static_cast<uint8_t>(e.phys.size());
        for (size_t i = 0; i < e.phys.size() && 48 + 24 * (i + 1) <= rsp.size(); ++i) {
            uint8_t *d = rsp.data() + 48 + 24 * i;
            const Phy &phy = e.phys[i];
            d[0] = static_cast<uint8_t>(i);
            d[1] = static_cast<uint8_t>(phy.functionResult);
            // The attached device type sits in bits 4 to 6: type 2 (expander) gives 0x20.
            d[2] = static_cast<uint8_t>((phy.attachedType & 7) << 4);
            d[10] = static_cast<uint8_t>(phy.attachedPhy);
            // The address goes out with its most significant byte first: b = 0 shifts by 56 and
            // fills d[12], b = 7 shifts by 0 and fills d[19].
            for (int b = 0; b < 8; ++b) {
                d[12 + b] = static_cast<uint8_t>(phy.attachedAddress >> (8 * (7 - b)));
            }
        }
        len = 48 + 24 * e.phys.size();
    }
    len = std::min<size_t>(len, pExchange->cbMaxResponse);
    memcpy(pExchange->pResponse, rsp.data(), len);
    // The scripted length changes only the count that is reported, not the bytes copied above; 0
    // is a valid override, which is why -1 means none.
    pExchange->cbActResponse = 0 <= e.smpResponseLength ? e.smpResponseLength : static_cast<int>(len);
    pExchange->transportErr = 0;
    return 0;
}

int SmpClose(ORBA_SMP_TARGET *pTarget)
{
    pTarget->pHandle = nullptr;
    return 0;
}

char *SmpFuncResStr(int funcRes, int cbBuf, char *szBuf)
{
    snprintf(szBuf, cbBuf, "fake function result 0x%x", funcRes);
    return szBuf;
}

const ORBA_ENC_TRANSPORT_OPS kFakeOps = {SmpOpen, SmpSend, SmpClose, SmpFuncResStr};

}  // namespace

void Reset()
{
    gExpanders.clear();
    gCommands.clear();
    ORBAEncTransportOpsInstall(&kFakeOps);
}

// The reference points into the vector, so a later Add may invalidate it; fill in one expander
// before adding the next.
Expander &Add(const std::string &sg, const std::string &bsg)
{
    gExpanders.push_back(Expander{});
    gExpanders.back().sg = sg;
    gExpanders.back().bsg = bsg;
    return gExpanders.back();
}

std::vector<Expander> &Expanders()
{
    return gExpanders;
}

const std::vector<Command> &Commands()
{
    return gCommands;
}

void Uninstall()
{
    ORBAEncTransportOpsInstall(nullptr);
}

int LoadScript(const char *szPath)
{
    // Parsed and checked before Reset, so a script that cannot be read or is not an array leaves
    // the earlier expanders and record in place.
    fake_json::Object root = fake_json::Read(szPath);
    if (!root || !json_object_is_type(root.get(), json_type_array)) {
        return -1;
    }
    Reset();
    fake_scsi::Install();
    using fake_json::Int;
    using fake_json::Text;
    for (size_t i = 0; i < json_object_array_length(root.get()); ++i) {
        json_object *pE = json_object_array_get_idx(root.get(), i);
        Expander &e = Add(Text(pE, "sg"), Text(pE, "bsg"));
        e.smpSendResult = static_cast<int>(Int(pE, "smp_send_result", 0));
        e.smpFunctionResult = static_cast<int>(Int(pE, "smp_result", 0));
        e.smpTransportError = static_cast<int>(Int(pE, "smp_transport_error", 0));
        json_object *pArray = fake_json::Array(pE, "phys");
        for (size_t k = 0; nullptr != pArray && k < json_object_array_length(pArray); ++k) {
            json_object *pP = json_object_array_get_idx(pArray, k);
            Phy phy;
            phy.attachedType = static_cast<int>(Int(pP, "type", 0));
            phy.attachedAddress = strtoull(Text(pP, "address").c_str(), nullptr, 16);
            phy.attachedPhy = static_cast<int>(Int(pP, "phy", 0));
            phy.functionResult = static_cast<int>(Int(pP, "result", 0));
            e.phys.push_back(phy);
        }
        // Without "sg" the expander is reachable over SMP only and gets no SES device.
        if (e.sg.empty()) {
            continue;
        }
        fake_scsi::Device &ses = fake_scsi::AddSes("/dev/" + e.sg);
        ses.major = static_cast<unsigned>(Int(pE, "major", 21));
        ses.minor = static_cast<unsigned>(Int(pE, "minor", 0));
        int nFailedReads = static_cast<int>(Int(pE, "failed_reads", 0));
        // The fault is added only for a positive count; with "failed_reads" at 2 it is scripted
        // for two receive_diag calls.
        if (0 < nFailedReads) {
            fake_scsi::Fault f;
            f.call = "receive_diag";
            f.times = nFailedReads;
            f.category = static_cast<int>(Int(pE, "read_category", -1));
            ses.faults.push_back(f);
        }
        ses.ses = fake_scsi::SesTypesParse(fake_json::Array(pE, "elements"));
        fake_scsi::WriteBufferScriptLoad(ses, pE, "/sys/class/sas_expander/" + e.bsg + "/product_rev");
    }
    return 0;
}

int RecordWrite(const char *szPath)
{
    fake_json::Object record{json_object_new_array()};
    for (const Command &c : gCommands) {
        json_object *pC = json_object_new_object();
        json_object_object_add(pC, "device", json_object_new_string(c.device.c_str()));
        json_object_object_add(pC, "what", json_object_new_string(c.what.c_str()));
        json_object_object_add(pC, "code", json_object_new_int(c.code));
        json_object_object_add(pC, "data", json_object_new_string(fake_json::Hex(c.data).c_str()));
        // The array takes over the reference to pC, as pC did with its members, so freeing record
        // at the end releases everything.
        json_object_array_add(record.get(), pC);
    }
    return fake_json::Write(szPath, record.get());
}

}  // namespace fake_expander

const ORBA_ENC_TRANSPORT_OPS *ORBAEncTransportOpsInstall(const ORBA_ENC_TRANSPORT_OPS *pOps)
{
    const ORBA_ENC_TRANSPORT_OPS *previous = gpOrbaEncTransportOps;
    // Null selects the Linux table, so the pointer is valid after the call either way; this is
    // what Uninstall relies on. The returned table lets a caller restore what was there.
    gpOrbaEncTransportOps = nullptr != pOps ? pOps : &gOrbaEncTransportLinuxOps;
    return previous;
}
