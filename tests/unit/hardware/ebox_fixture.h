// A port-multiplier host for the expansion-unit tests: a host folder with its orba_pm_info, a modelled
// chip behind its orba_pm_gpio, a BIOS device that reports expansion units, every pause recorded
// instead of slept, and a private IPC namespace for the host locks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sched.h>
#include <string>
#include <vector>

#include "core/sleep_testing.h"
#include "hardware/ebox/ebox.h"
#include "tests/fakes/fake_platform_dev.h"
#include "tests/fakes/fake_pm_gpio.h"
#include "tests/unit/updater/test_files.h"

namespace ebox_test {

inline std::vector<uint64_t> &Sleeps()
{
    static std::vector<uint64_t> sleeps;
    return sleeps;
}

inline void RecordSleep(uint64_t us)
{
    Sleeps().push_back(us);
}

// The semaphores these tests make never reach the host's IPC namespace.
class PrivateIpc : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0, unshare(CLONE_NEWIPC)) << "unshare(CLONE_NEWIPC) needs root"; }
};

class EboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousSleep_ = OrbaSleepReplace(RecordSleep);
        Sleeps().clear();
    }
    void TearDown() override { OrbaSleepReplace(previousSleep_); }

    // A host folder (ending in "/") whose orba_pm_info holds the pairs.
    std::string Host(const std::string &name, const std::map<std::string, std::string> &info)
    {
        std::string dir = dir_ / name;
        std::string text;
        for (const auto &[key, value] : info) {
            text += key + "=" + value + "\n";
        }
        updater_test::WriteFile(dir + "/orba_pm_info", text);
        return dir + "/";
    }
    std::string Host(const std::string &name, const char *deviceId, const char *emid, const char *unique,
                     const char *devices = "/dev/sdca,/dev/sdcb")
    {
        return Host(name, {{"deviceid", deviceId}, {"EMID", emid}, {"Unique", unique},
                           {"orba_device_list", devices}, {"vendorid", "1095"}, {"error_handle", "no"}});
    }
    // A filled handle of the host.
    ORBA_EBOX_HANDLE *Handle(const std::string &hostDir, uint32_t hostNo = 1)
    {
        handles_.push_back(std::make_unique<ORBA_EBOX_HANDLE>());
        ORBA_EBOX_HANDLE *h = handles_.back().get();
        EXPECT_EQ(1, ORBAEBoxHandleGet(hostDir.c_str(), h, hostNo)) << hostDir;
        return h;
    }
    FakePmChip &Chip(const std::string &hostDir, bool is9705)
    {
        FakePmChip &chip = gpio_.Chip(hostDir + "orba_pm_gpio");
        chip.is9705 = is9705;
        return chip;
    }

    updater_test::TempDir dir_;
    FakePlatformDev platform_;
    FakePmGpio gpio_;
    std::vector<std::unique_ptr<ORBA_EBOX_HANDLE>> handles_;

private:
    OrbaSleepFn previousSleep_ = nullptr;
};

}  // namespace ebox_test
