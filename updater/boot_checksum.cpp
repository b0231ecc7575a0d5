#include "updater/boot_checksum.h"

#include "core/all_io.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/fixed_name.h"
#include "core/popen.h"
#include "updater/cksum/cksum_list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "boot_checksum";

namespace {

// The name field as the verification reads it (same field limits), so a selected line names the
// file the verification will check. Empty for the header and for lines without a name.
std::string NameField(const std::string &line)
{
    if (line.empty() || '#' == line.front()) {
        return {};
    }
    cksum::DataLine fields{};
    cksum::ParseDataLine(line.c_str(), fields);
    return fields.blNamed ? std::string(fields.szName) : std::string();
}

// The lines of szList named szName, each ending in a newline, into selected: their number, or -1
// with the error state set.
int SelectLines(const char *szList, const char *szName, std::string &selected)
{
    if (nullptr == szList || nullptr == szName || '\0' == *szName) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile in{fopen(szList, "re")};
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    int nLines = 0;
    char *line = nullptr;
    size_t cbLine = 0;
    ssize_t len;
    try {
        while (0 < (len = getline(&line, &cbLine, in.get()))) {
            std::string text(line, len);
            if (NameField(text) == szName) {
                selected.append(text);
                if ('\n' != text.back()) {
                    selected.push_back('\n');
                }
                ++nLines;
            }
        }
    } catch (const std::bad_alloc &) {
        // A line that cannot be copied for want of memory fails the selection, as one too long for getline does.
        free(line);
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A line too long to be held ends getline as the end of the file does, without marking the stream.
    bool readFailed = ferror(in.get()) || !feof(in.get());
    free(line);
    if (readFailed) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    return nLines;
}

}  // namespace

int UPDTChecksumLinesAppendFd(const char *szList, const char *szName, int fdOut)
{
    if (0 > fdOut) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string selected;
    int nLines = SelectLines(szList, szName, selected);
    if (0 < nLines && !OrbaWriteAll(fdOut, selected.data(), selected.size())) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    return nLines;
}

int UPDTChecksumLinesAppend(const char *szList, const char *szName, const char *szOut)
{
    if (nullptr == szOut) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string selected;
    int nLines = SelectLines(szList, szName, selected);
    if (0 >= nLines) {
        return nLines;  // no line to add leaves no file behind
    }
    UniqueFd out{open(szOut, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (!out) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    if (!OrbaWriteAll(out.get(), selected.data(), selected.size()) || 0 != out.Close()) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
    return nLines;
}

int UPDTChecksumListCreate(const char *szPath)
{
    if (nullptr == szPath || '\0' == *szPath) {
        errno = EINVAL;
        return -1;
    }
    return OrbaFixedFileCreate(szPath, O_WRONLY | O_APPEND);
}

bool UPDTCksumLine(const char *szPath, char *szLine, size_t cbLine)
{
    FILE *pipe = OLIBCPopen("/usr/bin/cksum", "r", "-o", "3", szPath, static_cast<char *>(nullptr));
    if (nullptr == pipe) {
        ORBA_LOG(LOG_ERR, "cksum popen failed!");
        return false;
    }
    szLine[0] = '\0';
    char szBuf[1024];
    while (nullptr != fgets(szBuf, sizeof szBuf, pipe)) {
        szBuf[strcspn(szBuf, "\n")] = '\0';
        snprintf(szLine, cbLine, "%s", szBuf);
    }
    int status = OLIBCPcloseExit(pipe);
    // An empty CRC field would make a line that never verifies.
    if (0 != status || '\0' == szLine[0]) {
        ORBA_LOG(LOG_ERR, "cksum of %s failed (status %d)", szPath, status);
        return false;
    }
    return true;
}

UpdtListed UPDTChecksumListedCompare(const char *szList, const char *szName, const char *szCrc, const char *szSize,
                                     cksum::DataLine *pDiffering)
{
    if (nullptr == szList || nullptr == szCrc || nullptr == szSize) {
        return UpdtListed::Unreadable;
    }
    if (0 != access(szList, F_OK) && ENOENT == errno) {
        return UpdtListed::None;
    }
    std::string selected;
    int nLines = SelectLines(szList, szName, selected);
    if (0 > nLines) {
        return UpdtListed::Unreadable;
    }
    if (0 == nLines) {
        return UpdtListed::None;
    }
    for (size_t at = 0; at < selected.size();) {
        size_t end = selected.find('\n', at);
        std::string line = selected.substr(at, end - at);
        at = end + 1;
        cksum::DataLine fields{};
        cksum::ParseDataLine(line.c_str(), fields);
        if (0 != strcmp(fields.szCrc, szCrc) || 0 != strcmp(fields.szSize, szSize)) {
            if (nullptr != pDiffering) {
                *pDiffering = fields;
            }
            return UpdtListed::Differs;
        }
    }
    return UpdtListed::Match;
}

bool UPDTChecksumListAgrees(const char *szList, const char *szName, const char *szCrc, const char *szSize)
{
    cksum::DataLine listed{};
    switch (UPDTChecksumListedCompare(szList, szName, szCrc, szSize, &listed)) {
    case UpdtListed::None:
    case UpdtListed::Match:
        return true;
    case UpdtListed::Differs:
        ORBA_LOG(LOG_ERR, "%s does not match its line in %s: CRC %s size %s, listed CRC %s size %s", szName, szList,
                 '\0' != szCrc[0] ? szCrc : "-", '\0' != szSize[0] ? szSize : "-", listed.szCrc, listed.szSize);
        return false;
    case UpdtListed::Unreadable:
        break;
    }
    ORBA_LOG(LOG_ERR, "Failed to read %s [0x%04X %s:%d]", szList, OLIBCErrGet(), OLIBCErrorGetFile(),
             OLIBCErrorGetLine());
    return false;
}

bool UPDTChecksumListAgreesFile(const char *szList, const char *szName, const char *szPath)
{
    // An empty CRC is never a listed one: the first look only tells whether a line names the file.
    if (UpdtListed::Differs != UPDTChecksumListedCompare(szList, szName, "", "")) {
        return UPDTChecksumListAgrees(szList, szName, "", "");
    }
    char szLine[1024];
    cksum::DataLine measured{};
    if (UPDTCksumLine(szPath, szLine, sizeof szLine)) {
        cksum::ParseDataLine(szLine, measured);
    }
    return UPDTChecksumListAgrees(szList, szName, measured.szCrc, measured.szSize);
}
