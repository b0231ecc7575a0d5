// Scratch folders and whole-file reads for the key/value and file unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/error.h"

namespace kvtest {

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvtestXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Path(const std::string &name) const { return (dir / name).string(); }

    std::string Write(const std::string &name, const std::string &content) const
    {
        std::ofstream out(dir / name, std::ios::binary);
        out << content;
        return Path(name);
    }

    std::string Read(const std::string &name) const
    {
        std::ifstream in(dir / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Everything in the folder: a writer must leave no temporary file behind.
    size_t Entries() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir)) {
            ++n;
        }
        return n;
    }

    std::filesystem::path dir;
};

// A failure the test provokes must store this code; a stale one from before must not count.
inline void ClearError() { OLIBCErrSet(OLIBC_ERR_NONE, nullptr, 0); }

}  // namespace kvtest
