#include "updater/cksum/cksum_read_back.h"
#include "updater/cksum/cksum_check_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <csignal>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/popen.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr int64_t kBuffer = static_cast<int64_t>(cksum::kReadBackBuffer);

std::string RandomBytes(size_t cb)
{
    std::mt19937 gen(static_cast<unsigned>(cb) * 2654435761u + 1);
    std::string s(cb, '\0');
    for (char &c : s) {
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

// The file written and on the disk, so that the cache road may drop its pages.
std::string DiskFile(const TempDir &dir, const std::string &content)
{
    const std::string path = dir / "f";
    WriteFile(path, content);
    UniqueFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    EXPECT_TRUE(fd && 0 == fsync(fd.get()));
    return path;
}

// "CRC SIZE" as coreutils' cksum prints them for the file, named on its command line.
std::string CksumOf(const std::string &path)
{
    FILE *pipe = OLIBCPopen("/usr/bin/cksum", "r", path.c_str(), static_cast<char *>(nullptr));
    if (nullptr == pipe) {
        return "no cksum";
    }
    char szLine[512] = "";
    if (nullptr == fgets(szLine, sizeof szLine, pipe)) {
        szLine[0] = '\0';
    }
    OLIBCPclose(pipe);
    std::istringstream in(szLine);
    std::string crc, size;
    in >> crc >> size;
    return crc + " " + size;
}

// What the tool printed when fed the file read back by the road.
std::string FedCksum(const std::string &path, OrbaDeviceFile::Road road, int *pResult)
{
    OrbaDeviceFile file;
    *pResult = cksum::OpenFromDevice(file, path.c_str(), road);
    if (CKSUM_OK != *pResult) {
        return "";
    }
    char szAnswer[512];
    static const char *const kTool[] = {"/usr/bin/cksum", nullptr};
    *pResult = cksum::FeedTool(kTool, file, szAnswer, sizeof szAnswer);
    std::istringstream in(szAnswer);
    std::string crc, size;
    in >> crc >> size;
    return crc + " " + size;
}

struct SizeCase {
    const char *szName;
    size_t cb;
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.szName; }

class ReadBackSizes : public ::testing::TestWithParam<SizeCase> {};

// cksum fed from the reads gives what it gives for the file itself, on either road, whatever the
// file's length against the blocks and the read buffer.
TEST_P(ReadBackSizes, FeedCksumTheWholeFile)
{
    const SizeCase &c = GetParam();
    TempDir dir;
    const std::string path = DiskFile(dir, RandomBytes(c.cb));
    const std::string expected = CksumOf(path);
    for (OrbaDeviceFile::Road road : {OrbaDeviceFile::Road::Device, OrbaDeviceFile::Road::EmptiedCache}) {
        SCOPED_TRACE(OrbaDeviceFile::Road::Device == road ? "device" : "emptied cache");
        int result = -1;
        EXPECT_EQ(expected, FedCksum(path, road, &result));
        EXPECT_EQ(CKSUM_OK, result);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadBackSizes, ::testing::Values(
    SizeCase{"empty", 0},
    SizeCase{"under_one_block", 100},
    SizeCase{"one_block", 4096},
    SizeCase{"not_a_multiple_of_512", 3 * 4096 + 777},
    SizeCase{"whole_buffers", 2 * cksum::kReadBackBuffer},
    SizeCase{"larger_than_the_buffer", 2 * cksum::kReadBackBuffer + 4096 + 123}));

// The quick sum read back agrees with the one read through the cache, also where its four bytes
// lie across two blocks or two reads, or at the file's short end.
TEST(ReadBack, QuickSumAtEveryKindOfPosition)
{
    TempDir dir;
    const int64_t llSize = 2 * kBuffer + 4096 + 123;
    const std::string path = DiskFile(dir, RandomBytes(static_cast<size_t>(llSize)));
    for (int64_t llAt : {int64_t{0}, int64_t{4094}, kBuffer - 2, kBuffer, llSize - 4, llSize - 1}) {
        SCOPED_TRACE(llAt);
        int64_t llPosDevice = llAt + llSize, llSumDevice = 0, llSizeDevice = 0;
        int64_t llPosCache = llAt + llSize, llSumCache = 0, llSizeCache = 0;
        ASSERT_EQ(CKSUM_OK, cksum::QuickSumFromDevice(path.c_str(), &llPosDevice, &llSumDevice, &llSizeDevice));
        ASSERT_EQ(CKSUM_OK, CksumQuickSum(path.c_str(), &llPosCache, &llSumCache, &llSizeCache));
        EXPECT_EQ(llPosCache, llPosDevice);
        EXPECT_EQ(llSumCache, llSumDevice);
        EXPECT_EQ(llSize, llSizeDevice);
    }
}

// A tool that ends badly, or that stops taking the bytes, gives no answer about the file; the
// broken pipe ends the feed and not the process.
TEST(ReadBack, ToolThatFailsOrStopsReading)
{
    TempDir dir;
    const std::string path = DiskFile(dir, RandomBytes(4 * cksum::kReadBackBuffer));
    for (const char *szTool : {"/bin/false", "/bin/true"}) {
        SCOPED_TRACE(szTool);
        OrbaDeviceFile file;
        ASSERT_EQ(CKSUM_OK, cksum::OpenFromDevice(file, path.c_str()));
        const char *const argv[] = {szTool, nullptr};
        char szAnswer[64];
        EXPECT_EQ(CKSUM_ERR_CKSUM, cksum::FeedTool(argv, file, szAnswer, sizeof szAnswer));
    }
    OrbaDeviceFile file;
    ASSERT_EQ(CKSUM_OK, cksum::OpenFromDevice(file, path.c_str()));
    const char *const missing[] = {"/nonexistent/cksum", nullptr};
    char szAnswer[64];
    EXPECT_EQ(CKSUM_ERR_CKSUM, cksum::FeedTool(missing, file, szAnswer, sizeof szAnswer));
}

// A tool that prints more than a pipe holds before it takes its input is read while it is fed, so
// neither side waits for the other for good; what does not fit the answer is dropped.
TEST(ReadBack, ToolThatPrintsBeforeItReads)
{
    TempDir dir;
    const std::string path = DiskFile(dir, RandomBytes(4 * cksum::kReadBackBuffer));
    OrbaDeviceFile file;
    ASSERT_EQ(CKSUM_OK, cksum::OpenFromDevice(file, path.c_str()));
    const char *const argv[] = {"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\000' x; cat >/dev/null", nullptr};
    char szAnswer[512];
    EXPECT_EQ(CKSUM_OK, cksum::FeedTool(argv, file, szAnswer, sizeof szAnswer));
    EXPECT_EQ(std::string(511, 'x'), szAnswer);
}

// Once the tool has taken the file, its answer is awaited only while it runs, and only so far: a
// process it left behind holding its output, or a tool that prints on and on, holds the read-back no
// longer. Each feed runs in a child that the test ends if it is still held after a limit no feed
// that is not held reaches.
struct HeldCase {
    const char *name;
    const char *script;  // $0: where the tool puts the pid of what it leaves behind
    int result;
    const char *answer;  // none where there is no answer
};

class ReadBackHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(ReadBackHeld, TheFeedEndsWhenTheToolHas)
{
    const HeldCase &c = GetParam();
    TempDir dir;
    const std::string path = DiskFile(dir, RandomBytes(4 * cksum::kReadBackBuffer));
    const std::string left = dir / "left";
    int answer[2];
    ASSERT_EQ(0, pipe2(answer, O_CLOEXEC));  // the tool and what it leaves hold no end of it
    fflush(nullptr);
    pid_t feed = fork();
    ASSERT_LE(0, feed);
    if (0 == feed) {
        close(answer[0]);
        OrbaDeviceFile file;
        const char *const argv[] = {"/bin/sh", "-c", c.script, left.c_str(), nullptr};
        char szAnswer[64] = "";
        const int rc = CKSUM_OK == cksum::OpenFromDevice(file, path.c_str()) ? cksum::FeedTool(argv, file, szAnswer, sizeof szAnswer) : -1;
        const std::string out = std::to_string(rc) + " " + szAnswer;
        _exit(static_cast<ssize_t>(out.size()) == write(answer[1], out.data(), out.size()) ? 0 : 1);
    }
    close(answer[1]);
    int status = -1;
    bool blEnded = false;
    for (int i = 0; i < 120 * 40 && !blEnded; ++i) {
        blEnded = feed == waitpid(feed, &status, WNOHANG);
        if (!blEnded) {
            usleep(25 * 1000);
        }
    }
    if (!blEnded) {
        ADD_FAILURE() << "the feed is held";
        kill(feed, SIGKILL);
        waitpid(feed, &status, 0);
    }
    char buf[128] = "";
    const ssize_t cb = read(answer[0], buf, sizeof buf - 1);
    close(answer[0]);
    if (std::ifstream in{left}; in) {
        for (pid_t pid = 0; in >> pid;) {
            kill(pid, SIGKILL);
        }
    }
    EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
    const std::string got(buf, cb > 0 ? static_cast<size_t>(cb) : 0);
    const std::string rc = std::to_string(c.result) + " ";
    if (nullptr == c.answer) {
        EXPECT_EQ(rc, got.substr(0, rc.size()));
    } else {
        EXPECT_EQ(rc + c.answer, got);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadBackHeld,
    ::testing::Values(
        HeldCase{"ProcessLeftHoldingTheOutput", "cat >/dev/null; echo '42 7'; sleep 600 & echo $! > \"$0\"", CKSUM_OK,
                 "42 7\n"},
        HeldCase{"ToolThatPrintsOn", "cat >/dev/null; exec yes", CKSUM_ERR_CKSUM, nullptr},
        // An answer printed whole is still none when the tool was then killed: it did not end well.
        HeldCase{"ToolKilledAfterItsAnswer", "cat >/dev/null; echo '42 7'; kill -9 $$", CKSUM_ERR_CKSUM, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
