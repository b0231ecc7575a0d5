// A private folder per test, removed with everything in it when the owner goes; ScratchDir is the
// same folder as a gtest fixture, with whole-file helpers named relative to it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/unit/support/files.h"

namespace testsupport {

class TempDir {
public:
    TempDir()
    {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        std::string pattern = ((ec ? std::filesystem::path("/tmp") : base) / "unit.XXXXXX").string();
        if (nullptr == mkdtemp(pattern.data())) {
            ADD_FAILURE() << "mkdtemp " << pattern << " failed";
            return;
        }
        path_ = pattern;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        if (path_.empty()) {
            return;
        }
        // A test may have taken its own folder's permissions away.
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }

    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    // A name inside the folder, as text: it passes as a path too and joins with other text.
    std::string operator/(const std::filesystem::path &rel) const { return (path_ / rel).string(); }

private:
    std::filesystem::path path_;
};

class ScratchDir : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const { return (dir / name).string(); }

    // Writes the file (folders included) and hands back its path.
    std::string Write(const std::string &name, const std::string &content) const
    {
        WriteFile(dir / name, content);
        return Path(name);
    }

    std::string Read(const std::string &name) const { return ReadFile(dir / name); }

    // Everything in the folder: a writer must leave no temporary file behind.
    size_t Entries() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir)) {
            ++n;
        }
        return n;
    }

    TempDir scratch_;
    const std::filesystem::path &dir = scratch_.path();
};

}  // namespace testsupport
