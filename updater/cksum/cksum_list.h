// updater/cksum/cksum_list.h — the reader of the checksum-list text, apart from the checks against the
// files, so that the parser can be driven on its own. Lines are read whole, as the install reads the
// patch's list when it picks a boot file's lines: a long line read in pieces would give the check lines
// the install never wrote (a "#" that starts a piece would end the list there). A field longer than
// its limit is cut there and the rest of it begins the next field.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/guards.h"

namespace cksum {

// The buffer for one line of cksum's own output.
constexpr int kLineSize = 512;
constexpr size_t kNumberFieldLimit = 15;
constexpr size_t kNameFieldLimit = 255;

// Copies the next field (at most `limit` characters) into out, which holds limit + 1 bytes, and moves
// *pp past it. false when the line holds no further field.
bool NextField(const char *&p, char *out, size_t limit);

struct DataLine {
    char szCrc[kNumberFieldLimit + 1];
    char szSize[kNumberFieldLimit + 1];
    char szName[kNameFieldLimit + 1];
    char szPosition[kNumberFieldLimit + 1];  // quick-sum position plus file size
    char szSum[kNumberFieldLimit + 1];
    bool blNamed;     // CRC, size and name are there
    bool blComplete;  // ... and position and sum too
};
void ParseDataLine(const char *szLine, DataLine &line);

struct HeaderLine {
    char szMagic[kNumberFieldLimit + 1];
    char szSizes[kNumberFieldLimit + 1];
    char szPositions[kNumberFieldLimit + 1];
    char szSums[kNumberFieldLimit + 1];
};
// szLine starts with '#'. false when a field is missing.
bool ParseHeaderLine(const char *szLine, HeaderLine &header);

// The three running totals a header must repeat. Add refuses a sum that leaves 64 bits.
struct Totals {
    int64_t llSizes = 0;
    int64_t llPositions = 0;
    int64_t llSums = 0;
    static bool Add(int64_t &total, int64_t value);
    bool Matches(const HeaderLine &header) const;
};

int64_t FieldValue(const char *szField);

// Whether szLine, the first line of cksum's answer (up to kLineSize - 1 bytes), starts with these CRC
// and size fields, compared as text: CKSUM_OK, or CKSUM_ERR_MISMATCH (also for an empty line).
int AnswerMatches(const char *szLine, const char *szCrc, const char *szSize);

enum class LineKind { End, Empty, Header, Data };

// Reads one whole line at a time, however long; Line() holds it up to its first NUL.
class ListReader {
public:
    explicit ListReader(FILE *fp) : fp_(fp) {}
    LineKind Next();
    const char *Line() const { return line_ ? line_.get() : ""; }
    // The list ended (or failed) during the last read: its last line had no newline.
    bool AtEnd() const;
    // The list could not be read to its end: a read error, or a line too long to be held, which
    // getline ends with as it does at the end of the file. What was read is not the whole list.
    bool Failed() const;

private:
    FILE *fp_;
    OrbaUniqueMalloc<char> line_;
    size_t cbLine_ = 0;
    bool failed_ = false;
};

}  // namespace cksum
