/*
 * Takes the checksum list apart: ListReader fetches a line and tells its kind, ParseDataLine or
 * ParseHeaderLine splits it with NextField, and Totals holds the sums a header is compared with.
 * The parsers cut fields as text only; numbers come from FieldValue. Next must run before Line has
 * anything to show.
 */
#include "updater/cksum/cksum_list.h"

#include <cstdlib>
#include <cstring>

namespace cksum {

namespace {
bool IsBlank(char c)
{
    return ' ' == c || '\t' == c || '\n' == c || '\r' == c || '\v' == c || '\f' == c;
}
}  // namespace

// With limit 15, "12345678901234567" gives "123456789012345" and the next call gives "67". At the
// end of the line out becomes "" and the result is false.
bool NextField(const char *&p, char *out, size_t limit)
{
    while (IsBlank(*p)) {
        ++p;
    }
    size_t n = 0;
    while ('\0' != *p && !IsBlank(*p) && n < limit) {
        out[n++] = *p++;
    }
    out[n] = '\0';
    return 0 < n;
}

void ParseDataLine(const char *szLine, DataLine &line)
{
    line = DataLine{};
    const char *p = szLine;
    line.blNamed = NextField(p, line.szCrc, kNumberFieldLimit) && NextField(p, line.szSize, kNumberFieldLimit) &&
                   NextField(p, line.szName, kNameFieldLimit);
    line.blComplete = line.blNamed && NextField(p, line.szPosition, kNumberFieldLimit) &&
                      NextField(p, line.szSum, kNumberFieldLimit);
}

bool ParseHeaderLine(const char *szLine, HeaderLine &header)
{
    header = HeaderLine{};
    if ('#' != szLine[0]) {
        return false;
    }
    const char *p = szLine + 1;
    return NextField(p, header.szMagic, kNumberFieldLimit) && NextField(p, header.szSizes, kNumberFieldLimit) &&
           NextField(p, header.szPositions, kNumberFieldLimit) && NextField(p, header.szSums, kNumberFieldLimit);
}

int64_t FieldValue(const char *szField)
{
    // At most 15 characters: strtoll cannot leave the range.
    return strtoll(szField, nullptr, 10);
}

// On overflow the builtin still stores the wrapped value, so total is of no use after false.
bool Totals::Add(int64_t &total, int64_t value)
{
    return !__builtin_add_overflow(total, value, &total);
}

bool Totals::Matches(const HeaderLine &header) const
{
    return 0 == strcmp(header.szMagic, "Orbacksum") && FieldValue(header.szSizes) == llSizes &&
           FieldValue(header.szPositions) == llPositions && FieldValue(header.szSums) == llSums;
}

LineKind ListReader::Next()
{
    // getline may move the buffer while growing it, so ownership is handed over for the call and
    // taken back even when it fails.
    char *pLine = line_.release();
    ssize_t cch = getline(&pLine, &cbLine_, fp_);
    line_.reset(pLine);
    if (0 >= cch) {
        failed_ = failed_ || 0 == feof(fp_);
        if (line_) {
            line_.get()[0] = '\0';
        }
        return LineKind::End;
    }
    const char *szLine = line_.get();
    if ('\n' == szLine[0] || '\0' == szLine[0]) {
        return LineKind::Empty;
    }
    return '#' == szLine[0] ? LineKind::Header : LineKind::Data;
}

bool ListReader::AtEnd() const
{
    return 0 != feof(fp_) || 0 != ferror(fp_);
}

bool ListReader::Failed() const
{
    return failed_ || 0 != ferror(fp_);
}

}  // namespace cksum
