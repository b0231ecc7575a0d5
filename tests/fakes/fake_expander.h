// tests/fakes/fake_expander.h — SAS expanders scripted per test behind the SMP transport
// (enclosure/transport.h): each has its bsg name, the phys its DISCOVER LIST reports, and faults (a
// failed send, an SMP transport error, a short or wrong-type response, a function result); every
// exchange is recorded. An expander's SES device is a device of the SCSI fake
// (tests/fakes/fake_scsi_dev.h). The probe and the test build load expanders from a JSON file whose
// entries may also describe that SES device, as the enclosure tests' worlds write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_expander {

struct Phy {
    int attachedType = 0;  // 0 none, 1 end device, 2 expander
    uint64_t attachedAddress = 0;
    int attachedPhy = 0;
    int functionResult = 0;  // 0, 0x16 vacant, 0x10 absent
};

struct Expander {
    std::string sg;   // "sg3": its SES device /dev/sg3 (a device of the SCSI fake)
    std::string bsg;  // "expander-0:0": opened as /sys/class/bsg/expander-0:0
    std::vector<Phy> phys;
    // Faults.
    int smpSendResult = 0;
    int smpTransportError = 0;
    int smpResponseLength = -1;  // -1: the full answer
    bool blSmpWrongType = false;
    int smpFunctionResult = 0;
};

struct Command {
    std::string device;
    std::string what;  // "smp_open", "smp_send"
    int code = 0;      // SMP function
    std::vector<uint8_t> data;
};

// Forgets every expander and command, installs the fake transport (idempotent).
void Reset();
Expander &Add(const std::string &sg, const std::string &bsg);
std::vector<Expander> &Expanders();
const std::vector<Command> &Commands();
// Resets, then loads expanders from a JSON array of {"bsg", "phys": [{"type", "address" (hex),
// "phy", "result"}], "smp_send_result", "smp_result", "smp_transport_error"}, and installs the SCSI
// fake (without resetting it). An entry with "sg" also adds its SES device there: node /dev/<sg> with "major", "minor", the
// element types under "elements" ([{"type", "status": [[b0, b1, b2, b3], ...]}]) and "failed_reads"
// page reads failing with "read_category". 0, or -1.
int LoadScript(const char *szPath);
// The record as a JSON array of {"device", "what", "code", "data"} (data in hex) over szPath: 0, or -1.
int RecordWrite(const char *szPath);
// Puts the real transport back.
void Uninstall();

}  // namespace fake_expander
