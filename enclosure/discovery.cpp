/*
 * Finds SAS expanders and hosts by globbing sysfs, fills a record for one expander, and asks an
 * expander over SMP what is attached to its phys. Names found by the enumerations are plain last
 * path components, and the per-expander calls build their sysfs paths from such a name. The phy
 * query starts from a SAS address instead: it looks up the matching bsg node, sends one DISCOVER
 * LIST request through the transport table, checks the answer and hands it to the parser. The
 * parser returns a heap list that the caller releases with the free function here.
 */
#include "enclosure/discovery.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <vector>

#include "core/error.h"
#include "core/path.h"
#include "dev/sys_roots.h"
#include "enclosure/model_lookup.h"
#include "enclosure/sys_readers.h"
#include "enclosure/transport.h"

namespace {

// The result points into szPath, so it lives only as long as that string. A path ending in a slash
// gives an empty name.
const char *LastComponent(const char *szPath)
{
    const char *p = strrchr(szPath, '/');
    return nullptr == p ? szPath : p + 1;
}

// The last names of the matches into the list: 0, or -1 when it cannot grow.
int LastComponentsPush(const std::vector<std::string> &matches, POLIBSZLIST *ppList)
{
    // Stops at the first failed push and takes back none of the names pushed before it.
    for (const std::string &path : matches) {
        if (0 > OLIBCSzListPush(ppList, LastComponent(path.c_str()))) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

int ORBASESExpanderEnum(POLIBSZLIST *ppList)
{
    static constexpr const char ORBA_UNIT[] = "ses_expander_enum";
    // The list itself must exist already; an empty pointer behind ppList is refused, not filled
    // in.
    if (nullptr == ppList || nullptr == *ppList) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::vector<std::string> found;
    int rc = ORBAEnclosureSysGlob(ORBASysfsOpen(), "class/sas_expander/*", &found);
    // A system without expanders is a normal case: success, with nothing added to the list.
    if (GLOB_NOMATCH == rc) {
        return 0;
    }
    if (0 != rc) {
        return -1;
    }
    return LastComponentsPush(found, ppList);
}

int SASHostEnum(POLIBSZLIST *ppList)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_host_enum";
    if (nullptr == ppList || nullptr == *ppList) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    static constexpr const char kPattern[] = "class/sas_host/host*";
    std::vector<std::string> found;
    int rc = ORBAEnclosureSysGlob(ORBASysfsOpen(), kPattern, &found);
    // Finding no host also ends in 0, but unlike the expander enumeration it is logged first.
    if (0 != rc) {
        ORBA_LOG(LOG_ERR, "failed to use glob to find disk path:/sys/%s", kPattern);
        return GLOB_NOMATCH == rc ? 0 : -1;
    }
    return LastComponentsPush(found, ppList);
}

// Returns 0 as soon as the sg name is in szBuf. Making a missing /dev node afterwards is best
// effort, so 0 does not promise that the node exists.
int ORBASESExpanderDevNodeGet(const char *szExpanderName, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "ses_expander_devnode_get";
    if (nullptr == szExpanderName || nullptr == szBuf || 0 >= cbBuf || !OrbaPathIsSafeComponent(szExpanderName)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szPattern[4096];
    // Leads from the expander through its ports and end devices to one that has an enclosure
    // entry, and on to that device's sg name. A match ending in scsi_generic/sg3 yields "sg3".
    snprintf(szPattern, sizeof szPattern, "%s/%s/device/port-*/end_device-*/target*/*/enclosure/*/device/scsi_generic/*",
             "class/sas_expander", szExpanderName);
    std::vector<std::string> found;
    if (0 != ORBAEnclosureSysGlob(ORBASysfsOpen(), szPattern, &found)) {
        return -1;
    }
    // Relies on 0 from the glob meaning at least one match, since no match comes back as
    // GLOB_NOMATCH. Further matches are ignored.
    const char *szMatch = found[0].c_str();
    const char *szSg = LastComponent(szMatch);
    snprintf(szBuf, cbBuf, "%s", szSg);
    if (!OrbaPathIsSafeComponent(szSg)) {
        return 0;
    }
    char szNode[512];
    if (!OrbaPathJoin(szNode, "/dev", szSg)) {
        return 0;
    }
    struct stat st{};
    // lstat does not follow links, so even a dangling symlink of that name counts as present and
    // is left alone.
    if (0 == lstat(szNode, &st)) {
        return 0;
    }
    // The node is missing: make it from the numbers the kernel shows. Only root may use it, as the
    // devices the system's own rules create.
    char szDevFile[4096];
    if (!OrbaPathJoin(szDevFile, szMatch, "dev")) {
        return 0;
    }
    char szNumbers[64] = "";
    if (0 > ORBAEnclosureFileContentGet(szDevFile, szNumbers, sizeof szNumbers)) {
        ORBA_LOG(LOG_ERR, "Open /sys/%s failed. ", szDevFile);
        return 0;
    }
    // The text has the form major:minor. For "21:3" strtoul stops at the colon with 21, the colon
    // is skipped, and the second call gives 3. An end pointer that has not moved means there were
    // no digits, and then no node is made.
    const char *p = szNumbers;
    while (':' == *p) {
        ++p;
    }
    char *pEnd = nullptr;
    unsigned long ulMajor = strtoul(p, &pEnd, 10);
    if (pEnd == p) {
        return 0;
    }
    p = pEnd;
    while (':' == *p) {
        ++p;
    }
    unsigned long ulMinor = strtoul(p, &pEnd, 10);
    if (pEnd == p) {
        return 0;
    }
    // The result is not looked at: if something else made the node since the lstat, mknod fails
    // with EEXIST and leaves that node as it is.
    mknod(szNode, S_IFCHR | 0600, makedev(ulMajor, ulMinor));
    return 0;
}

// Fills the record step by step, so after -1 it may be partly written and its pNext unset. On
// success pNext is cleared, so a caller has to link the record into a list after this call, not
// before.
int ORBAEnclosureExpanderInfoGet(const char *szExpanderName, EXPANDER_INFO_LIST *pNode, BOOL master)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_expander_info_get";
    if (nullptr == szExpanderName || nullptr == pNode || !OrbaPathIsSafeComponent(szExpanderName)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    pNode->master = master;
    snprintf(pNode->szExpanderName, sizeof pNode->szExpanderName, "%s", szExpanderName);
    if (0 > ORBASESExpanderDevNodeGet(szExpanderName, pNode->szExpanderDevNode, sizeof pNode->szExpanderDevNode)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBASESExpanderDevNodeGet() failed. expandername:%s", szExpanderName);
        return -1;
    }
    char szPath[4096];
    snprintf(szPath, sizeof szPath, "class/sas_device/%s/sas_address", szExpanderName);
    unsigned long long address = 0;
    if (0 > ORBAEnclosureSASAddressGet(szPath, &address)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureSASAddressGet() failed. expandername:%s", szExpanderName);
        return -1;
    }
    if (0 > ORBAEnclosureExpanderModelGet(szExpanderName, pNode->szModelName, sizeof pNode->szModelName)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureExpanderModelGet() failed. expandername:%s", szExpanderName);
        return -1;
    }
    pNode->address = address;
    pNode->expanderID = master ? ORBAEnclosureMasterExpanderModelIdGet(szExpanderName)
                               : ORBAEnclosureSlaveExpanderModelIdGet(szExpanderName);
    pNode->pNext = nullptr;
    return 0;
}

// The revision text is read as hexadecimal: "0012" gives 18. Text that does not start with a hex
// number gives 0 and still counts as success. When the read fails, its result is passed on and
// pVersion is left untouched.
int ORBAEnclosureExpanderFirmwareVersionGet(const char *szExpanderName, unsigned long long *pVersion)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_expander_firmware_version_get";
    if (nullptr == szExpanderName || nullptr == pVersion || !OrbaPathIsSafeComponent(szExpanderName)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szPath[4096];
    snprintf(szPath, sizeof szPath, "class/sas_expander/%s/product_rev", szExpanderName);
    char szRev[8] = "";
    int rc = ORBAEnclosureFileContentGet(szPath, szRev, sizeof szRev);
    if (0 > rc) {
        return rc;
    }
    *pVersion = strtoull(szRev, nullptr, 16);
    return 0;
}

void ORBASMPDiscoverListRequestBuild(unsigned char *pRequest)
{
    // The caller's buffer must have this full length. Clearing it first makes the bytes not set
    // below go out as zero.
    memset(pRequest, 0, ORBA_SMP_DISCOVER_LIST_REQUEST_LEN);
    pRequest[0] = 0x40;  // SMP request
    pRequest[1] = 0x20;  // DISCOVER LIST
    pRequest[2] = 0xFF;  // allocated response length
    pRequest[3] = 6;     // request length in dwords
    pRequest[8] = 0;     // starting phy
    pRequest[9] = ORBA_SMP_DISCOVER_LIST_MAX_DESCRIPTORS;
    pRequest[10] = 0;    // phy filter: all
    pRequest[11] = 1;    // short descriptors
}

// An empty list is a null pointer, so passing one gives -1 though there was nothing to free.
int ORBASMPExpanderPhyListFree(ORBA_SMP_PHY_LIST *pList)
{
    if (nullptr == pList) {
        return -1;
    }
    while (nullptr != pList) {
        // The link has to be read before its node is freed.
        ORBA_SMP_PHY_LIST *pNext = pList->pNext;
        free(pList);
        pList = pNext;
    }
    return 0;
}

// Returns -1 only when memory runs out, and then frees the nodes built so far. A response too
// short for descriptors gives 0 with an empty list. ppList must not be null.
int ORBASMPDiscoverListParse(const unsigned char *pResponse, int cbResponse, ORBA_SMP_PHY_LIST **ppList)
{
    *ppList = nullptr;
    // The count is the device's word: only descriptors that were asked for and that arrived count.
    int nDescriptors = 9 < cbResponse ? pResponse[9] : 0;
    if (ORBA_SMP_DISCOVER_LIST_MAX_DESCRIPTORS < nDescriptors) {
        nDescriptors = ORBA_SMP_DISCOVER_LIST_MAX_DESCRIPTORS;
    }
    // The division drops a descriptor cut off at the end: two and a half arrived count as 2. The
    // test keeps a response shorter than the header from giving a negative count.
    int nArrived = ORBA_SMP_DESCRIPTORS_OFFSET < cbResponse
                       ? (cbResponse - ORBA_SMP_DESCRIPTORS_OFFSET) / ORBA_SMP_SHORT_DESCRIPTOR_LEN
                       : 0;
    if (nArrived < nDescriptors) {
        nDescriptors = nArrived;
    }
    // ppTail holds the address of the link to fill next, first the caller's pointer and then the
    // last node's pNext. This keeps the device's order, and calloc leaves the final pNext null.
    ORBA_SMP_PHY_LIST **ppTail = ppList;
    for (int i = 0; i < nDescriptors; ++i) {
        const unsigned char *d = pResponse + ORBA_SMP_DESCRIPTORS_OFFSET + i * ORBA_SMP_SHORT_DESCRIPTOR_LEN;
        if (0x16 == d[1] || 0x10 == d[1] || 0x80 == d[6]) {
            continue;  // vacant, absent, or not to be used
        }
        auto *pNode = static_cast<ORBA_SMP_PHY_LIST *>(calloc(1, sizeof(ORBA_SMP_PHY_LIST)));
        if (nullptr == pNode) {
            if (nullptr != *ppList) {
                ORBASMPExpanderPhyListFree(*ppList);
            }
            *ppList = nullptr;
            return -1;
        }
        // The request starts at phy 0 without a filter, so the descriptor's index serves as the
        // phy number. Skipped descriptors advance i too: if phy 0 is vacant, the next one is still
        // phy 1.
        pNode->phyId = i;
        // Bits 4 to 6 carry the type: 0x25 gives 2.
        pNode->attachedDevType = (d[2] >> 4) & 0x07;
        pNode->attachedPhyId = d[10];
        unsigned long long address = 0;
        // The address arrives with its highest byte first, so bytes 0x50, 0x01 build up to 0x5001
        // and so on.
        for (int b = 0; b < 8; ++b) {
            address = (address << 8) | d[12 + b];
        }
        pNode->attachedSasAddress = address;
        *ppTail = pNode;
        ppTail = &pNode->pNext;
    }
    return 0;
}

namespace {

// The bsg node of the expander with that SAS address: true with its path, which the SMP initiator
// opens itself, in the system's own /sys.
bool ExpanderBsgFind(unsigned long long sasAddress, char *szBsg, size_t cbBsg)
{
    static constexpr const char kBsgFolder[] = ORBA_SYSFS_ROOT "/class/bsg";
    const SysPathContext sys = ORBASysfsOpen();
    std::vector<std::string> found;
    if (0 != ORBAEnclosureSysGlob(sys, "class/sas_device/expander-*", &found)) {
        return false;
    }
    for (const std::string &device : found) {
        char szPath[64];
        if (!OrbaPathJoin(szPath, device.c_str(), "sas_address")) {
            return false;
        }
        unsigned long long address = 0;
        const int read = ORBAEnclosureSysHexGet(sys, szPath, &address);
        if (0 > read) {
            return false;
        }
        // Only a result of 1 supplies an address to compare. Other non-negative results skip this
        // device, whereas a negative one has already ended the whole search.
        if (1 != read || address != sasAddress) {
            continue;
        }
        const char *szName = LastComponent(device.c_str());
        // sizeof counts the folder's NUL, which stands for the joining slash here. The path is
        // thus at most 1024 characters and fits the caller's 1100 bytes with its own NUL.
        if (1024 < strlen(szName) + sizeof kBsgFolder) {
            return false;
        }
        return OrbaPathJoin(szBsg, cbBsg, kBsgFolder, szName);
    }
    return false;
}

}  // namespace

// Until the parser runs, ppList is not written, so a caller should set its pointer to null
// beforehand and not read it after an early -1.
int ORBASMPExpanderPhyEnum(unsigned long long sasAddress, ORBA_SMP_PHY_LIST **ppList)
{
    if (nullptr == ppList || 0 == sasAddress) {
        return -1;
    }
    char szBsg[1100];
    if (!ExpanderBsgFind(sasAddress, szBsg, sizeof szBsg)) {
        return -1;
    }
    const ORBA_ENC_TRANSPORT_OPS *pOps = ORBAEncTransportOps();
    ORBA_SMP_TARGET target{};
    if (0 != pOps->pfnSmpOpen(szBsg, 0, nullptr, 0, &target, 0)) {
        return -1;
    }
    unsigned char request[ORBA_SMP_DISCOVER_LIST_REQUEST_LEN];
    // Zeroed so that bytes the device never sent read as 0, which matters when no length is
    // reported and the whole buffer is parsed.
    unsigned char response[ORBA_SMP_DISCOVER_LIST_RESPONSE_LEN] = {};
    ORBASMPDiscoverListRequestBuild(request);
    // The received length starts at -1, so a transport that does not report one can be told from
    // an empty answer.
    ORBA_SMP_REQ_RESP exchange{sizeof request, request, sizeof response, response, -1, 0};
    int res = pOps->pfnSmpSend(&target, &exchange, 0);
    // Every error exit while the target is open goes through here, so that it is closed exactly
    // once.
    auto fail = [&]() {
        pOps->pfnSmpClose(&target);
        return -1;
    };
    if (0 != res) {
        fprintf(stderr, "smp_send_req failed, res=%d\n", res);
        fprintf(stderr, "    try adding '-v' option for more debug\n");
        return fail();
    }
    if (0 != exchange.transportErr) {
        fprintf(stderr, "smp_send_req transport_error=%d\n", exchange.transportErr);
        return fail();
    }
    int cbReceived = exchange.cbActResponse;
    // The checks below read the first three bytes, so a reported length under 4 is refused. A
    // negative length passes, as it means unknown.
    if (0 <= cbReceived && 4 > cbReceived) {
        fprintf(stderr, "response too short, len=%d\n", cbReceived);
        return fail();
    }
    // An unknown length, or one larger than the buffer, becomes the buffer's size, which keeps the
    // parser inside response.
    if (0 > cbReceived || static_cast<int>(sizeof response) < cbReceived) {
        cbReceived = sizeof response;
    }
    if (0x41 != response[0]) {
        fprintf(stderr, "expected SMP frame response type, got=0x%x\n", response[0]);
        return fail();
    }
    if (request[1] != response[1]) {
        fprintf(stderr, "Expected function code=0x%x, got=0x%x\n", request[1], response[1]);
        return fail();
    }
    // The exchange is over, so the target is closed before the function result is judged. The
    // returns below must not use fail(), which would close it again.
    pOps->pfnSmpClose(&target);
    if (0 != response[2]) {
        // Result 0x10 fails like the others but prints nothing.
        if (0x10 != response[2]) {
            char szText[128] = "";
            pOps->pfnSmpFuncResStr(response[2], sizeof szText, szText);
            fprintf(stderr, "Discover list result: %s\n", szText);
        }
        return -1;
    }
    return ORBASMPDiscoverListParse(response, cbReceived, ppList);
}
