// fuzz-links: updater_lib orbacore
// The checksum-list reader on arbitrary text, read from a file as the verification reads its list. A
// plain model cuts the text into lines (each with its newline when it has one) and each line into its
// fields (runs of non-blanks up to the line's first NUL, each cut at its limit with the rest of a long
// one starting the next field). Every line must come back whole up to its first NUL, of the kind its
// first character gives, with the list's end told right after a last line without newline and at no
// other line. Every line, parsed both as a data line and as a header, gets records that match the
// model's in every byte of every field and in each flag, so a write past one field's limit or a field
// read at the wrong place shows even where it stays inside the record. The walk the verification makes
// (data lines summed until a header, an empty or short line, a total leaving 64 bits or the list's
// end) must stop at the line the model says, for the reason it says, and a header must match the
// totals exactly when the model's own sums say so.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/cksum_line_model.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "updater/cksum/cksum_list.h"

namespace {

using cksum_model::FieldCheck;
using cksum_model::kDataLimits;
using cksum_model::kHeaderLimits;
using cksum_model::ModelFields;

// Decimal text with an optional sign, read up to its first other character.
__int128 ModelValue(const std::string &field)
{
    size_t at = '+' == field[0] || '-' == field[0] ? 1 : 0;
    __int128 value = 0;
    for (; at < field.size() && '0' <= field[at] && '9' >= field[at]; ++at) {
        value = value * 10 + (field[at] - '0');
    }
    return '-' == field[0] ? -value : value;
}

bool ModelFits(__int128 value)
{
    return std::numeric_limits<int64_t>::min() <= value && std::numeric_limits<int64_t>::max() >= value;
}

struct ModelLine {
    std::string text;  // up to the first NUL, the newline included when it comes before one
    bool blNewline;
    cksum::LineKind kind;
};

std::vector<ModelLine> ModelLines(const std::string &list)
{
    std::vector<ModelLine> lines;
    for (size_t at = 0; at < list.size();) {
        const size_t nl = list.find('\n', at);
        const size_t end = std::string::npos == nl ? list.size() : nl + 1;
        const std::string raw = list.substr(at, end - at);
        ModelLine line{raw.substr(0, raw.find('\0')), std::string::npos != nl, cksum::LineKind::Data};
        if (line.text.empty() || '\n' == line.text[0]) {
            line.kind = cksum::LineKind::Empty;
        } else if ('#' == line.text[0]) {
            line.kind = cksum::LineKind::Header;
        }
        lines.push_back(line);
        at = end;
    }
    return lines;
}

// Where the verification's walk over the list stops, and why.
enum class Stop { Empty, ShortData, Overflow, Unended, NoHeader, ShortHeader, HeaderDiffers, HeaderMatches };
struct Walk {
    Stop stop;
    size_t nLines;  // lines read, the one it stopped at included
};

// The walk on the model, the files taken to match their lines: every size and quick sum the list names
// is the one the verification computes.
Walk ModelWalk(const std::vector<ModelLine> &lines)
{
    __int128 sizes = 0;
    __int128 positions = 0;
    __int128 sums = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const ModelLine &line = lines[i];
        if (cksum::LineKind::Empty == line.kind) {
            return {Stop::Empty, i + 1};
        }
        if (cksum::LineKind::Header == line.kind) {
            const std::vector<std::string> fields = ModelFields(line.text.substr(1), kHeaderLimits);
            if (4 != fields.size()) {
                return {Stop::ShortHeader, i + 1};
            }
            const bool blMatches = "Orbacksum" == fields[0] && ModelValue(fields[1]) == sizes &&
                                   ModelValue(fields[2]) == positions && ModelValue(fields[3]) == sums;
            return {blMatches ? Stop::HeaderMatches : Stop::HeaderDiffers, i + 1};
        }
        const std::vector<std::string> fields = ModelFields(line.text, kDataLimits);
        if (5 != fields.size()) {
            return {Stop::ShortData, i + 1};
        }
        sizes += ModelValue(fields[1]);
        positions += ModelValue(fields[3]);
        sums += ModelValue(fields[4]);
        if (!ModelFits(sizes) || !ModelFits(positions) || !ModelFits(sums)) {
            return {Stop::Overflow, i + 1};
        }
        if (!line.blNewline) {
            return {Stop::Unended, i + 1};
        }
    }
    return {Stop::NoHeader, lines.size()};
}

// Both records of one line, each on the heap at its own size and filled with a pattern first, so that
// a byte the parser leaves or a write past the record's end is caught; the line itself is parsed from
// a copy just as long as it is, so a read past its NUL is caught too.
void RecordsCheck(const std::string &text)
{
    auto copy = std::make_unique<char[]>(text.size() + 1);
    memcpy(copy.get(), text.c_str(), text.size() + 1);

    const std::vector<std::string> data = ModelFields(text, kDataLimits);
    auto line = std::make_unique<cksum::DataLine>();
    memset(static_cast<void *>(line.get()), 0x5A, sizeof *line);
    cksum::ParseDataLine(copy.get(), *line);
    FieldCheck(line->szCrc, data, 0);
    FieldCheck(line->szSize, data, 1);
    FieldCheck(line->szName, data, 2);
    FieldCheck(line->szPosition, data, 3);
    FieldCheck(line->szSum, data, 4);
    Check((3 <= data.size()) == line->blNamed);
    Check((5 == data.size()) == line->blComplete);

    const std::vector<std::string> head =
        '#' == text[0] ? ModelFields(text.substr(1), kHeaderLimits) : std::vector<std::string>{};
    auto header = std::make_unique<cksum::HeaderLine>();
    memset(static_cast<void *>(header.get()), 0x5A, sizeof *header);
    Check((4 == head.size()) == cksum::ParseHeaderLine(copy.get(), *header));
    FieldCheck(header->szMagic, head, 0);
    FieldCheck(header->szSizes, head, 1);
    FieldCheck(header->szPositions, head, 2);
    FieldCheck(header->szSums, head, 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The list in this process's own scratch folder: no name in /tmp another user could plant.
    const std::string &path = ScratchFilePath("fuzz_cksum_list");
    const std::string text(reinterpret_cast<const char *>(data), size);
    WriteAll(path, text);
    const std::vector<ModelLine> lines = ModelLines(text);
    const Walk expected = ModelWalk(lines);

    FILE *fp = fopen(path.c_str(), "re");
    if (nullptr == fp) {
        abort();
    }
    cksum::ListReader reader{fp};
    cksum::Totals totals;
    bool blWalking = true;
    Walk walk{Stop::NoHeader, lines.size()};
    for (size_t i = 0; i < lines.size(); ++i) {
        const ModelLine &model = lines[i];
        const cksum::LineKind kind = reader.Next();
        Check(model.kind == kind);
        Check(model.text == reader.Line());
        Check(!model.blNewline == reader.AtEnd());
        RecordsCheck(model.text);
        if (!blWalking) {
            continue;
        }
        // The verification's own steps, on what the reader and the parser give.
        blWalking = false;
        walk.nLines = i + 1;
        if (cksum::LineKind::Empty == kind) {
            walk.stop = Stop::Empty;
        } else if (cksum::LineKind::Header == kind) {
            cksum::HeaderLine header;
            walk.stop = !cksum::ParseHeaderLine(reader.Line(), header) ? Stop::ShortHeader
                        : totals.Matches(header)                       ? Stop::HeaderMatches
                                                                       : Stop::HeaderDiffers;
        } else {
            cksum::DataLine line;
            cksum::ParseDataLine(reader.Line(), line);
            if (!line.blComplete) {
                walk.stop = Stop::ShortData;
            } else if (!cksum::Totals::Add(totals.llPositions, cksum::FieldValue(line.szPosition)) ||
                       !cksum::Totals::Add(totals.llSums, cksum::FieldValue(line.szSum)) ||
                       !cksum::Totals::Add(totals.llSizes, cksum::FieldValue(line.szSize))) {
                walk.stop = Stop::Overflow;
            } else if (reader.AtEnd()) {
                walk.stop = Stop::Unended;
            } else {
                blWalking = true;
            }
        }
    }
    Check(cksum::LineKind::End == reader.Next());
    Check(expected.stop == walk.stop);
    Check(expected.nLines == walk.nLines);
    fclose(fp);
    return 0;
}
