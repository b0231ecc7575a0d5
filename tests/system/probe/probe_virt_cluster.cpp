// Commands for the virtualization-cluster checks, which read the cluster's fixed files and run its tools.
#include <cstdio>
#include <cstring>

#include "tests/system/probe/probe.h"
#include "updater/virt_cluster.h"

// Prints the result of one operation: running, upgrading, compat, threshold, build, hardcheck,
// softcheck, prepare, rollback, hookcheck or hookrollback.
ORBA_PROBE_COMMAND(vkq, "OPERATION")
{
    if (1 != argc) {
        return 2;
    }
    struct Op {
        const char *szName;
        int (*run)();
    };
    static const Op kOps[] = {
        {"running", VirtClusterIsRunning},         {"upgrading", VirtClusterIsIncompatUpgrading},
        {"compat", VirtClusterCheckCompat},        {"hardcheck", VirtClusterPreHardCheck},
        {"softcheck", VirtClusterPreSoftCheck},    {"prepare", VirtClusterUpgradePrepare},
        {"rollback", VirtClusterUpgradePrepareRollback}, {"hookcheck", UPDTHookVirtClusterCheck},
        {"hookrollback", UPDTHookVirtClusterRollback},
    };
    for (const Op &op : kOps) {
        if (0 == strcmp(op.szName, argv[0])) {
            printf("%d\n", op.run());
            return 0;
        }
    }
    int a = 0;
    int b = 0;
    if (0 == strcmp("threshold", argv[0])) {
        int r = VirtClusterGetCompatThreshold(&a, &b);
        printf("%d %d:%d\n", r, a, b);
        return 0;
    }
    if (0 == strcmp("build", argv[0])) {
        int r = VirtClusterGetBuildNumber(&a, &b);
        printf("%d %d:%d\n", r, a, b);
        return 0;
    }
    return 2;
}
