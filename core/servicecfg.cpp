/*
 * Locates, checks, merges and rewrites the JSON settings of services, which are spread over a
 * base, an override and a run-time file. A read builds the path for one type, loads that root
 * object and lays the layers over each other; the getters for strings, lists and run keys then
 * work on the merged view. A write changes a single layer and replaces its file atomically.
 * Enumeration validates the base files and moves broken ones aside. Inside, a null pUnread pointer
 * selects the readers that take an unreadable file for an absent one, a set pointer the reader
 * that reports it.
 */
#include "core/servicecfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <json-c/json.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/file.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/servicecfg_internal.h"

static constexpr const char ORBA_UNIT[] = "servicecfg";

namespace {
constexpr const char kBaseDir[] = "/usr/orba/etc/orbaservice.d";
// A subfolder of kBaseDir, so putting a broken file aside is normally a plain rename within one
// file system.
constexpr const char kErrorDir[] = "/usr/orba/etc/orbaservice.d/error";
// Indexed directly by the config type, so the order must stay base, override, run-time, in step
// with the ORBA_SERVICE_CFG constants.
constexpr const char *kPathFormats[] = {
    "/usr/orba/etc/orbaservice.d/%s.cfg",
    "/usr/orba/etc/orbaservice.override/%s.cfg",
    "/run/orbaservice/service/%s.cfg",
};
constexpr int kPathBuffer = 4096;

// One demand on a base file. A null szParent means the key sits at the root; otherwise it is
// looked up inside that root member, and a missing parent counts as a failure only when the rule
// is required.
struct Rule {
    const char *szKey;
    const char *szParent;
    json_type type;
    bool required;
};
// The smallest text that passes has the three required keys: {"auto_start": "yes", "init_job_map":
// {"upstart": ["x"]}}. Only types and non-empty arrays are checked here, so an unknown auto_start
// word passes and is refused later by RunKeyOf. Keys not listed are ignored.
constexpr Rule kRules[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_orbaservice", nullptr, json_type_array, false},
    {"conflict_orbaservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// The "custom" list lives at the root of the run-time file, not inside "required_resource".
constexpr ORBAServiceCfgInfoFlag kInfoFlags[] = {
    {ORBA_SERVICE_INFO_VOLUME, "volume", "required_resource", ORBA_SERVICE_CFG_OVERRIDE},
    {ORBA_SERVICE_INFO_SHARE, "share", "required_resource", ORBA_SERVICE_CFG_OVERRIDE},
    {ORBA_SERVICE_INFO_CUSTOM, "custom", nullptr, ORBA_SERVICE_CFG_RUNTIME},
    {ORBA_SERVICE_INFO_UPSTART, "upstart", "init_job_map", ORBA_SERVICE_CFG_OVERRIDE},
    {ORBA_SERVICE_INFO_SYSV, "sysv", "init_job_map", ORBA_SERVICE_CFG_OVERRIDE},
    {ORBA_SERVICE_INFO_REQUIRED, "required_orbaservice", nullptr, ORBA_SERVICE_CFG_OVERRIDE},
    {ORBA_SERVICE_INFO_CONFLICT, "conflict_orbaservice", nullptr, ORBA_SERVICE_CFG_OVERRIDE},
    {ORBA_SERVICE_INFO_FIREWALL, "firewall_section_map", nullptr, ORBA_SERVICE_CFG_OVERRIDE},
    {ORBA_SERVICE_INFO_REQUEST, "request_service", nullptr, ORBA_SERVICE_CFG_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

// Drops one reference instead of deleting, because json-c counts references and a merged member
// can be held by two trees at the same time.
struct JsonPut {
    void operator()(json_object *pObj) const { json_object_put(pObj); }
};
using UniqueJson = std::unique_ptr<json_object, JsonPut>;

// Follows links, and any stat failure, whatever its errno, gives the same false as a folder or
// device does.
bool IsRegularFile(const char *szPath)
{
    struct stat st;
    return 0 == stat(szPath, &st) && S_ISREG(st.st_mode);
}

// The member szKey of pObj when pObj is an object holding it (a JSON null member reads as absent).
json_object *Member(json_object *pObj, const char *szKey)
{
    json_object *pValue = nullptr;
    if (nullptr == pObj || !json_object_is_type(pObj, json_type_object) ||
        !json_object_object_get_ex(pObj, szKey, &pValue)) {
        return nullptr;
    }
    return pValue;
}

// Unlike Member, this is true for a JSON null member as well, since json-c stores JSON null as a
// null pointer. Callers ask here first when absent and null must lead to different results.
bool HasMember(json_object *pObj, const char *szKey)
{
    return nullptr != pObj && json_object_is_type(pObj, json_type_object) &&
           json_object_object_get_ex(pObj, szKey, nullptr);
}

// One rule against the root; false after logging why it fails.
bool RuleHolds(json_object *pRoot, const Rule &rule)
{
    json_object *pParent = pRoot;
    if (nullptr != rule.szParent) {
        // With no "required_resource" at all, the rules for volume, share and custom pass at this
        // point, while a missing "init_job_map" fails the rule for upstart.
        if (!HasMember(pRoot, rule.szParent)) {
            if (rule.required) {
                ORBA_LOG(LOG_ERR, "required object [%s] is not exist", rule.szParent);
                return false;
            }
            return true;
        }
        pParent = Member(pRoot, rule.szParent);
    }
    // Applies to optional rules too, so a root such as [] already fails on the first rule. A
    // parent that is JSON null arrives as a null pointer, which json-c does not take for an
    // object, and fails as well.
    if (!json_object_is_type(pParent, json_type_object)) {
        ORBA_LOG(LOG_ERR, "[%s] is not a json type object", nullptr != rule.szParent ? rule.szParent : "root");
        return false;
    }
    if (!HasMember(pParent, rule.szKey)) {
        if (rule.required) {
            ORBA_LOG(LOG_ERR, "required key [%s] not exist", rule.szKey);
            return false;
        }
        return true;
    }
    json_object *pValue = Member(pParent, rule.szKey);
    if (!json_object_is_type(pValue, rule.type)) {
        ORBA_LOG(LOG_ERR, "[%s] json type is not correct", rule.szKey);
        return false;
    }
    // An empty array fails even for an optional key: "share": [] is refused, while leaving share
    // out passes.
    if (json_type_array == rule.type && 0 == json_object_array_length(pValue)) {
        ORBA_LOG(LOG_ERR, "[%s] json array is empty", rule.szKey);
        return false;
    }
    return true;
}

// Compares the whole flag value, not single bits. The row with the null key ends the table and is
// never returned, so null means that no row carries the flag.
const ORBAServiceCfgInfoFlag *FirstInfoRow(int infoFlag)
{
    for (const ORBAServiceCfgInfoFlag *pRow = kInfoFlags; nullptr != pRow->szKey; ++pRow) {
        if (pRow->flag == infoFlag) {
            return pRow;
        }
    }
    return nullptr;
}

// A name is one path component: never empty, never a separator or a climb out of the folder.
bool ServiceNameIsSafe(const char *szServ)
{
    // The second test looks for two dots anywhere, so a name like a..b is refused too. The caller
    // must have ruled out a null name.
    return '\0' != szServ[0] && nullptr == strchr(szServ, '/') && nullptr == strstr(szServ, "..");
}
}  // namespace

// Hands out static storage that must not be freed; a walk over it ends at the row whose szKey is
// null.
const ORBAServiceCfgInfoFlag *ORBAServiceCfgInfoFlagTableGet() { return kInfoFlags; }

// Returns 0 with the full path in szPath, or -1 with the error state set. The file itself is not
// looked at, so a path is also given for a service that does not exist.
int ORBAServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath)
{
    if (nullptr == szServ || nullptr == szPath || 0 >= cbPath) {
        ORBA_LOG_ARG_INVALID(nullptr == szServ   ? "((void *)0) != szServ"
                             : nullptr == szPath ? "((void *)0) != szPath"
                                                 : "0 < cbPath",
                             0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Has to follow the null check, because the name is dereferenced here. Every loader and writer
    // that takes a service name builds its path through this function, so this test covers them
    // all.
    if (!ServiceNameIsSafe(szServ)) {
        ORBA_LOG_ARG_INVALID("service name is one path component", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Guards the index into kPathFormats below.
    if (ORBA_SERVICE_CFG_BASE > type || ORBA_SERVICE_CFG_RUNTIME < type) {
        ORBA_LOG_ARG_INVALID("0 <= type && 2 >= type", type);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const int n = snprintf(szPath, cbPath, kPathFormats[type], szServ);
    // snprintf returns the length it needed without the terminator. Base type and name ssh need 35
    // characters, so a buffer of 36 is enough and one of 35 is refused, although it then holds a
    // cut path.
    if (0 > n || n >= cbPath) {
        OLIBC_ERR_SET(OLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}

// Stops at the first rule that fails, so the log names one problem per check even when the file
// has several. A null root fails on the first rule.
int ServiceCfgValidateObject(json_object *pRoot, const char *szName)
{
    for (const Rule &rule : kRules) {
        if (!RuleHolds(pRoot, rule)) {
            ORBA_LOG(LOG_ERR, "[%s] CheckFromat failed", nullptr != szName ? szName : "");
            OLIBC_ERR_SET(OLIBC_ERR_FORMAT);
            return -1;
        }
    }
    return 0;
}

int ServiceCfgValidateText(const char *szJson, const char *szName)
{
    if (nullptr == szJson) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueJson root{json_tokener_parse(szJson)};
    // json-c gives a null pointer both for text it cannot parse and for the plain text null, so
    // both are reported as a format error.
    if (!root) {
        ORBA_LOG(LOG_ERR, "[%s] is not a json format file.", nullptr != szName ? szName : "");
        OLIBC_ERR_SET(OLIBC_ERR_FORMAT);
        return -1;
    }
    return ServiceCfgValidateObject(root.get(), szName);
}

int ORBAServiceCfgValidate(const char *szPath)
{
    if (nullptr == szPath) {
        ORBA_LOG(LOG_ERR, "Bad Parameters.");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (0 != access(szPath, R_OK)) {
        OLIBC_ERR_SET(ENOENT == errno ? OLIBC_ERR_NO_SUCH_FILE : OLIBC_ERR_SIGNAL);
        return -1;
    }
    UniqueJson root{json_object_from_file(szPath)};
    if (!root) {
        ORBA_LOG(LOG_ERR, "[%s] is not a json format file.", szPath);
        OLIBC_ERR_SET(OLIBC_ERR_FORMAT);
        return -1;
    }
    return ServiceCfgValidateObject(root.get(), szPath);
}

// Appends the full paths of the valid base files to a list the caller has already allocated. It
// also changes the disk: a file that fails validation is moved to the error folder. If a push
// fails, the entries added before it stay in the list.
int ORBAServiceCfgEnum(POLIBSZLIST *ppList)
{
    if (nullptr == ppList || nullptr == *ppList) {
        ORBA_LOG_ARG_INVALID(nullptr == ppList ? "((void *)0) != ppList" : "((void *)0) != *ppList", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    POLIBSZLIST pNames = OLIBCSzListAlloc(1024);
    if (nullptr == pNames) {
        return -1;
    }
    const int rc = OLIBCFileEnumDir(kBaseDir, nullptr, &pNames, OLIBC_FILE_ENUM_REG);
    OrbaSzList names{pNames};  // the enumeration may have moved the list
    // Tested only after names has taken the list, so that the failure return does not leave it
    // behind.
    if (0 > rc) {
        return -1;
    }
    for (int i = 0; i < pNames->nItem; ++i) {
        const char *szName = pNames->pszItem[i];
        const size_t cchName = strlen(szName);
        // The length test comes first because cchName is unsigned: for a one-letter name, cchName
        // - 4 would wrap around and point far outside the string. A name such as a.cfg.bak is left
        // alone.
        if (4 > cchName || 0 != strcmp(szName + cchName - 4, ".cfg")) {
            continue;
        }
        char szPath[255];
        // A name that cannot be joined is passed over; it is neither listed nor moved aside.
        if (!OrbaPathJoin(szPath, kBaseDir, szName)) {
            continue;
        }
        if (0 == ORBAServiceCfgValidate(szPath)) {
            if (0 > OLIBCSzListPush(ppList, szPath)) {
                return -1;
            }
            continue;
        }
        // A broken base file is put aside so that it is not read again on every enumeration.
        if (0 != mkdir(kErrorDir, 0755)) {
            // No reason to stop: mkdir also fails when the folder is already there, and the rename
            // below shows whether the file could be moved.
            ORBA_LOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", kErrorDir, errno);
        }
        char szMoved[255];
        // rename replaces an older file of the same name in the error folder, so only the latest
        // broken copy is kept. A failed move is just logged; the file stays out of the list and
        // the enumeration goes on.
        if (!OrbaPathJoin(szMoved, kErrorDir, szName) || 0 != rename(szPath, szMoved)) {
            ORBA_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", szPath, szMoved, errno);
        }
    }
    return 0;
}

// Gives bare service names by cutting folder and suffix off the paths from ORBAServiceCfgEnum, and
// therefore has the same side effect of moving broken files aside.
int ORBAServiceEnum(POLIBSZLIST *ppList)
{
    if (nullptr == ppList || nullptr == *ppList) {
        ORBA_LOG_ARG_INVALID(nullptr == ppList ? "((void *)0) != ppList" : "((void *)0) != *ppList", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    POLIBSZLIST pPaths = OLIBCSzListAlloc(1024);
    if (nullptr == pPaths) {
        return -1;
    }
    const int rc = ORBAServiceCfgEnum(&pPaths);
    OrbaSzList paths{pPaths};
    if (0 > rc) {
        return -1;
    }
    for (int i = 0; i < pPaths->nItem; ++i) {
        const char *szPath = pPaths->pszItem[i];
        const char *szName = strrchr(szPath, '/');
        szName = nullptr != szName ? szName + 1 : szPath;
        const size_t cchName = strlen(szName);
        // The precision of %.*s must be an int. ssh.cfg has 7 characters, so 3 are copied and the
        // service is ssh.
        const int cchService = static_cast<int>(cchName >= 4 ? cchName - 4 : 0);
        char szService[255];
        snprintf(szService, sizeof(szService), "%.*s", cchService, szName);
        if (0 > OLIBCSzListPush(ppList, szService)) {
            return -1;
        }
    }
    return 0;
}

namespace {

// The line and the error state of a file of a service that could not be looked at or read through;
// errno is kept.
void Unread(const char *szPath, bool *pUnread)
{
    // Taken before anything else, because setting the error state and logging may both change
    // errno, and the log line needs the original value.
    const int err = errno;
    OLIBC_ERR_SET(OLIBC_ERR_READ);
    ORBA_LOG(LOG_ERR, "Failed to read %s, err=%s", szPath, strerror(err));
    *pUnread = true;
    errno = err;
}

// Whether a file of a service is a regular file, and when pUnread is given its text in text (none
// when it vanished before the open). With pUnread a file that could not be looked at or read through
// sets *pUnread and the answer is false: it tells nothing. Without it such a file counts as absent or
// unparsable, as it always has for the two-answer readers.
bool CfgFileRead(const char *szPath, bool *pUnread, OrbaUniqueMalloc<char> &text)
{
    // No text is handed back on this path: the two-answer readers let json_object_from_file read
    // the file by itself afterwards.
    if (nullptr == pUnread) {
        return IsRegularFile(szPath);
    }
    switch (OrbaFileLook(szPath)) {
    case OrbaLook::Absent:
        return false;
    case OrbaLook::Failed:
        Unread(szPath, pUnread);
        return false;
    case OrbaLook::Present:
        break;
    }
    OrbaUniqueFile in{fopen(szPath, "re")};
    if (!in) {
        // The file was there at the look but may be gone by the open. That is no read error: the
        // answer is true with text left empty, and an override or run-time layer then counts as an
        // empty object.
        if (!OrbaLookAbsent(errno)) {
            Unread(szPath, pUnread);
            return false;
        }
        return true;
    }
    char *buf = nullptr;
    size_t len = 0;
    if (OrbaStreamEnd::Done != OrbaStreamReadAll(in.get(), &buf, &len)) {
        free(buf);
        Unread(szPath, pUnread);
        return false;
    }
    // Handed over only after a complete read, so a file cut off by an error is never parsed as if
    // it were whole.
    text.reset(buf);
    return true;
}

// ORBAServiceCfgRootObjectGet; with pUnread a file that could not be read gives NULL and sets *pUnread.
json_object *RootObjectLoad(const char *szServ, int type, bool *pUnread)
{
    // The caller owns the returned object and must put it once. A base file has to exist and pass
    // validation, but a missing override or run-time file gives an empty object, so a null result
    // for those types means a bad name, a wrong root type or a failure.
    char szPath[kPathBuffer];
    if (0 != ORBAServiceCfgConfigPathGet(type, szServ, szPath, sizeof(szPath))) {
        ORBA_LOG(LOG_ERR, "Fail to get config for service [%s]", nullptr != szServ ? szServ : "");
        return nullptr;
    }
    OrbaUniqueMalloc<char> text;
    const bool regular = CfgFileRead(szPath, pUnread, text);
    // Must come before the test for a missing base: after a failed read, regular is false because
    // nothing is known, not because the file is absent.
    if (nullptr != pUnread && *pUnread) {
        return nullptr;
    }
    // Only the base file makes a service exist; an override or run-time file on its own is not
    // enough.
    if (ORBA_SERVICE_CFG_BASE == type && !regular) {
        ORBA_LOG(LOG_ERR, "service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    UniqueJson obj;
    if (regular) {
        obj.reset(nullptr == pUnread ? json_object_from_file(szPath) : text ? json_tokener_parse(text.get()) : nullptr);
    }
    // Absent files and text that does not parse both become an empty object here. An override with
    // broken syntax therefore counts as empty and stays on disk; only well-formed JSON of another
    // type, such as [], reaches the removal below. A broken base gets past the type test as an
    // empty object but is then stopped by the validation.
    if (!obj) {
        obj.reset(json_object_new_object());
        if (!obj) {
            ORBA_LOG(LOG_ERR, "Failed to create json object for service [%s]", szServ);
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    if (ORBA_SERVICE_CFG_BASE != type) {
        if (json_object_is_type(obj.get(), json_type_object)) {
            return obj.release();
        }
        // A damaged override or run-time file goes, so the service falls back to its base settings.
        ORBA_LOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ,
                 type, szPath);
        // This call still returns null, which the merge ignores; the next load finds no file and
        // starts from an empty object.
        unlink(szPath);
        OLIBC_ERR_SET(OLIBC_ERR_FORMAT);
        return nullptr;
    }
    if (!json_object_is_type(obj.get(), json_type_object)) {
        ORBA_LOG(LOG_ERR, "Incorrect object format on service [%s]", szServ);
        OLIBC_ERR_SET(OLIBC_ERR_FORMAT);
        return nullptr;
    }
    // The text read once is checked itself: a second read could fail where the first did not.
    if (0 != (nullptr == pUnread ? ORBAServiceCfgValidate(szPath)
                                 : ServiceCfgValidateText(text ? text.get() : "", szPath))) {
        ORBA_LOG(LOG_ERR, "Failed to validate service file [%s]", szPath);
        return nullptr;
    }
    // Gives up ownership without dropping the reference, which passes to the caller.
    return obj.release();
}

// ORBAServiceCfgMergedObjectGet; with pUnread a file that could not be read gives NULL and sets
// *pUnread.
json_object *MergedObjectLoad(const char *szServ, bool *pUnread)
{
    UniqueJson base{RootObjectLoad(szServ, ORBA_SERVICE_CFG_BASE, pUnread)};
    if (!base) {
        return nullptr;
    }
    // The order decides who wins: run-time over override, and override over base. With auto_start
    // yes in the base and no in the override, the merged view says no.
    for (int type : {ORBA_SERVICE_CFG_OVERRIDE, ORBA_SERVICE_CFG_RUNTIME}) {
        UniqueJson layer{RootObjectLoad(szServ, type, pUnread)};
        // Asked after each layer, because a null layer alone does not tell an unreadable file from
        // a damaged one, and a view lacking an unread layer could give a wrong answer.
        if (nullptr != pUnread && *pUnread) {
            return nullptr;
        }
        // layer may be null here; the merge checks both types first and then leaves base as it is.
        ORBAServiceCfgObjectMerge(layer.get(), base.get());
    }
    return base.release();
}

// ORBAServiceCfgStringValueGet on a merged view.
int StringValueOf(json_object *pMerged, const char *szKey, char *szBuf, int cbBuf)
{
    // Returns 1 with the text in szBuf, 0 when the key is absent and -1 when it is no string.
    // Asking HasMember first makes a JSON null end as -1, not as absent. szBuf is written only for
    // the result 1.
    if (!HasMember(pMerged, szKey)) {
        return 0;
    }
    json_object *pValue = Member(pMerged, szKey);
    if (!json_object_is_type(pValue, json_type_string)) {
        OLIBC_ERR_SET(OLIBC_ERR_FORMAT);
        return -1;
    }
    // A value longer than cbBuf - 1 characters is cut without notice, and the result is still 1.
    snprintf(szBuf, cbBuf, "%s", json_object_get_string(pValue));
    return 1;
}

// ORBAServiceCfgRunKeyGet on a merged view.
int RunKeyOf(json_object *pMerged, int *pRunKey)
{
    // Six bytes hold the longest accepted word, pause, and its terminator; a longer word added to
    // the comparisons below needs a larger buffer.
    char szAutoStart[6];
    // Starts out empty because StringValueOf leaves the buffer alone for an absent key, and it is
    // compared below either way.
    char szPause[6] = "";
    // Here 0, the key being absent, is a failure too, whereas the optional pause below fails only
    // on -1.
    if (0 >= StringValueOf(pMerged, "auto_start", szAutoStart, sizeof(szAutoStart))) {
        return -1;
    }
    if (0 > StringValueOf(pMerged, "pause", szPause, sizeof(szPause))) {
        return -1;
    }
    // The pause key matters only together with auto_start yes: yes and pause yes give PAUSED, no
    // gives STOPPED whatever pause says, and auto_start pause gives PAUSED by itself.
    if (0 == strcmp(szAutoStart, "yes")) {
        *pRunKey = 0 == strcmp(szPause, "yes") ? ORBA_SERVICE_RUNKEY_PAUSED : ORBA_SERVICE_RUNKEY_STARTED;
    } else if (0 == strcmp(szAutoStart, "no")) {
        *pRunKey = ORBA_SERVICE_RUNKEY_STOPPED;
    } else if (0 == strcmp(szAutoStart, "pause")) {
        *pRunKey = ORBA_SERVICE_RUNKEY_PAUSED;
    } else {
        OLIBC_ERR_SET(OLIBC_ERR_FORMAT);
        return -1;
    }
    return 0;
}

// A paused service still counts as enabled; STOPPED does not.
bool RunKeyIsEnabled(int runKey)
{
    return ORBA_SERVICE_RUNKEY_STARTED == runKey || ORBA_SERVICE_RUNKEY_PAUSED == runKey;
}

}  // namespace

json_object *ORBAServiceCfgRootObjectGet(const char *szServ, int type)
{
    return RootObjectLoad(szServ, type, nullptr);
}

// Replaces whole top-level members and does not descend into them. If pDst has init_job_map with
// upstart and sysv, and pSrc has one with upstart only, the result has no sysv. A layer must
// therefore carry everything that should remain under a parent it names.
void ORBAServiceCfgObjectMerge(json_object *pSrc, json_object *pDst)
{
    if (!json_object_is_type(pSrc, json_type_object) || !json_object_is_type(pDst, json_type_object)) {
        return;
    }
    json_object_object_foreach(pSrc, szKey, pValue)
    {
        // The add takes over one reference while pSrc keeps its own, so an extra one is taken;
        // without it, freeing the layer would leave pDst with a dangling member.
        json_object_object_add(pDst, szKey, json_object_get(pValue));
    }
}

json_object *ORBAServiceCfgMergedObjectGet(const char *szServ)
{
    return MergedObjectLoad(szServ, nullptr);
}

// Writes pObj as the whole new content of szPath, creating the folder when needed, and leaves
// ownership of pObj with the caller. The content is not validated.
int ORBAServiceCfgRootObjectSet(const char *szPath, json_object *pObj)
{
    if (nullptr == szPath || nullptr == pObj) {
        ORBA_LOG_ARG_INVALID(nullptr == szPath ? "((void *)0) != szPath" : "NULL != pObj", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *szSlash = strrchr(szPath, '/');
    if (nullptr == szSlash) {
        ORBA_LOG(LOG_ERR, "faild to get dir path [%s]", szPath);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // For /run/orbaservice/service/ssh.cfg this is /run/orbaservice/service. A file directly under
    // the root has its slash at position 0, where the length would be 0, so one character is kept
    // to give /.
    const std::string dir(szPath, szSlash == szPath ? 1 : szSlash - szPath);
    if (0 != ORBAFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) && EEXIST != errno) {
        ORBA_LOG(LOG_ERR, "ORBAFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", dir.c_str(), OLIBCErrGet(),
                 OLIBCErrorGetFile(), OLIBCErrorGetLine());
        return -1;
    }

    // Readers take no lock: the new file is written beside the old one, synced, renamed over it, and
    // the folder is synced so that the rename survives a power loss.
    OrbaAtomicFile file;
    if (!file.Open(szPath)) {
        ORBA_LOG(LOG_ERR, "Failed to create temporary file [%s.XXXXXX] (%m)", szPath);
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    // Written through the descriptor the temporary was made with: the name is never opened again.
    if (0 != json_object_to_fd(file.fd(), pObj, JSON_C_TO_STRING_PRETTY)) {
        ORBA_LOG(LOG_ERR, "Failed to write [%s] (%m)", file.TempPath());
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    // Set on the descriptor before the commit, so the file already has its final mode when it
    // appears under its real name.
    if (0 != fchmod(file.fd(), 0644)) {
        ORBA_LOG(LOG_ERR, "Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    switch (file.Commit(0644)) {
    case OrbaCommit::Done:
        return 0;
    case OrbaCommit::RenameFailed:
        ORBA_LOG(LOG_ERR, "Failed to rename [%s] to [%s] (%m)", file.TempPath(), szPath);
        OLIBC_ERR_SET(OLIBC_ERR_RENAME);
        return -1;
    case OrbaCommit::WriteFailed:
        ORBA_LOG(LOG_ERR, "Failed to write [%s] (%m)", file.TempPath());
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    // By now the new file is in place, which is why the log names szPath and not the temporary
    // file; the -1 means that the change may not survive a power loss.
    case OrbaCommit::DirSyncFailed:
        ORBA_LOG(LOG_ERR, "Failed to write [%s] (%m)", szPath);
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    return -1;
}

// Nothing checks pObj against the rules, so a base object without its required keys is written as
// given and then refused by the next load.
int ORBAServiceCfgRootObjectSetByType(const char *szServ, json_object *pObj, int type)
{
    char szPath[kPathBuffer];
    if (0 != ORBAServiceCfgConfigPathGet(type, szServ, szPath, sizeof(szPath))) {
        return -1;
    }
    return ORBAServiceCfgRootObjectSet(szPath, pObj);
}

int ORBAServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf)
{
    if (nullptr == szServ || nullptr == szKey || nullptr == szBuf || 0 >= cbBuf) {
        ORBA_LOG_ARG_INVALID(nullptr == szServ  ? "((void *)0) != szServ"
                             : nullptr == szKey ? "((void *)0) != szKey"
                             : nullptr == szBuf ? "((void *)0) != szBuf"
                                                : "0 < cbBuf",
                             0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Each call reads and parses the files again and nothing is cached, so two calls in a row may
    // see different states of the files.
    UniqueJson merged{ORBAServiceCfgMergedObjectGet(szServ)};
    if (!merged) {
        return -1;
    }
    return StringValueOf(merged.get(), szKey, szBuf, cbBuf);
}

// Appends to the list and returns its total length, not the number added: with a in the list and
// the array ["a", 5, "b", "b"], only b is added and the result is 2. When the key is absent or no
// array the result is 0, even if the list already holds entries.
int ORBAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, POLIBSZLIST *ppList)
{
    if (nullptr == pObj || nullptr == szKey || nullptr == ppList || nullptr == *ppList) {
        ORBA_LOG_ARG_INVALID(nullptr == pObj    ? "NULL != pObj"
                             : nullptr == szKey ? "((void *)0) != szKey"
                             : nullptr == ppList ? "((void *)0) != ppList"
                                                 : "((void *)0) != *ppList",
                             0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *pArray = Member(pObj, szKey);
    if (!json_object_is_type(pArray, json_type_array)) {
        return 0;
    }
    const size_t count = json_object_array_length(pArray);
    for (size_t i = 0; i < count; ++i) {
        json_object *pItem = json_object_array_get_idx(pArray, i);
        if (!json_object_is_type(pItem, json_type_string)) {
            continue;
        }
        const char *szItem = json_object_get_string(pItem);
        // Searches the whole list, so items from earlier calls count as duplicates as well.
        if (0 <= OLIBCSzListFind(*ppList, szItem)) {
            continue;
        }
        if (0 > OLIBCSzListPush(ppList, szItem)) {
            return -1;
        }
    }
    return (*ppList)->nItem;
}

// Adds the strings stored under infoFlag in the merged view to the caller's list. A service
// without that key is no error: the list stays unchanged and the result is 0.
int ORBAServiceCfgConfigInfoGet(const char *szServ, int infoFlag, POLIBSZLIST *ppList)
{
    if (nullptr == szServ || nullptr == ppList || nullptr == *ppList || nullptr == FirstInfoRow(infoFlag)) {
        ORBA_LOG_ARG_INVALID(nullptr == szServ    ? "((void *)0) != szServ"
                             : nullptr == ppList  ? "((void *)0) != ppList"
                             : nullptr == *ppList ? "((void *)0) != *ppList"
                                                  : "valid infoFlag",
                             infoFlag);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueJson merged{ORBAServiceCfgMergedObjectGet(szServ)};
    if (!merged || !json_object_is_type(merged.get(), json_type_object)) {
        // Replaces whatever error the loading had set, so callers see a format error even when the
        // service has no base file.
        OLIBC_ERR_SET(OLIBC_ERR_FORMAT);
        return -1;
    }
    // Goes through the whole table and does not stop at the first match, so a flag may have
    // several rows whose lists are joined.
    for (const ORBAServiceCfgInfoFlag *pRow = kInfoFlags; nullptr != pRow->szKey; ++pRow) {
        if (pRow->flag != infoFlag) {
            continue;
        }
        json_object *pParent = merged.get();
        if (nullptr != pRow->szParent) {
            if (!HasMember(merged.get(), pRow->szParent)) {
                continue;
            }
            pParent = Member(merged.get(), pRow->szParent);
            // A missing parent was skipped above, but one of another type, JSON null included, is
            // an error.
            if (!json_object_is_type(pParent, json_type_object)) {
                OLIBC_ERR_SET(OLIBC_ERR_FORMAT);
                return -1;
            }
        }
        if (0 > ORBAServiceCfgListGetFromArray(pParent, pRow->szKey, ppList)) {
            return -1;
        }
    }
    return 0;
}

// Replaces one list in the single file named by the flag's table row and leaves the other layers
// alone. Reading, changing and writing back happen without a lock here, so of two writers at the
// same time the later one wins.
int ORBAServiceCfgConfigInfoSet(const char *szServ, int infoFlag, POLIBSZLIST pList)
{
    const ORBAServiceCfgInfoFlag *pRow = FirstInfoRow(infoFlag);
    if (nullptr == szServ || nullptr == pList || nullptr == pRow) {
        ORBA_LOG_ARG_INVALID(nullptr == szServ  ? "((void *)0) != szServ"
                             : nullptr == pList ? "((void *)0) != pList"
                                                : "valid infoFlag",
                             infoFlag);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // An absent override or run-time file comes back as an empty object, so the first set creates
    // the file.
    UniqueJson root{ORBAServiceCfgRootObjectGet(szServ, pRow->fileType)};
    if (!root) {
        ORBA_LOG(LOG_ERR, "Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        OLIBC_ERR_SET(OLIBC_ERR_FORMAT);
        return -1;
    }
    json_object *pParent = root.get();
    if (nullptr != pRow->szParent) {
        pParent = Member(root.get(), pRow->szParent);
        // A parent of the wrong type is replaced by a new object in the same way as a missing one.
        // Once the add succeeds, root owns it and pParent is only borrowed; if the add fails, it
        // still has to be put here.
        if (!json_object_is_type(pParent, json_type_object)) {
            pParent = json_object_new_object();
            if (nullptr == pParent || 0 != json_object_object_add(root.get(), pRow->szParent, pParent)) {
                json_object_put(pParent);
                OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
        }
    }
    // Runs for an empty list too, which thus removes the key instead of storing an empty array.
    // For a key at the root, the merged view then shows the value of the next lower layer again,
    // if there is one.
    json_object_object_del(pParent, pRow->szKey);
    if (0 < pList->nItem) {
        json_object *pArray = json_object_new_array();
        if (nullptr == pArray) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        for (int i = 0; i < pList->nItem; ++i) {
            json_object *pItem = json_object_new_string(pList->pszItem[i]);
            // The array takes over the item only when the add succeeds. On failure both are still
            // owned here and are put one by one; putting a null item does nothing.
            if (nullptr == pItem || 0 != json_object_array_add(pArray, pItem)) {
                json_object_put(pItem);
                json_object_put(pArray);
                OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
        }
        // After this succeeds the array belongs to the tree and goes away with root, so it must
        // not be put again.
        if (0 != json_object_object_add(pParent, pRow->szKey, pArray)) {
            json_object_put(pArray);
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    return ORBAServiceCfgRootObjectSetByType(szServ, root.get(), pRow->fileType);
}

// Returns 0 with *pRunKey set, or -1 with it untouched.
int ORBAServiceCfgRunKeyGet(const char *szService, int *pRunKey)
{
    if (nullptr == szService || nullptr == pRunKey) {
        ORBA_LOG_ARG_INVALID(nullptr == szService ? "((void *)0) != szService" : "((void *)0) != pRunKey", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueJson merged{ORBAServiceCfgMergedObjectGet(szService)};
    if (!merged) {
        return -1;
    }
    return RunKeyOf(merged.get(), pRunKey);
}

// Every failure reads as 0, be it a null name, an unknown service or a file that could not be
// read. Use ORBAServiceEnabledAnswer when an unreadable file must not pass for disabled.
int ORBAServiceIsEnabled(const char *szService)
{
    int runKey = 0;
    if (0 != ORBAServiceCfgRunKeyGet(szService, &runKey)) {
        return 0;
    }
    return RunKeyIsEnabled(runKey) ? 1 : 0;
}

// Gives 1 for enabled, 0 for not enabled and -1 when a file of the service could not be read. A
// null name, an unknown service and a bad auto_start value all give 0.
int ORBAServiceEnabledAnswer(const char *szService)
{
    if (nullptr == szService) {
        ORBA_LOG_ARG_INVALID("((void *)0) != szService", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    bool unread = false;
    UniqueJson merged{MergedObjectLoad(szService, &unread)};
    // Asked before merged is used, because merged is null for an unknown service as well and only
    // the flag tells the two apart.
    if (unread) {
        return -1;
    }
    int runKey = 0;
    return merged && 0 == RunKeyOf(merged.get(), &runKey) && RunKeyIsEnabled(runKey) ? 1 : 0;
}

int ORBAServiceIsPackage(const char *szService)
{
    if (nullptr == szService) {
        ORBA_LOG_ARG_INVALID("((void *)0) != szService", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    UniqueJson merged{ORBAServiceCfgMergedObjectGet(szService)};
    // A failed load needs no test of its own: Member returns null for a null object, and the type
    // check below turns that into 0.
    json_object *pValue = Member(merged.get(), "is_package");
    // is_package is not covered by the validation rules, so its type is checked here before the
    // text is compared; a boolean true gives 0, only the string yes gives 1.
    return json_object_is_type(pValue, json_type_string) && 0 == strcmp(json_object_get_string(pValue), "yes")
               ? 1
               : 0;
}
