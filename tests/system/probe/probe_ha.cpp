// Commands of the HA library tests: one library call per command, its result and outputs printed on
// one line. "ha --nosleep CALL ..." replaces the pause with a counter and prints the pauses at the end,
// so the polls and time-outs run without waiting.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/error.h"
#include "core/sleep_testing.h"
#include "ha/ha.h"
#include "ha/ha_conf.h"
#include "ha/ha_conf_info.h"
#include "ha/ha_crm.h"
#include "ha/ha_host.h"
#include "ha/ha_hostname.h"
#include "ha/ha_if.h"
#include "ha/ha_lock.h"
#include "ha/ha_node.h"
#include "ha/ha_priority.h"
#include "ha/ha_status.h"
#include "ha/ha_util.h"
#include "tests/system/probe/probe.h"

namespace {
// Total of the requested pauses in microseconds. It stays zero unless --nosleep installs
// CountSleep.
uint64_t gSlept = 0;
int gPauses = 0;
// Stands in for the real pause: it adds up the time asked for and returns at once, so a poll loop
// reaches its time-out after the same number of rounds without waiting.
void CountSleep(uint64_t us)
{
    gSlept += us;
    ++gPauses;
}

// Base 0 lets the prefix choose the radix: "10" gives 10, "0x10" gives 16 and "010" gives 8. Text
// without digits gives 0. The argument must not be NULL, so calls with an optional number test it
// first.
int Int(const char *s)
{
    return static_cast<int>(strtol(s, nullptr, 0));
}

// Prints without a line end, so that the priority call can put three readings on one line. The
// score starts at INT_MIN, which tells an output left unwritten from a real 0.
void PrintPriority()
{
    int nice = 0, io = 0, score = INT_MIN, adj = INT_MIN;
    HAGetPriority(&nice, &io, &score, &adj);
    printf("nice=%d io=0x%x oom=%d", nice, io, score);
}

using Fn = std::function<int(int argc, char **argv)>;

// Table from call name to handler, built on first use and kept for the life of the process. A
// handler gets the arguments after its name, padded with NULLs, and prints its own result; what it
// returns is dropped by the ha command.
const std::map<std::string, Fn> &Calls()
{
    static const std::map<std::string, Fn> calls = {
        {"passive", [](int, char **) { return printf("%d\n", HAHasPassiveServer()); }},
        {"cluster", [](int, char **) { return printf("%d\n", HAClusterStatusGet()); }},
        {"node", [](int, char **a) {
             int s = HANodeStatusGet(Int(a[0]));
             return printf("%d %s\n", s, HANodeStatusNameGet(s));
         }},
        {"crmstatus", [](int, char **a) { return printf("0x%x\n", HANodeCrmStatusGet(a[0])); }},
        {"daemons", [](int, char **) { return printf("%d\n", HAIsClusterDaemonsAlive()); }},
        {"synclog", [](int, char **a) {
             // Starts empty so that the line below prints a valid string even if the call writes
             // nothing.
             char buf[256] = "";
             int rc = HAGetSyncLogPath(Int(a[0]), Int(a[1]), buf, sizeof buf);
             return printf("%d %s\n", rc, buf);
         }},
        {"resstate", [](int, char **a) { return printf("%d\n", HAGetNodeResourceState(Int(a[0]))); }},
        {"get", [](int, char **a) {
             char buf[1024] = "";
             // The optional third argument sets the length the library is told, so a short buffer
             // can be tried: "get 0 3 8" passes 8, and without it the whole 1024 bytes are
             // offered.
             int len = a[2] ? Int(a[2]) : static_cast<int>(sizeof buf);
             int rc = HAGetConfValue(Int(a[0]), Int(a[1]), buf, len);
             // The precision caps the print at len bytes, so a value that fills the shortened
             // length without a terminator does not run on into the rest of buf.
             return printf("%d %.*s\n", rc, len, buf);
         }},
        {"set", [](int, char **a) { return printf("%d\n", HASetConfValue(Int(a[0]), Int(a[1]), a[2])); }},
        {"direction", [](int, char **) { return printf("%d\n", HAGetHostDirection()); }},
        {"sn", [](int, char **a) {
             char buf[64] = "";
             int rc = HAGetSN(Int(a[0]), buf, a[1] ? Int(a[1]) : static_cast<int>(sizeof buf));
             return printf("%d %s\n", rc, buf);
         }},
        {"original", [](int, char **) {
             char buf[64] = "";
             int rc = HAGetOriginalHostname(buf);
             return printf("%d [%s]\n", rc, buf);
         }},
        {"hostname", [](int, char **a) {
             char buf[64] = "";
             // The command line has the size second and optional, while the library takes it
             // before the number: "hostname 1 16" calls with size 16 and then 1.
             int rc = HAGetHostname(buf, a[1] ? static_cast<unsigned>(Int(a[1])) : 64u, Int(a[0]));
             return printf("%d [%s]\n", rc, buf);
         }},
        {"lock", [](int, char **a) {
             FILE *fp = nullptr;
             int rc = HAResourceLock(&fp, Int(a[0]), Int(a[1]));
             // Printed before the unlock, because the lock is held just for the length of this
             // handler. The result of the unlock is not shown.
             printf("%d %s\n", rc, fp ? "held" : "none");
             return HAResourceUnlock(&fp);
         }},
        {"safemode", [](int, char **) { return printf("%d\n", HAIsSafeMode()); }},
        {"running", [](int, char **a) { return printf("%d\n", HACrmIsResourceRunning(strcmp(a[0], "-") ? a[0] : nullptr, a[1])); }},
        {"managed", [](int, char **a) { return printf("%d\n", HACrmIsResourceManaged(a[0])); }},
        {"constraint", [](int, char **a) { return printf("%d\n", HACrmHasLocationConstraint(a[0])); }},
        {"failedops", [](int, char **a) { return printf("%d\n", HACrmHasFailedOps(Int(a[0]))); }},
        {"anyrule", [](int, char **a) { return printf("%d\n", HACrmHasAnyRuleConstraint(Int(a[0]))); }},
        {"hasrule", [](int, char **a) { return printf("%d\n", HACrmHasRuleConstraint(Int(a[0]), Int(a[1]))); }},
        {"setrule", [](int, char **a) { return printf("%d\n", HACrmSetRuleConstraint(Int(a[0]), Int(a[1]), Int(a[2]))); }},
        {"restartip", [](int, char **) { return printf("%d\n", HACrmRestartIp()); }},
        {"cleanstate", [](int, char **) { return printf("%d\n", HACrmCleanState()); }},
        {"epoch", [](int, char **) { return printf("%d\n", HACrmIncreaseAdminEpoch()); }},
        {"standby", [](int, char **a) { return printf("%d\n", HACrmStandby(Int(a[0]))); }},
        {"online", [](int, char **a) { return printf("%d\n", HACrmNodeOnline(Int(a[0]))); }},
        {"waitlocal", [](int, char **) { return printf("%d\n", HACrmWaitLocalResources()); }},
        {"count", [](int, char **) {
             // A set gives the names sorted and without duplicates, so the output does not depend
             // on the order in which the library finds them.
             std::set<std::string> names;
             int rc = HACrmGetNodeCount(&names);
             printf("%d", rc);
             for (const auto &n : names) {
                 printf(" %s", n.c_str());
             }
             return printf("\n");
         }},
        {"unbind", [](int, char **a) { return printf("%d\n", HAUnbindRemote(a[0])); }},
        {"load", [](int, char **) {
             HA_CONF_INFO conf;
             memset(&conf, 0, sizeof conf);
             // A marker set before the load: model0=kept in the output means that HALoadConf left
             // the field alone, while other fields it does not fill print empty after the memset.
             snprintf(conf.model0, sizeof conf.model0, "kept");
             int rc = HALoadConf(&conf);
             return printf("%d host0=%s ha_if1=%s mac1_11=%s model0=%s corosync_key=%s\n", rc, conf.host0,
                           conf.ha_if[1], conf.mac1_[11], conf.model0, conf.corosync_key);
         }},
        {"save", [](int, char **a) {
             HA_CONF_INFO conf;
             // Zeroed first, so that apart from the three fields filled below the saved record
             // holds empty values rather than stack contents.
             memset(&conf, 0, sizeof conf);
             snprintf(conf.host0, sizeof conf.host0, "%s", a[0]);
             snprintf(conf.corosync_key, sizeof conf.corosync_key, "secret");
             snprintf(conf.ha_bond_ip[11], sizeof conf.ha_bond_ip[11], "10.0.0.11");
             return printf("%d\n", HASaveConf(&conf));
         }},
        {"reset", [](int, char **) { return printf("%d\n", HAResetConf()); }},
        {"setkeys", [](int argc, char **a) {
             POLIBSZHASH hash = OLIBCSzHashAlloc(1024);
             // Takes whole KEY VALUE pairs. With four arguments i runs over 0 and 2; with three, i
             // = 2 fails 4 < 4 and the odd last word is ignored. The NULL tests also end the loop
             // when argc counts more words than the ha command copied.
             for (int i = 0; i + 2 < argc + 1 && a[i] && a[i + 1]; i += 2) {
                 // The hash goes in by address, so the call may change the pointer; the code after
                 // the loop must use this variable and not an earlier copy.
                 HASetConfHash(&hash, Int(a[i]), a[i + 1], 0);
             }
             int rc = HASetConfKeys(hash);
             OLIBCSzHashFree(hash);
             return printf("%d\n", rc);
         }},
        {"confhash", [](int, char **a) {
             POLIBSZHASH hash = OLIBCSzHashAlloc(64);
             int rc = HASetConfHash(&hash, Int(a[0]), a[1], Int(a[2]));
             // Looks up a[3], which may differ from the key just set, so a test can name the entry
             // it expects. The value is printed before the hash is freed.
             const char *v = OLIBCSzHashGetValue(hash, a[3]);
             printf("%d %s\n", rc, v ? v : "(none)");
             OLIBCSzHashFree(hash);
             return 0;
         }},
        {"ipinfo", [](int, char **a) {
             char ip[20] = "", mask[20] = "";
             // Neither 0 nor 1, so an output the call did not write can be seen.
             int enabled = -1;
             int rc = HAGetIfIpInfo(a[0], ip, sizeof ip, mask, sizeof mask, &enabled);
             return printf("%d %s %s %d\n", rc, ip, mask, enabled);
         }},
        {"setipinfo", [](int, char **a) { return printf("%d\n", HASetIfIpInfo(a[0], a[1], a[2], Int(a[3]))); }},
        {"mac", [](int, char **a) {
             char buf[32] = "";
             int rc = HAGetOriginalMac(static_cast<unsigned>(Int(a[0])), buf, sizeof buf);
             return printf("%d %s\n", rc, buf);
         }},
        {"clearremote", [](int, char **) { return printf("%d\n", HAClearRemoteConf()); }},
        {"enumif", [](int, char **) {
             HA_IF_INFO recs[12];
             int n = HAEnumEnabledIf(recs, 12);
             printf("%d", n);
             // A zero or negative n skips the loop, and the line then holds just the number.
             for (int i = 0; i < n; ++i) {
                 printf(" %s/%s/%s", recs[i].szIfName, recs[i].szIp, recs[i].szNetmask);
             }
             return printf("\n");
         }},
        {"binding", [](int, char **a) {
             // With an argument the progress is set first and then read back in the same run;
             // without one the state is just read.
             if (a[0]) {
                 printf("set=%d ", HASetBindingProgress(Int(a[0])));
             }
             int progress = -1;
             int rc = HAGetBindingProgress(&progress);
             return printf("get=%d progress=%d binding=%d\n", rc, progress, HAIsBinding());
         }},
        {"clusterip", [](int, char **a) { return printf("%d\n", HAIsClusterIp(a[0])); }},
        {"priority", [](int, char **) {
             // The raise seen from inside its scope and after it.
             printf("before ");
             PrintPriority();
             {
                 // The block bounds the lifetime of raise: its destructor runs at the closing
                 // brace, before the "after" reading. Without the braces that reading would still
                 // be taken inside the raise.
                 HAPriorityRaise raise;
                 printf(" during ");
                 PrintPriority();
             }
             printf(" after ");
             PrintPriority();
             return printf("\n");
         }},
        {"shift", [](int, char **a) {
             // A marker: "[stale]" in the output shows that the call returned without touching the
             // buffer.
             char buf[1024] = "stale";
             int rc = HAFileShiftLine(a[0], buf, sizeof buf);
             return printf("%d [%s]\n", rc, buf);
         }},
    };
    return calls;
}
}  // namespace

ORBA_PROBE_COMMAND(ha, "[--nosleep] CALL ARGS...")
{
    // The option counts just as the first word; anywhere later it is passed to the call as an
    // ordinary argument.
    bool nosleep = 0 < argc && 0 == strcmp(argv[0], "--nosleep");
    if (nosleep) {
        // Must come before the call is run, or its first pauses would be real ones.
        OrbaSleepReplace(CountSleep);
        --argc;
        ++argv;
    }
    // Tested after the option is removed, so "ha --nosleep" alone also ends here.
    if (1 > argc) {
        return 2;
    }
    auto found = Calls().find(argv[0]);
    if (Calls().end() == found) {
        fprintf(stderr, "unknown HA call %s\n", argv[0]);
        return 2;
    }
    // The calls index their arguments directly: pad with NULLs so an absent one reads as NULL.
    char *args[16] = {};
    // Copies at most 14 arguments, to args[0] through args[13], which leaves the last two entries
    // NULL as an end mark. Further words are dropped.
    for (int i = 1; i < argc && i < 15; ++i) {
        args[i - 1] = argv[i];
    }
    // The count leaves out the call name but is not cut to the 14 copied. The exit status stays 0
    // even when the library call fails, so a test must read the printed result.
    found->second(argc - 1, args);
    if (nosleep) {
        // Whole seconds, rounded down: pauses of 1500000 microseconds in total print slept=1.
        printf("pauses=%d slept=%llu\n", gPauses, static_cast<unsigned long long>(gSlept / 1000000));
    }
    return 0;
}
