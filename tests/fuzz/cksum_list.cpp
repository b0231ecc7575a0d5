// fuzz-links: updater_lib orbacore
// The checksum-list reader on arbitrary text: lines through the 512-byte reader, data lines split and
// summed the way the verification sums them, the header checked against the totals. The fields must
// stay within their limits and no total may leave 64 bits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater/cksum/cksum_list.h"

namespace {
void Require(bool condition)
{
    if (!condition) {
        abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (0 == size) {
        return 0;
    }
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (nullptr == fp) {
        return 0;
    }
    cksum::ListReader reader{fp};
    cksum::Totals totals;
    for (bool blMore = true; blMore;) {
        switch (reader.Next()) {
        case cksum::LineKind::End:
        case cksum::LineKind::Empty:
            blMore = false;
            break;
        case cksum::LineKind::Header: {
            cksum::HeaderLine header;
            if (cksum::ParseHeaderLine(reader.Line(), header)) {
                Require(cksum::kNumberFieldLimit >= strlen(header.szMagic));
                Require(cksum::kNumberFieldLimit >= strlen(header.szSums));
                (void)totals.Matches(header);
            }
            blMore = false;
            break;
        }
        case cksum::LineKind::Data: {
            cksum::DataLine line;
            cksum::ParseDataLine(reader.Line(), line);
            Require(cksum::kNumberFieldLimit >= strlen(line.szCrc));
            Require(cksum::kNameFieldLimit >= strlen(line.szName));
            Require(cksum::kNumberFieldLimit >= strlen(line.szSum));
            Require(!line.blComplete || line.blNamed);
            if (!line.blComplete || !cksum::Totals::Add(totals.llPositions, cksum::FieldValue(line.szPosition)) ||
                !cksum::Totals::Add(totals.llSizes, cksum::FieldValue(line.szSize)) ||
                !cksum::Totals::Add(totals.llSums, cksum::FieldValue(line.szSum)) || reader.AtEnd()) {
                blMore = false;
            }
            break;
        }
        }
    }
    fclose(fp);
    return 0;
}
