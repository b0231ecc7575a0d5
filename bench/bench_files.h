// bench/bench_files.h — a scratch folder for the benchmarks, removed when the program ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// Each object owns a fresh folder under /tmp that lives exactly as long as the object; copying is
// off because two owners would each remove the same tree.
class ScratchDir {
public:
    ScratchDir()
    {
        char szTemplate[] = "/tmp/orba-bench-XXXXXX";
        if (nullptr == mkdtemp(szTemplate)) {
            perror("mkdtemp");
            std::abort();
        }
        path_ = szTemplate;
    }
    ~ScratchDir()
    {
        // A failed removal lands in ec and is ignored instead of being thrown out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    std::string File(const std::string &name, const std::string &content) const
    {
        std::string full = path_ + "/" + name;
        FILE *fp = fopen(full.c_str(), "w");
        // fclose is part of the test because buffered bytes may fail only when it flushes them.
        if (nullptr == fp || content.size() != fwrite(content.data(), 1, content.size(), fp) || 0 != fclose(fp)) {
            perror(full.c_str());
            std::abort();
        }
        return full;
    }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace bench
