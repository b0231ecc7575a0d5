/*
 * Checks how the running state is read from marker files in /tmp and from /etc/orbainfo.conf, and
 * how a serial line is set up. The state tests run in a child with its own mount namespace, where
 * empty tmpfs mounts hide the real /tmp and /etc. The child hands its result back as text, and the
 * parent compares it, or skips the test when the text is "skip". The serial test needs no such
 * child: a pseudo-terminal stands in for the port.
 */
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/unit/support/child_run.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"
#include "core/capability.h"

namespace {

// What stands at a marker's name before the call.
enum class Planted { Nothing, RootFile, ForeignFile, LinkToRootFile };

// A new file belongs to whoever runs the child, so RootFile holds its promise only under root,
// which the mounts made before it need as well.
void Plant(const char *szPath, Planted what)
{
    switch (what) {
    case Planted::Nothing:
        break;
    case Planted::RootFile:
        testsupport::WriteFile(szPath, "");
        break;
    case Planted::ForeignFile:
        testsupport::WriteFile(szPath, "");
        (void)!chown(szPath, 1000, 1000);
        break;
    case Planted::LinkToRootFile:
        // The link leads to a file that root does own, so an owner check that followed links would
        // accept it.
        testsupport::WriteFile("/tmp/root-owned", "");
        (void)!symlink("/tmp/root-owned", szPath);
        break;
    }
}

struct MarkerCase {
    const char *name;
    // What is planted at /tmp/.systemdr.running; the next field is for /tmp/.systemdr.not.running.
    Planted yes;
    Planted no;
    const char *running;  // /etc/orbainfo.conf, or nullptr for none
    int answer;
};

// googletest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const MarkerCase &c, std::ostream *os) { *os << c.name; }

class SystemDrMarkers : public ::testing::TestWithParam<MarkerCase> {};

// The markers live at fixed names in /tmp and the answer file in /etc: the call runs in a child with
// a mount namespace of its own and empty folders over both.
TEST_P(SystemDrMarkers, OnlyARootOwnedFileCountsAsAMarker)
{
    const MarkerCase &c = GetParam();
    auto run = testsupport::RunInChild([&]() -> std::string {
        // The order matters: without MS_PRIVATE set first on the whole tree, the two tmpfs mounts
        // could spread back to the host's namespace and cover its real /tmp and /etc.
        if (0 != unshare(CLONE_NEWNS) || 0 != mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            0 != mount("none", "/tmp", "tmpfs", 0, nullptr) || 0 != mount("none", "/etc", "tmpfs", 0, nullptr)) {
            return "skip";
        }
        // Planted only after the mounts, or the markers would land in the host's own /tmp.
        Plant("/tmp/.systemdr.running", c.yes);
        Plant("/tmp/.systemdr.not.running", c.no);
        if (nullptr != c.running) {
            testsupport::WriteFile("/etc/orbainfo.conf", c.running);
        }
        return std::to_string(OLIBCConfSystemDrRunning());
    });
    if ("skip" == run.out) {
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    }
    EXPECT_EQ(std::to_string(c.answer), run.out);
}

// In the two trusted rows the file says the opposite of the marker, which shows that the marker
// wins. In the rows with a foreign or linked "no" marker, the file's "yes" still gives 1, so the
// marker was passed over.
INSTANTIATE_TEST_SUITE_P(Planted, SystemDrMarkers, ::testing::Values(
    MarkerCase{"TrustedYes", Planted::RootFile, Planted::Nothing, "runsystemdr=\"no\"\n", 1},
    MarkerCase{"TrustedNo", Planted::Nothing, Planted::RootFile, "runsystemdr=\"yes\"\n", 0},
    MarkerCase{"ForeignYes", Planted::ForeignFile, Planted::Nothing, nullptr, 0},
    MarkerCase{"LinkedYes", Planted::LinkToRootFile, Planted::Nothing, nullptr, 0},
    MarkerCase{"ForeignNoStopsNothing", Planted::Nothing, Planted::ForeignFile, "runsystemdr=\"yes\"\n", 1},
    MarkerCase{"LinkedNoStopsNothing", Planted::Nothing, Planted::LinkToRootFile, "runsystemdr=\"yes\"\n", 1},
    MarkerCase{"FileWhenNone", Planted::Nothing, Planted::Nothing, "runsystemdr=\"yes\"\n", 1}));

// A running-state file that cannot be read (a folder at its name fails the read) is no answer: the
// deciding reader says so, the two-answer one says no, and neither leaves the negative marker that
// later processes would take for the state.
TEST(SystemDrState, AnUnreadFileIsNoAnswerAndMakesNoMarker)
{
    auto run = testsupport::RunInChild([&]() -> std::string {
        if (0 != unshare(CLONE_NEWNS) || 0 != mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            0 != mount("none", "/tmp", "tmpfs", 0, nullptr) || 0 != mount("none", "/etc", "tmpfs", 0, nullptr)) {
            return "skip";
        }
        if (0 != mkdir("/etc/orbainfo.conf", 0755)) {
            return "no folder";
        }
        // Both readers run before the markers are looked for, so a marker made by either of them
        // is seen.
        std::string out = std::to_string(OrbaConfSystemDrAnswer()) + " " + std::to_string(OLIBCConfSystemDrRunning());
        for (const char *marker : {"/tmp/.systemdr.running", "/tmp/.systemdr.not.running"}) {
            out += 0 == access(marker, F_OK) ? std::string(" ") + marker : "";
        }
        return out;
    });
    if ("skip" == run.out) {
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    }
    // A marker left behind would add its path after the two numbers, so this exact text also
    // proves that there is none.
    EXPECT_EQ("-1 0", run.out);
}

TEST(SerialPort, SetsRaw9600Baud8N1WithoutFlowControl)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    struct termios before{};
    tcgetattr(slave, &before);
    // The line first gets the opposite of what is wanted, so the checks below cannot pass on a
    // terminal's defaults.
    before.c_cflag |= CSTOPB | PARENB | CRTSCTS;
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL;
    tcsetattr(slave, TCSANOW, &before);

    ASSERT_EQ(0, OLIBCSerialPortInit(slave));
    struct termios after{};
    ASSERT_EQ(0, tcgetattr(slave, &after));
    EXPECT_EQ(B9600, cfgetispeed(&after));
    EXPECT_EQ(B9600, cfgetospeed(&after));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), after.c_cflag & CSIZE);
    // Clear bits mean one stop bit, no parity and no hardware flow control.
    EXPECT_EQ(0u, after.c_cflag & (CSTOPB | PARENB | CRTSCTS));
    EXPECT_EQ(0u, after.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_NE(0u, after.c_iflag & ICRNL) << "input flags are left as they were";
    close(slave);
    close(master);

    // A descriptor that is not open must be reported as -1.
    EXPECT_EQ(-1, OLIBCSerialPortInit(-1));
}

}  // namespace
