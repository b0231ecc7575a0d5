// The HA pre-upgrade hooks and the supports they share with the KPTI sync. On an HA pair the passive
// node is upgraded by the HA package, driven by messages from the active node; before an upgrade
// started on the active node, the peer's message handler gets the cases that drive it (patched into
// a working copy here and pushed with rsync to the same path on the peer), and the peer's disk
// information is put in place. Answers of the HA tool go into rsync's destination and the cluster
// messaging's arguments: they are used only after the HA library's checks of a name and an IP literal.
#include "updater/updater_hook_pre_lib.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <json-c/json.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/file.h"
#include "core/format.h"
#include "core/fd.h"
#include "core/marker.h"
#include "core/popen.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "ha/ha.h"
#include "ha/ha_lock.h"
#include "ha/ha_util.h"

static constexpr const char ORBA_UNIT[] = "updater_hook_pre_lib";

// The handler keeps the message file's path in MSG_FILE and switches on the message's first 8 bytes;
// each fragment is a sed command that inserts a case before the line of an existing label, so the
// inserted case is the one that matches. The fragments run as root on the peer with a requester id and
// a patch path taken from the message: every expansion is quoted, and a request that fails the checks
// is answered as a failed patch check without touching any file. Their text holds no backslash, which
// sed would take as an escape.
// The patch check the active node asks for before it sends the patch; answered with P_CHKRES.
// The size record has a fixed name in /tmp, where anyone may put a link or a FIFO, again right after
// a removal, and the shell's noclobber still opens a FIFO or a link to one or to a device: the record
// is written into a file of its own and renamed over the name, which replaces whatever stands there
// and follows nothing. When that fails the check goes on without the record.
// mv and rm look at the name before they change it, and any user may have mounted a filesystem of
// theirs there (FUSE, allow_other) that answers a look as it likes, or never. So each step at the name
// runs in a mount namespace of its own, where nobody else can mount: there the mounts listed at the
// name are detached by the name as given (a lazy detach asks nothing of the filesystem, and the link
// umount would follow, were the name swapped for one in between, reaches only that namespace's
// mounts), a folder at the name goes aside to a name of its own so that the record takes the name the
// upgrade tool reads, and the rename or removal then takes the name in every namespace, the mounts at
// it with it. A step still running after 10 s is killed, and the answer goes back either way.
// Neither timeout nor unshare is sure to be on the peer, nor a mount namespace allowed there: the first
// step tries both once, and where they cannot run it runs as a plain mv or rm (under timeout when only
// the namespace is missing), a folder at the name still set aside first, so the record is still
// written; the road taken is logged.
// The disk usage logged on a refusal for space is the volumes' own: df without names asks every mount,
// and any user may mount in a folder of theirs (on a volume, in /tmp) a filesystem that never answers.
const char *const gUPDTHaFragmentPatchCheck =
    "/^[[:blank:]]*\"\\{0,1\\}P_CHKREQ\"\\{0,1\\})/i\\\n"
    "P_CHKREQ)\\\n"
    "(\\\n"
    "logger -p user.err -t handle_ais \"[check patch_new]\"\\\n"
    "req_id=$(head -n 1 \"$MSG_FILE\" | cut -b 9-16)\\\n"
    "pat=$(head -n 1 \"$MSG_FILE\" | cut -b 17-512)\\\n"
    "res=\"/tmp/ha/.ha.patch.check.$$\"\\\n"
    "echo P_CHKRES > \"$res\"\\\n"
    "printf '%s' \"$req_id\" >> \"$res\"\\\n"
    "echo >> \"$res\"\\\n"
    "ok=1\\\n"
    "case \"$req_id\" in \"\"|*[![:digit:][:blank:]]*) ok=0 ;; esac\\\n"
    "case \"$pat\" in /*) ;; *) ok=0 ;; esac\\\n"
    "case \"$pat\" in *..*) ok=0 ;; esac\\\n"
    "if [ \"$ok\" = 1 ] && { [ -L \"$pat\" ] || [ ! -f \"$pat\" ]; }; then ok=0; fi\\\n"
    "rc=3\\\n"
    "if [ \"$ok\" = 1 ]; then\\\n"
    "ver=$(grep '^productversion=' /etc.defaults/VERSION | cut -d '\"' -f 2)\\\n"
    "size=$(stat -c %s \"$pat\")\\\n"
    "if [ \"$ver\" = \"6.2.2\" ]; then rec_size=$size; else rec_size=$((size / 2)); fi\\\n"
    "at_size_road=\\\n"
    "at_size_name() {\\\n"
    "if [ -z \"$at_size_road\" ]; then\\\n"
    "if ! timeout -s KILL 10 true 2>/dev/null; then at_size_road=plain\\\n"
    "elif timeout -s KILL 10 unshare -m --propagation private true 2>/dev/null; then at_size_road=namespace\\\n"
    "else at_size_road=timeout; fi\\\n"
    "logger -p user.err -t handle_ais \"[size record: $at_size_road]\"\\\n"
    "fi\\\n"
    "case \"$at_size_road\" in\\\n"
    "namespace) at_size_pre=\"timeout -s KILL 10 unshare -m --propagation private\" ;;\\\n"
    "timeout) at_size_pre=\"timeout -s KILL 10\" ;;\\\n"
    "*) at_size_pre= ;;\\\n"
    "esac\\\n"
    "$at_size_pre sh -c 'n=/tmp/server.pat.size\\\n"
    "if [ \"$1\" = namespace ]; then\\\n"
    "while cut -d \" \" -f 5 /proc/self/mountinfo | grep -qxF \"$n\" && umount -i -l -c \"$n\"; do :; done\\\n"
    "fi\\\n"
    "if [ -d \"$n\" ] && [ ! -L \"$n\" ]; then\\\n"
    "a=$(mktemp -d \"$n.aside.XXXXXX\") && { mv -fT \"$n\" \"$a\" || rmdir \"$a\"; }\\\n"
    "fi\\\n"
    "shift\\\n"
    "exec \"$@\"' sh \"$at_size_road\" \"$@\"\\\n"
    "}\\\n"
    "rec=$(mktemp /tmp/server.pat.size.XXXXXX) && { { echo \"$rec_size\" > \"$rec\" && chmod 644 \"$rec\" && at_size_name mv -fT \"$rec\" /tmp/server.pat.size; } || rm -f \"$rec\"; }\\\n"
    "for try in 1 2; do\\\n"
    "ans=$(/usr/orba/bin/orbawebapi --exec api=ORBA.Core.Upgrade method=status version=1)\\\n"
    "if printf '%s' \"$ans\" | grep -Eq '\"success\": ?true'; then\\\n"
    "if /usr/orba/sbin/orbaupgrade --check-pat \"$pat\"; then rc=0; else rc=3; fi\\\n"
    "elif printf '%s' \"$ans\" | grep -q \"no enough volume space\"; then\\\n"
    "df -k /volume[0-9]* | logger -p user.err -t handle_ais\\\n"
    "rc=2\\\n"
    "else\\\n"
    "rc=1\\\n"
    "fi\\\n"
    "if [ \"$rc\" = 0 ] || [ \"$try\" = 2 ]; then break; fi\\\n"
    "run_pat=\"/run/$(basename \"$pat\")\"\\\n"
    "if mv -f \"$pat\" \"$run_pat\"; then pat=\"$run_pat\"; else break; fi\\\n"
    "done\\\n"
    "at_size_name rm -f /tmp/server.pat.size\\\n"
    "if [ \"$rc\" != 0 ]; then rm -f \"$pat\"; fi\\\n"
    "fi\\\n"
    "printf '%s' \"$rc\" >> \"$res\"\\\n"
    "echo >> \"$res\"\\\n"
    "/usr/local/bin/crm_node --mesg=\"-fIlE-:$res\"\\\n"
    "rm -f \"$res\" \"$MSG_FILE\"\\\n"
    ") &\\\n"
    ";;";

// The passive node's start of its own upgrade. is_hybrid comes from ha.conf alone, which the HA library
// writes before its cache in /tmp and makes the cache from: a name in /tmp can be anyone's, and whatever
// another user mounts there answers a look by name as it likes, or never.
// The role record outlives the upgrade's reboot: its new contents go into a file of their own with the
// record's mode and owner, are synced by the writer (dd) before the rename, and the folder after it. A
// peer whose dd cannot sync what it wrote, or whose sync takes no name, writes the record as best it
// can (cat, then sync of the file, of everything, or none where no sync runs), once it has been tried
// which of them run there: only a write or a sync that ran and failed leaves the record unwritten. The
// record's other lines are taken only from a sed that ended well (a pipe's status is its last
// command's). A record that is not known to be on the device, whole, starts no upgrade: the node leaves
// the pair, as after a failed upgrade.
const char *const gUPDTHaFragmentPassiveStart =
    "/^[[:blank:]]*\"START   \")/i\\\n"
    "\"START   \")\\\n"
    "(\\\n"
    "logger -p user.err -t handle_ais \"[upg start for passive_jxm]\"\\\n"
    "/sbin/initctl stop pkg-orbaha-upgrade-passive-prestart\\\n"
    "ha_build=$(grep '^version=' /var/packages/ZiveRavurudedovo/INFO | cut -d '\"' -f 2 | cut -d - -f 2)\\\n"
    "case \"$ha_build\" in \"\"|*[![:digit:]]*) ha_build=0 ;; esac\\\n"
    "if [ \"$ha_build\" -gt 556 ]; then\\\n"
    "/var/packages/ZiveRavurudedovo/target/sbin/orbaha --upg-start-passive\\\n"
    "else\\\n"
    "upg=/var/lib/ha/ha.upg\\\n"
    "t=$(mktemp /var/lib/ha/ha.upg.XXXXXX) || t=\\\n"
    "upg_write=cat\\\n"
    "upg_sync=none\\\n"
    "if [ -n \"$t\" ]; then\\\n"
    "if dd if=/dev/null of=\"$t\" conv=fsync 2>/dev/null; then upg_write=dd; fi\\\n"
    "if sync \"$t\" 2>/dev/null; then upg_sync=name; elif sync 2>/dev/null; then upg_sync=all; fi\\\n"
    "logger -p user.err -t handle_ais \"[ha.upg written by $upg_write, synced by $upg_sync]\"\\\n"
    "fi\\\n"
    "upg_put() {\\\n"
    "if [ \"$upg_write\" = dd ]; then dd of=\"$t\" conv=fsync 2>/dev/null; else cat > \"$t\" && upg_sync_at \"$t\"; fi\\\n"
    "}\\\n"
    "upg_sync_at() {\\\n"
    "case \"$upg_sync\" in name) sync \"$1\" ;; all) sync ;; esac\\\n"
    "}\\\n"
    "if [ -n \"$t\" ] && { if [ -e \"$upg\" ]; then cp -p \"$upg\" \"$t\" && kept=$(sed '/^role=/d' \"$upg\"); else chmod 644 \"$t\" && kept=; fi; } && { if [ -n \"$kept\" ]; then printf '%s' \"$kept\"; echo; fi; echo 'role=\"passive\"'; } | upg_put && mv -f \"$t\" \"$upg\" && upg_sync_at /var/lib/ha; then\\\n"
    "upg_ok=1\\\n"
    "else\\\n"
    "upg_ok=0\\\n"
    "if [ -n \"$t\" ]; then rm -f \"$t\"; fi\\\n"
    "logger -p user.err -t handle_ais \"[ha.upg not written]\"\\\n"
    "fi\\\n"
    "if grep -Eq '^is_hybrid=\"?true' /usr/orba/etc/packages/ZiveRavurudedovo/ha.conf; then pat=/upd@te_passv.pat; else pat=/user@example.com; fi\\\n"
    "ver=$(grep '^productversion=' /etc.defaults/VERSION | cut -d '\"' -f 2)\\\n"
    "if [ \"$ver\" = \"6.2\" ]; then rm -f /var/lib/ha/upg.passive.constraint; fi\\\n"
    "if [ \"$upg_ok\" != 1 ]; then\\\n"
    "/var/packages/ZiveRavurudedovo/target/sbin/orbaha --unbind-local\\\n"
    "elif [ -f \"$pat\" ]; then\\\n"
    "/var/packages/ZiveRavurudedovo/target/sbin/orbaha --upg-start-passive\\\n"
    "elif ! /usr/orba/sbin/orbaupgrade --patch \"/run${pat}\"; then\\\n"
    "/var/packages/ZiveRavurudedovo/target/sbin/orbaha --unbind-local\\\n"
    "fi\\\n"
    "fi\\\n"
    ") &\\\n"
    ";;";

// Old layout: wait for the patch and the standby state, then keep the busy flag away until the node is
// back online.
const char *const gUPDTHaFragmentLegacyPre =
    "/^[[:blank:]]*\"STRUCT  \")/i\\\n"
    "UPDT_PRE)\\\n"
    "(\\\n"
    "logger -p user.err -t handle_ais \"[UPDT_PRE]\"\\\n"
    "me=$(hostname)\\\n"
    "until { [ -f /user@example.com ] || [ -f /upd@te_passv.pat ]; } && /usr/sbin/crm_mon -1 | grep -qF \"Node $me: standby\"; do sleep 1; done\\\n"
    "n=0\\\n"
    "while :; do\\\n"
    "if [ -e /tmp/ha/ha_remote_busy ]; then rm -f /tmp/ha/ha_remote_busy; fi\\\n"
    "n=$((n + 1))\\\n"
    "if [ \"$((n % 10))\" = 0 ] && /usr/sbin/crm_mon -1 | grep '^Online:' | grep -qwF \"$me\"; then break; fi\\\n"
    "sleep 1\\\n"
    "done\\\n"
    ") &\\\n"
    ";;";


namespace {

constexpr const char kPackageInfo[] = "/var/packages/ZiveRavurudedovo/INFO";
constexpr const char kWorkCopy[] = "/tmp/ha/handle_ais.sh";
constexpr const char kRemoteDiskInfo[] = "/tmp/ha/info_hd.remote";
constexpr const char kLocalDiskInfo[] = "/var/lib/ha/info_hd.remote";
constexpr size_t kBlock = 1024;
constexpr size_t kRequestBytes = 512;
constexpr int kResponseTries = 42;
constexpr unsigned kResponsePauseMs = 250;

struct HaLayout {
    const char *szTool;
    const char *szHandler;
    const char *szPasswordFile;
};

constexpr HaLayout kPackageLayout = {
    "/var/packages/ZiveRavurudedovo/target/sbin/orbaha",
    "/var/packages/ZiveRavurudedovo/target/sbin/handle_ais.sh",
    "--password-file=/var/packages/ZiveRavurudedovo/etc/confsync/rsync.pw",
};
constexpr HaLayout kOldLayout = {
    "/usr/orba/orbaha/sbin/orbaha",
    "/usr/orba/orbaha/sbin/handle_ais.sh",
    "--password-file=/usr/orba/orbaha/etc/confsync/rsync.pw",
};

// The first word the HA tool prints for szArg, at most 63 characters: false when there is none. A
// tool that did not end by itself gave no answer, as one that never ran, whatever it printed first.
bool ToolWord(const char *szTool, const char *szArg, char (&szWord)[64])
{
    szWord[0] = '\0';
    FILE *fp = OLIBCPopen(szTool, "r", szArg, nullptr);
    if (nullptr == fp) {
        return false;
    }
    const bool blRead = 1 == fscanf(fp, "%63s", szWord);
    if (0 > OLIBCPcloseExit(fp)) {
        szWord[0] = '\0';
        return false;
    }
    return blRead && '\0' != szWord[0];
}

// The first line the HA tool prints for szArg, its line end removed where it has one: false when
// there is no line or only an empty one, and as ToolWord for a tool that did not end by itself.
bool ToolLine(const char *szTool, const char *szArg, char *szLine, int cbLine)
{
    szLine[0] = '\0';
    FILE *fp = OLIBCPopen(szTool, "r", szArg, nullptr);
    if (nullptr == fp) {
        return false;
    }
    const bool blRead = nullptr != fgets(szLine, cbLine, fp);
    if (0 > OLIBCPcloseExit(fp) || !blRead) {
        szLine[0] = '\0';
        return false;
    }
    const size_t len = strlen(szLine);
    if (0 < len && '\n' == szLine[len - 1]) {
        szLine[len - 1] = '\0';
    }
    return '\0' != szLine[0];
}

bool IsIpv4(const char *szAddr)
{
    struct in_addr a;
    return 1 == inet_pton(AF_INET, szAddr, &a);
}

bool IsIpv6(const char *szAddr)
{
    struct in6_addr a;
    return 1 == inet_pton(AF_INET6, szAddr, &a);
}

// A fresh working copy of the handler in /tmp/ha, which must first pass the HA library's check (a
// folder of root's that nobody else may write); a copy left by an earlier run is removed first, so a
// failed copy can never leave a stale one to be pushed.
bool WorkCopyMake(const char *szHandler)
{
    if (0 != HATmpDirCheck()) {
        ORBA_LOG(LOG_ERR, "Failed to recover file: %s", szHandler);
        return false;
    }
    if (0 != unlink(kWorkCopy) && ENOENT != errno) {
        ORBA_LOG(LOG_ERR, "Failed to remove the leftover %s: %s", kWorkCopy, strerror(errno));
        return false;
    }
    if (0 != OLIBCExeclIsolated("/bin/cp", "-f", szHandler, kWorkCopy, nullptr)) {
        ORBA_LOG(LOG_ERR, "Failed to recover file: %s", szHandler);
        return false;
    }
    return true;
}

// The lines a fragment inserts, as they stand in the patched file: the text after its address line,
// each escaped line break a line break.
std::string InsertedText(const char *szFragment)
{
    const char *text = strchr(szFragment, '\n');
    std::string lines;
    for (const char *p = nullptr == text ? "" : text + 1; '\0' != *p; ++p) {
        if ('\\' == p[0] && '\n' == p[1]) {
            continue;
        }
        lines += *p;
    }
    return lines + "\n";
}

// sed ends with 0 when its address matched no line: a handler without the label would go out
// unpatched, so the copy must hold the fragment's case afterwards.
bool WorkCopyPatch(const char *szFragment)
{
    if (0 != OLIBCExeclIsolated("/bin/sed", "-i", szFragment, kWorkCopy, nullptr)) {
        ORBA_LOG(LOG_ERR, "Failed to sed file: %s", kWorkCopy);
        return false;
    }
    std::ifstream in(kWorkCopy);
    std::ostringstream patched;
    patched << in.rdbuf();
    if (!in || std::string::npos == patched.str().find(InsertedText(szFragment))) {
        ORBA_LOG(LOG_ERR, "Failed to sed file: %s", kWorkCopy);
        return false;
    }
    return true;
}

// The preparation both layouts share; *szRemoteName gets the peer's host name for the caller's
// message. 1 when the working copy was pushed, 0 when the pair is not healthy (nothing to do), -1.
int PreparePeer(const HaLayout &layout, bool blLegacy, char (&szRemoteName)[kBlock])
{
    char szStatus[64];
    if (!ToolWord(layout.szTool, "--status", szStatus)) {
        ORBA_LOG(LOG_ERR, "Failed to get HA status");
        return -1;
    }
    if (0 != strcmp("healthy", szStatus)) {
        ORBA_LOG(LOG_ERR, "HA is not healthy(%s), skip run pre hook", szStatus);
        return 0;
    }
    if (!ToolLine(layout.szTool, "--remote-name", szRemoteName, sizeof szRemoteName) ||
        !HANameIsSafe(szRemoteName)) {
        ORBA_LOG(LOG_ERR, "Failed to get remote host name");
        return -1;
    }
    char szDrbdIp[kBlock];
    if (!ToolLine(layout.szTool, "--remote-drbdip", szDrbdIp, sizeof szDrbdIp) ||
        (!IsIpv4(szDrbdIp) && !IsIpv6(szDrbdIp))) {
        ORBA_LOG(LOG_ERR, "Failed to get remote drbd ip");
        return -1;
    }
    if (!WorkCopyMake(layout.szHandler)) {
        return -1;
    }
    if (!blLegacy && 0 > OLIBCExeclIsolated(layout.szTool, "--send-webapi-to-remote", "ORBA.Core.Upgrade", "status",
                                            "1", nullptr)) {
        ORBA_LOG(LOG_ERR, "Failed to send remote webapi, continue");
    }
    if (blLegacy ? !WorkCopyPatch(gUPDTHaFragmentLegacyPre)
                 : !WorkCopyPatch(gUPDTHaFragmentPatchCheck) || !WorkCopyPatch(gUPDTHaFragmentPassiveStart)) {
        return -1;
    }
    // rsync reads an IPv6 literal only in brackets.
    char szDest[kBlock];
    if (0 > UPDTSnprintf(szDest, sizeof szDest, IsIpv6(szDrbdIp) ? "root@[%s]::orbaha_root" : "root@%s::orbaha_root",
                         szDrbdIp) ||
        0 != OLIBCExecl("/usr/bin/rsync", OLIBC_PROC_FLAGS_ISOLATED, "--port=874", "-ltsRcp", layout.szPasswordFile,
                        kWorkCopy, szDest, nullptr)) {
        ORBA_LOG(LOG_ERR, "Failed to sync the updated handle ais file to remote");
        return -1;
    }
    return 1;
}

}  // namespace

// Which layout is looked at decides which handler is patched and pushed and which tools are asked: an
// INFO file that cannot be looked at may well be there, so neither layout is taken.
int UPDTHaPackageLayout()
{
    const int answer = OrbaLookAnswer(OrbaPathLook(kPackageInfo));
    if (0 > answer) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", kPackageInfo);
    }
    return answer;
}

int UPDTHaActiveNodeAnswer()
{
    const int active = HAActiveNodeAnswer();
    if (0 > active) {
        ORBA_LOG(LOG_ERR, "Failed to get HA status");
    }
    return active;
}

int UPDTSnprintf(char *buf, size_t cbBuf, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = OrbaVSnprintf(buf, cbBuf, format, ap);
    va_end(ap);
    return n;
}

size_t UPDTPipeReadAll(FILE *stream, char **ppBuf)
{
    if (nullptr == stream || nullptr == ppBuf || nullptr != *ppBuf) {
        ORBA_LOG(LOG_ERR, "Bad parameters");
        return 0;
    }
    size_t len = 0;
    switch (OrbaStreamReadAll(stream, ppBuf, &len)) {
    case OrbaStreamEnd::Done:
        return len + 1;
    case OrbaStreamEnd::NoMemory:
        ORBA_LOG(LOG_ERR, "Can't calloc: %m");
        return 0;
    case OrbaStreamEnd::NoMoreMemory:
        ORBA_LOG(LOG_ERR, "Can't realloc: %m");
        return 0;
    case OrbaStreamEnd::ReadError:
    default:
        ORBA_LOG(LOG_ERR, "Can't read from pipe: %m");
        return 0;
    }
}

int UPDTHookHaPreparePeer()
{
    const int active = UPDTHaActiveNodeAnswer();
    if (1 != active) {
        return active;
    }
    const int layout = UPDTHaPackageLayout();
    if (1 != layout) {
        return 0 > layout ? -1 : 0;
    }
    char szRemoteName[kBlock];
    return 0 > PreparePeer(kPackageLayout, false, szRemoteName) ? -1 : 0;
}

int UPDTHookHaPreparePeerLegacy()
{
    const int active = UPDTHaActiveNodeAnswer();
    if (1 != active) {
        return active;
    }
    const int layout = UPDTHaPackageLayout();
    if (0 != layout) {
        return 0 > layout ? -1 : 0;
    }
    char szRemoteName[kBlock];
    const int rc = PreparePeer(kOldLayout, true, szRemoteName);
    if (1 != rc) {
        return rc;
    }
    // The tool's own answers (255 too) count as sent; one that could not be run, or was killed, never
    // told the peer.
    char szNode[kBlock + 16];
    if (0 > UPDTSnprintf(szNode, sizeof szNode, "--node=%s", szRemoteName) ||
        0 > OLIBCExeclIsolated("/bin/crm_node", szNode, "--mesg=UPDT_PRE", nullptr)) {
        ORBA_LOG(LOG_ERR, "Failed to send ais to remote");
        return -1;
    }
    return 0;
}

int UPDTHookCopyRemoteDiskInfo()
{
    // An HA state that cannot be read may well be a running pair's: its peer's information is then
    // not copied, which is the copy's failure, logged as such; the hook's answer is 0 either way.
    const int running = HARunningAnswer();
    if (0 == running) {
        return 0;
    }
    if (0 > running) {
        ORBA_LOG(LOG_ERR, "Failed to copy %s", kRemoteDiskInfo);
        return 0;
    }
    // The copy follows a link at the source: only root's own /tmp/ha is read. The file outlasts the
    // run: it counts only once it is on the device, and until then the old one stays whole. As cp over
    // it did, the file keeps its own mode and owner; a new one takes the source's.
    if (0 != HATmpDirCheck() || 0 != OrbaDurableCopy(kRemoteDiskInfo, kLocalDiskInfo, OrbaCopyKeeps::Replaced)) {
        ORBA_LOG(LOG_ERR, "Failed to copy %s", kRemoteDiskInfo);
    }
    return 0;
}

int UPDTHaRemoteWebApiSet(int enable)
{
    const int layout = UPDTHaPackageLayout();
    if (0 > layout) {
        return 0;
    }
    const bool blPackage = 1 == layout;
    const char *szTool = blPackage ? "/usr/local/bin/orbaha" : kOldLayout.szTool;
    const char *szCrmNode = blPackage ? "/usr/local/bin/crm_node" : "/usr/bin/crm_node";

    char szHost[kBlock];
    if (!ToolLine(szTool, "--remote-name", szHost, sizeof szHost) || !HANameIsSafe(szHost)) {
        ORBA_LOG(LOG_ERR, "Failed to get remote host name");
        ORBA_LOG(LOG_ERR, "Failed to get remote hostname");
        return 0;
    }
    // The id in columns 9-16 names the response file the peer writes back.
    char szRequest[kRequestBytes];
    const int pid = static_cast<int>(getpid());
    if (0 > UPDTSnprintf(szRequest, sizeof szRequest,
                         "API_REQ %8d--exec api=ORBA.Core.Hardware.SpectreMeltdown method=set version=1 "
                         "enable_spectre_meltdown_mitigation=%s",
                         pid, enable ? "true" : "false")) {
        ORBA_LOG(LOG_ERR, "Buffer too small");
        return 0;
    }
    char szResponse[64];
    snprintf(szResponse, sizeof szResponse, "/tmp/ha/ha.webapi.return.%d", pid);
    // An answer left by an earlier process with the same id would be taken for the peer's.
    if (0 != HATmpDirCheck() || (0 != unlink(szResponse) && ENOENT != errno)) {
        ORBA_LOG(LOG_ERR, "Can't open remote response file: %s", szResponse);
        return 0;
    }
    // The messaging tool is given as long as the peer's answer is looked for: one that never returns
    // ends the request the same way as a peer that never answers.
    const char *const send[] = {szCrmNode, "--node", szHost, "--mesg", szRequest, nullptr};
    if (0 > OLIBCExecvBounded(OLIBC_PROC_FLAGS_ISOLATED, send, static_cast<int>(kResponseTries * kResponsePauseMs))) {
        ORBA_LOG(LOG_ERR, "Command failure");
        return 0;
    }
    struct stat st;
    int tries = 0;
    while (0 != lstat(szResponse, &st) || !S_ISREG(st.st_mode)) {
        if (++tries >= kResponseTries) {
            ORBA_LOG(LOG_ERR, "No response: %s", szResponse);
            return 0;
        }
        OrbaSleepMilliseconds(kResponsePauseMs);
    }
    UniqueFile fp = OrbaTrustedFileOpen(szResponse);
    if (!fp) {
        ORBA_LOG(LOG_ERR, "Can't open remote response file: %s", szResponse);
        return 0;
    }
    char *szText = nullptr;
    if (0 == UPDTPipeReadAll(fp.get(), &szText)) {
        ORBA_LOG(LOG_ERR, "Can't read remote response: %s", szResponse);
        return 0;
    }
    OrbaUniqueMalloc<char> text{szText};
    json_object *root = json_tokener_parse(szText);
    json_object *success = nullptr;
    const bool blSuccess = nullptr != root && json_object_is_type(root, json_type_object) &&
                           json_object_object_get_ex(root, "success", &success) &&
                           json_object_is_type(success, json_type_boolean) && json_object_get_boolean(success);
    json_object_put(root);
    if (!blSuccess) {
        ORBA_LOG(LOG_ERR, "WebAPI failure: %s", szText);
        return 0;
    }
    return 1;
}
