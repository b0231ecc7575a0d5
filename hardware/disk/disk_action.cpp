// The disk action rules: parse, match, and the result list.
#include "hardware/disk/disk_action.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>
#include <string_view>
#include <syslog.h>

#include "core/error.h"
#include "core/guards.h"
#include "core/kv_read.h"
#include "core/path.h"
#include "core/strutil.h"
#include "core/xml_owner.h"
#include "hardware/disk/disk_identity.h"
#include "hardware/disk/disk_info.h"
#include "hardware/disk/disk_passthru_ops.h"
#include "hardware/disk/disk_protocol.h"
#include "hardware/external/adapter_card.h"

namespace {

// The position is the action number, so the order must follow the DISK_ACTION enum: "NCQ_OFF"
// stands at 2, as DISK_ACTION_NCQ_OFF does. An enum value added before DISK_ACTION_NONE without
// its keyword here leaves a null pointer at the end, which the strcmp in ORBADiskParseAction would
// read.
constexpr const char *kKeywords[DISK_ACTION_NONE] = {
    "APM_255",     "APM_254",    "NCQ_OFF",    "NCQ_ON",         "WD_IDLE_CHECK",      "DSLEEP_WCACHE_OFF",
    "WD_IDLE_OFF", "WCACHE_OFF", "HIBERNATION_OFF", "DSLEEP_OFF", "TIMEOUT_15",        "TIMEOUT_23",
    "SECERA_OFF",  "EPC_OFF",    "SCT_OFF",    "WCACHE_OFF_DISABLE", "TRIM_OFF",       "DZAT_OFF",
    "DSL_OFF",     "NCQ_ADJUST", "DUMMY",      "START_STOP",
};

// The attribute's value trimmed into a 32-byte field (cut at 31 characters); false when absent.
bool AttrGet(xmlNode *pNode, const char *szName, char (&field)[32])
{
    OrbaUniqueXmlChar value{xmlGetProp(pNode, reinterpret_cast<const xmlChar *>(szName))};
    // An absent attribute leaves the field untouched. In a zeroed rule it stays empty, which
    // RuleApplies reads as no restriction for the version, firmware and eunit.
    if (!value) {
        return false;
    }
    std::string text(reinterpret_cast<const char *>(value.get()));
    // The trim gets the copy's bytes and cannot change its size(), so the result is taken through
    // c_str(), up to the first NUL.
    OLIBCStrTrim(text.data(), nullptr, nullptr);
    snprintf(field, sizeof field, "%s", text.c_str());
    return true;
}

}  // namespace

namespace parse_action {
constexpr const char ORBA_UNIT[] = "disk/disk_parse_action";
}

int ORBADiskParseAction(const char *szText, int *pIndex, char *buf, int len)
{
    using parse_action::ORBA_UNIT;
    if (nullptr == szText || nullptr == pIndex || nullptr == buf || 0 >= len) {
        return -1;
    }
    // The whole text must equal a keyword, case included: a blank or line break around it in the
    // rules file makes it no keyword. Without a match buf is left as it was.
    for (int i = 0; i < DISK_ACTION_NONE; ++i) {
        if (0 == strcmp(szText, kKeywords[i])) {
            snprintf(buf, len, "%s", kKeywords[i]);
            *pIndex = i;
            return 0;
        }
    }
    *pIndex = DISK_ACTION_NONE;
    ORBA_LOG(LOG_DEBUG, "No such case in action. [%s]", szText);
    return -1;
}

namespace parse_enum_free {
constexpr const char ORBA_UNIT[] = "disk/disk_parse_enum_free";
}

void ORBADiskParseEnumFree(DISK_ACTION_RULE_SET *pSet)
{
    using parse_enum_free::ORBA_UNIT;
    if (nullptr == pSet) {
        ORBA_LOG(LOG_ERR, "argument fail");
        return;
    }
    free(pSet->pRules);
    // Pointer and count are reset together, so the set can be filled or freed again.
    // ORBADiskConfigDiskActionGet relies on this: after a failed parse has freed the set, its
    // guard frees it a second time.
    pSet->pRules = nullptr;
    pSet->count = 0;
}

namespace parse_enum {
constexpr const char ORBA_UNIT[] = "disk/disk_parse_enum";

// The rules of the document's selected nodes appended to the set: 0, 1 for no node, -1.
int RulesAppend(const char *szFile, xmlDoc *pDoc, DISK_ACTION_RULE_SET *pSet, const char *szXPath,
                int *pNodes)
{
    OrbaUniqueXmlXPathContext ctx{xmlXPathNewContext(pDoc)};
    if (!ctx) {
        ORBA_LOG(LOG_ERR, "Error: unable to create new XPath context");
        return -1;
    }
    OrbaUniqueXmlXPathObject result{xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(szXPath), ctx.get())};
    if (!result) {
        ORBA_LOG(LOG_ERR, "Error: unable to evaluate xpath expression %s", szXPath);
        return -1;
    }
    // The node set belongs to the result object and the nodes to the document, so both must
    // outlive the loop below; the rules keep copies of the texts.
    xmlNodeSet *pNodeSet = XPATH_NODESET == result->type ? result->nodesetval : nullptr;
    *pNodes = nullptr != pNodeSet ? pNodeSet->nodeNr : 0;
    if (0 >= *pNodes) {
        return 1;
    }
    // Room for the rules already held plus one for each selected node: 3 rules from an earlier
    // file and 5 nodes here make 8. Nodes that are skipped later leave unused room at the end.
    size_t cb = (static_cast<size_t>(pSet->count) + *pNodes) * sizeof(DISK_ACTION_RULE);
    auto *pRules = static_cast<DISK_ACTION_RULE *>(realloc(pSet->pRules, cb));
    if (nullptr == pRules) {
        if (nullptr != pSet->pRules) {
            ORBA_LOG(LOG_ERR, "Failed to realloc size [%zd], ignore this file %s", cb, szFile);
        } else {
            ORBA_LOG(LOG_ERR, "malloc error size [%zd]", cb);
        }
        return -1;
    }
    // Stored before anything else can fail: realloc may have moved the block, and the set must not
    // keep the old address.
    pSet->pRules = pRules;
    memset(pRules + pSet->count, 0, *pNodes * sizeof(DISK_ACTION_RULE));
    for (int i = 0; i < *pNodes; ++i) {
        xmlNode *pNode = pNodeSet->nodeTab[i];
        if (nullptr == pNode || XML_ELEMENT_NODE != pNode->type ||
            0 != xmlStrcmp(pNode->name, reinterpret_cast<const xmlChar *>("disk"))) {
            continue;
        }
        // The slot is chosen by the count, not by i, so skipped nodes leave no gap: of 5 nodes
        // with 2 unknown keywords, the 3 good ones lie side by side.
        DISK_ACTION_RULE *pRule = &pRules[pSet->count];
        OrbaUniqueXmlChar text{xmlNodeGetContent(pNode)};
        if (!text || 0 > ORBADiskParseAction(reinterpret_cast<const char *>(text.get()), &pRule->action,
                                             pRule->szAction, sizeof pRule->szAction)) {
            // The failed lookup has already written DISK_ACTION_NONE into the slot. It is wiped
            // because the next node uses the same slot and counts on finding it zeroed.
            memset(pRule, 0, sizeof *pRule);
            continue;
        }
        AttrGet(pNode, "model", pRule->szModel);
        AttrGet(pNode, "firmware", pRule->szFirmware);
        AttrGet(pNode, "serial", pRule->szSerial);
        AttrGet(pNode, "eunit", pRule->szEunit);
        char internal[32];
        // Only the presence of the attribute counts; its value is read into a scratch buffer and
        // dropped.
        pRule->blInternal = AttrGet(pNode, "internal", internal) ? 1 : 0;
        AttrGet(pNode, "version", pRule->szVersion);
        AttrGet(pNode, "vendor", pRule->szVendor);
        AttrGet(pNode, "adaptercard", pRule->szAdapterCard);
        AttrGet(pNode, "extra_info", pRule->szExtraInfo);
        ++pSet->count;
    }
    return 0;
}
}  // namespace parse_enum

int ORBADiskParseEnum(const char *szFile, DISK_ACTION_RULE_SET *pSet, const char *szXPath, int blOptional)
{
    using parse_enum::ORBA_UNIT;
    if (nullptr == szFile || nullptr == szXPath || nullptr == pSet) {
        if (nullptr != pSet && 0 == pSet->count) {
            ORBADiskParseEnumFree(pSet);
        }
        return -1;
    }
    OrbaUniqueXmlDoc doc = OrbaXmlReadFile(szFile);
    if (!doc) {
        // An optional file that cannot be read leaves the set as it is, with the rules of the
        // files read before it.
        if (blOptional) {
            return 0;
        }
        ORBA_LOG(LOG_ERR, "Error: unable to parse file [%s]", szFile);
        ORBADiskParseEnumFree(pSet);
        return -1;
    }
    int nodes = 0;
    int rc = parse_enum::RulesAppend(szFile, doc.get(), pSet, szXPath, &nodes);
    if (1 == rc) {
        if (blOptional) {
            return 0;
        }
        ORBA_LOG(LOG_ERR, "Error: [%s] result nodes is %d", szXPath, nodes);
        rc = -1;
    }
    // A failure drops the whole set, including rules that earlier calls added to it, so the caller
    // never goes on with part of the rules.
    if (0 > rc) {
        ORBADiskParseEnumFree(pSet);
        return -1;
    }
    return 0;
}

int ORBADiskActionVersionMatch(unsigned int build, const char *szVersion)
{
    if (nullptr == szVersion) {
        return 0;
    }
    // Tries the ranges from left to right, both ends included. With "100-200,300-$", build 250
    // misses the first range; the rest, "300-$", is the last one and has no second number, so it
    // is read as open-ended, and 250 >= 300 gives 0. Build 350 gives 1. A range that fits neither
    // form is passed over, and an empty text matches no build.
    std::string_view rest(szVersion);
    while (true) {
        size_t comma = rest.find(',');
        const bool last = std::string_view::npos == comma;
        // sscanf needs a terminated string, which a piece of a string_view is not. Without a comma
        // the count is npos and the copy takes all that is left.
        std::string range(rest.substr(0, comma));
        int from = 0;
        int to = 0;
        char open = '\0';
        if (2 == sscanf(range.c_str(), "%d-%d", &from, &to)) {
            if (static_cast<unsigned int>(from) <= build && build <= static_cast<unsigned int>(to)) {
                return 1;
            }
        } else if (last && 2 == sscanf(range.c_str(), "%d-%c", &from, &open) && '$' == open) {
            return build >= static_cast<unsigned int>(from) ? 1 : 0;
        }
        if (last) {
            return 0;
        }
        rest.remove_prefix(comma + 1);
    }
}

namespace adapter_match {
constexpr const char ORBA_UNIT[] = "disk/disk_config_disk_action_get";
}

int ORBADiskAdapterCardMatch(const char *path, const char *szPattern)
{
    using adapter_match::ORBA_UNIT;
    if (nullptr == path || nullptr == szPattern) {
        ORBA_LOG(LOG_ERR, "Invalid arguments");
        return 0;
    }
    // Decided before the card is looked up, so a rule without a card pattern also applies to a
    // disk whose card is unknown.
    if ('\0' == szPattern[0]) {
        return 1;
    }
    int id = ORBAM2AdapterCardModelIDGet(path);
    if (M2_CARD_UNKNOWN == id) {
        return 0;
    }
    const char *szCard = ORBAM2AdapterCardModelNameGet(id);
    return nullptr != szCard ? ORBADiskRegexMatch(szCard, szPattern, REG_EXTENDED | REG_NOSUB, 0, 0) : 0;
}

namespace action_get {
constexpr const char ORBA_UNIT[] = "disk/disk_config_disk_action_get";

// What the rules are compared with, read once for all of them. The path is the caller's pointer
// and is not copied.
struct Disk {
    const char *path;
    char model[32];
    char firmware[32];
    char serial[32];
    int container;
    unsigned int build;
};

// Every condition the rule states must hold, and the first that fails rejects it. The lookup of
// the disk's unit comes late, so it is made only for rules that have passed the model, version,
// vendor, card and firmware tests.
bool RuleApplies(const DISK_ACTION_RULE &rule, const Disk &disk)
{
    if (0 != strcmp(rule.szModel, "ALL") &&
        1 != ORBADiskRegexMatch(disk.model, rule.szModel, REG_EXTENDED | REG_NOSUB, 0, 0)) {
        return false;
    }
    if ('\0' != rule.szVersion[0] && 1 != ORBADiskActionVersionMatch(disk.build, rule.szVersion)) {
        return false;
    }
    if (1 != ORBADiskVendorMatch(disk.path, rule.szVendor) || 1 != ORBADiskAdapterCardMatch(disk.path, rule.szAdapterCard)) {
        return false;
    }
    // A part of the firmware text is enough: a rule for "A1" takes in firmware "SA10".
    if ('\0' != rule.szFirmware[0] && nullptr == strstr(disk.firmware, rule.szFirmware)) {
        return false;
    }
    // An internal rule that also names an eunit contradicts itself and matches no disk. A rule
    // with neither leaves the container unchecked.
    if (rule.blInternal) {
        if (ORBA_DISK_CONTAINER_INTERNAL != disk.container || '\0' != rule.szEunit[0]) {
            return false;
        }
    } else if ('\0' != rule.szEunit[0]) {
        if (ORBA_DISK_CONTAINER_EUNIT != disk.container) {
            return false;
        }
        if (0 != strcmp(rule.szEunit, "ALL")) {
            char unit[32] = "";
            // When the unit cannot be told, only this rule is passed over; the query goes on with
            // the others.
            if (0 > ORBADiskPassthruLocateHostGet(disk.path, unit, sizeof unit, 0)) {
                ORBA_LOG_ERR_STATE(LOG_ERR, "Can't get %s container info", disk.path);
                return false;
            }
            if (nullptr == strstr(unit, rule.szEunit)) {
                return false;
            }
        }
    }
    // Such a value would otherwise set bit 22 in the action bits, which belongs to no keyword.
    return DISK_ACTION_NONE != rule.action;
}

// Any value that cannot be read fails the whole query, so no rule is judged against a half-filled
// disk.
bool DiskRead(const char *path, Disk *pDisk)
{
    pDisk->path = path;
    if (0 > ORBADiskLnxDiskGetModel(path, pDisk->model, sizeof pDisk->model)) {
        ORBA_LOG(LOG_ERR, "Get Disk Model Error %s", path);
        return false;
    }
    if (0 > OLIBCStrTrimSpace(pDisk->model, nullptr)) {
        ORBA_LOG(LOG_ERR, "Trim space error %s", path);
        return false;
    }
    if (0 > ORBADiskPassthruFirmAndSerialRead(path, pDisk->firmware, sizeof pDisk->firmware, pDisk->serial,
                                              sizeof pDisk->serial)) {
        ORBA_LOG(LOG_ERR, "SmartFirmAndSerialRead error %s", path);
        return false;
    }
    if (0 > ORBADiskContainerGet(path, &pDisk->container)) {
        ORBA_LOG(LOG_ERR, "Can't get %s container info\n", path);
        return false;
    }
    char build[32] = "";
    // A result of 0 counts as a failure as well: without a build number the version ranges cannot
    // be judged.
    if (0 >= OLIBCFileGetKeyValue(ORBA_DISK_VERSION_FILE, "buildnumber", build, sizeof build, 0)) {
        ORBA_LOG(LOG_ERR, "Failed to get value of %s in %s", "buildnumber", ORBA_DISK_VERSION_FILE);
        return false;
    }
    int number = 0;
    if (1 != sscanf(build, "%d", &number)) {
        ORBA_LOG(LOG_ERR, "Failed to get JXM Version %s", build);
        return false;
    }
    pDisk->build = static_cast<unsigned int>(number);
    return true;
}
}  // namespace action_get

int ORBADiskActionCustomFileGet(char *buf, int len)
{
    if (nullptr == buf || 0 >= len) {
        return -1;
    }
    // Emptied first, so that each later failure leaves an empty path rather than old contents.
    buf[0] = '\0';
    char model[64] = "";
    if (0 >= OLIBCFileGetKeyValue(ORBA_DISK_INFO_FILE, "upnpmodelname", model, sizeof model, 0)) {
        return -1;
    }
    OLIBCStrCaseLower(model, nullptr, 0);
    // The name becomes part of a path: it may not climb out of the rules folder or into another one.
    if (!OrbaPathIsSafeComponent(model)) {
        return -1;
    }
    int n = snprintf(buf, len, ORBA_DISK_ACTION_CUSTOM_FILE, model);
    // A path that did not fit would name some other file, so a cut result is refused: with a len
    // of 20, 19 characters or fewer pass.
    if (0 > n || n >= len) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int ORBADiskConfigDiskActionGet(const char *path, int *pActionBits, DISK_ACTION_LIST **ppList)
{
    using action_get::ORBA_UNIT;
    // A list already in *ppList would be lost when the new head is stored, so it is refused.
    if (nullptr == path || nullptr == pActionBits || nullptr == ppList || nullptr != *ppList) {
        ORBA_LOG(LOG_ERR, "Invalid parameter.");
        return -1;
    }
    *pActionBits = 0;
    DISK_ACTION_RULE_SET set{};
    // Frees the rules on every way out, success included. The list can outlive them because each
    // node holds its own copy of the action and the extra info.
    struct SetFree {
        DISK_ACTION_RULE_SET *p;
        ~SetFree() { ORBADiskParseEnumFree(p); }
    } setFree{&set};
    if (0 > ORBADiskParseEnum(ORBA_DISK_ACTION_FILE, &set, ORBA_DISK_ACTION_XPATH, 0)) {
        OLIBC_ERR_SET(OLIBC_ERR_RULE_PARSE);
        return -1;
    }
    char custom[4096];
    // The custom rules are appended after the shipped ones, so their actions come later in the
    // list. A platform without a usable model name goes on with the shipped rules alone; a custom
    // file that is there but fails for want of memory, for example, ends the query.
    if (0 == ORBADiskActionCustomFileGet(custom, sizeof custom) &&
        0 > ORBADiskParseEnum(custom, &set, ORBA_DISK_ACTION_CUSTOM_XPATH, 1)) {
        OLIBC_ERR_SET(OLIBC_ERR_RULE_PARSE);
        return -1;
    }
    action_get::Disk disk{};
    if (!action_get::DiskRead(path, &disk)) {
        return -1;
    }
    int bits = 0;
    DISK_ACTION_LIST *pHead = nullptr;
    // Points at the link to fill next: first pHead, then the pNext of the newest node. Appending
    // so keeps the rule order without walking the list.
    DISK_ACTION_LIST **ppTail = &pHead;
    for (int i = 0; i < set.count; ++i) {
        const DISK_ACTION_RULE &rule = set.pRules[i];
        if (!action_get::RuleApplies(rule, disk)) {
            continue;
        }
        auto *pNode = static_cast<DISK_ACTION_LIST *>(calloc(1, sizeof(DISK_ACTION_LIST)));
        if (nullptr == pNode) {
            ORBA_LOG(LOG_ERR, "Allocate DISK_ACTION_LIST failed");
            ORBA_LOG(LOG_ERR, "Failed to append new disk action to action list");
            // The caller's *ppList has not been written yet, so it stays NULL and the bits stay 0.
            DiskActionListFree(&pHead);
            return -1;
        }
        pNode->action = rule.action;
        snprintf(pNode->szExtraInfo, sizeof pNode->szExtraInfo, "%s", rule.szExtraInfo);
        *ppTail = pNode;
        ppTail = &pNode->pNext;
        // Two rules with the same action give two list nodes but one bit. NCQ_OFF (2) and
        // TIMEOUT_15 (10) together make 4 + 1024 = 1028. When no rule applies, the call still
        // succeeds, with 0 and a NULL list.
        bits |= 1 << rule.action;
    }
    *pActionBits = bits;
    *ppList = pHead;
    return 0;
}

namespace list_free {
constexpr const char ORBA_UNIT[] = "disk/disk_config_disk_action_get";
}

void DiskActionListFree(DISK_ACTION_LIST **ppList)
{
    using list_free::ORBA_UNIT;
    if (nullptr == ppList) {
        ORBA_LOG(LOG_ERR, "ERROR: Invalid argument");
        return;
    }
    // The caller's pointer is cleared afterwards, which makes it fit for another
    // ORBADiskConfigDiskActionGet, where it must be NULL.
    OrbaChainFree(*ppList);
    *ppList = nullptr;
}
