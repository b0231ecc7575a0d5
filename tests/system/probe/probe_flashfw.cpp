// Commands of the factory-partition and BIOS tests.
//
//   factory_tries RESULT GROUP   the factory-partition tries with a boot-loader step that always gives
//                                RESULT, in group mode when GROUP is 1: "result=R stop=S calls=N"
//   factory_verify MASK          partition 1 mounted, ORBAFactoryVerifyPatch (MASK): "result=R"
//   bios                         UPDTUpdateBios in the current directory: "result=R error=0x...."
#include "tests/system/probe/probe.h"

#include <cstdio>
#include <cstdlib>

#include "core/error.h"
#include "hardware/boot/boot_lock.h"
#include "updater/factory_bios.h"
#include "updater/updater.h"

namespace {

int gStepResult = 0;
int gStepCalls = 0;

int FixedStep()
{
    ++gStepCalls;
    return gStepResult;
}

}  // namespace

ORBA_PROBE_COMMAND(factory_tries, "RESULT GROUP")
{
    if (2 != argc) {
        return 2;
    }
    gStepResult = atoi(argv[0]);
    UPDTRunContext()->blGroupUpdate = atoi(argv[1]);
    int stop = -1;
    int result = UPDTUpdateFactoryPartitionWith(FixedStep, &stop);
    printf("result=%d stop=%d calls=%d\n", result, stop, gStepCalls);
    return 0;
}

ORBA_PROBE_COMMAND(factory_verify, "MASK")
{
    if (1 != argc) {
        return 2;
    }
    if (0 != ORBABootPartition1Mount()) {
        printf("mount failed\n");
        return 1;
    }
    int result = ORBAFactoryVerifyPatch(atoi(argv[0]));
    ORBABootPartition1Umount();
    printf("result=%d\n", result);
    return 0;
}

ORBA_PROBE_COMMAND(bios, "")
{
    OLIBCErrSet(0, "", 0);
    int result = UPDTUpdateBiosEntry();
    printf("result=%d error=0x%04X\n", result, OLIBCErrGet());
    return 0;
}
