/*
 * Checks the string helpers that trim, split, lower-case and replace text, mostly as tables of
 * inputs with their expected results. Several helpers can work in place or into a destination, so
 * the same rows are run through both forms to show that they agree. Casts to char * or const char
 * * pick between overloads: a writable source may be edited, while a constant one needs a
 * destination. Split results are appended to a string list that the test allocates and frees, and
 * the error code is cleared wherever a test needs to see that it stays 0.
 */
#include "core/strutil.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Items = std::vector<std::string>;

// Copies the list into a vector so that one comparison checks length, order and content, and a
// failure prints both sides.
Items ItemsOf(POLIBSZLIST p)
{
    Items out;
    for (int i = 0; i < p->nItem; ++i) {
        out.emplace_back(OLIBCSzListGet(p, i));
    }
    return out;
}

struct TrimCase {
    const char *src;
    const char *set;  // nullptr: OLIBCStrTrimSpace; otherwise OLIBCStrTrim with this set
    const char *result;
};

class Trim : public ::testing::TestWithParam<TrimCase> {
protected:
    // src is a plain char *, which selects the overload that may edit its source. A null dst asks
    // for work in place.
    int Run(char *src, char *dst) const
    {
        const TrimCase &c = GetParam();
        return nullptr == c.set ? OLIBCStrTrimSpace(src, dst) : OLIBCStrTrim(src, dst, c.set);
    }
};

TEST_P(Trim, InPlace)
{
    std::string buf = GetParam().src;
    EXPECT_EQ(static_cast<int>(strlen(GetParam().result)), Run(buf.data(), nullptr));
    // Trimming moves the terminator but cannot change the size of the std::string, so the
    // comparison goes through c_str and stops at the first zero byte.
    EXPECT_STREQ(GetParam().result, buf.c_str());
}

TEST_P(Trim, InPlaceWhenDstIsSrc)
{
    std::string buf = GetParam().src;
    EXPECT_EQ(static_cast<int>(strlen(GetParam().result)), Run(buf.data(), buf.data()));
    EXPECT_STREQ(GetParam().result, buf.c_str());
}

TEST_P(Trim, IntoADestination)
{
    std::string src = GetParam().src;
    // The longest possible result is the untrimmed source, hence its size plus the terminator. The
    // filler makes sure that a terminator found there was written by the call.
    std::vector<char> dst(src.size() + 1, '#');
    EXPECT_EQ(static_cast<int>(strlen(GetParam().result)), Run(src.data(), dst.data()));
    EXPECT_STREQ(GetParam().result, dst.data());
    EXPECT_EQ(GetParam().src, src) << "the source is left as it was";
}

// White space is removed first, then one pair of enclosing quotes, and what stood inside the
// quotes is kept: a quoted blank gives one blank. A single quote mark is no pair and stays, and of
// two nested pairs only the outer one goes. Vertical tab and form feed do not count as white space
// here.
INSTANTIATE_TEST_SUITE_P(Space, Trim, ::testing::Values(
    TrimCase{"  \"a b\"  ", nullptr, "a b"},
    TrimCase{"\"", nullptr, "\""},
    TrimCase{"\"\"", nullptr, ""},
    TrimCase{" \" \" ", nullptr, " "},
    TrimCase{"\"abc", nullptr, "\"abc"},
    TrimCase{"abc\"", nullptr, "abc\""},
    TrimCase{"\"\"x\"\"", nullptr, "\"x\""},
    TrimCase{"\t\r\n ", nullptr, ""},
    TrimCase{"", nullptr, ""},
    TrimCase{"\va b\f", nullptr, "\va b\f"},
    TrimCase{"\n key = v \r\n", nullptr, "key = v"},
    TrimCase{"x", nullptr, "x"}));

// A set lists single characters in any order, so "+-" also trims "-+". Quotes are not removed in
// this form, and an empty set trims nothing.
INSTANTIATE_TEST_SUITE_P(Set, Trim, ::testing::Values(
    TrimCase{"//a/b//", "/", "a/b"},
    TrimCase{"////", "/", ""},
    TrimCase{"-+a+-", "+-", "a"},
    TrimCase{" \"a\" ", " \t\n\r", "\"a\""},
    TrimCase{"a", "", "a"}));

TEST(TrimDefaultSet, ANullSetIsWhiteSpaceWithoutQuoteRemoval)
{
    char buf[] = "\t\"q\" \n";
    EXPECT_EQ(3, OLIBCStrTrim(buf, nullptr, nullptr));
    EXPECT_STREQ("\"q\"", buf);
}

TEST(TrimOverlap, ADestinationInsideTheSourceIsRefused)
{
    char buf[] = "  abc  ";
    // The offsets are the second byte, a byte within the text, and 7, the terminator of this
    // 8-byte array. Even that last byte counts as part of the source.
    for (size_t off : {size_t{1}, size_t{3}, sizeof buf - 1}) {
        EXPECT_EQ(-1, OLIBCStrTrimSpace(buf, buf + off)) << off;
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
        EXPECT_EQ(-1, OLIBCStrTrim(buf, buf + off, nullptr)) << off;
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    }
    EXPECT_STREQ("  abc  ", buf);
}

TEST(TrimOverlap, ADestinationBeforeTheSourceWorks)
{
    char buf[] = "xx  \"abc\"  ";
    // The destination starts two bytes before the source and overlaps it. Copying forwards is fine
    // here, since each byte is read before it is overwritten.
    EXPECT_EQ(3, OLIBCStrTrimSpace(buf + 2, buf));
    EXPECT_STREQ("abc", buf);
}

TEST(TrimOverlap, NullSourceAndConstSourceWithoutDestinationAreRefused)
{
    char dst[8];
    EXPECT_EQ(-1, OLIBCStrTrimSpace(static_cast<char *>(nullptr), dst));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCStrTrim(static_cast<const char *>(nullptr), dst, "/"));
    const char *constant = " a ";
    // Without a destination the result would have to go into the source, which is constant, so the
    // call is refused instead of writing to a literal.
    EXPECT_EQ(-1, OLIBCStrTrimSpace(constant, nullptr));
    EXPECT_EQ(1, OLIBCStrTrimSpace(constant, dst));
    EXPECT_STREQ("a", dst);
}

// A line, the expected return value and the items that must be in the list afterwards; a refused
// line must leave it empty.
struct PairCase {
    const char *line;
    int result;
    Items pushed;
};

class SepPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(SepPair, SplitsAtTheFirstEqualSign)
{
    const PairCase &c = GetParam();
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(c.result, OLIBCStrSepPair(c.line, &p));
    EXPECT_EQ(0 > c.result ? OLIBC_ERR_BAD_PARAMETER : 0, OLIBCErrGet());
    EXPECT_EQ(c.pushed, ItemsOf(p));
    OLIBCSzListFree(p);
}

// Only the first equal sign splits, so "k = v=w" gives k and v=w. Both sides are trimmed like
// white space with quotes, which keeps the blanks in a quoted value. The key is tested after
// trimming, so a pair of empty quotes is refused as an empty key, while an empty value is allowed.
INSTANTIATE_TEST_SUITE_P(Lines, SepPair, ::testing::Values(
    PairCase{" k = v=w ", 0, {"k", "v=w"}},
    PairCase{"\"k 1\"=\" v \"\n", 0, {"k 1", " v "}},
    PairCase{"k=", 0, {"k", ""}},
    PairCase{"k==", 0, {"k", "="}},
    PairCase{"=v", -1, {}},
    PairCase{" \"\" =v", -1, {}},
    PairCase{"k", -1, {}},
    PairCase{"", -1, {}}));

TEST(SepPairArgs, NullArgumentsAreRefused)
{
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    POLIBSZLIST none = nullptr;
    EXPECT_EQ(-1, OLIBCStrSepPair(nullptr, &p));
    EXPECT_EQ(-1, OLIBCStrSepPair("k=v", nullptr));
    EXPECT_EQ(-1, OLIBCStrSepPair("k=v", &none));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    OLIBCSzListFree(p);
}

struct SplitCase {
    const char *str;
    const char *delim;
    Items sep;  // every token
    Items tok;  // non-empty tokens
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, SepKeepsEmptyTokensTokSkipsThem)
{
    const SplitCase &c = GetParam();
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    // An item already in the list shows that the tokens are appended after it and that the
    // returned count covers only the new ones.
    OLIBCSzListPush(&p, "before");
    EXPECT_EQ(static_cast<int>(c.sep.size()), OLIBCStrSep(c.str, c.delim, &p));
    Items expected{"before"};
    expected.insert(expected.end(), c.sep.begin(), c.sep.end());
    EXPECT_EQ(expected, ItemsOf(p));

    OLIBCSzListClear(p);
    EXPECT_EQ(static_cast<int>(c.tok.size()), OLIBCStrTok(c.str, c.delim, &p));
    EXPECT_EQ(c.tok, ItemsOf(p));
    OLIBCSzListFree(p);
}

// Each character of the delimiter string separates on its own. When empty tokens are kept, n
// separators give n + 1 tokens: "  x  " has four blanks and gives five. An empty string therefore
// still gives one empty token, but none when empty ones are skipped. An empty delimiter string
// leaves the text whole.
INSTANTIATE_TEST_SUITE_P(Strings, Split, ::testing::Values(
    SplitCase{"a,,b", ",", {"a", "", "b"}, {"a", "b"}},
    SplitCase{"", ",", {""}, {}},
    SplitCase{",a,", ",", {"", "a", ""}, {"a"}},
    SplitCase{"a b\tc", " \t", {"a", "b", "c"}, {"a", "b", "c"}},
    SplitCase{"  x  ", " ", {"", "", "x", "", ""}, {"x"}},
    SplitCase{"abc", "", {"abc"}, {"abc"}},
    SplitCase{"sda1:sdb2", ":", {"sda1", "sdb2"}, {"sda1", "sdb2"}}));

TEST(SplitArgs, NullArgumentsAreRefused)
{
    POLIBSZLIST p = OLIBCSzListAlloc(0);
    POLIBSZLIST none = nullptr;
    for (auto fn : {OLIBCStrSep, OLIBCStrTok}) {
        EXPECT_EQ(-1, fn(nullptr, ",", &p));
        EXPECT_EQ(-1, fn("a", nullptr, &p));
        EXPECT_EQ(-1, fn("a", ",", nullptr));
        EXPECT_EQ(-1, fn("a", ",", &none));
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    }
    // The refused calls must not have pushed anything.
    EXPECT_EQ(0, p->nItem);
    OLIBCSzListFree(p);
}

TEST(SepNonEmpty, WalksTheNonEmptyTokens)
{
    // The first call passes two empty tokens and returns a, the second passes one and returns bc.
    // The third finds only the empty token after the last colon, returns null and sets the cursor
    // to null, after which further calls keep returning null.
    char buf[] = "::a::bc:";
    char *cursor = buf;
    EXPECT_STREQ("a", OLIBCStrSepNonEmpty(&cursor, ":"));
    EXPECT_STREQ("bc", OLIBCStrSepNonEmpty(&cursor, ":"));
    EXPECT_EQ(nullptr, OLIBCStrSepNonEmpty(&cursor, ":"));
    EXPECT_EQ(nullptr, cursor);
    EXPECT_EQ(nullptr, OLIBCStrSepNonEmpty(&cursor, ":"));
    EXPECT_EQ(nullptr, OLIBCStrSepNonEmpty(nullptr, ":"));
    char other[] = "x";
    cursor = other;
    EXPECT_EQ(nullptr, OLIBCStrSepNonEmpty(&cursor, nullptr));
}

TEST(CaseLower, MapsOnlyAsciiLetters)
{
    // The last three bytes lie outside ASCII. In Latin-1 0xC3 is a capital letter, so a mapping
    // that followed the locale might change it.
    char buf[] = "ABC-xyZ 09 \xC3\x84\xDF";
    EXPECT_EQ(buf, OLIBCStrCaseLower(buf, nullptr, 0));
    EXPECT_STREQ("abc-xyz 09 \xC3\x84\xDF", buf);
}

TEST(CaseLower, TheDestinationMustHoldTheTerminator)
{
    const char *src = "MiXeD";
    char dst[8] = "#######";
    // Five letters need six bytes with the terminator, so 5 is refused and 6 works. A refusal must
    // leave the destination untouched rather than cut the text.
    EXPECT_EQ(nullptr, OLIBCStrCaseLower(src, dst, 5));
    EXPECT_EQ(OLIBC_ERR_BUFFER_TOO_SMALL, OLIBCErrGet());
    EXPECT_STREQ("#######", dst);
    // A negative size must count as too small; read as unsigned it would seem huge and let the
    // copy through.
    EXPECT_EQ(nullptr, OLIBCStrCaseLower(src, dst, -1));
    EXPECT_EQ(OLIBC_ERR_BUFFER_TOO_SMALL, OLIBCErrGet());
    EXPECT_EQ(dst, OLIBCStrCaseLower(src, dst, 6));
    EXPECT_STREQ("mixed", dst);
    EXPECT_STREQ("MiXeD", src);
}

TEST(CaseLower, NullSourceAndConstSourceWithoutDestinationAreRefused)
{
    char dst[4];
    EXPECT_EQ(nullptr, OLIBCStrCaseLower(static_cast<char *>(nullptr), dst, 4));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(nullptr, OLIBCStrCaseLower(static_cast<const char *>("A"), nullptr, 4));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

// The result is 1 for a replacement, 0 when the pattern is not found and -1 when cbDst is too
// small. For 0 and -1, text equals the input.
struct ReplaceCase {
    const char *str;
    const char *pattern;
    const char *replace;
    int cbDst;
    int result;
    const char *text;  // the string afterwards
};

class Replace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(Replace, IntoADestination)
{
    const ReplaceCase &c = GetParam();
    // One byte more than the call is told about, so the filler at index cbDst reveals a write past
    // the end. The zero at the front makes an untouched destination read as an empty string.
    std::vector<char> dst(static_cast<size_t>(c.cbDst) + 1, '#');
    dst[0] = '\0';
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(c.result, OLIBCStrReplace(c.str, c.pattern, c.replace, dst.data(), c.cbDst));
    EXPECT_EQ(0 > c.result ? OLIBC_ERR_BUFFER_TOO_SMALL : 0, OLIBCErrGet());
    EXPECT_STREQ(1 == c.result ? c.text : "", dst.data()) << "the destination is written only on a replacement";
    EXPECT_EQ('#', dst[static_cast<size_t>(c.cbDst)]);
}

TEST_P(Replace, InPlace)
{
    const ReplaceCase &c = GetParam();
    std::vector<char> buf(static_cast<size_t>(c.cbDst) + 1, '#');
    memcpy(buf.data(), c.str, strlen(c.str) + 1);
    EXPECT_EQ(c.result, OLIBCStrReplace(buf.data(), c.pattern, c.replace, nullptr, c.cbDst));
    EXPECT_STREQ(c.text, buf.data());
    EXPECT_EQ('#', buf[static_cast<size_t>(c.cbDst)]);
}

// A destination equal to the string is the in-place case, not a separate buffer to copy into.
TEST_P(Replace, InPlaceWhenDstIsTheString)
{
    const ReplaceCase &c = GetParam();
    std::vector<char> buf(static_cast<size_t>(c.cbDst) + 1, '#');
    memcpy(buf.data(), c.str, strlen(c.str) + 1);
    EXPECT_EQ(c.result, OLIBCStrReplace(buf.data(), c.pattern, c.replace, buf.data(), c.cbDst));
    EXPECT_STREQ(c.text, buf.data());
}

// Only the first match is replaced. The size needed is the string minus the pattern plus the
// replacement plus 1: for abcb, b and xyz that is 4 - 1 + 3 + 1 = 7, so 7 works and 6 fails. The
// check does not depend on a match: abc, x and yyyy need 7 and fail with 4 although x does not
// occur. For ab and abcdefgh the sum is 2 - 8 + 0 + 1 = -5, which must not wrap to a large
// unsigned number.
INSTANTIATE_TEST_SUITE_P(Strings, Replace, ::testing::Values(
    ReplaceCase{"abcb", "b", "xyz", 7, 1, "axyzcb"},
    ReplaceCase{"abcb", "b", "xyz", 6, -1, "abcb"},
    ReplaceCase{"hello world", "world", "x", 12, 1, "hello x"},
    ReplaceCase{"world ab", "world", "x", 9, 1, "x ab"},
    ReplaceCase{"hello world", "hello", "", 12, 1, " world"},
    ReplaceCase{"abc", "c", "CDE", 6, 1, "abCDE"},
    ReplaceCase{"abc", "zz", "y", 4, 0, "abc"},
    ReplaceCase{"abc", "x", "yyyy", 4, -1, "abc"},           // refused before the search
    ReplaceCase{"ab", "abcdefgh", "", 3, 0, "ab"},            // a long pattern makes no huge size
    ReplaceCase{"a-b-c", "-", "+", 6, 1, "a+b-c"}));

TEST(ReplaceArgs, NullArgumentsAreRefused)
{
    char buf[8] = "abc";
    EXPECT_EQ(-1, OLIBCStrReplace(static_cast<char *>(nullptr), "a", "b", nullptr, 8));
    EXPECT_EQ(-1, OLIBCStrReplace(buf, nullptr, "b", nullptr, 8));
    EXPECT_EQ(-1, OLIBCStrReplace(buf, "a", nullptr, nullptr, 8));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    OLIBCErrSet(0, nullptr, 0);
    // The constant overload without a destination has nowhere to write, so it is refused even
    // though all three strings are valid.
    EXPECT_EQ(-1, OLIBCStrReplace(static_cast<const char *>("abc"), "a", "b", nullptr, 8));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_STREQ("abc", buf);
}

}  // namespace
