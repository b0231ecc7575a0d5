// fuzz-links: updater_lib orbacore
// The flash's partition list in the form of /proc/mtd, read into the name table of the flash-device
// partition path. Whatever the text, the table holds exactly the rows a plain reading of the format
// takes, in order and at most fifteen: a line "mtd<digits>:" whose number fits an int, and a name
// between its first and last double quote, not empty and shorter than the name field. Each device is
// /dev/mtd with that number, and each name finds a device again.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_scratch.h"
#include "updater/flash_partition.h"

namespace {

struct Expected {
    std::string name;
    std::string device;
};

std::vector<Expected> Model(std::string_view text)
{
    std::vector<Expected> rows;
    while (!text.empty() && UPDT_MTD_NAME_MAX > rows.size()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = std::string_view::npos == end ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with("mtd")) {
            continue;
        }
        size_t pos = 3;
        unsigned long long number = 0;
        bool fits = true;
        while (pos < line.size() && '0' <= line[pos] && '9' >= line[pos]) {
            number = number * 10 + static_cast<unsigned>(line[pos] - '0');
            fits = fits && INT_MAX >= number;
            number = fits ? number : 0;
            ++pos;
        }
        if (!fits || 3 == pos || pos == line.size() || ':' != line[pos]) {
            continue;
        }
        const size_t open = line.find('"');
        const size_t close = line.rfind('"');
        if (std::string_view::npos == open || close <= open + 1 || UPDT_MTD_NAME_LEN <= close - open - 1) {
            continue;
        }
        rows.push_back({std::string(line.substr(open + 1, close - open - 1)), "/dev/mtd" + std::to_string(number)});
    }
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string text = input.substr(0, input.find('\0'));

    const int rows = UPDTMtdNameTableParse(text.c_str());
    const std::vector<Expected> expected = Model(text);
    Check(rows == gcUpdtMtdName && static_cast<size_t>(rows) == expected.size());
    for (int i = 0; i < rows; ++i) {
        const UPDT_MTD_NAME &row = grgUpdtMtdName[i];
        Check(nullptr != memchr(row.szName, '\0', sizeof(row.szName)) &&
              nullptr != memchr(row.szDevice, '\0', sizeof(row.szDevice)));
        Check(expected[i].name == row.szName && expected[i].device == row.szDevice);
        Check(nullptr != SzUPDTGetDeviceByName(row.szName));
    }
    return 0;
}
