// fuzz-links: updater_lib
// The whole precheck (the -p run) on files taken from the input, in a private root
// (tests/fuzz/private_root.h) with /tmp, /var, /sys and a 1 MiB /volume1 of its own and no system
// log. The input is parts ended by NUL bytes: flags (letters: h HA runs, a this node is the active
// one, d disaster-recovery replication runs, s its skip marker, m and g a package of each table is
// enabled, l another language than the strings file's), then the files, each written only when its
// part is there: the patch's strings file, the installed VERSION, the patch's VERSION, the INFO files
// of the video, office and cloud packages, iscsi_lun.conf under @iSCSITrg and under @iSCSI/LUN, the
// patch's compatibility version and the installed one. The run answers 0 or 62; on the passive node
// the earlier result stays, otherwise the result file is root's own with the known keys, each once,
// one line each, and a block carries no leading note; a compatibility database is installed whole
// with its version or not at all, and no temporary is left beside it.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/fuzz/fuzz_scratch.h"
#include "tests/fuzz/private_root.h"
#include "updater/precheck.h"
#include "updater/updater_run.h"

namespace {

namespace fs = std::filesystem;

constexpr const char kResult[] = UPDT_PRECHECK_RESULT_FILE;
constexpr const char kStale[] = "stale=1\n";
constexpr const char kPatch[] = "/tmp/patch";
constexpr const char kInstalledDir[] = "/var/lib/disk-compatibility";
constexpr const char kPatchDb[] = "patch database\n";
constexpr const char kInstalledDb[] = "installed database\n";

// The files of the input, in the order of their parts.
constexpr const char *kFiles[] = {
    "/tmp/patch/texts/enu/strings",
    "/etc.defaults/VERSION",
    "/tmp/patch/VERSION",
    "/var/packages/CineLoft/INFO",
    "/var/packages/Vidaraduzad/INFO",
    "/var/packages/NimbusLoft/INFO",
    "/volume1/@iSCSITrg/iscsi_lun.conf",
    "/volume1/@iSCSI/LUN/iscsi_lun.conf",
    "/tmp/patch/disk-compatibility/m_v7.version",
    "/var/lib/disk-compatibility/m_v7.version",
};
constexpr size_t kPatchVersionPart = 8;
constexpr size_t kInstalledVersionPart = 9;

bool Enter()
{
    static const bool entered = [] {
        if (!PrivateRootEnter()) {
            return false;
        }
        // Nothing of the host's is written or read in their place: no real disk is enumerated, no
        // package or marker of the host counts, and the lines go nowhere.
        bool ok = PrivateFolderMount("/tmp", "mode=1777") && PrivateFolderMount("/var", "mode=0755") &&
                  0 == mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755") &&
                  (fs::exists("/volume1") || fs::create_directory("/volume1")) &&
                  0 == mount("tmpfs", "/volume1", "tmpfs", 0, "size=1m,mode=0755");
        if (ok && 0 == access("/dev/log", F_OK)) {
            ok = 0 == mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr);
        }
        return ok;
    }();
    return entered;
}

void Put(const std::string &path, const std::string &content)
{
    fs::create_directories(fs::path(path).parent_path());
    WriteAll(path, content);
}

bool Exists(const char *szPath)
{
    struct stat st{};
    return 0 == lstat(szPath, &st);
}

// The result file's keys in their order; false when a line is not "key=value".
bool ResultKeys(const std::string &text, std::vector<std::pair<std::string, std::string>> *pKeys)
{
    size_t from = 0;
    while (from < text.size()) {
        const size_t eol = text.find('\n', from);
        const size_t eq = text.find('=', from);
        if (std::string::npos == eol || std::string::npos == eq || eq > eol) {
            return false;
        }
        pKeys->emplace_back(text.substr(from, eq - from), text.substr(eq + 1, eol - eq - 1));
        from = eol + 1;
    }
    return true;
}

void ResultCheck(int rc, bool blPassive)
{
    if (blPassive) {
        Check(0 == rc && ReadAll(kResult) == kStale);
        return;
    }
    struct stat st{};
    Check(0 == lstat(kResult, &st) && S_ISREG(st.st_mode) && 0 == st.st_uid && 0100644 == st.st_mode);
    std::vector<std::pair<std::string, std::string>> keys;
    Check(ResultKeys(ReadAll(kResult), &keys));
    std::map<std::string, std::string> values;
    for (const auto &[key, value] : keys) {
        Check("reason" == key || "can_continue" == key || "leading_note" == key);
        Check(values.emplace(key, value).second);
    }
    if (values.count("can_continue") && "no" == values["can_continue"]) {
        // A block, with its reason.
        Check(62 == rc && 0 == values.count("leading_note") && 1 == values.count("reason"));
    }
    if (0 == rc) {
        // Nothing for the user: the soft checks' keys with an empty reason.
        Check("yes" == values["can_continue"] && values.count("reason") && values["reason"].empty() &&
              values.count("leading_note"));
    }
    // No temporary or folder set aside beside the result.
    for (const auto &entry : fs::directory_iterator("/tmp")) {
        Check(0 != entry.path().filename().string().rfind("customized_reason.", 0));
    }
}

void DatabaseCheck(bool blPatch, const std::string &patchVersion, bool blInstalled, const std::string &installedVersion)
{
    const std::string version = std::string(kInstalledDir) + "/m_v7.version";
    const std::string db = std::string(kInstalledDir) + "/m_v7.db";
    for (const auto &entry : fs::directory_iterator(kInstalledDir)) {
        const std::string name = entry.path().filename();
        Check("m_v7.version" == name || "m_v7.db" == name);
    }
    const bool blVersionNow = Exists(version.c_str());
    const bool blDbNow = Exists(db.c_str());
    Check(!blInstalled || blVersionNow);
    if (!blDbNow) {
        Check(!blVersionNow || blInstalled);  // a version is never installed without its database
        return;
    }
    const std::string dbNow = ReadAll(db);
    Check(dbNow == (blInstalled ? kInstalledDb : kPatchDb) || (blPatch && dbNow == kPatchDb));
    if (blVersionNow && ReadAll(version) != installedVersion) {
        // The version changed: it is the patch's, beside the patch's database.
        Check(blPatch && ReadAll(version) == patchVersion && dbNow == kPatchDb);
    }
    if (dbNow == kPatchDb) {
        struct stat st{};
        Check(0 == stat(db.c_str(), &st) && 0100644 == st.st_mode);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!Enter()) {
        return 0;
    }
    for (const char *szDir : {"/tmp", "/var", "/volume1", "/run", "/etc.defaults"}) {
        PrivateFolderEmpty(szDir);
    }
    fs::create_directories(kInstalledDir);
    fs::create_directories("/var/packages");
    Put("/run/orbastorage/volumetab", "/dev/md2 /volume1 normal none loc-internal cnr-internal\n");
    Put("/etc.defaults/orbainfo.conf", "unique=\"jxm_x86_64_jx3600\"\n");

    const uint8_t *p = data;
    const uint8_t *end = data + size;
    const std::string flags = Part(p, end);
    std::vector<bool> present;
    std::vector<std::string> parts;
    for (const char *szFile : kFiles) {
        present.push_back(p < end);
        parts.push_back(present.back() ? Part(p, end) : std::string());
        if (present.back()) {
            Put(szFile, parts.back());
        }
    }
    const auto flag = [&flags](char c) { return std::string::npos != flags.find(c); };
    if (present[kPatchVersionPart]) {
        Put(std::string(kPatch) + "/disk-compatibility/m_v7.db", kPatchDb);
    }
    if (present[kInstalledVersionPart]) {
        Put(std::string(kInstalledDir) + "/m_v7.db", kInstalledDb);
    }
    const std::pair<char, const char *> markers[] = {
        {'h', "/tmp/.ha.running"},          {'a', "/tmp/ha_role_active"},
        {'d', "/tmp/.systemdr.running"},    {'s', "/tmp/.skip_dr_upgrade_check"},
        {'m', "/var/packages/Marigold/enabled"}, {'g', "/var/packages/Gleamcase/enabled"},
    };
    for (const auto &[c, szPath] : markers) {
        if (flag(c)) {
            Put(szPath, "");
        }
    }
    WriteAll(kResult, kStale);

    UPDT_RUN_CONTEXT ctx;
    snprintf(ctx.szUpdaterPath, sizeof ctx.szUpdaterPath, "%s/updater", kPatch);
    snprintf(ctx.szLang, sizeof ctx.szLang, "%s", flag('l') ? "chs" : "enu");
    ctx.flags.blPrecheck = 1;
    int rc;
    {
        UpdtRunScope scope(ctx);
        rc = UPDTPrecheck();
    }
    Check(0 == rc || 62 == rc);
    ResultCheck(rc, flag('h') && !flag('a'));
    DatabaseCheck(present[kPatchVersionPart], parts[kPatchVersionPart], present[kInstalledVersionPart],
                  parts[kInstalledVersionPart]);
    return 0;
}
