// tests/fakes/fake_expander.h — SAS expanders scripted per test behind the enclosure transport: each
// has its sg and bsg names, the numbers its /dev node must carry, its SES element types with their
// status bytes (configuration and status pages are built from them), the phys its DISCOVER LIST
// reports, and faults (failed page reads or sends with a category, an SMP transport error, a short
// or wrong-type response, a function result). A page-2 send applies the selected control bytes to
// the status image; every command is recorded. The probe loads the same description from a file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fake_expander {

struct ElementType {
    int type = 0;
    std::vector<std::array<uint8_t, 4>> elements;  // status bytes of each individual element
};

struct Phy {
    int attachedType = 0;  // 0 none, 1 end device, 2 expander
    uint64_t attachedAddress = 0;
    int attachedPhy = 0;
    int functionResult = 0;  // 0, 0x16 vacant, 0x10 absent
};

struct Expander {
    std::string sg;   // "sg3": opened as /dev/sg3
    std::string bsg;  // "expander-0:0": opened as /sys/class/bsg/expander-0:0
    unsigned major = 21;
    unsigned minor = 0;
    std::vector<ElementType> types;
    std::vector<Phy> phys;
    // Faults.
    int nFailedReads = 0;
    int readCategory = -1;
    int nFailedSends = 0;
    int sendCategory = -1;
    int smpSendResult = 0;
    int smpTransportError = 0;
    int smpResponseLength = -1;  // -1: the full answer
    bool blSmpWrongType = false;
    int smpFunctionResult = 0;
    int writeBufferCategory = 0;
};

struct Command {
    std::string device;
    std::string what;  // "open", "receive", "send", "write_buffer", "smp_open", "smp_send", "ioctl"
    int code = 0;      // page code, mode, SMP function
    std::vector<uint8_t> data;
};

// Forgets every expander and command, installs the fake transport (idempotent).
void Reset();
Expander &Add(const std::string &sg, const std::string &bsg);
std::vector<Expander> &Expanders();
const std::vector<Command> &Commands();
// Whether an sg open needs the /dev node with the scripted numbers (unit tests turn it off).
void RequireNode(bool blRequire);
// The current status image of an expander, header included.
std::vector<uint8_t> StatusPage(const Expander &expander);
std::vector<uint8_t> ConfigPage(const Expander &expander);
// Loads expanders from a JSON description (see probe_enclosure.cpp); 0, or -1.
int LoadScript(const char *szPath);
// Puts the real transport back.
void Uninstall();

}  // namespace fake_expander
