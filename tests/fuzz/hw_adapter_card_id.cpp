// fuzz-links: orbahw orbahw_fakes orbacore
// The PCI identity of an adapter card's switch as the card lookup reads it from a private /sys: the
// input is the switch's vendor, device, subsystem_vendor and subsystem_device attributes and its
// configuration space, each but the last ended by a NUL byte. The card is looked up by the switch's
// path and by an NVMe and an SATA device below it; both ways answer within the card ids, and the
// NVMe device (every card row cuts it to the switch) gets the switch's card.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dev/sys_roots.h"
#include "dev/sys_roots_testing.h"
#include "hardware/external/adapter_card.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

constexpr const char kSwitch[] = "devices/pci0000:00/0000:00:1c.0/0000:01:00.0";

void MkdirAll(const std::string &path)
{
    for (size_t slash = path.find('/', 1); std::string::npos != slash; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

// The private /sys: the switch, an NVMe disk five levels and an SATA disk eight levels below it.
const std::string &SwitchDir()
{
    static const std::string dir = [] {
        const std::string &scratch = ScratchFilePath("hwcard");
        static const std::string sys = scratch.substr(0, scratch.rfind('/')) + "/sys";
        static const std::string proc = sys + "/../proc";
        MkdirAll(proc);
        const std::string sw = sys + "/" + kSwitch;
        MkdirAll(sw + "/1/2/3/4/5/6/7/8");
        MkdirAll(sys + "/block");
        Check(0 == symlink(("../" + std::string(kSwitch) + "/1/2/3/4/5").c_str(), (sys + "/block/nvme0n1").c_str()));
        Check(0 == symlink(("../" + std::string(kSwitch) + "/1/2/3/4/5/6/7/8").c_str(), (sys + "/block/sata1").c_str()));
        ORBASysRootsInstall(sys.c_str(), proc.c_str());
        return sw;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &sw = SwitchDir();
    const uint8_t *p = data;
    const uint8_t *end = data + size;
    for (const char *szAttr : {"vendor", "device", "subsystem_vendor", "subsystem_device"}) {
        WriteAll(sw + "/" + szAttr, Part(p, end));
    }
    WriteAll(sw + "/config", std::string(reinterpret_cast<const char *>(p), end - p));
    const int bySwitch = ORBAM2AdapterCardModelIDGetByPciPath((std::string(ORBA_SYSFS_ROOT "/") + kSwitch).c_str());
    Check(M2_CARD_V5P43 <= bySwitch && bySwitch <= M2_CARD_ON_BOARD);
    Check(bySwitch == ORBAM2AdapterCardModelIDGet("/dev/nvme0n1"));
    const int sata = ORBAM2AdapterCardModelIDGet("sata1");
    Check(M2_CARD_V5P43 <= sata && sata <= M2_CARD_ON_BOARD && M2_CARD_V5P52 != sata);
    return 0;
}
