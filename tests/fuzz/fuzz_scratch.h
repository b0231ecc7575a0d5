// tests/fuzz/fuzz_scratch.h — what the file-based fuzz targets share: one scratch file per process,
// reading and writing it whole, and a check that stops the run where an expectation fails.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// The part of an input up to the next NUL (or the end); p moves past it and its NUL.
inline std::string Part(const uint8_t *&p, const uint8_t *end)
{
    if (p == end) {
        return {};  // an empty input may come as a null pointer
    }
    const uint8_t *stop = static_cast<const uint8_t *>(memchr(p, '\0', end - p));
    std::string part(reinterpret_cast<const char *>(p), (nullptr == stop ? end : stop) - p);
    p = nullptr == stop ? end : stop + 1;
    return part;
}

inline void Check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// The path of this process's scratch file, in a folder made from szPrefix and removed again at exit.
// libFuzzer ends without running destructors: scripts/fuzz.sh points TMPDIR at its own folder.
inline const std::string &ScratchFilePath(const char *szPrefix)
{
    struct ScratchFile {
        std::string dir;
        std::string path;
        explicit ScratchFile(const char *szName)
        {
            const char *tmp = getenv("TMPDIR");
            std::string tmpl = std::string(nullptr != tmp && '\0' != tmp[0] ? tmp : "/tmp") + "/" + szName + "XXXXXX";
            if (nullptr == mkdtemp(tmpl.data())) {
                abort();
            }
            dir = tmpl;
            path = dir + "/f";
        }
        ~ScratchFile()
        {
            unlink(path.c_str());
            rmdir(dir.c_str());
        }
    };
    static const ScratchFile scratch(szPrefix);
    return scratch.path;
}

inline std::string ReadAll(const std::string &path)
{
    std::string content;
    FILE *fp = fopen(path.c_str(), "r");
    if (nullptr == fp) {
        return content;
    }
    char buf[4096];
    size_t n;
    while (0 < (n = fread(buf, 1, sizeof(buf), fp))) {
        content.append(buf, n);
    }
    fclose(fp);
    return content;
}

inline void WriteAll(const std::string &path, const std::string &content)
{
    FILE *fp = fopen(path.c_str(), "w");
    if (nullptr == fp) {
        abort();
    }
    fwrite(content.data(), 1, content.size(), fp);
    fclose(fp);
}
