// fuzz-links: orbaenc
// The enclosure firmware fail list and the update record as their readers take them: any text gives
// a list of whole nodes (at most one per section header) or a record answer of 0 or 1, and a record
// read as 1 holds no negative count. The file reader on the same bytes agrees with the text reader.
#include <cstdint>
#include <cstring>
#include <string>

#include "enclosure/fw_records.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

size_t Headers(const std::string &text)
{
    size_t n = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        if ('[' == text[at] && (0 == at || '\n' == text[at - 1])) {
            ++n;
        }
    }
    return n;
}

size_t Count(const ENC_FW_UPDATE_INFO *p)
{
    size_t n = 0;
    for (; nullptr != p; p = p->pNext) {
        Check(nullptr != memchr(p->modelName, '\0', sizeof p->modelName));
        ++n;
    }
    return n;
}

// The name between the first header's brackets, or a fixed one.
std::string FirstSection(const std::string &text)
{
    size_t open = text.find('[');
    size_t close = std::string::npos == open ? open : text.find(']', open);
    return std::string::npos == close ? std::string("500e004aaaaaaa3f") : text.substr(open + 1, close - open - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    ENC_FW_UPDATE_INFO *pList = nullptr;
    Check(0 == ORBAEncFwInfoListParse(text.data(), text.size(), &pList));
    const size_t nodes = Count(pList);
    Check(nodes <= Headers(text));
    ORBAEncFwInfoListFree(pList);

    const std::string &path = ScratchFilePath("encfwrec");
    WriteAll(path, text);
    pList = nullptr;
    Check(0 == ORBAEncFwInfoListGetFromFile(&pList, path.c_str()));
    // Only root's own file is read; another user running the fuzzer reads none.
    Check(0 != geteuid() || nodes == Count(pList));
    ORBAEncFwInfoListFree(pList);

    const std::string section = FirstSection(text);
    ENC_FW_UPDATE_RECORD record{-1, -1, 1};
    int rc = ORBAEnclosureFirmwareUpdateRecordParse(text.data(), text.size(), section.c_str(), &record);
    Check(0 == rc || 1 == rc);
    if (1 == rc) {
        Check(0 <= record.update_times && 0 <= record.update_times_total);
    }
    return 0;
}
