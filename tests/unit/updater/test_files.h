// Small helpers of the updater unit tests: a private temporary folder per test, whole-file reads and
// writes, and a capture of the syslog lines a call writes (mirrored to standard error).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <syslog.h>

namespace updater_test {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "updt.XXXXXX").string();
        if (nullptr == mkdtemp(pattern.data())) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path &path() const { return path_; }
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::string &path, const std::string &content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// syslog lines written while the capture lives, as "<unit>:<line> <text>" lines.
class LogCapture {
public:
    LogCapture()
    {
        openlog("unit", LOG_PERROR | LOG_NDELAY, LOG_USER);
        testing::internal::CaptureStderr();
    }
    ~LogCapture()
    {
        if (!taken_) {
            testing::internal::GetCapturedStderr();
        }
        closelog();
    }
    std::string Take()
    {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

}  // namespace updater_test
