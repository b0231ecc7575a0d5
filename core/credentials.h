// core/credentials.h — changing the process's user and group ids. The switchers drop a process, or a
// child about to exec, to another user for good; the privileged section raises only the effective ids
// to 0 around code that must open root-only files and puts the previous ones back. Everything is logged
// to syslog with the LOG_AUTH facility; nothing here touches the library's error state.
#pragma once

#include <pwd.h>
#include <string>
#include <sys/types.h>

// 1 on success, 0 on failure (the reason is in the system log).
int SwitchInitGroups(const char *szUser, gid_t gid);
int SwitchEffectiveIds(uid_t uid, gid_t gid);
int IsGroupIdOne(uid_t uid, gid_t gid);
int SwitchToUser(int effectiveOnly, struct passwd pw);
int SwitchToUserByName(const char *szUser, int effectiveOnly);
int SwitchToUserByName(const std::string &user, int effectiveOnly);
// Executables whose group is 1 switch only the effective ids, all others real, effective and saved ids.
int SwitchToExecutableOwner(const char *szPath, int useStat);
int SwitchToExecutableOwner(const std::string &path, int useStat);

// The same switches made from any current identity: root is regained first.
int ResetCredentials(int effectiveOnly, struct passwd pw);
int ResetCredentialsByName(const char *szUser, int effectiveOnly);
int ResetCredentialsByName(const std::string &user, int effectiveOnly);
int ResetCredentialsByExecutable(const char *szPath, int useStat);
int ResetCredentialsByExecutable(const std::string &path, int useStat);

// The two halves of a privileged section; the macros below are the way to call them. The outcome is
// left in errno (0 or EPERM) and the enclosed code runs in any case.
void OLIBCCriticalSectionEnter(const char *szFile, int line, uid_t *pSavedEuid, gid_t *pSavedEgid);
void OLIBCCriticalSectionLeave(const char *szFile, int line, uid_t savedEuid, gid_t savedEgid);

// Used as a pair of statements in one function, ENTER before LEAVE in the same scope:
//     ENTERCriticalSection;
//     fd = open(szRootOnly, O_RDONLY);
//     LEAVECriticalSection;
#define ENTERCriticalSection                                                                       \
    uid_t orbaCriticalSavedEuid_;                                                                  \
    gid_t orbaCriticalSavedEgid_;                                                                  \
    OLIBCCriticalSectionEnter(ORBA_UNIT, __LINE__, &orbaCriticalSavedEuid_, &orbaCriticalSavedEgid_)
#define LEAVECriticalSection                                                                       \
    OLIBCCriticalSectionLeave(ORBA_UNIT, __LINE__, orbaCriticalSavedEuid_, orbaCriticalSavedEgid_)

// The same section owned by a scope, for code with early returns: entered at construction, left when
// the scope ends. The log lines carry the unit and line of the construction.
class OrbaPrivilegedSection {
public:
    OrbaPrivilegedSection(const char *szFile, int line) : file_(szFile), line_(line)
    {
        OLIBCCriticalSectionEnter(file_, line_, &euid_, &egid_);
    }
    ~OrbaPrivilegedSection() { OLIBCCriticalSectionLeave(file_, line_, euid_, egid_); }
    OrbaPrivilegedSection(const OrbaPrivilegedSection &) = delete;
    OrbaPrivilegedSection &operator=(const OrbaPrivilegedSection &) = delete;

private:
    const char *file_;
    int line_;
    uid_t euid_;
    gid_t egid_;
};
#define ORBA_PRIVILEGED_SECTION(name) OrbaPrivilegedSection name(ORBA_UNIT, __LINE__)
