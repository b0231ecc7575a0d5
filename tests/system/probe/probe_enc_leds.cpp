// Disk LEDs of enumerated enclosures: the handlers the enumeration and the cache give each record,
// the head unit's LEDs through scripted /dev/sas<n> nodes, and an expansion unit's LED through its
// scripted SES device. What reached the devices is printed after the result.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "enclosure/disk_led.h"
#include "enclosure/enclosure_list.h"
#include "enclosure/list_cache.h"
#include "tests/fakes/fake_expander.h"
#include "tests/fakes/fake_hba_led.h"
#include "tests/fakes/fake_scsi_dev.h"
#include "tests/system/probe/probe.h"

namespace {

void ExpandersLoad()
{
    if (0 == access("/etc/fake_expander.json", R_OK)) {
        fake_expander::LoadScript("/etc/fake_expander.json");
    }
}

const char *HandlersName(const ENCLOSURE_INFO *pInfo)
{
    if (ORBASetEncDisksByHost == pInfo->fpORBASetEncDisks && ORBASetAllEncDisksByHost == pInfo->fpORBASetAllEncDisks) {
        return "host";
    }
    if (ORBASetEncDisksBySES == pInfo->fpORBASetEncDisks && ORBASetAllEncDisksBySES == pInfo->fpORBASetAllEncDisks) {
        return "ses";
    }
    return nullptr == pInfo->fpORBASetEncDisks && nullptr == pInfo->fpORBASetAllEncDisks ? "none" : "mixed";
}

void HandlersPrint(const char *szFrom, const ENCLOSURE_LIST *pList)
{
    for (const ENCLOSURE_LIST *p = pList; nullptr != p; p = p->pNext) {
        if (nullptr != p->pEncInfo) {
            printf("%s %llx %s\n", szFrom, p->pEncInfo->enclosureUnique, HandlersName(p->pEncInfo));
        }
    }
}

// /dev/sas1 .. /dev/sas64; the one named by szFailing fails its ioctl.
std::vector<FakeHbaLedNode> HostNodes(const char *szFailing)
{
    std::vector<FakeHbaLedNode> nodes;
    for (int n = 1; n <= 64; ++n) {
        FakeHbaLedNode node{"/dev/sas" + std::to_string(n)};
        if (nullptr != szFailing && node.path == szFailing) {
            node.ledErrno = EIO;
        }
        nodes.push_back(node);
    }
    return nodes;
}

// "led <node> <state>" of the host nodes, then "ses <node> element <k> <b0 b1 b2 b3>" for every
// SEND DIAGNOSTIC and the element it selects.
void DevicesPrint(const FakeHbaLeds &leds)
{
    for (const std::string &call : leds.Calls()) {
        if (0 == call.rfind("led ", 0)) {
            printf("%s\n", call.c_str());
        }
    }
    for (const fake_scsi::Command &c : fake_scsi::Commands()) {
        if ("send_diag" != c.call) {
            continue;
        }
        // The selected element's position among the page's elements, overall ones included.
        for (size_t at = 8, k = 0; at + 4 <= c.dataOut.size(); at += 4, ++k) {
            if (c.dataOut[at] & 0x80) {
                printf("ses %s element %zu %02x %02x %02x %02x\n", c.node.c_str(), k, c.dataOut[at],
                       c.dataOut[at + 1], c.dataOut[at + 2], c.dataOut[at + 3]);
            }
        }
    }
}

}  // namespace

ORBA_PROBE_COMMAND(enc_led_handlers, "")
{
    ExpandersLoad();
    ENCLOSURE_LIST *pList = nullptr;
    int rc = ORBAEnclosureListEnum(&pList);
    printf("enum rc %d\n", rc);
    HandlersPrint("enum", pList);
    ORBAEnclosureListFree(pList);
    pList = nullptr;
    rc = ORBAEnclosureListCacheGet(&pList);
    printf("cache rc %d\n", rc);
    HandlersPrint("cache", pList);
    ORBAEnclosureListCacheFree(pList);
    return 0;
}

ORBA_PROBE_COMMAND(enc_led_host_all, "LED [FAILING_NODE]")
{
    ExpandersLoad();
    FakeHbaLeds leds{HostNodes(1 < argc ? argv[1] : nullptr)};
    int rc = ORBAEnclosureDiskLedSetHostAll(static_cast<ORBA_DISK_LED>(atoi(argv[0])));
    printf("rc %d\n", rc);
    DevicesPrint(leds);
    return 0;
}

ORBA_PROBE_COMMAND(enc_led_host_single, "DISK LED [FAILING_NODE]")
{
    ExpandersLoad();
    FakeHbaLeds leds{HostNodes(2 < argc ? argv[2] : nullptr)};
    int rc = ORBAEnclosureDiskLedSetHostSingle(atoi(argv[0]), static_cast<ORBA_DISK_LED>(atoi(argv[1])));
    // A failure's own line has no line break.
    printf("\nrc %d\n", rc);
    DevicesPrint(leds);
    return 0;
}

// The LED of one slot of the enumerated enclosure UNIQUE, through its handler or the ForModel form.
ORBA_PROBE_COMMAND(enc_led_set, "UNIQUE ORDER LED [formodel]")
{
    ExpandersLoad();
    FakeHbaLeds leds{HostNodes(nullptr)};
    ENCLOSURE_LIST *pList = nullptr;
    ENCLOSURE_INFO *pInfo = nullptr;
    if (0 != ORBAEnclosureListEnum(&pList) ||
        0 != ORBAEnclosureGet(pList, &pInfo, strtoull(argv[0], nullptr, 16)) || nullptr == pInfo) {
        printf("no enclosure\n");
        ORBAEnclosureListFree(pList);
        return 1;
    }
    const size_t before = fake_scsi::Commands().size();
    const int order = atoi(argv[1]);
    const auto led = static_cast<ORBA_DISK_LED>(atoi(argv[2]));
    int rc = 3 < argc ? ORBAEnclosureDiskLedSetForModel(pInfo, order, led) : ORBAEnclosureDiskLedSet(pInfo, order, led);
    printf("rc %d commands %zu\n", rc, fake_scsi::Commands().size() - before);
    DevicesPrint(leds);
    ORBAEnclosureListFree(pList);
    return 0;
}
