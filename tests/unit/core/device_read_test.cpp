#include "core/device_read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/magic.h>
#include <random>
#include <string>
#include <utility>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/error.h"
#include "core/fd.h"
#include "tests/unit/support/error_state.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::ClearError;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr size_t kBuffer = kOrbaDeviceReadBuffer;

std::string RandomBytes(size_t cb, unsigned seed = 1)
{
    std::mt19937 gen(static_cast<unsigned>(cb) * 2654435761u + seed);
    std::string s(cb, '\0');
    for (char &c : s) {
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

// The file written and on the disk, so that the cache road may drop its pages.
std::string DiskFile(const std::string &path, const std::string &content)
{
    WriteFile(path, content);
    UniqueFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    EXPECT_TRUE(fd && 0 == fsync(fd.get()));
    return path;
}

// The file is read directly where the filesystem can: on the disk the unit tests run on it can.
TEST(DeviceRead, TakesTheDirectRoadWhereTheFilesystemHasIt)
{
    TempDir dir;
    const std::string path = DiskFile(dir / "f", "kernel");
    OrbaDeviceFile file;
    ASSERT_EQ(0, file.Open(path.c_str()));
    EXPECT_TRUE(file.Direct());
    EXPECT_NE(0, fcntl(file.Fd(), F_GETFL) & O_DIRECT);
    EXPECT_EQ(6, file.Size());
}

// Through the cache only once none of the file's pages is left there: a page that a process keeps
// mapped is never dropped, and the read is refused.
TEST(DeviceRead, EmptiedCacheRoadRefusesAFileWithPagesLeft)
{
    TempDir dir;
    const std::string content = RandomBytes(3 * 4096);
    const std::string path = DiskFile(dir / "f", content);
    UniqueFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    void *map = mmap(nullptr, content.size(), PROT_READ, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(MAP_FAILED, map);
    volatile unsigned char touched = static_cast<const unsigned char *>(map)[4096];
    (void)touched;
    {
        LogCapture capture;
        OrbaDeviceFile file;
        ClearError();
        EXPECT_EQ(-1, file.Open(path.c_str(), OrbaDeviceFile::Road::EmptiedCache));
        EXPECT_EQ(EBUSY, errno);
        EXPECT_EQ(OLIBC_ERR_READ, OLIBCErrGet());
        EXPECT_NE(std::string::npos, capture.Take().find("cannot be read from the device: pages of it stay cached"));
        // The direct road reads the device whatever is mapped.
        EXPECT_EQ(0, file.Open(path.c_str(), OrbaDeviceFile::Road::Device));
    }
    munmap(map, content.size());
    OrbaDeviceFile file;
    EXPECT_EQ(0, file.Open(path.c_str(), OrbaDeviceFile::Road::EmptiedCache));
}

TEST(DeviceRead, OnlyARegularFileIsOpened)
{
    TempDir dir;
    const std::string path = DiskFile(dir / "f", "kernel");
    const std::string link = dir / "link";
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    OrbaDeviceFile file;
    for (const std::string &bad : {link, std::string(dir.path()), std::string(dir / "missing")}) {
        SCOPED_TRACE(bad);
        ClearError();
        EXPECT_EQ(-1, file.Open(bad.c_str()));
        EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
    }
    EXPECT_EQ(0, file.Open(link.c_str(), OrbaDeviceFile::Road::Device, true));
}

// A filesystem that keeps its files in memory has no device behind its cache: the file is read as
// it stands there, on every kernel (whether or not it takes O_DIRECT).
TEST(DeviceRead, AFileKeptInMemoryIsReadWhereItIs)
{
    struct statfs sfs;
    if (0 != statfs("/dev/shm", &sfs) || TMPFS_MAGIC != static_cast<unsigned long>(sfs.f_type)) {
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    }
    char szDir[] = "/dev/shm/unit.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szDir));
    const std::string path = std::string(szDir) + "/f";
    const std::string content = RandomBytes(kBuffer + 100);
    WriteFile(path, content);
    const std::string source = DiskFile(std::string(szDir) + "/source", content);
    OrbaDeviceFile file;
    EXPECT_EQ(0, file.Open(path.c_str()));
    EXPECT_FALSE(file.Direct());
    EXPECT_EQ(0, OrbaSameOnDevice(path.c_str(), source.c_str()));
    unlink(path.c_str());
    unlink(source.c_str());
    rmdir(szDir);
}

// The file as the device holds it against its source: the same bytes pass, whatever the length
// against the blocks and the read buffer; a byte or a length that differs anywhere, or a file that
// cannot be read, fails with EIO or the open's reason.
struct SameCase {
    const char *szName;
    size_t cbTarget;
    size_t cbSource;
    long llFlipAt;  // the byte of the source made to differ, or -1
    int result;
    int err;
};

void PrintTo(const SameCase &c, std::ostream *os) { *os << c.szName; }

class SameOnDevice : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameOnDevice, AgreesOnlyWithTheSameBytes)
{
    const SameCase &c = GetParam();
    TempDir dir;
    const std::string content = RandomBytes(std::max(c.cbTarget, c.cbSource));
    const std::string target = DiskFile(dir / "target", content.substr(0, c.cbTarget));
    std::string other = content.substr(0, c.cbSource);
    if (0 <= c.llFlipAt) {
        other[static_cast<size_t>(c.llFlipAt)] = static_cast<char>(other[static_cast<size_t>(c.llFlipAt)] ^ 0x01);
    }
    const std::string source = dir / "source";
    WriteFile(source, other);
    LogCapture capture;
    ClearError();
    errno = 0;
    EXPECT_EQ(c.result, OrbaSameOnDevice(target.c_str(), source.c_str()));
    if (0 != c.result) {
        EXPECT_EQ(c.err, errno);
        EXPECT_EQ(OLIBC_ERR_READ, OLIBCErrGet());
        EXPECT_NE("", capture.Take());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameOnDevice,
    ::testing::Values(SameCase{"empty", 0, 0, -1, 0, 0}, SameCase{"under_one_block", 100, 100, -1, 0, 0},
                      SameCase{"not_a_multiple_of_512", 3 * 4096 + 777, 3 * 4096 + 777, -1, 0, 0},
                      SameCase{"larger_than_the_buffer", 2 * kBuffer + 4096 + 123, 2 * kBuffer + 4096 + 123, -1, 0, 0},
                      SameCase{"first_byte_differs", 4096, 4096, 0, -1, EIO},
                      SameCase{"last_byte_differs", 2 * kBuffer + 123, 2 * kBuffer + 123, 2 * kBuffer + 122, -1, EIO},
                      SameCase{"byte_in_a_later_buffer_differs", 2 * kBuffer, 2 * kBuffer, kBuffer + 5, -1, EIO},
                      SameCase{"source_longer", 4096, 4097, -1, -1, EIO},
                      SameCase{"source_shorter", 4096, 4095, -1, -1, EIO},
                      SameCase{"target_empty_source_not", 0, 10, -1, -1, EIO}),
    [](const auto &info) { return std::string(info.param.szName); });

// Neither side is taken at a link or at a name that is missing; each failure says which side.
TEST(SameOnDeviceNames, ALinkOrAMissingFileIsNoAgreement)
{
    TempDir dir;
    const std::string target = DiskFile(dir / "target", "kernel");
    const std::string source = dir / "source";
    WriteFile(source, "kernel");
    const std::string link = dir / "link";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    LogCapture capture;
    const std::string missing = dir / "missing";
    const std::string folder = dir.path();
    using Names = std::pair<std::string, std::string>;
    for (const auto &[szTarget, szSource] : {Names{link, source}, Names{missing, source}, Names{target, missing},
                                              Names{target, folder}}) {
        SCOPED_TRACE(szTarget + " " + szSource);
        ClearError();
        EXPECT_EQ(-1, OrbaSameOnDevice(szTarget.c_str(), szSource.c_str()));
        EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
    }
    EXPECT_EQ(0, OrbaSameOnDevice(target.c_str(), source.c_str()));
}

}  // namespace
