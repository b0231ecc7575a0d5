// The syslog lines that calls write while a capture lives, as "<unit>:<line> <text>" lines: syslog
// mirrors them to standard error, which the capture takes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <syslog.h>

namespace testsupport {

class LogCapture {
public:
    LogCapture()
    {
        openlog("unit", LOG_PERROR | LOG_NDELAY, LOG_USER);
        testing::internal::CaptureStderr();
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    ~LogCapture()
    {
        if (!taken_) {
            testing::internal::GetCapturedStderr();
        }
        openlog(nullptr, 0, LOG_USER);  // later lines are no longer copied to standard error
        closelog();
    }

    // What was logged so far; the capture ends here.
    std::string Take()
    {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

}  // namespace testsupport
