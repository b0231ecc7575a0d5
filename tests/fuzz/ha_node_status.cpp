// fuzz-links: orbaha orbacore
// The node-status file the HA daemon writes (/tmp/ha/ha_node_status) as the node-state questions read
// it: lines of a host name, a colon and the host's state words. Every host name of the input (all text
// before a line's first colon, as it stands) gets the bits of the words its last line holds after that
// colon, and nothing but those six bits; a name the file does not hold gets 0; the node status drawn
// from any of them is one of the eight. In a private root (tests/fuzz/private_root.h, with a /tmp of
// its own) the file is written at its fixed path and asked through HANodeCrmStatusGet as well.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>

#include "ha/ha_status.h"
#include "ha/ha_types.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "tests/fuzz/private_root.h"

namespace {

constexpr int kAllBits = HA_CRM_UNCLEAN | HA_CRM_ONLINE | HA_CRM_OFFLINE | HA_CRM_STANDBY | HA_CRM_ONFAIL |
                         HA_CRM_PENDING;
constexpr size_t kAskedMax = 4;

int WordBits(std::string_view words)
{
    static const std::pair<const char *, int> kWords[] = {
        {"UNCLEAN", HA_CRM_UNCLEAN}, {"ONLINE", HA_CRM_ONLINE}, {"OFFLINE", HA_CRM_OFFLINE},
        {"STANDBY", HA_CRM_STANDBY}, {"ONFAIL", HA_CRM_ONFAIL}, {"PENDING", HA_CRM_PENDING}};
    int bits = 0;
    for (const auto &[szWord, bit] : kWords) {
        if (std::string_view::npos != words.find(szWord)) {
            bits |= bit;
        }
    }
    return bits;
}

// The file's rule, line by line: the last line of a host wins.
std::map<std::string, int> Expected(std::string_view text)
{
    std::map<std::string, int> table;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (std::string_view::npos == end) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        const size_t colon = line.find(':');
        if (std::string_view::npos != colon) {
            table[std::string(line.substr(0, colon))] = WordBits(line.substr(colon + 1));
        }
        start = end + 1;
    }
    return table;
}

// The private root's /tmp made a tmpfs of this process's own, with root's /tmp/ha in it.
bool OwnTmp()
{
    static const bool ready = PrivateFolderMount("/tmp", "mode=1777") &&
                              0 == mkdir(HA_TMP_DIR, 0755);
    return ready;
}

int Expect(const std::map<std::string, int> &table, const std::string &host)
{
    const auto found = table.find(host);
    return table.end() == found ? 0 : found->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::map<std::string, int> expected = Expected(text);
    const std::map<std::string, int> parsed = HANodeStatusTableParse(text);
    Check(expected == parsed);
    for (const auto &[host, bits] : parsed) {
        Check(0 == (bits & ~kAllBits));
        Check(std::string::npos == host.find('\n') && std::string::npos == host.find(':'));
        const int status = HANodeStatusFromCrm(bits);
        Check(HA_NODE_STATUS_UNKNOWN <= status && HA_NODE_STATUS_ERROR >= status);
        Check(nullptr != HANodeStatusNameGet(status));
    }
    if (!OwnTmp()) {
        return 0;
    }
    WriteAll(HA_NODE_STATUS_FILE, text);
    // A host is asked by its C name: one with a NUL in it is asked as the text before the NUL.
    size_t asked = 0;
    for (const auto &entry : expected) {
        if (kAskedMax == asked++) {
            break;
        }
        const std::string host = entry.first.substr(0, entry.first.find('\0'));
        Check(Expect(expected, host) == HANodeCrmStatusGet(host.c_str()));
    }
    Check(Expect(expected, "fuzz-no-such-host") == HANodeCrmStatusGet("fuzz-no-such-host"));
    return 0;
}
