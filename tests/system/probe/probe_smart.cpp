// probe commands of the SMART and SCT layer, on the scripted disks of /.orba/fakes/scsi.json (when
// the fixture is there) and the sandbox's /sys, cache and stand-in tools:
//   disktemp PATH...          ORBADiskTemperatureGet of each path: "PATH CELSIUS"
//   firmserial FLAG PATH      DoSmartFirmAndSerialRead: "rc [firmware] [serial]"
//   scttemp PATH              ORBADiskSctTemperatureGet: "CELSIUS"
//   sctsupport PATH           ORBADiskSctCmdSupport: "ANSWER"
#include "tests/system/probe/probe.h"

#include <cstdlib>

#include "hardware/disk/disk_identity.h"
#include "hardware/smart/sct.h"
#include "hardware/smart/smart_data.h"
#include "tests/fakes/fixture_fakes.h"

namespace {

// The scripted disks of the fixture folder; false when a fixture is there but unreadable.
bool FakesInstall()
{
    bool blBad = false;
    fixture_fakes::Install(&blBad);
    return !blBad;
}

}  // namespace

ORBA_PROBE_COMMAND(disktemp, "PATH...")
{
    if (!FakesInstall()) {
        return 125;
    }
    for (int i = 0; i < argc; ++i) {
        printf("%s %d\n", argv[i], ORBADiskTemperatureGet(argv[i]));
    }
    return 0;
}

ORBA_PROBE_COMMAND(firmserial, "FLAG PATH")
{
    if (2 != argc) {
        return 2;
    }
    if (!FakesInstall()) {
        return 125;
    }
    char firmware[9] = "";
    char serial[21] = "";
    int rc = DoSmartFirmAndSerialRead(argv[1], firmware, sizeof firmware, serial, sizeof serial, atoi(argv[0]));
    printf("%d [%s] [%s]\n", rc, firmware, serial);
    return 0;
}

ORBA_PROBE_COMMAND(scttemp, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    if (!FakesInstall()) {
        return 125;
    }
    printf("%d\n", ORBADiskSctTemperatureGet(argv[0]));
    return 0;
}

ORBA_PROBE_COMMAND(sctsupport, "PATH")
{
    if (1 != argc) {
        return 2;
    }
    if (!FakesInstall()) {
        return 125;
    }
    printf("%d\n", ORBADiskSctCmdSupport(argv[0]));
    return 0;
}
