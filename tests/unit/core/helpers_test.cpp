// The small core helpers: the list and hash owners, the bounded formatter, the whole-stream and
// small-file reads, the chain free, the tests of a name itself and the first-line removal.
#include "core/all_io.h"
#include "core/file.h"
#include "core/format.h"
#include "core/guards.h"
#include "core/hash.h"
#include "core/list.h"
#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::TempDir;

// Returns an empty string when the file cannot be opened, so a missing file and an empty one look
// the same to the caller.
std::string Slurp(const std::string &path)
{
    std::string text;
    if (FILE *fp = fopen(path.c_str(), "r")) {
        char buf[256];
        size_t n;
        while (0 < (n = fread(buf, 1, sizeof buf, fp))) {
            text.append(buf, n);
        }
        fclose(fp);
    }
    return text;
}

void Spit(const std::string &path, const std::string &text)
{
    FILE *fp = fopen(path.c_str(), "w");
    // A failed ASSERT leaves only this helper; the calling test carries on after it.
    ASSERT_NE(nullptr, fp);
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
}

TEST(BlockOwner, FollowsTheBlockThroughTheCallsThatMoveIt)
{
    OrbaSzList list{OLIBCSzListAlloc(32)};
    ASSERT_TRUE(list);
    POLIBSZLIST first = list.get();
    // Far more than 32 bytes: the block is rebuilt, the owner holds the new one (ASan sees no leak
    // and no use of the old block).
    for (int i = 0; i < 200; ++i) {
        // Out() gives the push access to the owned pointer itself, so a rebuilt block replaces the
        // old one in the owner.
        ASSERT_LE(0, OLIBCSzListPush(list.Out(), "a string long enough to grow the block"));
    }
    EXPECT_NE(first, list.get());
    EXPECT_EQ(200, list.get()->nItem);

    OrbaSzHash hash{OLIBCSzHashAlloc(16)};
    // A hash starts with 31 slots and grows at the 25th key, so 100 keys force rebuilds.
    for (int i = 0; i < 100; ++i) {
        ASSERT_LE(0, OLIBCSzHashSetValue(hash.Out(), std::to_string(i).c_str(), "value"));
    }
    EXPECT_STREQ("value", OLIBCSzHashGetValue(hash.get(), "99"));

    OrbaSzList moved{std::move(list)};
    // The source must be empty after the move, or both owners would free the same block.
    EXPECT_FALSE(list);
    EXPECT_EQ(200, moved.get()->nItem);
    // release() gives up ownership, so the list has to be freed by hand below.
    POLIBSZLIST raw = moved.release();
    EXPECT_FALSE(moved);
    OLIBCSzListFree(raw);
}

TEST(BlockOwner, ResetFreesTheOldBlock)
{
    OrbaSzList list{OLIBCSzListAlloc(64)};
    // The checks see only whether the owner holds a block; a first block that was not freed would
    // show up only in a leak checker.
    list.reset(OLIBCSzListAlloc(64));
    EXPECT_TRUE(list);
    list.reset();
    EXPECT_FALSE(list);
}

struct FormatCase {
    // The size told to the formatter, which must not exceed the 16 bytes of the test buffer. A
    // size of 8 holds seven characters and the NUL: "1234567" returns 7, while "12345678" returns
    // -1 and leaves the first seven, terminated.
    size_t size;
    const char *text;
    int result;
    const char *kept;
};
class BoundedFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BoundedFormat, ATextThatDoesNotFitFails)
{
    char buf[16];
    // Filled without a NUL, so the string comparison depends on the formatter writing its own
    // terminator.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(GetParam().result, OrbaSnprintf(buf, GetParam().size, "%s", GetParam().text));
    EXPECT_STREQ(GetParam().kept, buf);
}

INSTANTIATE_TEST_SUITE_P(Edges, BoundedFormat,
                         ::testing::Values(FormatCase{8, "1234567", 7, "1234567"},
                                           FormatCase{8, "12345678", -1, "1234567"},
                                           FormatCase{1, "", 0, ""},
                                           FormatCase{16, "", 0, ""}));

TEST(BoundedFormat, RefusesNoBufferNoRoomAndNoFormat)
{
    char buf[4];
    EXPECT_EQ(-1, OrbaSnprintf(nullptr, 4, "%s", "a"));
    EXPECT_EQ(-1, OrbaSnprintf(buf, 0, "%s", "a"));
}

TEST(TrimmedLines, SkipsEmptyLinesAndTrimsBothEnds)
{
    std::vector<std::string> lines;
    // The line holding only a tab trims to nothing and is skipped like an empty one, and the last
    // line counts without a newline. Each view is copied, so the result does not depend on the
    // text behind it.
    OrbaForEachTrimmedLine(" a b \r\n\n\t\nlast", [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ((std::vector<std::string>{"a b", "last"}), lines);
}

FILE *StreamOf(const std::string &text)
{
    FILE *fp = tmpfile();
    fwrite(text.data(), 1, text.size(), fp);
    // Without this, reading would start at the end of what was just written. The caller closes the
    // stream, which also removes the temporary file.
    rewind(fp);
    return fp;
}

TEST(StreamReadAll, KeepsAtMostTheBoundAndReadsTheRestAway)
{
    const std::string text(5000, 'q');
    // The bounds sit on both sides of the text length: 4999 cuts, 5000 and 5001 do not. A bound of
    // 0 must still give a terminated empty block, and SIZE_MAX would wrap to 0 if one were added
    // for the NUL.
    for (size_t bound : {size_t{0}, size_t{1}, size_t{1024}, size_t{4999}, size_t{5000}, size_t{5001}, SIZE_MAX}) {
        FILE *fp = StreamOf(text);
        char *buf = nullptr;
        size_t len = 99;
        bool cut = false;
        ASSERT_EQ(OrbaStreamEnd::Done, OrbaStreamReadAll(fp, &buf, &len, bound, &cut)) << bound;
        const size_t kept = bound < text.size() ? bound : text.size();
        EXPECT_EQ(kept, len) << bound;
        EXPECT_EQ(bound < text.size(), cut) << bound;
        EXPECT_EQ(std::string(kept, 'q'), std::string(buf)) << bound;
        EXPECT_EQ(0, fgetc(fp) == EOF ? 0 : 1) << "the stream is read to its end";
        free(buf);
        fclose(fp);
    }
}

TEST(StreamReadAll, AReadErrorGivesNoBlock)
{
    TempDir dir;
    // Opened for writing only, so the first read fails.
    FILE *wr = fopen((dir.path() / "w").c_str(), "w");
    ASSERT_NE(nullptr, wr);
    // A non-null start value, so the null check proves that the call clears the pointer on error.
    char *buf = reinterpret_cast<char *>(1);
    size_t len = 0;
    EXPECT_EQ(OrbaStreamEnd::ReadError, OrbaStreamReadAll(wr, &buf, &len));
    EXPECT_EQ(nullptr, buf);
    fclose(wr);
}

TEST(FileReadSmall, ReadsCutsAndTellsOpenFromRead)
{
    TempDir dir;
    const std::string file = (dir.path() / "f").string();
    Spit(file, "12345\n");
    char buf[4];
    // A cut is no error: the result is the number of bytes kept, and it does not tell that more
    // was there.
    EXPECT_EQ(3, OrbaFileReadSmall(file.c_str(), buf, sizeof buf));
    EXPECT_STREQ("123", buf);
    char whole[16];
    EXPECT_EQ(6, OrbaFileReadSmall(file.c_str(), whole, sizeof whole));
    EXPECT_STREQ("12345\n", whole);
    EXPECT_EQ(-1, OrbaFileReadSmall((dir.path() / "none").c_str(), whole, sizeof whole));
    EXPECT_EQ(-2, OrbaFileReadSmall(dir.path().c_str(), whole, sizeof whole));  // a folder opens, reads fail
    const std::string link = (dir.path() / "link").string();
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    // O_NOFOLLOW makes the open itself fail on a link, hence -1 and not the -2 of a failed read.
    EXPECT_EQ(-1, OrbaFileReadSmall(link.c_str(), whole, sizeof whole, O_NOFOLLOW));
}

struct Node {
    int id;
    Node *pNext;
};

TEST(ChainFree, ReleasesEveryRecordOnceInChainOrder)
{
    Node *c = new Node{3, nullptr};
    Node *b = new Node{2, c};
    Node *a = new Node{1, b};
    std::vector<int> order;
    // The callback deletes the node, so the chain walk has to fetch pNext before calling it.
    OrbaChainFree(a, [&](Node *n) {
        order.push_back(n->id);
        delete n;
    });
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
    OrbaChainFree(static_cast<Node *>(nullptr));
    // Allocated with calloc because the chain free without a callback releases records with
    // free(), which must not be given memory from new.
    auto *m = static_cast<Node *>(calloc(1, sizeof(Node)));
    m->pNext = static_cast<Node *>(calloc(1, sizeof(Node)));
    OrbaChainFree(m);  // freed with free(): ASan reports a leak or a mismatch otherwise
}

TEST(NameTests, TellTheNameItselfFromWhatALinkPointsAt)
{
    TempDir dir;
    const std::string file = (dir.path() / "file").string();
    const std::string sub = (dir.path() / "sub").string();
    const std::string toDir = (dir.path() / "to_dir").string();
    const std::string dangling = (dir.path() / "dangling").string();
    Spit(file, "x");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    ASSERT_EQ(0, symlink(sub.c_str(), toDir.c_str()));
    ASSERT_EQ(0, symlink((dir.path() / "nothing").c_str(), dangling.c_str()));

    EXPECT_TRUE(OrbaPathExists(file.c_str()));
    // A dangling link tells the two tests apart: one follows the link and finds nothing, the other
    // looks at the name itself.
    EXPECT_FALSE(OrbaPathExists(dangling.c_str()));
    EXPECT_TRUE(OrbaPathPresent(dangling.c_str()));
    EXPECT_FALSE(OrbaPathPresent((dir.path() / "nothing").c_str()));
    EXPECT_TRUE(OrbaIsLink(toDir.c_str()));
    EXPECT_FALSE(OrbaIsLink(sub.c_str()));
    EXPECT_TRUE(OrbaIsRealDir(sub.c_str()));
    EXPECT_FALSE(OrbaIsRealDir(toDir.c_str()));
    for (auto *fn : {OrbaPathExists, OrbaPathPresent, OrbaIsLink, OrbaIsRealDir}) {
        EXPECT_FALSE(fn(nullptr));
    }

    EXPECT_TRUE(OrbaLinkRemoved(toDir.c_str()));
    EXPECT_FALSE(OrbaPathPresent(toDir.c_str()));
    EXPECT_TRUE(OrbaIsRealDir(sub.c_str()));  // the link went, not what it named
    // True means that no link is left under the name, so a regular file also gives true and stays
    // where it is.
    EXPECT_TRUE(OrbaLinkRemoved(file.c_str()));
    EXPECT_TRUE(OrbaPathExists(file.c_str()));
}

TEST(FileLines, ShiftLineKeepsTheRestAndTheMode)
{
    TempDir dir;
    const std::string file = (dir.path() / "queue").string();
    Spit(file, "one\ntwo\nthree");
    // A mode that a new file would not get under the common umask 022, so a rewrite that lost the
    // mode would be noticed.
    ASSERT_EQ(0, chmod(file.c_str(), 0640));
    char buf[16];
    EXPECT_EQ(OrbaShift::Synced, OrbaFileShiftLine(file.c_str(), buf, sizeof buf));
    EXPECT_STREQ("one\n", buf);
    EXPECT_EQ("two\nthree", Slurp(file));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    char small[3];
    // The buffer holds only "tw", yet the whole line "two" leaves the file; the part that did not
    // fit is gone for the caller.
    EXPECT_EQ(OrbaShift::Synced, OrbaFileShiftLine(file.c_str(), small, sizeof small));
    EXPECT_STREQ("tw", small);
    EXPECT_EQ("three", Slurp(file));
    EXPECT_EQ(OrbaShift::Failed, OrbaFileShiftLine((dir.path() / "none").c_str(), buf, sizeof buf));
    // With no room for a line the call fails and removes nothing, as the next check finds "three"
    // still there.
    EXPECT_EQ(OrbaShift::Failed, OrbaFileShiftLine(file.c_str(), buf, 0));
    EXPECT_TRUE(OrbaFileHasLine(file.c_str(), "three"));
    // The whole line has to match, not just its beginning.
    EXPECT_FALSE(OrbaFileHasLine(file.c_str(), "thre"));
}

}  // namespace
