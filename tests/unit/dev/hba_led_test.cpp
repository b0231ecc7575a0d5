// The HBA LED handle through its fake: the node is opened read-write, the state goes to the ioctl
// as it stands, every descriptor is closed through the table that opened it, and failures keep
// their errno.
#include "dev/hba_led_testing.h"
#include "tests/fakes/fake_hba_led.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(HbaLed, TheStateGoesToTheNodeOpenedReadWrite)
{
    FakeHbaLeds fake({{"/dev/sas3"}, {"/dev/sas4", -1, EACCES}, {"/dev/sas5", -1, 0, EINVAL}});
    for (int led : {0, 3, 4}) {
        HbaLed node{"/dev/sas3"};
        ASSERT_TRUE(node);
        EXPECT_EQ(0, node.Set(led));
        EXPECT_EQ(led, fake.Node("/dev/sas3")->led) << "the state is passed untranslated";
    }
    EXPECT_EQ((std::vector<std::string>{"open /dev/sas3 rw", "led /dev/sas3 0", "close /dev/sas3",
                                        "open /dev/sas3 rw", "led /dev/sas3 3", "close /dev/sas3",
                                        "open /dev/sas3 rw", "led /dev/sas3 4", "close /dev/sas3"}),
              fake.Calls());
    EXPECT_EQ(0, fake.OpenCount());
}

TEST(HbaLed, FailuresKeepTheirErrno)
{
    FakeHbaLeds fake({{"/dev/sas4", -1, EACCES}, {"/dev/sas5", -1, 0, EINVAL}});
    HbaLed refused{"/dev/sas4"};
    EXPECT_FALSE(refused);
    EXPECT_EQ(EACCES, errno);
    errno = 0;
    EXPECT_EQ(-1, refused.Set(1));
    EXPECT_EQ(EBADF, errno) << "a node that did not open takes no state";
    HbaLed failing{"/dev/sas5"};
    ASSERT_TRUE(failing);
    errno = 0;
    EXPECT_EQ(-1, failing.Set(2));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, fake.Node("/dev/sas5")->led);
    EXPECT_FALSE(HbaLed("/dev/sas9"));
    EXPECT_FALSE(HbaLed(nullptr));
    EXPECT_EQ(1, fake.OpenCount()) << "only sas5 is open yet";
}

TEST(HbaLed, ANodeClosesThroughTheTableThatOpenedIt)
{
    FakeHbaLeds fake({{"/dev/sas1"}});
    const ORBA_HBA_LED_OPS *pFake = nullptr;
    {
        HbaLed node{"/dev/sas1"};
        ASSERT_TRUE(node);
        pFake = ORBAHbaLedOpsInstall(nullptr);  // the Linux calls from here on
        EXPECT_EQ(0, node.Set(2));
    }
    ORBAHbaLedOpsInstall(pFake);
    EXPECT_EQ((std::vector<std::string>{"open /dev/sas1 rw", "led /dev/sas1 2", "close /dev/sas1"}), fake.Calls());
    EXPECT_EQ(0, fake.OpenCount());
}

}  // namespace
