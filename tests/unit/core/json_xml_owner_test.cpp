// The json-c and libxml2 owners: a whole text parses or nothing does, a FIFO is never waited on, and
// the XML parse reads no file other than the one it was given.
#include "core/json_owner.h"
#include "core/regular_file.h"
#include "core/xml_owner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/unit/support/temp_dir.h"

namespace {

// The text is a C string measured by its terminator, so a case here cannot hold a NUL; those texts
// have a test of their own below.
struct JsonCase {
    const char *text;
    bool parses;
};

class JsonText : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonText, ParsesOnlyOneWholeValue)
{
    const JsonCase &c = GetParam();
    std::string text(c.text);
    // The length leaves out the string's terminating NUL. Counted in, it would be a byte after the
    // value and make a good text a damaged one.
    OrbaUniqueJson value = OrbaJsonParseText(text.data(), text.size());
    EXPECT_EQ(c.parses, static_cast<bool>(value)) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonText,
                         ::testing::Values(JsonCase{"{\"a\": 1}", true}, JsonCase{"{\"a\": 1}\n \t", true},
                                           JsonCase{"[1, 2]", true}, JsonCase{"42", true},
                                           JsonCase{"\"s\" ", true}, JsonCase{"12 3", false},
                                           // cut short by a full disk
                                           JsonCase{"{\"a\": {\"b\": 1}", false},
                                           // a second value or garbage after the first
                                           JsonCase{"{\"a\": 1}{}", false}, JsonCase{"{} x", false},
                                           JsonCase{"", false}, JsonCase{"   ", false}));

TEST(JsonTextBytes, ANulAfterTheValueIsADamagedText)
{
    // The value takes 8 bytes, followed by a NUL and 7 more. sizeof less 1 drops just the
    // literal's own terminator, so 16 bytes are passed and the inner NUL is among them.
    const char text[] = "{\"a\": 1}\0garbage";
    EXPECT_FALSE(OrbaJsonParseText(text, sizeof text - 1));
    // The same buffer parses once the length ends at the closing brace: what lies beyond the given
    // length does not count.
    EXPECT_TRUE(OrbaJsonParseText(text, 8));
    const char zeroed[] = "{}\0\0\0";
    EXPECT_FALSE(OrbaJsonParseText(zeroed, sizeof zeroed - 1));
}

class OwnerFiles : public testsupport::ScratchDir {};

TEST_F(OwnerFiles, JsonFileIsReadWholeAndAFifoIsRefused)
{
    // A read that stopped short would lose the closing quote and brace, so the parse would fail
    // rather than give a shorter string.
    std::string big = "{\"k\": \"" + std::string(100000, 'x') + "\"}";
    OrbaUniqueJson value = OrbaJsonParseFile(Write("db.json", big).c_str());
    ASSERT_TRUE(value);
    // json_object_object_get_ex lends its result without adding a reference, so pK is valid only
    // while value holds the object.
    json_object *pK = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(value.get(), "k", &pK));
    EXPECT_EQ(100000, json_object_get_string_len(pK));

    OrbaUniqueJson member = OrbaJsonMemberGet(value.get(), "k");
    value.reset();  // the member outlives its parent
    ASSERT_TRUE(member);
    EXPECT_EQ(100000, json_object_get_string_len(member.get()));
    // The member is a string and has no members of its own; the lookup gives an empty owner.
    EXPECT_FALSE(OrbaJsonMemberGet(member.get(), "none"));

    ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0600));
    // Cleared so that the EINVAL below must come from this call.
    errno = 0;
    EXPECT_FALSE(OrbaJsonParseFile(Path("fifo").c_str()));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_FALSE(OrbaXmlReadFile(Path("fifo").c_str()));
    EXPECT_FALSE(OrbaJsonParseFile(Path("missing").c_str()));
    EXPECT_EQ(ENOENT, errno);
}

// Every file libxml2 would open other than the document itself passes through the loader.
std::vector<std::string> gLoads;
// Returning null refuses the load, so even a parser that asks gets no file and no connection. The
// name can be null, which a std::string must not be built from.
xmlParserInputPtr RecordingLoader(const char *url, const char *, xmlParserCtxtPtr)
{
    gLoads.emplace_back(nullptr != url ? url : "(null)");
    return nullptr;
}

TEST_F(OwnerFiles, XmlReadsNoEntityDtdOrXIncludeOfAnotherFile)
{
    Write("secret.xml", "<disk model=\"SECRET\">NCQ_OFF</disk>");
    Write("secret.dtd", "<!ENTITY leak \"SECRET\">");
    const std::string secret = Path("secret.xml");
    const std::vector<std::string> documents = {
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r>&e;</r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + Path("secret.dtd") + "\"> %p;]><r>&leak;</r>",
        "<!DOCTYPE r SYSTEM \"file://" + Path("secret.dtd") + "\"><r>&leak;</r>",
        "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"file://" + secret + "\"/></r>",
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"http://127.0.0.1:1/x\">]><r>&e;</r>",
    };
    // The loader is one setting for the whole process. The loop uses EXPECT, not ASSERT, because
    // an early return would leave the recording loader in place for later tests.
    xmlExternalEntityLoader previous = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(RecordingLoader);
    for (const std::string &text : documents) {
        gLoads.clear();
        OrbaUniqueXmlDoc doc = OrbaXmlReadFile(Write("rules.xml", text).c_str());
        // Both outcomes pass: the document is refused, or it parses without the foreign text.
        if (doc) {
            OrbaUniqueXmlChar content{xmlNodeGetContent(xmlDocGetRootElement(doc.get()))};
            std::string got = nullptr != content ? reinterpret_cast<const char *>(content.get()) : "";
            EXPECT_EQ(std::string::npos, got.find("SECRET")) << text;
        }
        // The list must be empty even of rules.xml, so OrbaXmlReadFile may not open the document
        // through the loader either. The message, with its front(), is evaluated only on failure,
        // when the list has an entry.
        EXPECT_TRUE(gLoads.empty()) << text << " loaded " << gLoads.front();
        OrbaUniqueXmlDoc fromText = OrbaXmlReadText(text.data(), static_cast<int>(text.size()));
        EXPECT_TRUE(gLoads.empty()) << text;
    }
    xmlSetExternalEntityLoader(previous);
}

TEST_F(OwnerFiles, XmlThatDoesNotParseIsRefused)
{
    errno = 0;
    EXPECT_FALSE(OrbaXmlReadFile(Write("bad.xml", "<a><b></a>").c_str()));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(OrbaXmlReadFile(Write("good.xml", "<a><b/></a>").c_str()));
}

}  // namespace

namespace {

TEST(RegularFile, OnlyARegularFileIsOpenedAndAFifoNeverWaitedOn)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "f", "x");
    EXPECT_TRUE(OrbaRegularFileOpen((dir / "f").c_str()));
    EXPECT_TRUE(OrbaRegularFileStream((dir / "f").c_str()));
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    // A folder and /dev/null can be opened for reading without an error, so their refusal has to
    // come from the file's type.
    for (const std::string &path : {dir / "fifo", dir.str(), std::string("/dev/null")}) {
        errno = 0;
        EXPECT_FALSE(OrbaRegularFileStream(path.c_str())) << path;
        EXPECT_EQ(EINVAL, errno) << path;
    }
    EXPECT_FALSE(OrbaRegularFileOpen(nullptr));
    // A missing name keeps the system's ENOENT, which tells it from a name of the wrong type with
    // EINVAL.
    EXPECT_FALSE(OrbaRegularFileOpen((dir / "none").c_str()));
    EXPECT_EQ(ENOENT, errno);
}

}  // namespace
