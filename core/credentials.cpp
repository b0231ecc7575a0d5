/*
 * Changes the identity of the running process in two ways. The lookups find a passwd entry, by
 * user name or by the owner of a file, and hand it to SwitchToUser, which sets the supplementary
 * groups, then the group, then the user; the reset variants first make the effective ids 0 and
 * then take the same path. The critical section pair touches only the effective ids: entering
 * saves them and raises them to 0, leaving puts them back, and both report through errno.
 */
#include "core/credentials.h"

#include "core/guards.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// The switchers write bare texts; the privileged sections log the unit and line of their caller.

namespace {

const char *ErrorText(int err, char *buf, size_t cb)
{
    // This form of strerror_r returns the text, which need not be stored in buf, so callers must
    // use the returned pointer and not the buffer.
    return strerror_r(err, buf, cb);
}

// The buffer of the reentrant passwd lookups and its size in *pcb; NULL after the failed allocation
// was logged.
OrbaUniqueMalloc<char> PasswdBuffer(long *pcb)
{
    // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    *pcb = -1 == size ? 16384 : size;
    OrbaUniqueMalloc<char> buf(static_cast<char *>(malloc(*pcb)));
    if (!buf) {
        char err[8192];
        syslog(LOG_AUTH | LOG_ERR, "ERROR: malloc(%ld) [%s]", *pcb, ErrorText(errno, err, sizeof err));
    }
    return buf;
}

// The first step of every reset: effective root again, whoever the process is now.
bool RegainRoot(const char *szCaller)
{
    // A process whose effective ids are not 0 gets through here only while 0 is still held as a
    // real or saved id. After a full SwitchToUser to an ordinary user all three ids are replaced,
    // so a reset normally fails.
    if (!SwitchEffectiveIds(0, 0)) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by %s!", szCaller);
        return false;
    }
    return true;
}

}  // namespace

int SwitchInitGroups(const char *szUser, gid_t gid)
{
    // Replaces the whole supplementary group list, which needs privilege, so it has to run before
    // the user id is given up.
    if (0 != initgroups(szUser, gid)) {
        char buf[8192];
        syslog(LOG_AUTH | LOG_ERR, "ERROR: initgroups(%s, %d) [%s]", szUser, (int)gid,
               ErrorText(errno, buf, sizeof buf));
        return 0;
    }
    return 1;
}

int SwitchEffectiveIds(uid_t uid, gid_t gid)
{
    // The group goes first: once the effective uid is no longer 0 the group could not be changed.
    if (getegid() != gid && 0 != setresgid(-1, gid, -1)) {
        return 0;
    }
    // The -1 arguments leave the real and saved ids alone, which is what lets a later call switch
    // back. An id that already matches is skipped, so asking for the current identity succeeds
    // without privilege.
    if (geteuid() != uid && 0 != setresuid(-1, uid, -1)) {
        return 0;
    }
    return 1;
}

// The result serves as the effectiveOnly argument of SwitchToUser: group 1 gives 1, group 0 or 100
// gives 0.
int IsGroupIdOne(uid_t, gid_t gid)
{
    return 1 == gid ? 1 : 0;
}

// The order is fixed: groups and gid need the privilege that the uid change ends. Even with
// effectiveOnly set, the supplementary groups are replaced for the process as a whole. Steps done
// before a failure stay in effect, so a 0 does not mean the identity is unchanged.
int SwitchToUser(int effectiveOnly, struct passwd pw)
{
    if (!SwitchInitGroups(pw.pw_name, pw.pw_gid)) {
        return 0;
    }
    if (effectiveOnly) {
        return SwitchEffectiveIds(pw.pw_uid, pw.pw_gid);
    }
    if (0 != setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid)) {
        return 0;
    }
    // Setting the saved id as well as the real and effective ones is what makes the switch
    // permanent for a non-root user.
    if (0 != setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid)) {
        return 0;
    }
    return 1;
}

int SwitchToUserByName(const char *szUser, int effectiveOnly)
{
    if (nullptr == szUser) {
        return 0;
    }
    char err[8192];
    long cb = 0;
    // The strings in pw point into this buffer, so it must stay alive until SwitchToUser has used
    // pw_name.
    OrbaUniqueMalloc<char> buf = PasswdBuffer(&cb);
    if (!buf) {
        return 0;
    }
    struct passwd pw;
    struct passwd *found = nullptr;
    // A missing user is no error to getpwnam_r: it returns 0 and leaves found null. Real failures
    // come back in rc, not in errno.
    int rc = getpwnam_r(szUser, &pw, buf.get(), cb, &found);
    if (nullptr == found) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: getpwnam(%s) [%s]", szUser,
               0 == rc ? "Name not found" : ErrorText(rc, err, sizeof err));
        return 0;
    }
    return SwitchToUser(effectiveOnly, pw);
}

int SwitchToUserByName(const std::string &user, int effectiveOnly)
{
    return SwitchToUserByName(user.c_str(), effectiveOnly);
}

int SwitchToExecutableOwner(const char *szPath, int useStat)
{
    char err[8192];
    if (nullptr == szPath) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat st;
    // For a symbolic link, a nonzero useStat takes the owner of the target, while 0 takes the
    // owner of the link itself.
    if (0 != (useStat ? stat(szPath, &st) : lstat(szPath, &st))) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: stat(%s) [%s]", szPath, ErrorText(errno, err, sizeof err));
        return 0;
    }
    long cb = 0;
    OrbaUniqueMalloc<char> buf = PasswdBuffer(&cb);
    if (!buf) {
        return 0;
    }
    struct passwd pw;
    struct passwd *found = nullptr;
    int rc = getpwuid_r(st.st_uid, &pw, buf.get(), cb, &found);
    if (nullptr == found) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: getpwuid(%d) [%s]", (int)st.st_uid,
               0 == rc ? "UID not found" : ErrorText(rc, err, sizeof err));
        return 0;
    }
    // The user's primary group from the passwd entry is taken, not the file's group.
    return SwitchToUser(IsGroupIdOne(st.st_uid, st.st_gid), pw);
}

int SwitchToExecutableOwner(const std::string &path, int useStat)
{
    return SwitchToExecutableOwner(path.c_str(), useStat);
}

int ResetCredentials(int effectiveOnly, struct passwd pw)
{
    return RegainRoot("ResetCredentials") ? SwitchToUser(effectiveOnly, pw) : 0;
}

int ResetCredentialsByName(const char *szUser, int effectiveOnly)
{
    return RegainRoot("ResetCredentialsByName") ? SwitchToUserByName(szUser, effectiveOnly) : 0;
}

int ResetCredentialsByName(const std::string &user, int effectiveOnly)
{
    return ResetCredentialsByName(user.c_str(), effectiveOnly);
}

int ResetCredentialsByExecutable(const char *szPath, int useStat)
{
    return RegainRoot("ResetCredentialsByExecutable") ? SwitchToExecutableOwner(szPath, useStat) : 0;
}

int ResetCredentialsByExecutable(const std::string &path, int useStat)
{
    return ResetCredentialsByExecutable(path.c_str(), useStat);
}

namespace {

// One id change of a privileged section. Changes that make an id 0 are logged when asked for;
// a failure is logged with the section's own line after it.
bool SectionSet(const char *szFile, int line, bool isUid, unsigned id, bool logSuccess,
                const char *szSection)
{
    const char *what = isUid ? "resuid" : "resgid";
    int rc = isUid ? setresuid(-1, (uid_t)id, -1) : setresgid(-1, (gid_t)id, -1);
    if (0 == rc) {
        if (logSuccess) {
            syslog(LOG_AUTH | LOG_INFO, "%s:%d WARNING: set%s(%d, %d, %d)", szFile, line, what, -1,
                   (int)id, -1);
        }
        return true;
    }
    char buf[1024];
    // The text is fetched before the first syslog call, which could change errno.
    const char *text = strerror_r(errno, buf, sizeof buf);
    syslog(LOG_AUTH | LOG_ERR, "%s:%d ERROR: set%s(%d, %d, %d) [%s]", szFile, line, what, -1, (int)id,
           -1, text);
    syslog(LOG_AUTH | LOG_ERR, "%s:%d ERROR: %s", szFile, line, szSection);
    return false;
}

}  // namespace

void OLIBCCriticalSectionEnter(const char *szFile, int line, uid_t *pSavedEuid, gid_t *pSavedEgid)
{
    *pSavedEuid = geteuid();
    *pSavedEgid = getegid();
    static constexpr const char kSection[] = "ENTERCriticalSection";
    // Both ids were stored before any change, so the leaving half has valid values even if this
    // fails. A nested section finds 0 and 0, changes nothing and logs nothing.
    if (0 != *pSavedEgid && !SectionSet(szFile, line, false, 0, true, kSection)) {
        errno = EPERM;
        return;
    }
    if (0 != *pSavedEuid && !SectionSet(szFile, line, true, 0, true, kSection)) {
        errno = EPERM;
        return;
    }
    errno = 0;
}

void OLIBCCriticalSectionLeave(const char *szFile, int line, uid_t savedEuid, gid_t savedEgid)
{
    static constexpr const char kSection[] = "LEAVECriticalSection";
    uid_t curEuid = geteuid();
    gid_t curEgid = getegid();
    // The group can only be put back while the effective uid is 0, so that comes first.
    if (savedEuid != curEuid && !SectionSet(szFile, line, true, 0, true, kSection)) {
        errno = EPERM;
        return;
    }
    // With saved ids 1000 and 100 and current ids 0 and 0, the calls set euid 0, egid 100 and euid
    // 1000, in that order. The comparisons use the ids read at the start, so the temporary raise
    // does not affect them.
    if (savedEgid != curEgid && !SectionSet(szFile, line, false, savedEgid, 0 == savedEgid, kSection)) {
        errno = EPERM;
        return;
    }
    if (savedEuid != curEuid && !SectionSet(szFile, line, true, savedEuid, 0 == savedEuid, kSection)) {
        errno = EPERM;
        return;
    }
    errno = 0;
}
