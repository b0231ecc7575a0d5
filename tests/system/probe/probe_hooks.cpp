// Probe commands of the hook actions' supports: the device serial readers on the system's own files,
// the processor identity the key vault is derived from, read here with the instruction itself
// so that tests can derive the vault's key without the program's code, the peer's KPTI request, and
// the HA hook actions one at a time.
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dev_serial.h"
#include "core/dev_serial_ha.h"
#include "tests/system/probe/probe.h"
#include "updater/updater_hook_pre_lib.h"

// Sets the peer's setting (ENABLE 1 or 0) and prints the result (with --count-pauses, the waits for
// the peer's answer are counted).
ORBA_PROBE_COMMAND(kpti_remote_set, "ENABLE")
{
    if (1 != argc) {
        return 2;
    }
    printf("%d\n", UPDTHaRemoteWebApiSet(atoi(argv[0])));
    return 0;
}

// Runs one HA pre-upgrade hook action in this process (peer, legacy, diskinfo or kpti) and prints its
// result: each decides by the HA state on its own, whatever the rows in front of it in the table did.
ORBA_PROBE_COMMAND(ha_hook, "ACTION")
{
    if (1 != argc) {
        return 2;
    }
    struct Action {
        const char *szName;
        int (*run)();
    };
    static const Action kActions[] = {
        {"peer", UPDTHookHaPreparePeer},
        {"legacy", UPDTHookHaPreparePeerLegacy},
        {"diskinfo", UPDTHookCopyRemoteDiskInfo},
        {"kpti", UPDTHookKptiSync},
    };
    for (const Action &action : kActions) {
        if (0 == strcmp(action.szName, argv[0])) {
            printf("%d\n", action.run());
            return 0;
        }
    }
    return 2;
}

ORBA_PROBE_COMMAND(cpuid, "")
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    unsigned char brand[49] = {0};
    if (0x80000004 <= __get_cpuid_max(0x80000000, nullptr)) {
        for (unsigned int i = 0; i < 3; ++i) {
            unsigned int regs[4] = {0, 0, 0, 0};
            __get_cpuid(0x80000002 + i, &regs[0], &regs[1], &regs[2], &regs[3]);
            memcpy(brand + 16 * i, regs, sizeof regs);
        }
    }
    printf("eax=%08x\nbrand=", eax);
    for (size_t i = 0; i < 48 && 0 != brand[i]; ++i) {
        printf("%02x", brand[i]);
    }
    printf("\n");
    return 0;
}

ORBA_PROBE_COMMAND(dev_serial, "kernel|custom|chassis|ha [CBBUF]")
{
    if (1 > argc) {
        return 2;
    }
    int (*reader)(char *, int) = nullptr;
    if (0 == strcmp("kernel", argv[0])) {
        reader = ORBADevSerialReaderKernel;
    } else if (0 == strcmp("custom", argv[0])) {
        reader = ORBADevSerialReaderCustom;
    } else if (0 == strcmp("chassis", argv[0])) {
        reader = ORBADevSerialReaderChassis;
    } else if (0 == strcmp("ha", argv[0])) {
        reader = ORBADevSerialReaderHaAware;
    } else {
        return 2;
    }
    char buf[64];
    memset(buf, 'x', sizeof buf);
    int cb = 36;
    if (2 <= argc && (1 != sscanf(argv[1], "%d", &cb) || 0 > cb || 64 < cb)) {
        return 2;
    }
    const int rc = reader(buf, cb);
    printf("rc=%d\n", rc);
    if (0 == rc) {
        printf("serial=%.*s\n", cb, buf);
    } else {
        probe::PrintErrorState(stdout);
    }
    return 0;
}
