/*
 * Checks the readers of key=value files against small files written to a scratch folder, from
 * single-key lookups through section readers to whole-file reads into a hash or list. A case
 * usually checks the return value, what was stored and the last error code together. That code is
 * shared state which outlives a call, so it is cleared or planted before a call whose code
 * matters. The readers take the address of the hash or list pointer and may replace it, so the
 * owners' p has to be read afresh after a call. The last test makes allocations fail, armed just
 * before the one call under test and disarmed right after it.
 */
#include "core/kv_read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <syslog.h>
#include <vector>

#include "core/hash.h"
#include "core/list.h"
#include "tests/system/probe/alloc_fault.h"
#include "tests/unit/support/error_state.h"
#include "tests/unit/support/hash_text.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::ClearError;

// Frees the hash at the end of the test, also when an ASSERT returns early. It must not be copied,
// since both copies would free the same hash.
struct HashOwner {
    POLIBSZHASH p = OLIBCSzHashAlloc(0);
    ~HashOwner() { OLIBCSzHashFree(p); }
    // The marker keeps a missing key apart from an empty value and avoids building a std::string
    // from null.
    std::string Get(const char *key) const
    {
        const char *v = OLIBCSzHashGetValue(p, key);
        return nullptr == v ? std::string("<absent>") : std::string(v);
    }
};

struct ListOwner {
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    ~ListOwner() { OLIBCSzListFree(p); }
    // Copies the strings, so the result does not depend on the list's memory.
    std::vector<std::string> Items() const
    {
        std::vector<std::string> items;
        for (int i = 0; i < p->nItem; ++i) {
            items.emplace_back(OLIBCSzListGet(p, i));
        }
        return items;
    }
};

// ---- the single-key reader ----

struct KeyCase {
    const char *file;
    const char *key;
    int flags;
    // The value's length plus one for the NUL: "a b" gives 4 and an empty value 1, which leaves 0
    // to mean that there is no value.
    int result;
    const char *value;  // expected buffer content when result > 0
};

// ScratchDir already brings the gtest base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class GetKeyValue : public testsupport::ScratchDir, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(GetKeyValue, ReadsTheMatchingLine)
{
    const KeyCase &c = GetParam();
    std::string file = Write("f", c.file);
    // The marker text shows that a lookup without a result does not write to the buffer, not even
    // an empty string.
    char value[64] = "untouched";
    // Without this, a "not found" left by an earlier case could pass for this one's.
    ClearError();
    int rc = OLIBCFileGetKeyValue(file.c_str(), c.key, value, sizeof(value), c.flags);
    EXPECT_EQ(c.result, rc);
    if (0 < c.result) {
        EXPECT_STREQ(c.value, value);
    } else {
        EXPECT_EQ(OLIBC_ERR_NOT_FOUND, OLIBCErrGet());
        EXPECT_STREQ("untouched", value);
    }
}

// The first '=' after the key splits the line, so "a=b=c" gives "b=c", 3 characters and a result
// of 4. Leading '=' signs are skipped, and blanks, a CR and surrounding quotes are dropped: "  k =
// v \r\n" gives "v" and 2.
INSTANTIATE_TEST_SUITE_P(Syntax, GetKeyValue, ::testing::Values(
    KeyCase{"k1=\n", "k1", 0, 0, ""},                       // nothing after '=': no value
    KeyCase{"k1=  \n", "k1", 0, 1, ""},                     // blanks: an empty value
    KeyCase{"k3=\"a b\"\n", "k3", 0, 4, "a b"},
    KeyCase{"  k = v \r\n", "k", 0, 2, "v"},
    KeyCase{"a=b=c\n", "a", 0, 4, "b=c"},
    KeyCase{"==k=v\n", "k", 0, 2, "v"},
    KeyCase{"\"k\"=v\n", "k", 0, 2, "v"},
    KeyCase{"k=v", "k", 0, 2, "v"},                         // last line without newline
    KeyCase{"[sec]\nk=v\n", "k", 0, 2, "v"},                // sections are ignored
    KeyCase{"key=1\nkey=2\n", "key", 0, 2, "1"},
    KeyCase{"key=1\nkey=2\n", "key", OLIBC_FILE_KEY_LAST, 2, "2"},
    KeyCase{"key=\nkey=2\n", "key", 0, 0, ""},              // the first match decides, empty or not
    KeyCase{"key\nkey=2\n", "key", 0, 0, ""},               // a bare key line matches without value
    KeyCase{"#key=v\n", "#key", 0, 0, ""},                  // comments are invisible
    KeyCase{";key=v\n", "key", 0, 0, ""},
    KeyCase{" #key=v\n", "#key", 0, 2, "v"},                // not a comment: the marker is not first
    KeyCase{"Key=v\n", "key", 0, 0, ""},                    // keys compare case-sensitively
    KeyCase{"keys=v\nkey2=w\n", "key", 0, 0, ""},
    KeyCase{"", "key", 0, 0, ""}));

class KeyValueFile : public testsupport::ScratchDir {};

TEST_F(KeyValueFile, ValueLengthAgainstTheBuffer)
{
    std::string file = Write("f", "k=0123456789abcdef\n");  // 16 characters
    char value[17] = "untouched";
    ClearError();
    // Sixteen characters need 17 bytes with the NUL, so a size of 16 is one short. The call fails
    // and writes nothing, rather than cutting the value.
    EXPECT_EQ(-1, OLIBCFileGetKeyValue(file.c_str(), "k", value, 16, 0));
    EXPECT_EQ(OLIBC_ERR_BUFFER_TOO_SMALL, OLIBCErrGet());
    EXPECT_STREQ("untouched", value);

    EXPECT_EQ(17, OLIBCFileGetKeyValue(file.c_str(), "k", value, 17, 0));
    EXPECT_STREQ("0123456789abcdef", value);
    // A null buffer with size 0 asks for the size needed. With a size of 8 it is a bad argument,
    // as the table in the next but one test shows.
    EXPECT_EQ(17, OLIBCFileGetKeyValue(file.c_str(), "k", nullptr, 0, 0));
}

TEST_F(KeyValueFile, LastMatchModeTakesTheLastLineWhole)
{
    // The first value needs 11 bytes and the buffer has 8; the last needs 6.
    std::string file = Write("f", "k=long value\nk=\nk=short\n");
    char value[8] = "";
    // Only the last line's value counts, so a long earlier value does not overflow the buffer.
    EXPECT_EQ(6, OLIBCFileGetKeyValue(file.c_str(), "k", value, sizeof(value), OLIBC_FILE_KEY_LAST));
    EXPECT_STREQ("short", value);
    // An empty last line decides as well: the answer is 0 and does not fall back to "first".
    file = Write("g", "k=first\nk=\n");
    EXPECT_EQ(0, OLIBCFileGetKeyValue(file.c_str(), "k", value, sizeof(value), OLIBC_FILE_KEY_LAST));
}

TEST_F(KeyValueFile, BadArgumentsAndMissingFile)
{
    std::string file = Write("f", "k=v\n");
    // The table below stores bare pointers, so the strings behind them need names that live as
    // long as it does.
    std::string missing = Path("missing");
    char value[8];
    struct Case {
        const char *file;
        const char *key;
        char *value;
        int cbValue;
        int flags;
        int code;
    } cases[] = {
        {nullptr, "k", value, 8, 0, OLIBC_ERR_BAD_PARAMETER},
        {file.c_str(), nullptr, value, 8, 0, OLIBC_ERR_BAD_PARAMETER},
        {file.c_str(), "k", nullptr, 8, 0, OLIBC_ERR_BAD_PARAMETER},
        {file.c_str(), "k", value, 8, -1, OLIBC_ERR_BAD_PARAMETER},
        {missing.c_str(), "k", value, 8, 0, OLIBC_ERR_OPEN},
        {dir.c_str(), "k", value, 8, 0, OLIBC_ERR_READ},  // opens, but reading fails: not "absent"
    };
    for (const Case &c : cases) {
        // Several cases in a row expect the same code, so a code left by the one before would hide
        // a call that set none.
        ClearError();
        EXPECT_EQ(-1, OLIBCFileGetKeyValue(c.file, c.key, c.value, c.cbValue, c.flags));
        EXPECT_EQ(c.code, OLIBCErrGet());
    }
}

TEST_F(KeyValueFile, ArgumentCheckLogsTheFailedCondition)
{
    std::string file = Write("f", "[s]\nk=v\n");
    char value[8];
    testsupport::LogCapture capture;
    EXPECT_EQ(-1, OLIBCFileGetSectionValue(file.c_str(), "s", "k", value, 0));
    EXPECT_EQ(-1, OLIBCFileGetSectionValue(file.c_str(), nullptr, "k", value, 8));
    std::string log = capture.Take();
    // The log carries the text of the failed condition and its result, 0, with NULL spelled out as
    // ((void *)0). Rewording a check in the reader therefore changes what this test has to look
    // for.
    EXPECT_NE(std::string::npos, log.find("Invaild Argument (0 < cbValue)=[0]")) << log;
    EXPECT_NE(std::string::npos, log.find("Invaild Argument (((void *)0) != szSection)=[0]")) << log;
    EXPECT_NE(std::string::npos, log.find("kv_read:")) << log;
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

// The last argument is the answer for a key without a value. The test passes 7 there because it
// differs from both 1 (equal) and 0 (different).
TEST_F(KeyValueFile, CheckKeyValueIgnoresCase)
{
    std::string file = Write("f", "a=yes\nb=YES\nc=no\nd=\n");
    EXPECT_EQ(1, OLIBCFileCheckKeyValue(file.c_str(), "a", "yes", 0));
    EXPECT_EQ(1, OLIBCFileCheckKeyValue(file.c_str(), "b", "yes", 0));
    EXPECT_EQ(0, OLIBCFileCheckKeyValue(file.c_str(), "c", "yes", 0));
    EXPECT_EQ(7, OLIBCFileCheckKeyValue(file.c_str(), "d", "yes", 7));  // no value counts as absent
    EXPECT_EQ(7, OLIBCFileCheckKeyValue(file.c_str(), "e", "yes", 7));
    // A missing file answers 0 and not the caller's default, unlike a missing key in a file that
    // can be read.
    EXPECT_EQ(0, OLIBCFileCheckKeyValue(Path("missing").c_str(), "a", "yes", 7));
    ClearError();
    // A bad argument also answers 0, so only the error code tells it from a value that differs.
    EXPECT_EQ(0, OLIBCFileCheckKeyValue(file.c_str(), "a", nullptr, 7));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

// Only a file that is not there reads as "no": one that is there and cannot be read through is no
// answer (a folder at the name fails its read as a failing medium does).
TEST_F(KeyValueFile, KeyAnswerTellsAFileNotThereFromOneNotRead)
{
    // The 600 characters cannot equal "yes"; their length must lead to a plain 0 and not to an
    // error.
    std::string file = Write("f", "a=YES\nb=no\nd=\nlong=" + std::string(600, 'y') + "\n");
    Write("folder/x", "");
    struct Case {
        std::string file;
        const char *key;
        int answer;
    };
    // The last case uses a regular file as if it were a folder. Nothing can exist at such a path,
    // so it counts as not there and gives 0, not -1.
    for (const Case &c : {Case{file, "a", 1}, Case{file, "b", 0}, Case{file, "c", 0}, Case{file, "d", 0},
                          Case{file, "long", 0}, Case{Path("missing"), "a", 0}, Case{file + "/under", "a", 0}}) {
        EXPECT_EQ(c.answer, OrbaFileKeyAnswer(c.file.c_str(), c.key, "yes")) << c.file << " " << c.key;
    }
    testsupport::LogCapture capture;
    errno = 0;
    EXPECT_EQ(-1, OrbaFileKeyAnswer(Path("folder").c_str(), "a", "yes"));
    // Checked before the other calls, which could change errno. The value has to survive the
    // logging done inside the reader.
    EXPECT_EQ(EISDIR, errno);
    EXPECT_EQ(OLIBC_ERR_READ, OLIBCErrGet());
    std::string log = capture.Take();
    EXPECT_NE(std::string::npos, log.find("Failed to read " + Path("folder") + ", err=Is a directory")) << log;
}

// ---- section headers ----

struct HeaderCase {
    const char *line;
    int header;
    int matchesSec;
};

// A header starts with '[' in the first column and has nothing but blanks and the line end after
// its last ']'. Matching also needs the exact name, so "[ sec]" is a header but not the one asked
// for.
TEST(SectionHeader, RecognisesAndMatchesLines)
{
    const HeaderCase cases[] = {
        {"[sec]\n", 1, 1},
        {"[sec] \t\r\n", 1, 1},
        {"[sec]", 1, 1},
        {" [sec]\n", 0, 0},
        {"[sec] x\n", 0, 0},
        {"[sec\n", 0, 0},
        {"[ sec]\n", 1, 0},  // the name is not trimmed
        {"[sec]]\n", 1, 0},  // the name runs to the last bracket
        {"[]\n", 1, 0},
        {"[\n", 0, 0},
        {"sec]\n", 0, 0},
    };
    for (const HeaderCase &c : cases) {
        int len = static_cast<int>(strlen(c.line));
        EXPECT_EQ(c.header, OLIBCFileIsSectionHeader(c.line, len)) << c.line;
        EXPECT_EQ(c.matchesSec, OLIBCFileMatchSection(c.line, len, "sec")) << c.line;
    }
    char name[8];
    // The 7 characters include the newline. The name lies between the first '[' and the last ']',
    // so the inner bracket stays: "a b]".
    EXPECT_EQ(1, OLIBCFileSectionNameGet("[a b]]\n", 7, name, sizeof(name)));
    EXPECT_STREQ("a b]", name);
    // Seven characters and the NUL fill the 8 bytes exactly.
    EXPECT_EQ(1, OLIBCFileSectionNameGet("[1234567]\n", 10, name, sizeof(name)));
    EXPECT_EQ(0, OLIBCFileSectionNameGet("[12345678]\n", 11, name, sizeof(name)));  // the name must be shorter
}

// ---- section and whole-file readers ----

class SectionFile : public testsupport::ScratchDir {
protected:
    // This override hides the base class's SetUp, so it is called by name before Write uses the
    // scratch folder.
    void SetUp() override
    {
        testsupport::ScratchDir::SetUp();
        // The tests below rely on exact counts of these lines and keys; an added line can change
        // several of them.
        file = Write("f",
                     "k0=outside\n"
                     "[sec]\n"
                     "a = 1\n"
                     "#c=comment\n"
                     "; note\n"
                     " b = \"x y\" \n"
                     "\n"
                     "a=2\n"
                     "noequals\n"
                     "[sec]x\n"      // not a header, but it still ends the section
                     "c=3\n"
                     "[other]\n"
                     "d=4\n"
                     "[sec]\n"       // only the first matching section is read
                     "e=5\n");
    }
    std::string file;
};

TEST_F(SectionFile, GetSectionReadsTheFirstMatchingSection)
{
    HashOwner h;
    ASSERT_LE(0, OLIBCSzHashSetValue(&h.p, "before", "x"));
    // The lines of the section that hold a pair are a, #c, b and a again, which is four. The hash
    // also ends with four keys, "before" included, so this number alone does not tell which of the
    // two is counted.
    EXPECT_EQ(4, OLIBCFileGetSection(file.c_str(), "sec", &h.p));
    EXPECT_EQ("2", h.Get("a"));           // later line overwrites
    EXPECT_EQ("comment", h.Get("#c"));    // comments are pairs here
    EXPECT_EQ("x y", h.Get("b"));
    EXPECT_EQ("<absent>", h.Get("c"));
    EXPECT_EQ("<absent>", h.Get("e"));
    EXPECT_EQ("<absent>", h.Get("k0"));
}

TEST_F(SectionFile, AbsentSectionLeavesTheHashAndErrorState)
{
    HashOwner h;
    // An older error is planted to show that an absent section is no failure: the call returns 0
    // and the earlier code stays.
    OLIBCErrSet(OLIBC_ERR_LOCK, "earlier", 1);
    EXPECT_EQ(0, OLIBCFileGetSection(file.c_str(), "nosuch", &h.p));
    EXPECT_EQ(OLIBC_ERR_LOCK, OLIBCErrGet());
    ClearError();
    EXPECT_EQ(-1, OLIBCFileGetSection(Path("missing").c_str(), "sec", &h.p));
    EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
}

TEST_F(SectionFile, GetSectionValue)
{
    char value[4];
    // Success is 0 here, whereas the single-key reader returns the length plus one. "x y" and its
    // NUL fill the 4 bytes.
    EXPECT_EQ(0, OLIBCFileGetSectionValue(file.c_str(), "sec", "b", value, sizeof(value)));
    EXPECT_STREQ("x y", value);
    EXPECT_EQ(0, OLIBCFileGetSectionValue(file.c_str(), "other", "d", value, 2));
    EXPECT_STREQ("4", value);
    // Two characters and the NUL are all that fit of "comment". The single-key reader refuses such
    // a buffer; this one succeeds, so the return value does not show the cut.
    char small[3];
    EXPECT_EQ(0, OLIBCFileGetSectionValue(file.c_str(), "sec", "#c", small, sizeof(small)));
    EXPECT_STREQ("co", small);  // cut without notice
    ClearError();
    // The return value is -1 for a missing key and a missing section alike; the two codes tell
    // them apart.
    EXPECT_EQ(-1, OLIBCFileGetSectionValue(file.c_str(), "sec", "zz", value, sizeof(value)));
    EXPECT_EQ(OLIBC_ERR_NOT_FOUND, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCFileGetSectionValue(file.c_str(), "nosuch", "a", value, sizeof(value)));
    EXPECT_EQ(OLIBC_ERR_SECTION_NOT_FOUND, OLIBCErrGet());
}

TEST_F(SectionFile, GetPairReadsEveryPairLine)
{
    HashOwner h;
    // Seven lines hold a pair, but a occurs twice, so 6 is the number of keys and not of lines.
    EXPECT_EQ(6, OLIBCFileGetPair(file.c_str(), &h.p));
    EXPECT_EQ("outside", h.Get("k0"));
    EXPECT_EQ("2", h.Get("a"));
    EXPECT_EQ("<absent>", h.Get("#c"));  // comments skipped
    EXPECT_EQ("x y", h.Get("b"));
    EXPECT_EQ("3", h.Get("c"));
    EXPECT_EQ("4", h.Get("d"));
    EXPECT_EQ("5", h.Get("e"));
}

TEST_F(SectionFile, EnumSectionListsEveryHeader)
{
    ListOwner l;
    ASSERT_LE(0, OLIBCSzListPush(&l.p, "kept"));
    // The file has three headers, as "[sec]x" is none. The result of 4 is the length of the list
    // with the entry that was there before.
    EXPECT_EQ(4, OLIBCFileEnumSection(file.c_str(), &l.p));
    EXPECT_EQ((std::vector<std::string>{"kept", "sec", "other", "sec"}), l.Items());
}

TEST_F(KeyValueFile, EnumSectionRefusesAnOverlongHeader)
{
    std::string file = Write("f", "[a]\n[" + std::string(1100, 'x') + "]\n[b]\n");
    ListOwner l;
    // The names found before the overlong header stay in the list, and [b] after it is not
    // reached. After -1 the list is therefore only a part.
    EXPECT_EQ(-1, OLIBCFileEnumSection(file.c_str(), &l.p));
    EXPECT_EQ((std::vector<std::string>{"a"}), l.Items());
}

TEST_F(KeyValueFile, GetKeysWithAndWithoutAKeyList)
{
    std::string file = Write("f",
                             "#a=comment\n"
                             "a = 1\n"
                             "b::x:y\n"
                             "noseparator\n"
                             "a=2\n"
                             "c=\"3\"\n");
    HashOwner all;
    // With '=' as the one separator, "b::x:y" is no pair and "#a" is a comment. The two lines of a
    // make one key, so a and c give 2.
    EXPECT_EQ(2, OLIBCFileGetKeys(file.c_str(), nullptr, &all.p, "="));
    EXPECT_EQ("2", all.Get("a"));
    EXPECT_EQ("3", all.Get("c"));
    EXPECT_EQ("<absent>", all.Get("noseparator"));

    // Several separators: leading ones are skipped, later ones stay in the value.
    HashOwner colon;
    // Now b counts too. Its first ':' ends the key and the rest, ":x:y", is the value.
    EXPECT_EQ(3, OLIBCFileGetKeys(file.c_str(), nullptr, &colon.p, ":="));
    EXPECT_EQ(":x:y", colon.Get("b"));

    ListOwner wanted;
    ASSERT_LE(0, OLIBCSzListPush(&wanted.p, "a"));
    ASSERT_LE(0, OLIBCSzListPush(&wanted.p, "zz"));
    HashOwner some;
    // Only a is found, since zz is not in the file. With a key list the first line of a key wins
    // ("1"); without one the last does ("2").
    EXPECT_EQ(1, OLIBCFileGetKeys(file.c_str(), wanted.p, &some.p, "="));
    EXPECT_EQ("1", some.Get("a"));  // the first occurrence of a wanted key
    EXPECT_EQ(2, wanted.p->nItem);  // the caller's list is not changed
}

// A pair that cannot be stored fails the read; a smaller count would pass for the whole file's.
TEST_F(KeyValueFile, GetKeysFailsWhereAPairCannotBeStored)
{
    // The value needs a larger hash block than allocations below 8 KiB give.
    std::string file = Write("f", "l=" + std::string(3201, 'k'));
    ListOwner wanted;
    ASSERT_LE(0, OLIBCSzListPush(&wanted.p, "l"));
    // Both ways through the reader are tried: null takes all keys, a list only those named.
    for (POLIBSZLIST keys : {static_cast<POLIBSZLIST>(nullptr), wanted.p}) {
        HashOwner h;
        ClearError();
        // Armed after the hash exists, so that only the read meets the fault. The checks come
        // after Disarm because gtest allocates too; a true answer from it proves that the fault
        // was met.
        allocfault::FailFromSize(8192);
        const int rc = OLIBCFileGetKeys(file.c_str(), keys, &h.p, "=");
        EXPECT_TRUE(allocfault::Disarm());
        EXPECT_EQ(-1, rc) << (nullptr == keys ? "all keys" : "a key list");
        EXPECT_EQ(OLIBC_ERR_OUT_OF_MEMORY, OLIBCErrGet());
    }

    // Each allocation of the call failing in turn: the whole file's answer, or a failed call.
    std::string keysFile;
    for (int i = 0; i < 30; ++i) {
        // The last wanted key alone outgrows a fresh hash.
        keysFile += "key" + std::to_string(i) + "=" + std::string(29 == i ? 600 : 40, 'v') + "\n";
    }
    file = Write("g", keysFile);
    ListOwner some;
    ASSERT_LE(0, OLIBCSzListPush(&some.p, "key3"));
    ASSERT_LE(0, OLIBCSzListPush(&some.p, "key29"));
    for (POLIBSZLIST keys : {static_cast<POLIBSZLIST>(nullptr), some.p}) {
        // The answer without any fault, which the runs below are measured against.
        HashOwner whole;
        const int rcWhole = OLIBCFileGetKeys(file.c_str(), keys, &whole.p, "=");
        ASSERT_EQ(nullptr == keys ? 30 : 2, rcWhole);
        int failed = 0;
        // Run n fails the n-th allocation of the call. Once n is greater than the number the call
        // makes, Disarm reports that nothing failed and the loop ends.
        for (long n = 1;; ++n) {
            HashOwner h;
            allocfault::FailNth(n);
            const int rc = OLIBCFileGetKeys(file.c_str(), keys, &h.p, "=");
            if (!allocfault::Disarm()) {
                break;
            }
            // A failed call may have stored some pairs already, so its hash is not compared.
            if (-1 == rc) {
                ++failed;
            } else {
                // A call that gets over the failed allocation must still give the full count and
                // the same pairs; a shorter answer would look like a success.
                EXPECT_EQ(rcWhole, rc) << "allocation " << n;
                EXPECT_EQ(testsupport::PairsText(whole.p), testsupport::PairsText(h.p)) << "allocation " << n;
            }
        }
        // At least one run has to fail, or the loop would have proved nothing about failures.
        EXPECT_LT(0, failed);
    }
}

}  // namespace
