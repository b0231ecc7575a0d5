// The drive attribute database and the model confs built from it.
#include "hardware/drive_bundle/drive_bundle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/json_owner.h"
#include "core/marker.h"
#include "core/regular_file.h"
#include "core/strutil.h"
#include "hardware/disk/disk_cache.h"
#include "hardware/disk/disk_identity.h"

namespace attr_db {
// Turns a drive's model name into its entry in a JSON database, and that entry into a
// configuration structure with a chain of SMART attribute descriptions.
// ORBADriveBundleModelConfGet runs the whole path: model name, database, entry, conversion. It
// returns 0 with a structure the caller must free, 1 for an entry that is not a bundle drive, 2
// for a model without an entry and -1 on error. The core error code carries the difference between
// a missing entry and a failed load from one step to the next.
constexpr const char ORBA_UNIT[] = "drive_bundle/drive_bundle_drive_attribute_db";

// The database: the working copy when root's own regular file is there, else the installed one,
// which then becomes the working copy. Empty with the core error code set.
OrbaUniqueJson DatabaseLoad()
{
    UniqueFile copy = OrbaTrustedFileOpen(ORBA_DRIVE_ATTR_DB_COPY);
    if (copy) {
        // Once the working copy opens, its content decides: text that does not parse is an error,
        // and the installed database is read only when the copy cannot be opened.
        OrbaUniqueJson db = OrbaJsonParseStream(copy.get());
        if (!db) {
            OLIBC_ERR_SET(OLIBC_ERR_OPEN);
            ORBA_LOG(LOG_ERR, "Failed to load DB %s", ORBA_DRIVE_ATTR_DB_COPY);
        }
        return db;
    }
    if (ENOENT != errno) {
        // Not root's regular file (a link, a FIFO, another user's file): not ours to read; the
        // installed database replaces it below.
        ORBA_LOG(LOG_ERR, "Ignore untrusted %s: %s", ORBA_DRIVE_ATTR_DB_COPY, strerror(errno));
    }
    UniqueFile installed = OrbaRegularFileStream(ORBA_DRIVE_ATTR_DB_FILE);
    // Only a missing file gets its own error code. Other open failures fall through with db empty
    // and end in the general load error below.
    if (!installed && ENOENT == errno) {
        OLIBC_ERR_SET(OLIBC_ERR_NO_SUCH_FILE);
        ORBA_LOG(LOG_ERR, "%s not exits in cache and disk", "drive_attribute.db");
        return OrbaUniqueJson{};
    }
    std::string text;
    OrbaUniqueJson db;
    // The text is kept beside the parsed tree so that the working copy receives the very bytes
    // that were parsed.
    if (installed && OrbaJsonTextRead(installed.get(), &text)) {
        db = OrbaJsonParseText(text.data(), text.size());
    }
    if (!db) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        ORBA_LOG(LOG_ERR, "Failed to load DB %s", ORBA_DRIVE_ATTR_DB_FILE);
        return db;
    }
    // Reached only after a successful parse, so a broken installed file never becomes the working
    // copy. A failed write is just logged: the tree in memory is still good, and the next call
    // reads the installed file again.
    if (0 != OrbaAtomicReplace(ORBA_DRIVE_ATTR_DB_COPY, text.data(), text.size(), 0644)) {
        ORBA_LOG(LOG_ERR, "Failed to write db to %s", ORBA_DRIVE_ATTR_DB_COPY);
    }
    return db;
}
}  // namespace attr_db

// Returns an entry the caller owns and must release, or NULL with the core error code telling why.
json_object *ORBADriveBundleDriveAttributeDBGet(const char *path)
{
    using attr_db::ORBA_UNIT;
    if (nullptr == path) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char model[64] = "";
    int rc = ORBADiskGetAttrStrFromCache(path, DISK_CACHE_ATTR_MODEL, model, sizeof model);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "Failed to get model name for %s from cache", path);
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return nullptr;
    }
    // A cache result of 1 sends the question to the disk itself; a negative one has already ended
    // the call.
    if (1 == rc && 0 > ORBADiskLnxDiskGetModel(path, model, sizeof model)) {
        ORBA_LOG(LOG_ERR, "Failed to get model name for %s", path);
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return nullptr;
    }
    // The model is used as the member name in the database, so blanks around it would make the
    // lookup miss.
    if (0 > OLIBCStrTrimSpace(model, nullptr)) {
        ORBA_LOG(LOG_ERR, "Trim space error %s", model);
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return nullptr;
    }
    OrbaUniqueJson db = attr_db::DatabaseLoad();
    if (!db) {
        return nullptr;
    }
    // A database whose root is not an object is treated like one without this model, since members
    // can be looked up only in an object.
    OrbaUniqueJson entry = json_object_is_type(db.get(), json_type_object) ? OrbaJsonMemberGet(db.get(), model)
                                                                           : OrbaUniqueJson{};
    if (!entry) {
        OLIBC_ERR_SET(OLIBC_ERR_NOT_FOUND);
        return nullptr;
    }
    return entry.release();
}

namespace conf_free {
constexpr const char ORBA_UNIT[] = "drive_bundle/drive_bundle_model_conf_free";
}

// Frees the attribute chain before the structure that points to it, then clears the caller's
// pointer. A second call therefore does nothing, and the same variable can go back to
// ORBADriveBundleModelConfGet, which insists on a NULL there.
void ORBADriveBundleModelConfFree(DRIVE_BUNDLE_MODEL_CONF **ppConf)
{
    using conf_free::ORBA_UNIT;
    if (nullptr == ppConf) {
        ORBA_LOG(LOG_ERR, "Invalid input parameters");
        return;
    }
    if (nullptr == *ppConf) {
        return;
    }
    OrbaChainFree((*ppConf)->pSmartAttrs);
    free(*ppConf);
    *ppConf = nullptr;
}

namespace conf_get {
constexpr const char ORBA_UNIT[] = "drive_bundle/drive_bundle_model_conf_get";

// The type is tested first because json_object_get_int also converts other types, so a string or a
// boolean would pass as a number. On false *pValue is left alone.
bool IntMember(json_object *pObj, const char *szKey, int *pValue)
{
    json_object *pMember = nullptr;
    if (!json_object_object_get_ex(pObj, szKey, &pMember) || !json_object_is_type(pMember, json_type_int)) {
        return false;
    }
    *pValue = json_object_get_int(pMember);
    return true;
}
}  // namespace conf_get

// Makes one unlinked node from the member szName, which needs an integer "id", a string "mask" and
// an integer "shift". The caller owns the node; on failure after the argument check *ppOut is
// NULL.
int ORBADriveBundleSmartAttrGet(json_object *pAttrs, const char *szName, int kind, DRIVE_BUNDLE_SMART_ATTR **ppOut)
{
    using conf_get::ORBA_UNIT;
    if (nullptr == pAttrs || nullptr == szName || nullptr == ppOut) {
        return -1;
    }
    *ppOut = nullptr;
    json_object *pAttr = nullptr;
    if (!json_object_object_get_ex(pAttrs, szName, &pAttr) || !json_object_is_type(pAttr, json_type_object)) {
        ORBA_LOG(LOG_ERR, "Failed to get %s from db", szName);
        return -1;
    }
    auto *pSpec = static_cast<DRIVE_BUNDLE_SMART_ATTR *>(calloc(1, sizeof(DRIVE_BUNDLE_SMART_ATTR)));
    if (nullptr == pSpec) {
        ORBA_LOG(LOG_ERR, "Failed to calloc %zu", sizeof(DRIVE_BUNDLE_SMART_ATTR));
        return -1;
    }
    const char *szMissing = nullptr;
    json_object *pMask = nullptr;
    if (!conf_get::IntMember(pAttr, "id", &pSpec->id)) {
        szMissing = "id";
    } else if (!json_object_object_get_ex(pAttr, "mask", &pMask) || !json_object_is_type(pMask, json_type_string)) {
        szMissing = "mask";
    } else if (!conf_get::IntMember(pAttr, "shift", &pSpec->shift)) {
        szMissing = "shift";
    }
    if (nullptr == szMissing) {
        // The whole mask text must be hexadecimal: a typo is no mask of 0.
        const char *szMask = json_object_get_string(pMask);
        char *end = nullptr;
        errno = 0;
        // Base 16 takes the digits with or without a 0x prefix: "ff00" and "0xff00" both give
        // 65280. strtoull would accept "-1" and wrap it to a mask of all ones, hence the test for
        // a leading minus; overflow shows only in errno, cleared just before.
        pSpec->mask = strtoull(szMask, &end, 16);
        if (end == szMask || '\0' != *end || 0 != errno || '-' == szMask[0]) {
            szMissing = "mask";
        }
    }
    if (nullptr != szMissing) {
        ORBA_LOG(LOG_ERR, "Failed to get %s", szMissing);
        free(pSpec);
        return -1;
    }
    pSpec->kind = kind;
    *ppOut = pSpec;
    return 0;
}

// *ppOut must be NULL on entry, so that an earlier structure is not lost, and it is written only
// when 0 is returned.
int ORBADriveBundleModelConfFromJson(json_object *pEntry, DRIVE_BUNDLE_MODEL_CONF **ppOut)
{
    using conf_get::ORBA_UNIT;
    if (nullptr == pEntry || nullptr == ppOut || nullptr != *ppOut) {
        ORBA_LOG(LOG_ERR, "Invalid input arguments");
        return -1;
    }
    json_object *pIsBundle = nullptr;
    // A flag that is missing, false or not a boolean all mean the same: no bundle drive, which is
    // a result and not an error.
    if (!json_object_object_get_ex(pEntry, "is_bundle", &pIsBundle) ||
        !json_object_is_type(pIsBundle, json_type_boolean) || !json_object_get_boolean(pIsBundle)) {
        return 1;
    }
    auto *pConf = static_cast<DRIVE_BUNDLE_MODEL_CONF *>(calloc(1, sizeof(DRIVE_BUNDLE_MODEL_CONF)));
    if (nullptr == pConf) {
        ORBA_LOG(LOG_ERR, "calloc failed to alloc %zu", sizeof(DRIVE_BUNDLE_MODEL_CONF));
        return -1;
    }
    // Each early return below frees the structure and the attributes linked so far through this
    // owner.
    struct ConfOwner {
        DRIVE_BUNDLE_MODEL_CONF *p;
        ~ConfOwner() { ORBADriveBundleModelConfFree(&p); }
    } owner{pConf};
    if (!conf_get::IntMember(pEntry, "bundle_reserve_1", &pConf->bundleReserve1)) {
        ORBA_LOG(LOG_ERR, "Failed to get %s in %s", "bundle_reserve_1", "drive_attribute.db");
        return -1;
    }
    // Optional, so the result is ignored: without the member the threshold keeps the 0 from
    // calloc.
    conf_get::IntMember(pEntry, "bad_block_cnt_thr", &pConf->badBlockCntThr);
    json_object *pAttrs = nullptr;
    if (!json_object_object_get_ex(pEntry, "bundle_smart_attrs", &pAttrs) ||
        !json_object_is_type(pAttrs, json_type_object)) {
        ORBA_LOG(LOG_ERR, "Failed to get %s in %s", "bundle_smart_attrs", "drive_attribute.db");
        return -1;
    }
    static constexpr struct {
        const char *szName;
        int kind;
    } kMembers[] = {{"avg_erase_count", DRIVE_BUNDLE_ATTR_AVG_ERASE_COUNT},
                    {"power_on_hour", DRIVE_BUNDLE_ATTR_POWER_ON_HOUR},
                    {"later_bad_block_count", DRIVE_BUNDLE_ATTR_LATER_BAD_BLOCK_COUNT}};
    // All three attributes are required; the first that fails gives up the whole structure.
    for (const auto &member : kMembers) {
        DRIVE_BUNDLE_SMART_ATTR *pAttr = nullptr;
        if (0 > ORBADriveBundleSmartAttrGet(pAttrs, member.szName, member.kind, &pAttr)) {
            return -1;
        }
        // Each node goes in at the head, so the finished chain runs backwards:
        // later_bad_block_count, power_on_hour, avg_erase_count. Once linked, it is freed with the
        // structure.
        pAttr->pNext = pConf->pSmartAttrs;
        pConf->pSmartAttrs = pAttr;
    }
    *ppOut = owner.p;
    // Disarms the owner, whose destructor would otherwise free the structure just handed to the
    // caller.
    owner.p = nullptr;
    return 0;
}

int ORBADriveBundleModelConfGet(const char *path, DRIVE_BUNDLE_MODEL_CONF **ppOut)
{
    using conf_get::ORBA_UNIT;
    if (nullptr == path || nullptr == ppOut || nullptr != *ppOut) {
        ORBA_LOG(LOG_ERR, "Invalid input arguments");
        return -1;
    }
    // Cleared so that a not-found code left by some earlier call cannot be taken for the answer
    // about this disk.
    OLIBC_ERR_SET(OLIBC_ERR_NONE);
    OrbaUniqueJson entry{ORBADriveBundleDriveAttributeDBGet(path)};
    if (!entry) {
        if (OLIBC_ERR_NOT_FOUND == OLIBCErrGet()) {
            return 2;
        }
        ORBA_LOG(LOG_ERR, "Failed to load attribute DB of disk %s", path);
        return -1;
    }
    return ORBADriveBundleModelConfFromJson(entry.get(), ppOut);
}
