/*
 * Turns up to three fixture files of one folder into installed fakes, and what those fakes saw
 * into record files at exit. Install looks at all three paths before it loads any, loads SCSI,
 * then SMP, then platform, and uninstalls the lot when one fails. Only after that does it fill
 * gInstalled, the list RecordsWrite walks, whether called directly or from the exit handler. The
 * platform fake lives in gpPlatform and has to outlive the writing of its record.
 */
#include "tests/fakes/fixture_fakes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/fakes/fake_expander.h"
#include "tests/fakes/fake_json.h"
#include "tests/fakes/fake_platform_dev.h"
#include "tests/fakes/fake_scsi_dev.h"
#include "tests/fakes/fake_scsi_disk.h"

namespace fixture_fakes {
namespace {

struct Installed {
    std::string name;
    std::string record;  // where its record goes
};

std::vector<Installed> gInstalled;
// PlatformRecordWrite dereferences this without a check, so it must be set for as long as
// gInstalled names "platform".
std::unique_ptr<FakePlatformDev> gpPlatform;
std::vector<std::string> gTerminals;
// The process that registered AtExit; 0 means no handler is registered yet.
pid_t gInstaller = 0;

// The fixture at szDir/name.json: 1 there (its path in fixture), 0 absent, -1 there but not a
// regular file.
int Present(const char *szDir, const char *szName, std::string *pFixture)
{
    *pFixture = std::string(szDir) + "/" + szName + ".json";
    struct stat st{};
    // lstat does not follow links, so a symlink gives -1 even when it points to a regular file.
    if (0 != lstat(pFixture->c_str(), &st)) {
        // Only ENOENT counts as absent. Another error, such as EACCES, makes Install report a bad
        // fixture instead of going on without the fake.
        return ENOENT == errno ? 0 : -1;
    }
    return S_ISREG(st.st_mode) ? 1 : -1;
}

// False when the root or an MTD entry is not an object, or a terminal cannot be made. gpPlatform
// is already set by the later checks, so Install has to reset it after a failure.
bool PlatformLoad(const char *szPath)
{
    fake_json::Object root = fake_json::Read(szPath);
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        return false;
    }
    json_object *p = root.get();
    gpPlatform = std::make_unique<FakePlatformDev>();
    FakePlatformDev &f = *gpPlatform;
    // Falls back to the fake's own answer, where the settings below fall back to 0.
    f.supportAnswer = static_cast<int>(fake_json::Int(p, "support_answer", f.supportAnswer));
    f.supportErrno = static_cast<int>(fake_json::Int(p, "support_errno", 0));
    f.scheduleErrno = static_cast<int>(fake_json::Int(p, "schedule_errno", 0));
    f.frontPanelAnswer = static_cast<int>(fake_json::Int(p, "front_panel_answer", 0));
    if (std::string mtd = fake_json::Text(p, "mtd_path"); !mtd.empty()) {
        f.mtdPath = mtd;
    }
    json_object *pInfo = nullptr;
    if (json_object_object_get_ex(p, "mtd_info", &pInfo)) {
        std::vector<uint8_t> bytes = fake_json::Bytes(pInfo);
        // The shorter length wins: a short fixture leaves the remaining bytes as the fake had
        // them, a long one is cut at the buffer's end.
        memcpy(f.mtdInfo, bytes.data(), std::min(bytes.size(), sizeof f.mtdInfo));
    }
    // "mtd": {"/dev/mtd1": {"size": 262144, "erasesize": 131072, "errno": 0}, ...}
    json_object *pMtd = nullptr;
    if (json_object_object_get_ex(p, "mtd", &pMtd)) {
        if (!json_object_is_type(pMtd, json_type_object)) {
            return false;
        }
        // The macro declares its own szPath, which hides the parameter: inside the loop it is the
        // device path used as the key.
        json_object_object_foreach(pMtd, szPath, pDev) {
            if (!json_object_is_type(pDev, json_type_object)) {
                return false;
            }
            f.MtdGeometry(szPath, static_cast<uint32_t>(fake_json::Int(pDev, "size", 0)),
                          static_cast<uint32_t>(fake_json::Int(pDev, "erasesize", 0)),
                          static_cast<int>(fake_json::Int(pDev, "errno", 0)));
        }
    }
    // "clock": the clock record's bytes, second, minute and hour first ([10, 15, 23] or "0a0f17").
    json_object *pClock = nullptr;
    if (json_object_object_get_ex(p, "clock", &pClock)) {
        f.clock = fake_json::Bytes(pClock);
    }
    f.clockErrno = static_cast<int>(fake_json::Int(p, "clock_errno", 0));
    json_object *pArray = fake_json::Array(p, "missing");
    for (size_t i = 0; nullptr != pArray && i < json_object_array_length(pArray); ++i) {
        f.missing.insert(json_object_get_string(json_object_array_get_idx(pArray, i)));
    }
    pArray = fake_json::Array(p, "terminals");
    for (size_t i = 0; nullptr != pArray && i < json_object_array_length(pArray); ++i) {
        std::string path = json_object_get_string(json_object_array_get_idx(pArray, i));
        if (!f.Terminal(path)) {
            return false;
        }
        // Noted only once the terminal exists, since the record reads back each path listed here.
        gTerminals.push_back(path);
    }
    return true;
}

// json-c's add calls hand the child over to its parent, so only the root needs an owner here.
int PlatformRecordWrite(const char *szPath)
{
    FakePlatformDev &f = *gpPlatform;
    fake_json::Object record{json_object_new_object()};
    json_object *pOpens = json_object_new_array();
    for (const std::string &path : f.opens) {
        json_object_array_add(pOpens, json_object_new_string(path.c_str()));
    }
    json_object_object_add(record.get(), "opens", pOpens);
    json_object *pSchedules = json_object_new_array();
    for (const ORBA_POWER_SCHEDULE &s : f.schedules) {
        json_object *pS = json_object_new_object();
        json_object_object_add(pS, "count", json_object_new_int(s.count));
        json_object_object_add(pS, "enabled", json_object_new_int(s.enabled));
        json_object *pEntries = json_object_new_array();
        // The count is recorded as it came, but the entries stop at ORBA_POWER_SCHEDULE_MAX; a
        // negative count gives an empty array.
        for (int i = 0; i < s.count && i < ORBA_POWER_SCHEDULE_MAX; ++i) {
            json_object *pE = json_object_new_array();
            json_object_array_add(pE, json_object_new_int(s.entries[i].minute));
            json_object_array_add(pE, json_object_new_int(s.entries[i].hour));
            json_object_array_add(pE, json_object_new_int(s.entries[i].weekday));
            json_object_array_add(pEntries, pE);
        }
        json_object_object_add(pS, "entries", pEntries);
        json_object_array_add(pSchedules, pS);
    }
    json_object_object_add(record.get(), "schedules", pSchedules);
    json_object *pCommands = json_object_new_array();
    for (const ORBA_FRONT_PANEL_CMD &c : f.commands) {
        json_object *pC = json_object_new_object();
        json_object_object_add(pC, "code", json_object_new_int64(c.code));
        json_object_object_add(pC, "value", json_object_new_int64(c.value));
        // The value serves as the length of the data, clamped at both ends: -1 records no bytes,
        // and a value above the buffer's size records the whole buffer.
        size_t cb = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(c.value, 0)), sizeof c.data);
        json_object_object_add(pC, "data", json_object_new_string(
                                               fake_json::Hex(std::vector<uint8_t>(c.data, c.data + cb)).c_str()));
        json_object_array_add(pCommands, pC);
    }
    json_object_object_add(record.get(), "commands", pCommands);
    json_object *pTerminals = json_object_new_object();
    for (const std::string &path : gTerminals) {
        // Written as hex because json_object_new_string stops at the first NUL, which terminal
        // output may contain.
        std::string text = f.TerminalRead(path);
        json_object_object_add(pTerminals, path.c_str(),
                               json_object_new_string(fake_json::Hex({text.begin(), text.end()}).c_str()));
    }
    json_object_object_add(record.get(), "terminals", pTerminals);
    return fake_json::Write(szPath, record.get());
}

// The chunks the devices took, beside the SCSI command record: write_buffer.record.json.
std::string ChunksRecord(const Installed &scsi)
{
    // "/a/scsi.record.json" keeps "/a/". Without a slash, npos + 1 wraps to 0 and the bare file
    // name is left.
    return scsi.record.substr(0, scsi.record.rfind('/') + 1) + "write_buffer.record.json";
}

// A forked child inherits this handler, and the pid check keeps it from overwriting the
// installer's records. The records come before the reset because the platform's is read from
// gpPlatform.
void AtExit()
{
    if (getpid() == gInstaller) {
        RecordsWrite();
        gpPlatform.reset();
    }
}

}  // namespace

std::vector<std::string> Install(bool *pblBad, const char *szDir)
{
    *pblBad = false;
    std::string scsi, smp, platform;
    int hasScsi = Present(szDir, "scsi", &scsi);
    int hasSmp = Present(szDir, "smp", &smp);
    int hasPlatform = Present(szDir, "platform", &platform);
    if (0 > hasScsi || 0 > hasSmp || 0 > hasPlatform) {
        *pblBad = true;
        return {};
    }
    // The SCSI devices first: the expanders' file adds their SES devices to them.
    if (0 < hasScsi && 0 != fake_scsi_disk::Load(scsi.c_str())) {
        *pblBad = true;
    } else if (0 < hasSmp && 0 != fake_expander::LoadScript(smp.c_str())) {
        *pblBad = true;
    } else if (0 < hasPlatform && !PlatformLoad(platform.c_str())) {
        *pblBad = true;
    }
    // All three are undone whichever load failed, as earlier ones may have succeeded and the
    // failing one may have stopped halfway.
    if (*pblBad) {
        fake_scsi::Uninstall();
        fake_expander::Uninstall();
        gpPlatform.reset();
        return {};
    }
    auto add = [](const char *szName, const std::string &fixture) {
        // "/.orba/fakes/smp.json" becomes "/.orba/fakes/smp.record.json".
        gInstalled.push_back({szName, fixture.substr(0, fixture.size() - strlen(".json")) + ".record.json"});
    };
    if (0 < hasScsi || 0 < hasSmp) {
        // The expanders' SES devices are SCSI devices: their commands are in the SCSI record.
        add("scsi", 0 < hasScsi ? scsi : std::string(szDir) + "/scsi.json");
    }
    if (0 < hasSmp) {
        add("smp", smp);
    }
    if (0 < hasPlatform) {
        add("platform", platform);
    }
    std::vector<std::string> names;
    for (const Installed &i : gInstalled) {
        names.push_back(i.name);
    }
    // Registers the handler once, however often Install runs. Called from main, this comes after
    // the globals above are constructed, so the handler runs before they are destroyed.
    if (!gInstalled.empty() && 0 == gInstaller) {
        gInstaller = getpid();
        atexit(AtExit);
    }
    for (const Installed &i : gInstalled) {
        if ("scsi" == i.name) {
            fake_scsi::ChunksRecordAt(ChunksRecord(i));
        }
    }
    return names;
}

// A failed write does not stop the rest, and rc stays -1 even if later records succeed.
int RecordsWrite()
{
    int rc = 0;
    for (const Installed &i : gInstalled) {
        if ("scsi" == i.name) {
            rc = 0 != fake_scsi::ChunksWrite(ChunksRecord(i).c_str()) ? -1 : rc;
        }
        // Any name other than "scsi" and "smp" falls to the platform writer, so a new fake needs
        // its own branch here.
        int one = "scsi" == i.name  ? fake_scsi::RecordWrite(i.record.c_str())
                  : "smp" == i.name ? fake_expander::RecordWrite(i.record.c_str())
                                    : PlatformRecordWrite(i.record.c_str());
        rc = 0 != one ? -1 : rc;
    }
    return rc;
}

}  // namespace fixture_fakes
