#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/capability.h"

namespace {

TEST(SerialPort, SetsRaw9600Baud8N1WithoutFlowControl)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    struct termios before{};
    tcgetattr(slave, &before);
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
    EXPECT_EQ(0u, after.c_cflag & (CSTOPB | PARENB | CRTSCTS));
    EXPECT_EQ(0u, after.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_NE(0u, after.c_iflag & ICRNL) << "input flags are left as they were";
    close(slave);
    close(master);

    EXPECT_EQ(-1, OLIBCSerialPortInit(-1));
}

}  // namespace
