#include "updater/boot_checksum.h"

#include "core/all_io.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/fixed_name.h"
#include "updater/cksum/cksum_list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
