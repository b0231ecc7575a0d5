// The enclosure library reads fixed /sys paths. A test that needs a few of them runs its body in a
// forked child with a mount namespace of its own and an empty tmpfs over /sys, plants the entries
// it needs there and hands back what the body printed, standard error included (the SMP failures
// and, with the capture below, the syslog lines go there).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

#include "tests/unit/support/child_run.h"
#include "tests/unit/support/files.h"

namespace enctest {

struct SysRun {
    bool blSkipped = false;
    std::string out;     // what the body returned
    std::string err;     // what went to standard error meanwhile
};

// Runs body() with an empty /sys; "skip" means the namespace could not be made (not root).
template <typename Body>
SysRun WithEmptySys(Body body)
{
    auto run = testsupport::RunInChild([&]() -> std::string {
        if (0 != unshare(CLONE_NEWNS) || 0 != mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            0 != mount("none", "/sys", "tmpfs", 0, nullptr)) {
            return "skip";
        }
        // Standard error goes to a file on the private /sys, read back after the body.
        const char *szErr = "/sys/.stderr";
        int fd = open(szErr, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (0 > fd || 0 > dup2(fd, STDERR_FILENO)) {
            return "skip";
        }
        close(fd);
        openlog("unit", LOG_PERROR | LOG_NDELAY, LOG_USER);
        std::string out = body();
        fflush(stderr);
        return out + '\0' + testsupport::ReadFile(szErr);
    });
    SysRun result;
    if ("skip" == run.out) {
        result.blSkipped = true;
        return result;
    }
    size_t at = run.out.find('\0');
    result.out = run.out.substr(0, at);
    result.err = std::string::npos == at ? "" : run.out.substr(at + 1);
    return result;
}

// An SAS expander as the transport layer shows it: its sas_device entry with the address and its
// sas_expander entry with vendor, product and firmware revision (a null text leaves the file out).
inline void PlantExpander(const std::string &name, unsigned long long address, const char *szRev = "0209",
                          const char *szProduct = "QK4925sas")
{
    char szAddress[32];
    snprintf(szAddress, sizeof szAddress, "0x%016llx\n", address);
    testsupport::WriteFile("/sys/class/sas_device/" + name + "/sas_address", szAddress);
    std::filesystem::create_directories("/sys/class/sas_expander/" + name);
    testsupport::WriteFile("/sys/class/sas_expander/" + name + "/vendor_id", "Orbalith\n");
    if (nullptr != szProduct) {
        testsupport::WriteFile("/sys/class/sas_expander/" + name + "/product_id", std::string(szProduct) + "\n");
    }
    if (nullptr != szRev) {
        testsupport::WriteFile("/sys/class/sas_expander/" + name + "/product_rev", std::string(szRev) + "\n");
    }
}

// The syslog lines of a child's standard error that contain text.
inline bool Logged(const std::string &stderrText, const std::string &text)
{
    return std::string::npos != stderrText.find(text);
}

}  // namespace enctest
