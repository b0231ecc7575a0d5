// The boot files' lines picked out of the checksum list as on a machine out of memory: wherever the
// memory runs out (a line's copy too), the pick fails and writes nothing, or gives the whole answer.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "tests/system/probe/alloc_fault.h"
#include "tests/unit/support/temp_dir.h"
#include "updater/boot_checksum.h"

namespace {

class OutOfMemory : public testsupport::ScratchDir {};

TEST_F(OutOfMemory, ChecksumLinesFailWithoutOutputWhereverTheirMemoryRunsOut)
{
    // Lines longer than a short string holds, so each copy of one asks for memory.
    const std::string list = Write("checksum.orba",
                                   "1234567890 4194304 zImage 1234567890 4194304\n"
                                   "2345678901 8388608 rd.gz 2345678901 8388608\n"
                                   "3456789012 1048576 zImage.old 3456789012 1048576\n"
                                   "# Orbacksum 91 161 2121\n");
    const std::string out = Path("out");
    int nFailed = 0;
    long n = 1;
    for (;; ++n) {
        allocfault::FailNth(n);
        const int rc = UPDTChecksumLinesAppend(list.c_str(), "zImage", out.c_str());
        if (!allocfault::Disarm()) {
            EXPECT_EQ(1, rc);
            EXPECT_EQ("1234567890 4194304 zImage 1234567890 4194304\n", Read("out"));
            break;
        }
        if (-1 == rc) {
            ++nFailed;
            EXPECT_NE(0, access(out.c_str(), F_OK)) << "allocation " << n;
        } else {
            EXPECT_EQ(1, rc) << "allocation " << n;
            EXPECT_EQ("1234567890 4194304 zImage 1234567890 4194304\n", Read("out")) << "allocation " << n;
        }
        unlink(out.c_str());
    }
    EXPECT_LT(0, nFailed);
    EXPECT_LT(2, n);
}

}  // namespace
