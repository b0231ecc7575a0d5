// fuzz-links: updater_lib orbacore
// The partition line that sfdisk prints, read for the system-partition size check, and the dotted
// version texts of the version comparison. Whatever the text: the line reader answers 0 with sizes
// that are not negative, or -1; the comparison is antisymmetric and never reads past its copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater/updater_analyze.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string line = input.substr(0, input.find('\0'));

    long long start = -1;
    long long sectors = -1;
    int id = -1;
    int r = RCPartitionLineParse(line.c_str(), &start, &sectors, &id);
    if (0 != r && -1 != r) {
        abort();
    }
    if (0 == r && (0 > start || 0 > sectors)) {
        abort();
    }

    const size_t cut = line.find('\n');
    const std::string a = line.substr(0, cut);
    const std::string b = std::string::npos == cut ? std::string() : line.substr(cut + 1);
    const int ab = UPDTCompareVersion(a.c_str(), b.c_str());
    if (ab != -UPDTCompareVersion(b.c_str(), a.c_str()) || 0 != UPDTCompareVersion(a.c_str(), a.c_str())) {
        abort();
    }
    return 0;
}
