#include "updater/boot_checksum.h"

#include "core/error.h"
#include "updater/cksum/cksum_list.h"
#include "core/all_io.h"
#include "core/fd.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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

}  // namespace

int UPDTChecksumLinesAppend(const char *szList, const char *szName, const char *szOut)
{
    if (nullptr == szList || nullptr == szName || nullptr == szOut || '\0' == *szName) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile in{fopen(szList, "re")};
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    std::string selected;
    int nLines = 0;
    char *line = nullptr;
    size_t cbLine = 0;
    ssize_t len;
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
    bool readFailed = ferror(in.get());
    free(line);
    if (readFailed) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    if (0 == nLines) {
        return 0;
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
