#include "core/capability.h"

#include <cstring>
#include <initializer_list>
#include <termios.h>
#include <unistd.h>

#include "core/error.h"
#include "core/kv_read.h"
#include "core/kv_write.h"
#include "core/marker.h"

static constexpr const char ORBA_UNIT[] = "capability";

namespace {
constexpr const char kInfoDefaults[] = "/etc.defaults/orbainfo.conf";
constexpr const char kInfoRunning[] = "/etc/orbainfo.conf";
constexpr const char kDualHeadYes[] = "/tmp/.dualhead";
constexpr const char kDualHeadNo[] = "/tmp/.not.dualhead";
constexpr const char kSystemDrYes[] = "/tmp/.systemdr.running";
constexpr const char kSystemDrNo[] = "/tmp/.systemdr.not.running";
constexpr int kLongestValue = 512;  // the largest buffer a capability value is read into

// Value of a key of the system info file into a buffer of cbValue bytes; false when absent, too long
// or unreadable.
bool ReadValue(const char *szKey, char *szValue, int cbValue)
{
    szValue[0] = '\0';
    return 0 < OLIBCFileGetKeyValue(kInfoDefaults, szKey, szValue, cbValue, 0);
}

// The answer of a key tested with OLIBCConfKeyIsYes, read once per process.
int CachedKeyIsYes(int &cache, const char *szKey)
{
    if (0 > cache) {
        cache = OLIBCConfKeyIsYes(szKey);
    }
    return cache;
}

// The answer of a key whose value, read into cbValue bytes, must be one of the texts exactly
// (case-sensitive), read once per process; a value too long for the buffer is none of them.
int CachedValueIsOneOf(int &cache, const char *szKey, int cbValue, std::initializer_list<const char *> texts)
{
    if (0 > cache) {
        char szValue[kLongestValue];
        cache = 0;
        if (ReadValue(szKey, szValue, cbValue < kLongestValue ? cbValue : kLongestValue)) {
            for (const char *text : texts) {
                cache = cache || 0 == strcmp(szValue, text) ? 1 : 0;
            }
        }
    }
    return cache;
}

// The writer's touch creates a missing marker without following a link planted at its name in /tmp.
void MarkerCreate(const char *szPath)
{
    if (0 != OLIBCFileTouch(szPath)) {
        ORBA_LOG(LOG_ERR, "Failed to touch '%s'", szPath);
    }
}

// The marker pair's answer, or the file's answer recorded in a new marker: 1, 0, or -1 when the file
// could not be read (errno kept). Any local user can make a file in /tmp: only a marker that
// OrbaMarkerIsTrusted accepts answers, anything else at either name counts as absent and the file is
// asked. A file that could not be read gave no answer, and no marker keeps one for later processes.
int MarkerAnswer(const char *szYes, const char *szNo, const char *szFile, const char *szKey)
{
    if (OrbaMarkerIsTrusted(szYes)) {
        return 1;
    }
    if (OrbaMarkerIsTrusted(szNo)) {
        return 0;
    }
    const int answer = OrbaFileKeyAnswer(szFile, szKey, "yes");
    if (0 <= answer) {
        MarkerCreate(1 == answer ? szYes : szNo);
    }
    return answer;
}
}  // namespace

int OLIBCConfKeyIsYes(const char *szKey)
{
    if (nullptr == szKey) {
        return 0;
    }
    // Five bytes: a value of five or more characters does not fit and counts as no.
    char szValue[5];
    if (!ReadValue(szKey, szValue, sizeof(szValue))) {
        return 0;
    }
    return 0 == strcasecmp(szValue, "yes") ? 1 : 0;
}

int OLIBCConfIsQorJxm()
{
    static int cache = -1;
    return CachedValueIsOneOf(cache, "qor_jxm", 16, {"yes"});
}

int OLIBCConfIsUsbLoft()
{
    static int cache = -1;
    return CachedKeyIsYes(cache, "usbloft");
}

int OLIBCConfSupportRaid()
{
    static int cache = -1;
    return CachedKeyIsYes(cache, "supportraid");
}

int OLIBCConfSupportSas()
{
    static int cache = -1;
    return CachedKeyIsYes(cache, "supportsas");
}

int OLIBCConfBlockM2Sata()
{
    static int cache = -1;
    return CachedKeyIsYes(cache, "blockm2sata");
}

int OLIBCConfRootOnIsolatedDisk()
{
    static int cache = -1;
    return CachedKeyIsYes(cache, "root_on_isolated_disk");
}

int OLIBCConfSupportDiskCompatibility()
{
    static int cache = -1;
    return CachedKeyIsYes(cache, "support_disk_compatibility");
}

int OLIBCConfSupportDiskStatusDebug()
{
    static int cache = -1;
    return CachedKeyIsYes(cache, "support_disk_status_debug");
}

int OLIBCConfSupportMultipath()
{
    static int cache = -1;
    return CachedKeyIsYes(cache, "support_multipath");
}

int OLIBCConfSupportNvme()
{
    static int cache = -1;
    return CachedKeyIsYes(cache, "supportnvme");
}

int OLIBCConfSupportOrbaDriveAbility()
{
    static int cache = -1;
    return CachedKeyIsYes(cache, "support_orbadrive_ability");
}

int OLIBCConfSupportUart2()
{
    static int cache = -1;
    return CachedValueIsOneOf(cache, "supportuart2", 512, {"yes"});
}

int OLIBCConfIsVirtualPlatform()
{
    static int cache = -1;
    return CachedValueIsOneOf(cache, "orbabios", 16, {"kvmx64", "nextkvmx64", "kvmcloud"});
}

int OLIBCConfSupportDualHead()
{
    static int cache = -1;
    if (0 > cache) {
        // An unread answer is not kept: a later call reads the file again.
        const int answer = MarkerAnswer(kDualHeadYes, kDualHeadNo, kInfoDefaults, "support_dual_head");
        if (0 > answer) {
            return 0;
        }
        cache = answer;
    }
    return cache;
}

int OrbaConfSystemDrAnswer()
{
    // No process cache: another program may start or stop the replication while this one runs.
    return MarkerAnswer(kSystemDrYes, kSystemDrNo, kInfoRunning, "runsystemdr");
}

int OLIBCConfSystemDrRunning() { return 1 == OrbaConfSystemDrAnswer() ? 1 : 0; }

int OLIBCSerialPortInit(int fd)
{
    if (0 > fd) {
        return -1;
    }
    struct termios tio;
    if (0 != tcgetattr(fd, &tio)) {
        memset(&tio, 0, sizeof(tio));
    }
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    (void)tcsetattr(fd, TCSANOW, &tio);
    return 0;
}
