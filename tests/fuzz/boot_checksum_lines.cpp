// fuzz-links: updater_lib orbacore
// Picking a boot file's lines out of an arbitrary checksum list. A plain model splits each line into
// its fields (runs of non-blanks up to the line's first NUL, each cut at its limit with the rest of a
// long one starting the next field): every line of the list gets a record from the parser that
// matches the model's in every byte of every field and in both flags, so a write past one field's
// limit or a field read at the wrong place shows even where it stays inside the record; the lines
// taken are exactly the list's lines (not the header) whose third field is the file's name, in list
// order and each ending in a newline, and the count returned is their number.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/fuzz/cksum_line_model.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "updater/boot_checksum.h"
#include "updater/cksum/cksum_list.h"

namespace {

using cksum_model::FieldCheck;

// The fields of the line up to its first NUL.
std::vector<std::string> ModelFields(const std::string &line)
{
    return cksum_model::ModelFields(line.substr(0, line.find('\0')), cksum_model::kDataLimits);
}

void RecordCheck(const std::string &line)
{
    const std::vector<std::string> model = ModelFields(line);
    // On the heap at its own size, so that a write past the record's end is caught too.
    auto *record = new cksum::DataLine;
    memset(static_cast<void *>(record), 0x5A, sizeof *record);
    cksum::ParseDataLine(line.c_str(), *record);
    FieldCheck(record->szCrc, model, 0);
    FieldCheck(record->szSize, model, 1);
    FieldCheck(record->szName, model, 2);
    FieldCheck(record->szPosition, model, 3);
    FieldCheck(record->szSum, model, 4);
    Check((3 <= model.size()) == record->blNamed);
    Check((5 <= model.size()) == record->blComplete);
    delete record;
}

// The list's lines, each with its newline when it has one.
std::vector<std::string> ModelLines(const std::string &list)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < list.size();) {
        const size_t nl = list.find('\n', at);
        const size_t end = std::string::npos == nl ? list.size() : nl + 1;
        lines.push_back(list.substr(at, end - at));
        at = end;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Both files in this process's own scratch folder: no name in /tmp another user could plant.
    const std::string &list = ScratchFilePath("fuzz_boot_checksum");
    const std::string out = list + ".out";
    const std::string text(reinterpret_cast<const char *>(data), size);
    WriteAll(list, text);
    const std::vector<std::string> lines = ModelLines(text);
    for (const std::string &line : lines) {
        RecordCheck(line);
    }
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.orba"}) {
        std::string expected;
        int nExpected = 0;
        for (const std::string &line : lines) {
            const std::vector<std::string> fields = ModelFields(line);
            if ('#' != line[0] && 3 <= fields.size() && fields[2] == name) {
                expected += line.back() == '\n' ? line : line + "\n";
                ++nExpected;
            }
        }
        unlink(out.c_str());
        const int n = UPDTChecksumLinesAppend(list.c_str(), name, out.c_str());
        Check(nExpected == n);
        Check((0 < n) == (0 == access(out.c_str(), F_OK)));
        Check(ReadAll(out) == expected);
    }
    unlink(out.c_str());
    return 0;
}
