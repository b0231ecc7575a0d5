// Makes a folder the working folder for the life of the owner and returns to the one before.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace testsupport {

class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path &dir) : back_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        EXPECT_LE(0, back_) << "cannot hold the working folder";
        entered_ = 0 <= back_ && 0 == chdir(dir.c_str());
        EXPECT_TRUE(entered_) << "cannot enter " << dir;
    }
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;
    ~ScopedCwd()
    {
        if (0 <= back_) {
            EXPECT_EQ(0, fchdir(back_));
            close(back_);
        }
    }

    // False when the folder could not be entered (the test has failed then).
    bool entered() const { return entered_; }

private:
    int back_;
    bool entered_ = false;
};

}  // namespace testsupport
