// probe "boot" OP...: runs boot-device lock, boot-partition and boot-image operations in this one
// process, in order, and prints one line per operation: "<pid> <op> <result...>". Several probe
// processes of one sandbox run share the semaphore, so a test starts them from one shell line.
//
//   m1 m2 u1 u2          ORBABootPartition{1,2}{Mount,Umount}
//   mset:DEV|null uset   ORBABootPartitionMountSet(DEV or NULL, 1) / (NULL, 0)
//   efi:1|0              ORBABootEfiMountSet
//   lock unlock signal   ORBABootLock / ORBABootUnlock / ORBABootSemSignal
//   guard:1|2:SECONDS    a BootMount guard held for SECONDS
//   semget               ORBABootSemGet: rc, whether the id is the key's set, and its value
//   sem                  the semaphore's value, or "none" when the set does not exist
//   semcreate:VALUE      makes the set as another program would, with that value
//   semrm                removes the set
//   semrmas:UID          removes the set through the library's removal as user UID: "RC ERRNO euid=E
//                        dumpable=BEFORE/AFTER"
//   usr1euid usr1seen    a SIGUSR1 handler that notes the effective uid it ran with / that uid, or
//                        "none" when it has not run
//   waitsem:VALUE        polls (30 s at most) until the semaphore has VALUE
//   waitmounted          polls (kWaitMs at most) until something is mounted at /tmp/bootmnt
//   waitncnt:N           polls (kWaitMs at most) until N processes wait in semop for the lock
//   touch:PATH           creates an empty file, for another process's waitfile
//   waitfile:PATH        polls (kWaitMs at most) until PATH exists
//   rawmount:DEV         mount(2) of DEV at /tmp/bootmnt as ext2, without the lock
//   flag                 the install flag's content
//   mounted              the device mounted at /tmp/bootmnt, or "none"
//   sleep:SECONDS  time  pause / monotonic time in ms
//   model sysdev dump    ORBAHWModelNameGet (64 bytes) / ORBADiskSysDevicePathGet (32) / ORBASysStatusDump
//   emmc group installer volume:V
//                        set the run's eMMC, group, installer flags and volume
//   init backup install install-small verify:DIR restore table
//                        the boot-image steps on the working table (cwd is the patch directory)
//   remove:NAME rootmount:DEV unmount:MP
//                        UPDTRemoveBootFile / UPDTMountSystemRoot / UPDTUnmount
#include "tests/system/probe/probe.h"

#include "dev/sysv_sem.h"
#include "hardware/boot/boot_lock.h"
#include "hardware/disk/disk_path.h"
#include "hardware/system/system.h"
#include "updater/boot_image.h"
#include "updater/updater.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t gUsr1Euid = -1;

void NoteUsr1Euid(int) { gUsr1Euid = static_cast<sig_atomic_t>(geteuid()); }

UPDT_BOOT_FILE gTable[UPDT_BOOT_FILE_COUNT];
bool gTableCopied = false;

UPDT_BOOT_FILE *Table()
{
    if (!gTableCopied) {
        memcpy(gTable, grgUpdtBootFile, sizeof gTable);
        gTableCopied = true;
    }
    return gTable;
}

void Say(const std::string &op, const std::string &result)
{
    std::string line = std::to_string(getpid()) + " " + op + " " + result + "\n";
    // One write per line: lines of several probe processes on one pipe do not interleave.
    ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
}

// How long the wait steps poll for what another process does: a loaded machine may take minutes.
constexpr long long kWaitMs = 240000;

long long NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int SemValue()
{
    int id = semget(ORBA_BOOT_SEM_KEY, 1, 0);
    return 0 > id ? -1000 : semctl(id, 0, GETVAL);
}

// Processes blocked in semop until the lock is free; -1 without a set.
int SemWaiters()
{
    int id = semget(ORBA_BOOT_SEM_KEY, 1, 0);
    return 0 > id ? -1 : semctl(id, 0, GETNCNT);
}

std::string SemText()
{
    int v = SemValue();
    return -1000 == v ? std::string("none") : std::to_string(v);
}

std::string Slurp(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "missing";
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && '\n' == s.back()) {
        s.pop_back();
    }
    return "[" + s + "]";
}

std::string MountedDevice()
{
    std::ifstream in("/proc/self/mounts");
    std::string dev, mp, rest, found = "none";
    while (in >> dev >> mp && std::getline(in, rest)) {
        if (ORBA_BOOT_MOUNT_POINT == mp) {
            found = dev;  // the last one is the top of the stack
        }
    }
    return found;
}

std::string Rc(int rc) { return std::to_string(rc); }

std::string TableText()
{
    std::string s;
    for (int i = 0; i < UPDT_BOOT_FILE_COUNT; ++i) {
        s += std::string(Table()[i].pszBootName) + "=" + std::to_string(Table()[i].blInPatch) + ",";
    }
    return s;
}

int RunOp(const std::string &op)
{
    auto arg = [&](size_t prefix) { return op.substr(prefix); };
    auto starts = [&](const char *p) { return 0 == op.rfind(p, 0); };
    if ("m1" == op) { Say(op, Rc(ORBABootPartition1Mount())); }
    else if ("m2" == op) { Say(op, Rc(ORBABootPartition2Mount())); }
    else if ("u1" == op) { Say(op, Rc(ORBABootPartition1Umount())); }
    else if ("u2" == op) { Say(op, Rc(ORBABootPartition2Umount())); }
    else if (starts("mset:")) {
        std::string dev = arg(5);
        Say(op, Rc(ORBABootPartitionMountSet("null" == dev ? nullptr : dev.c_str(), 1)));
    }
    else if ("uset" == op) { Say(op, Rc(ORBABootPartitionMountSet(nullptr, 0))); }
    else if (starts("efi:")) { Say(op, Rc(ORBABootEfiMountSet(std::atoi(arg(4).c_str())))); }
    else if ("lock" == op) { Say(op, Rc(ORBABootLock())); }
    else if ("unlock" == op) { Say(op, Rc(ORBABootUnlock())); }
    else if ("signal" == op) { Say(op, Rc(ORBABootSemSignal())); }
    else if (starts("guard:")) {
        int part = std::atoi(op.substr(6, 1).c_str());
        double seconds = std::atof(op.substr(8).c_str());
        {
            BootMount mount{1 == part ? BootPartition::One : BootPartition::Two};
            Say(op, std::string(mount ? "held" : "failed") + " mounted=" + MountedDevice() + " sem=" + SemText());
            usleep(static_cast<useconds_t>(seconds * 1e6));
        }
        Say(op, "released mounted=" + MountedDevice() + " sem=" + SemText());
    }
    else if ("semget" == op) {
        int id = -1;
        int rc = ORBABootSemGet(&id);
        int expected = semget(ORBA_BOOT_SEM_KEY, 1, 0);
        Say(op, Rc(rc) + " same=" + Rc(id == expected) + " value=" + SemText());
    }
    else if ("sem" == op) { Say(op, SemText()); }
    else if (starts("semcreate:")) {
        int id = semget(ORBA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
        int rc = 0 > id ? -1 : semctl(id, 0, SETVAL, std::atoi(arg(10).c_str()));
        Say(op, Rc(rc));
    }
    else if ("semrm" == op) {
        int id = semget(ORBA_BOOT_SEM_KEY, 1, 0);
        Say(op, Rc(0 > id ? -1 : semctl(id, 0, IPC_RMID)));
    }
    else if (starts("semrmas:")) {
        int id = semget(ORBA_BOOT_SEM_KEY, 1, 0);
        int before = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        errno = 0;
        int rc = 0 > id ? -1 : ORBASysvSemOps()->pfnRemoveAs(id, static_cast<uid_t>(std::atoi(arg(8).c_str())));
        int err = 0 > rc ? errno : 0;
        Say(op, Rc(rc) + " " + (0 == err ? "0" : strerrorname_np(err)) + " euid=" + Rc(static_cast<int>(geteuid())) +
                    " dumpable=" + Rc(before) + "/" + Rc(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)));
    }
    else if ("usr1euid" == op) { Say(op, Rc(SIG_ERR == signal(SIGUSR1, NoteUsr1Euid) ? -1 : 0)); }
    else if ("usr1seen" == op) { Say(op, 0 > gUsr1Euid ? std::string("none") : Rc(gUsr1Euid)); }
    else if (starts("waitsem:")) {
        int want = std::atoi(arg(8).c_str());
        long long deadline = NowMs() + kWaitMs;
        while (SemValue() != want && NowMs() < deadline) {
            usleep(10000);
        }
        Say(op, SemText());
    }
    else if (starts("waitncnt:")) {
        int want = std::atoi(arg(9).c_str());
        long long deadline = NowMs() + kWaitMs;
        while (SemWaiters() != want && NowMs() < deadline) {
            usleep(10000);
        }
        Say(op, std::to_string(SemWaiters()));
    }
    else if (starts("touch:")) {
        FILE *fp = fopen(arg(6).c_str(), "w");
        Say(op, Rc(nullptr == fp ? -1 : fclose(fp)));
    }
    else if (starts("waitfile:")) {
        long long deadline = NowMs() + kWaitMs;
        while (0 != access(arg(9).c_str(), F_OK) && NowMs() < deadline) {
            usleep(10000);
        }
        Say(op, Rc(access(arg(9).c_str(), F_OK)));
    }
    else if ("waitmounted" == op) {
        long long deadline = NowMs() + kWaitMs;
        while ("none" == MountedDevice() && NowMs() < deadline) {
            usleep(10000);
        }
        Say(op, MountedDevice());
    }
    else if (starts("rawmount:")) {
        int rc = mount(arg(9).c_str(), ORBA_BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr);
        Say(op, Rc(0 == rc ? 0 : errno));
    }
    else if ("flag" == op) { Say(op, Slurp(ORBA_BOOT_INSTALL_FLAG)); }
    else if ("mounted" == op) { Say(op, MountedDevice()); }
    else if (starts("sleep:")) { usleep(static_cast<useconds_t>(std::atof(arg(6).c_str()) * 1e6)); }
    else if ("time" == op) { Say(op, std::to_string(NowMs())); }
    else if ("model" == op) {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        int rc = ORBAHWModelNameGet(buf, sizeof buf);
        std::string text;
        for (const char *c = buf; 0 == rc && '\0' != *c; ++c) {
            text += '\n' == *c ? std::string("\\n") : std::string(1, *c);
        }
        Say(op, Rc(rc) + (0 == rc ? " [" + text + "]" : ""));
    }
    else if ("sysdev" == op) {
        char buf[32] = {};
        int rc = ORBADiskSysDevicePathGet(buf, sizeof buf);
        Say(op, Rc(rc) + " [" + std::string(buf) + "]");
    }
    else if ("dump" == op) { Say(op, Rc(ORBASysStatusDump())); }
    else if ("emmc" == op) { UPDTRunContext()->blSupportEmmcBoot = 1; }
    else if ("group" == op) { UPDTRunContext()->blGroupUpdate = 1; }
    else if ("installer" == op) { UPDTRunContext()->blNetworkInstall = 1; }
    else if (starts("volume:")) {
        snprintf(UPDTRunContext()->szUpdVolume, sizeof UPDTRunContext()->szUpdVolume, "%s", arg(7).c_str());
    }
    else if ("init" == op) { Say(op, Rc(ORBABootInitPatch(Table(), UPDT_BOOT_FILE_COUNT))); }
    else if ("backup" == op) { Say(op, Rc(ORBABootBackupPatch(Table(), UPDT_BOOT_FILE_COUNT))); }
    else if ("install" == op) { Say(op, Rc(ORBABootInstallPatch(Table(), UPDT_BOOT_FILE_COUNT, 0))); }
    else if ("install-small" == op) { Say(op, Rc(ORBABootInstallPatch(Table(), UPDT_BOOT_FILE_COUNT, 1))); }
    else if (starts("verify:")) { Say(op, Rc(ORBABootVerifyPatch(arg(7).c_str()))); }
    else if ("restore" == op) { Say(op, Rc(ORBABootRestorePatch(Table(), UPDT_BOOT_FILE_COUNT))); }
    else if ("table" == op) { Say(op, TableText()); }
    else if (starts("remove:")) { Say(op, Rc(UPDTRemoveBootFile(arg(7).c_str()))); }
    else if (starts("rootmount:")) { Say(op, Rc(UPDTMountSystemRoot(arg(10).c_str()))); }
    else if (starts("unmount:")) { Say(op, Rc(UPDTUnmount(arg(8).c_str()))); }
    else {
        Say(op, "unknown-op");
        return 2;
    }
    return 0;
}

}  // namespace

// semloop KEY READY: a user's loop at a lock's key, as any local user may run one: semget(KEY, 1,
// IPC_CREAT | 0666) over and over, so that the key is made again the moment it is free. READY is made
// once a call has found or made a set; the loop ends when killed (or after ten minutes).
ORBA_PROBE_COMMAND(semloop, "KEY READY")
{
    if (2 != argc) {
        return 2;
    }
    const key_t key = static_cast<key_t>(std::strtol(argv[0], nullptr, 0));
    const long long endMs = NowMs() + 600000;
    bool ready = false;
    for (unsigned n = 0;; ++n) {
        if (0 <= semget(key, 1, IPC_CREAT | 0666) && !ready) {
            FILE *fp = fopen(argv[1], "w");
            ready = nullptr != fp && 0 == fclose(fp);
        }
        if (0 == (n & 0xFFFF) && NowMs() > endMs) {
            return 1;
        }
    }
}

ORBA_PROBE_COMMAND(boot, "OP... (see probe_boot.cpp)")
{
    char cwd[256];
    if (nullptr != getcwd(cwd, sizeof cwd)) {
        snprintf(UPDTRunContext()->szPatchDir, sizeof UPDTRunContext()->szPatchDir, "%s", cwd);
    }
    for (int i = 0; i < argc; ++i) {
        if (0 != RunOp(argv[i])) {
            return 2;
        }
    }
    return 0;
}
