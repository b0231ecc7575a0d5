/*
 * Looks up names, addresses and numbers of hosts, expanders, disks and enclosures in sysfs, procfs
 * and a mapping file. Text attributes go through LineGet, which takes one trimmed line from either
 * tree; the model and platform readers build on it, while addresses and hex values are parsed from
 * the raw page. Paths built here are relative to the root of the tree, without /sys or /proc.
 * Results are 0 or -1, except that ORBAEnclosureSysGlob returns glob(3) codes and
 * ORBAEnclosureSysHexGet tells a parsed value (1) from a readable entry without one (0).
 */
#include "enclosure/sys_readers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>

#include "core/error.h"
#include "core/fd.h"
#include "core/kv_read.h"
#include "core/list.h"
#include "core/path.h"
#include "core/strutil.h"
#include "dev/sys_roots.h"
#include "enclosure/enclosure_info.h"

namespace {

// An attribute is one page at most.
constexpr size_t kPage = 4096;

// The first line of an entry of the tree named szTree in log lines, cut to cbBuf - 1 bytes as
// fgets(3) would and with its trailing newlines and blanks removed.
int LineGet(const SysPathContext &tree, const char *szTree, const char *szPath, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_file_content_get";
    if (nullptr == szPath || nullptr == szBuf || 0 >= cbBuf) {
        return -1;
    }
    // Emptied first, so a failed read leaves an empty string and not the caller's old contents.
    szBuf[0] = '\0';
    char page[kPage];
    const ssize_t n = tree.ReadRaw(szPath, page, sizeof page);
    if (0 > n) {
        ORBA_LOG(LOG_ERR, "Unable to retrieve file %s/%s", szTree, szPath);
        return -1;
    }
    // An empty entry is a failure too, but is not logged here; a line of blanks alone succeeds
    // with an empty string.
    if (0 == n) {
        return -1;
    }
    std::string_view line(page, strnlen(page, n));
    if (const size_t newline = line.find('\n'); std::string_view::npos != newline) {
        line = line.substr(0, newline + 1);
    }
    // One byte is kept for the terminator: a 5-byte buffer takes "abcd" of "abcdef". The cut comes
    // before the trimming, so blanks it leaves at the end go as well.
    line = line.substr(0, std::min(line.size(), static_cast<size_t>(cbBuf) - 1));
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) {
        line.remove_suffix(1);
    }
    memcpy(szBuf, line.data(), line.size());
    szBuf[line.size()] = '\0';
    return 0;
}

}  // namespace

int ORBAEnclosureFileContentGet(const char *szPath, char *szBuf, int cbBuf)
{
    return LineGet(ORBASysfsOpen(), ORBA_SYSFS_ROOT, szPath, szBuf, cbBuf);
}

int ORBAEnclosureSASAddressGet(const char *szPath, unsigned long long *pAddress)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_sas_address_get";
    if (nullptr == szPath || nullptr == pAddress) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char page[kPage];
    if (0 > ORBASysfsOpen().ReadRaw(szPath, page, sizeof page)) {
        ORBA_LOG(LOG_ERR, "Open /sys/%s failed. ", szPath);
        return -1;
    }
    // The first line, as fgets(3) would take it into 128 bytes.
    char szLine[128] = "";
    snprintf(szLine, sizeof szLine, "%.*s", static_cast<int>(strcspn(page, "\n")), page);
    // Two characters are needed for the skip below to stay inside the string; "0x1f" then parses
    // as 31.
    if (2 > strlen(szLine)) {
        ORBA_LOG(LOG_ERR, "/sys/%s have no address. ", szPath);
        return -1;
    }
    // The kernel writes "0x" first; whatever the two characters are, they are skipped.
    *pAddress = strtoull(szLine + 2, nullptr, 16);
    return 0;
}

int ORBAEnclosureHostControllerModelGet(const char *szHostName, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_direct_host_model_get";
    // The name becomes one component of a sysfs path, so it is checked as such before the path is
    // built.
    if (nullptr == szHostName || nullptr == szBuf || 0 >= cbBuf || !OrbaPathIsSafeComponent(szHostName)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szPath[4096];
    snprintf(szPath, sizeof szPath, "%s%s/%s", "class/scsi_host/", szHostName, "board_name");
    char szLine[512] = "";
    if (0 > ORBAEnclosureFileContentGet(szPath, szLine, sizeof szLine)) {
        ORBA_LOG(LOG_ERR, "Fail to read from /sys/%s", szPath);
        return -1;
    }
    snprintf(szBuf, cbBuf, "%s", szLine);
    return 0;
}

int ORBAEnclosureExpanderModelGet(const char *szExpanderName, char *szBuf, int cbBuf)
{
    if (nullptr == szExpanderName || nullptr == szBuf || 0 >= cbBuf || !OrbaPathIsSafeComponent(szExpanderName)) {
        return -1;
    }
    char szPath[4096];
    char szVendor[256] = "";
    char szProduct[256] = "";
    snprintf(szPath, sizeof szPath, "class/sas_expander/%s/vendor_id", szExpanderName);
    if (0 > ORBAEnclosureFileContentGet(szPath, szVendor, sizeof szVendor)) {
        return -1;
    }
    snprintf(szPath, sizeof szPath, "class/sas_expander/%s/product_id", szExpanderName);
    if (0 > ORBAEnclosureFileContentGet(szPath, szProduct, sizeof szProduct)) {
        return -1;
    }
    // Trailing blanks are already gone from both halves, so the padding usual in SCSI identity
    // strings does not end up before the dash. szBuf is written only when both could be read.
    snprintf(szBuf, cbBuf, "%s-%s", szVendor, szProduct);
    return 0;
}

int ORBAEnclosureUpperLayerDeviceNameGet(const char *szExpanderName, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_upper_layer_device_name_get";
    if (nullptr == szExpanderName || nullptr == szBuf || 0 >= cbBuf || !OrbaPathIsSafeComponent(szExpanderName)) {
        ORBA_LOG(LOG_ERR, "Bad paramter");
        return -1;
    }
    char szPath[4096];
    // The class entry links to a path such as
    // .../host0/port-0:0/expander-0:0/sas_expander/expander-0:0, so four steps up give host0; for
    // an expander behind another one they give the name of that other expander.
    snprintf(szPath, sizeof szPath, "class/sas_expander/%s/../../../../", szExpanderName);
    // The kernel's links resolved and the ".." applied to where they lead, as realpath(3) does.
    char szReal[4096];
    if (0 > ORBASysfsOpen().RealPath(szPath, szReal, sizeof szReal)) {
        ORBA_LOG(LOG_ERR, "Failed to get real path of /sys/%s", szPath);
        return -1;
    }
    // A walk that ends at the root leaves no name; a name cut to the buffer could name another device
    // ("host1" of "host12"), so neither is an answer.
    const char *p = strrchr(szReal, '/');
    if (nullptr == p || '\0' == p[1]) {
        ORBA_LOG(LOG_ERR, "Invalid real path format of /sys%s", szReal);
        return -1;
    }
    if (static_cast<size_t>(cbBuf) <= strlen(p + 1)) {
        ORBA_LOG(LOG_ERR, "Device name %s does not fit in %d bytes", p + 1, cbBuf);
        return -1;
    }
    snprintf(szBuf, cbBuf, "%s", p + 1);
    return 0;
}

int ORBAEnclosurePlatformNameRead(char *szBuf, int cbBuf, bool blCut)
{
    if (0 > LineGet(ORBAProcfsOpen(), ORBA_PROCFS_ROOT, ORBA_ENC_HW_VERSION_ENTRY, szBuf, cbBuf)) {
        return -1;
    }
    // With blCut the name ends before the first "-j": "AB12-j3" becomes "AB12". A name without
    // that mark stays whole.
    if (char *pCut = strstr(szBuf, "-j"); blCut && nullptr != pCut) {
        *pCut = '\0';
    }
    return 0;
}

int OrbaHWVersionGet(char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_hw_version_get";
    if (nullptr == szBuf || 0 >= cbBuf) {
        return -1;
    }
    if (0 > ORBAEnclosurePlatformNameRead(szBuf, cbBuf, true)) {
        ORBA_LOG(LOG_ERR, "Fail to get model name from /proc/%s.", ORBA_ENC_HW_VERSION_ENTRY);
        return -1;
    }
    return 0;
}

int ORBAEnclosureSysGlob(const SysPathContext &sys, const char *szPattern, std::vector<std::string> *pMatches)
{
    // The vector may already hold entries, so a match is judged by its growth and not by its being
    // non-empty.
    const size_t before = pMatches->size();
    if (0 > sys.Glob(szPattern, pMatches)) {
        // errno has to be read before another call can change it. Only ENOMEM is told apart; every
        // other failure becomes GLOB_ABORTED.
        return ENOMEM == errno ? GLOB_NOSPACE : GLOB_ABORTED;
    }
    return before == pMatches->size() ? GLOB_NOMATCH : 0;
}

int ORBAEnclosureSysHexGet(const SysPathContext &sys, const char *szPath, unsigned long long *pValue)
{
    char page[kPage];
    if (0 > sys.ReadRaw(szPath, page, sizeof page)) {
        return -1;
    }
    // %llx takes the digits with or without a leading 0x and stops at the first other character;
    // *pValue is left untouched when there are none.
    return 1 == sscanf(page, "%llx", pValue) ? 1 : 0;
}

int ORBAEnclosureDiskIdGetByPath(const char *szPath, int *pDiskId)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_id_get_by_path";
    if (nullptr == szPath || nullptr == pDiskId) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    OrbaSzList pieces{OLIBCSzListAlloc(512)};
    if (!pieces) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (0 > OLIBCStrSep(szPath, ":", pieces.Out())) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "OLIBCStrSep() failed. DiskPath:%s", szPath);
        return -1;
    }
    if (0 == pieces.get()->nItem) {
        return -1;
    }
    const char *szLast = OLIBCSzListGet(pieces.get(), pieces.get()->nItem - 1);
    // Tries a number at each character of the last piece: in "a:b:Slot07" the first hit is at
    // "07", giving 7. Zero never counts as an ID, so "a:b:Slot0" fails.
    for (const char *p = szLast; '\0' != *p; ++p) {
        int n = 0;
        if (1 == sscanf(p, "%d", &n) && 0 != n) {
            *pDiskId = n;
            return 0;
        }
    }
    return -1;
}

int ORBAEnclosureIdGetByPath(const ENCLOSURE_INFO *pInfo, int *pId, const char *szMappingFile)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_id_get_by_path";
    if (nullptr == pInfo || nullptr == pId || nullptr == szMappingFile) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The internal enclosure has the fixed ID 0 and needs neither a device nor the mapping file.
    if (1 == pInfo->isInternal) {
        *pId = 0;
        return 0;
    }
    char szDevice[64] = "";
    if (0 > ORBAEnclosureHandlerSelect(pInfo, szDevice, sizeof szDevice)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureHandlerSelect() failed.");
        return -1;
    }
    // Read only as a regular file: a FIFO planted at the mapping's name would block the reader, and
    // with it every cache writer, for ever.
    UniqueFd fd{open(szMappingFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st{};
    UniqueFile in;
    if (fd && 0 == fstat(fd.get(), &st) && S_ISREG(st.st_mode)) {
        in = OrbaFdOpen(fd, "r");
    }
    char szValue[32] = "";
    int rc = -1;
    // A file that is missing, not regular or not opened ends here with rc still -1, and so shares
    // the log line below with a failed lookup.
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
    } else {
        rc = OLIBCStreamGetKeyValue(in.get(), szDevice, szValue, sizeof szValue, 0);
    }
    if (0 > rc) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "OLIBCFileGetKeyValue() failed. file:%s, dev node:%s", szMappingFile,
                                szDevice);
        return -1;
    }
    // A result of 0 yields no ID either: the call fails without a log line and leaves *pId as it
    // was.
    if (0 == rc) {
        return -1;
    }
    *pId = atoi(szValue);
    return 0;
}
