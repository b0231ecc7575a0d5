// tests/fuzz/fuzz_scratch.h — what the file-based fuzz targets share: one scratch file per process,
// reading and writing it whole, and a check that stops the run where an expectation fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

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
