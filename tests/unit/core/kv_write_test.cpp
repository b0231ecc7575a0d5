/*
 * Checks the writers of key=value files: one key, several keys, sections and whole files. Each
 * case compares the exact text left behind, and many also count the folder's entries, which shows
 * that no temporary file stays. Rewriting a key goes through a temporary file and a rename, so a
 * refused or failed call must leave the old file whole. Failures come from real conditions such as
 * FIFOs, links, permissions and a full filesystem. Cases that could block, give up root or mount
 * something run in a child process. The last error code and the record of the fdopen spy outlive a
 * call, so they are reset before they are checked.
 */
#include "core/kv_write.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/unit/support/child_run.h"
#include "tests/unit/support/files.h"
#include "core/hash.h"
#include "core/kv_read.h"
#include "fdopen_spy.h"
#include "tests/unit/support/error_state.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using testsupport::ClearError;

// Owns a hash for one test and can be filled from a list of pairs. The default constructor has to
// be spelled out because declaring the other one removes it. It must not be copied, since both
// copies would free the same hash.
struct HashOwner {
    POLIBSZHASH p = OLIBCSzHashAlloc(0);
    HashOwner() = default;
    HashOwner(std::initializer_list<std::pair<const char *, const char *>> pairs)
    {
        for (const auto &[k, v] : pairs) {
            OLIBCSzHashSetValue(&p, k, v);
        }
    }
    ~HashOwner() { OLIBCSzHashFree(p); }
    // Used after a call to see which pairs the writer has taken out of the hash.
    bool Has(const char *key) const { return nullptr != OLIBCSzHashGetValue(p, key); }
};

class KvWrite : public testsupport::ScratchDir {};

// ---- one key ----

struct SetCase {
    // before and after are whole file contents. A null format writes key, '=' and value; any other
    // gets the key first and the value second.
    const char *before;
    const char *key;
    const char *value;
    const char *format;
    const char *after;
};

class SetKeyValue : public testsupport::ScratchDir, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetKeyValue, RewritesThroughATemporaryFile)
{
    const SetCase &c = GetParam();
    std::string file = Write("f", c.before);
    EXPECT_EQ(1, OLIBCFileSetKeyValue(file.c_str(), c.key, c.value, c.format));
    EXPECT_EQ(c.after, Read("f"));
    // The file itself is the one entry; a second would be a temporary left behind.
    EXPECT_EQ(1u, Entries());
}

// The text before the '=' stays byte for byte and the rest is replaced: " key = a" becomes " key
// =c", so the blank before the '=' stays and the one after it goes. Section headers are copied but
// not obeyed, which is why the key under [t] counts as a repeat and is dropped.
INSTANTIATE_TEST_SUITE_P(Lines, SetKeyValue, ::testing::Values(
    SetCase{" key = a\nkey=b\n", "key", "c", nullptr, " key =c\n"},  // file's spelling kept, repeats dropped
    SetCase{"a=1\nkey=b\nz=2\n", "key", "c", nullptr, "a=1\nkey=c\nz=2\n"},
    SetCase{"a=1", "b", "2", nullptr, "a=1\nb=2\n"},                  // newline before an appended line
    SetCase{"", "b", "2", nullptr, "b=2\n"},
    SetCase{"#key=1\n;key=1\nkey=2\n", "key", "3", nullptr, "#key=1\n;key=1\nkey=3\n"},
    SetCase{"key\nx=1\n", "key", "3", nullptr, "key=3\nx=1\n"},        // a bare key line gets its value
    SetCase{"\"key\" = 1\n", "key", "3", nullptr, "\"key\" =3\n"},
    SetCase{"==key=1\n", "key", "3", nullptr, "==key=3\n"},            // the rewritten line keeps its key
    SetCase{"[s]\nkey=1\n[t]\nkey=2\n", "key", "3", nullptr, "[s]\nkey=3\n[t]\n"},
    SetCase{"msg=\"old\"\n", "msg", "new text", "%s=\"%s\"\n", "msg=\"new text\"\n"},
    SetCase{"a=1\n", "a", "2", "%s %s\n", "a 2\n"}));                 // the key setters use any format

TEST_F(KvWrite, SetKeyValueCreatesAMissingFileThenKeepsItsOwnerAndMode)
{
    std::string file = Path("new");
    EXPECT_EQ(1, OLIBCFileSetKeyValue(file.c_str(), "k", "v", nullptr));
    EXPECT_EQ("k=v\n", Read("new"));

    // Neither this mode nor, as root, the owner below is likely to be what a new file would get,
    // so the writer has to carry them over to the replacement. Only root may give a file away,
    // hence the condition.
    ASSERT_EQ(0, chmod(file.c_str(), 0640));
    if (0 == geteuid()) {
        ASSERT_EQ(0, chown(file.c_str(), 1234, 5678));
    }
    // The old file and its replacement exist side by side until the rename, so their inode numbers
    // cannot be equal.
    struct stat before;
    ASSERT_EQ(0, stat(file.c_str(), &before));
    EXPECT_EQ(1, OLIBCFileSetKeyValue(file.c_str(), "k", "w", nullptr));
    struct stat after;
    ASSERT_EQ(0, stat(file.c_str(), &after));
    EXPECT_EQ("k=w\n", Read("new"));
    EXPECT_NE(before.st_ino, after.st_ino);  // replaced by rename, not rewritten in place
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(before.st_gid, after.st_gid);
    EXPECT_EQ(1u, Entries());
}

TEST_F(KvWrite, SetKeyValueFailures)
{
    ASSERT_EQ(0, mkdir(Path("dir").c_str(), 0755));
    Write("plain", "x=1\n");
    // Named strings, because the table keeps only pointers to their text.
    std::string dir = Path("dir");
    std::string inMissingDir = Path("nodir/f");
    std::string underFile = Path("plain/f");
    struct Case {
        const char *file;
        int code;
    } cases[] = {
        {dir.c_str(), OLIBC_ERR_OPEN},
        {inMissingDir.c_str(), OLIBC_ERR_OPEN},
        {underFile.c_str(), OLIBC_ERR_OPEN},  // ENOTDIR: neither read nor created
        {nullptr, OLIBC_ERR_BAD_PARAMETER},
    };
    for (const Case &c : cases) {
        ClearError();
        EXPECT_EQ(-1, OLIBCFileSetKeyValue(c.file, "k", "v", nullptr));
        EXPECT_EQ(c.code, OLIBCErrGet());
    }
    EXPECT_EQ("x=1\n", Read("plain"));
    // Just the folder and the plain file made above: the failed calls created nothing.
    EXPECT_EQ(2u, Entries());
}

TEST_F(KvWrite, DanglingLinkIsNotFollowedWhenCreating)
{
    // A plain creating open follows a dangling link and creates the file it points to. Both the
    // setter and the touch must fail without doing that.
    std::string link = Path("link");
    ASSERT_EQ(0, symlink(Path("target").c_str(), link.c_str()));
    EXPECT_EQ(-1, OLIBCFileSetKeyValue(link.c_str(), "k", "v", nullptr));
    EXPECT_FALSE(std::filesystem::exists(Path("target")));
    EXPECT_EQ(-1, OLIBCFileTouch(link.c_str()));
    EXPECT_FALSE(std::filesystem::exists(Path("target")));
}

// A file this process may write but not read: only a missing file may be created anew, so both key
// setters must fail and leave it whole. Runs as an unprivileged user, where the permission counts.
TEST_F(KvWrite, UnreadableFileIsNeitherCreatedNorTruncated)
{
    if (0 != geteuid()) {
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    }
    // The unprivileged user may create and rename files in this folder, so a failure must come
    // from the permissions of the file and not from the folder's.
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    std::string file = Write("wo", "keep=1\n");
    ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(file.c_str(), 0200));
    // Giving up root cannot be undone, so it happens in a child and the rest of the test run keeps
    // its rights.
    pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (0 == pid) {
        // The group goes first: after setuid the process would no longer be allowed to change it.
        // The exit code 10 tells a failed switch from the 11 of a failed check.
        if (0 != setgid(65534) || 0 != setuid(65534)) {
            _exit(10);
        }
        HashOwner set{{"k", "v"}};
        int a = OLIBCFileSetKeyValue(file.c_str(), "k", "v", nullptr);
        // Saved at once, because the next call sets the code anew.
        int codeA = OLIBCErrGet();
        int b = OLIBCFileSetKeys(file.c_str(), set.p, nullptr, nullptr);
        int codeB = OLIBCErrGet();
        // _exit runs no destructors or exit handlers, which belong to the test state copied from
        // the parent.
        _exit(-1 == a && OLIBC_ERR_OPEN == codeA && -1 == b && OLIBC_ERR_OPEN == codeB ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("keep=1\n", Read("wo"));
    EXPECT_EQ(1u, Entries());
}

TEST_F(KvWrite, LineBreaksInKeysValuesAndSectionsAreRefused)
{
    const std::string before = "a=1\n[s]\nb=2\n";
    std::string file = Write("f", before);
    HashOwner breakInValue{{"k", "x\ny"}};
    HashOwner breakInKey{{"k\rz", "x"}};
    HashOwner plain{{"k", "x"}};
    // The calls run in order while the table is being built, all on the same file, so one look at
    // the file afterwards covers them together. Written as it stands, "v\nroot=1" would add a line
    // with a key of its own.
    struct Case {
        const char *what;
        int result;
    } cases[] = {
        {"key", OLIBCFileSetKeyValue(file.c_str(), "k\nz=1", "v", nullptr)},
        {"value", OLIBCFileSetKeyValue(file.c_str(), "k", "v\nroot=1", nullptr)},
        {"value CR", OLIBCFileSetKeyValue(file.c_str(), "k", "v\r", nullptr)},
        {"keys value", OLIBCFileSetKeys(file.c_str(), breakInValue.p, nullptr, nullptr)},
        {"keys key", OLIBCFileSetKeys(file.c_str(), breakInKey.p, nullptr, nullptr)},
        {"add pairs", OLIBCFileAddSection(file.c_str(), "t", breakInValue.p, nullptr)},
        {"add name", OLIBCFileAddSection(file.c_str(), "t]\n[u", plain.p, nullptr)},
        {"set pairs", OLIBCFileSetSection(file.c_str(), "s", nullptr, breakInValue.p, nullptr)},
        {"set new name", OLIBCFileSetSection(file.c_str(), "s", "x\ny", plain.p, nullptr)},
        {"pairs", OLIBCFileSetPair(file.c_str(), breakInKey.p, nullptr)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(-1, c.result) << c.what;
    }
    // This is the code of the last call in the table only; the others are judged by their result.
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(before, Read("f"));
    EXPECT_EQ(1u, Entries());
}

// A value holding '"' would end a quoted value early ('msg="a" root="1"'): refused like a line break,
// but only where the format quotes the value.
TEST_F(KvWrite, AQuoteInAValueIsRefusedWhereTheFormatQuotesIt)
{
    const char *quoted = "%s=\"%s\"\n";
    const char *value = "a\" root=\"1";
    using Writer = std::function<int(const char *file, POLIBSZHASH pairs, const char *format)>;
    struct Case {
        const char *what;
        Writer write;
    } writers[] = {
        {"key", [&](const char *f, POLIBSZHASH, const char *fmt) { return OLIBCFileSetKeyValue(f, "k", value, fmt); }},
        {"keys", [](const char *f, POLIBSZHASH h, const char *fmt) { return OLIBCFileSetKeys(f, h, nullptr, fmt); }},
        {"add", [](const char *f, POLIBSZHASH h, const char *fmt) { return OLIBCFileAddSection(f, "t", h, fmt); }},
        {"set", [](const char *f, POLIBSZHASH h, const char *fmt) { return OLIBCFileSetSection(f, "s", nullptr, h, fmt); }},
        {"pairs", [](const char *f, POLIBSZHASH h, const char *fmt) { return OLIBCFileSetPair(f, h, fmt); }},
    };
    const std::string before = "k=1\n[s]\nb=2\n";
    for (const Case &c : writers) {
        // Written anew for each writer, since the accepted call at the end of a turn changes the
        // file.
        std::string file = Write("f", before);
        HashOwner refused{{"k", value}};
        ClearError();
        EXPECT_EQ(-1, c.write(file.c_str(), refused.p, quoted)) << c.what;
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet()) << c.what;
        EXPECT_EQ(before, Read("f")) << c.what;
        EXPECT_EQ(1u, Entries()) << c.what;
        // The same value is plain text to a format that does not quote it.
        HashOwner accepted{{"k", value}};
        // Not compared with 1, because replacing the whole file reports success as 0.
        EXPECT_LE(0, c.write(file.c_str(), accepted.p, nullptr)) << c.what;
        EXPECT_NE(std::string::npos, Read("f").find(value)) << c.what;
    }
}

// Fixed names in shared folders such as /tmp: a FIFO there (reading it would wait for a writer that
// never comes) and a link to another file. Every writer gives up at once with 0x0900, and neither
// the link nor the file behind it changes.
TEST_F(KvWrite, WritersRefuseAFifoOrALinkAtTheName)
{
    HashOwner pairs{{"k", "v"}};
    struct Case {
        const char *what;
        std::function<int(const char *file)> write;
    } writers[] = {
        {"key", [](const char *f) { return OLIBCFileSetKeyValue(f, "k", "v", nullptr); }},
        {"keys", [&](const char *f) { return OLIBCFileSetKeys(f, pairs.p, nullptr, nullptr); }},
        {"add", [&](const char *f) { return OLIBCFileAddSection(f, "t", pairs.p, nullptr); }},
        {"set", [&](const char *f) { return OLIBCFileSetSection(f, "s", nullptr, pairs.p, nullptr); }},
        {"remove", [](const char *f) { return OLIBCFileRemoveSection(f, "s"); }},
        {"pairs", [&](const char *f) { return OLIBCFileSetPair(f, pairs.p, nullptr); }},
    };
    std::string victim = Write("victim", "[s]\nk=old\n");
    std::string fifo = Path("fifo");
    std::string link = Path("link");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    for (const Case &c : writers) {
        for (const std::string &name : {fifo, link}) {
            // A child can be ended by the alarm without taking the test run with it. Its memory is
            // not the parent's, so the result and the error code come back as text; a child that
            // is killed gives no such text.
            auto run = testsupport::RunInChild([&] {
                alarm(5);  // a writer that blocks on the FIFO ends here, failing the test
                ClearError();
                int result = c.write(name.c_str());
                return std::to_string(result) + " " + std::to_string(OLIBCErrGet());
            });
            EXPECT_EQ("-1 " + std::to_string(OLIBC_ERR_OPEN), run.out) << c.what << " " << name;
        }
        EXPECT_EQ("[s]\nk=old\n", Read("victim")) << c.what;
        // Asks about the link itself. A rename onto the name would have put a regular file in its
        // place, even with the file behind it unchanged.
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.what;
        EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << c.what;
        EXPECT_EQ(3u, Entries()) << c.what;
    }
    EXPECT_EQ(-1, OLIBCFileTouch(fifo.c_str()));
}

// A name of up to 248 bytes leaves room in a folder's entry (255) for the temporary "<name>.XXXXXX": it is
// rewritten whatever this program's own longer temporary name would need. A longer one has room for
// no temporary and stays as it was.
TEST_F(KvWrite, AKeyFileWithALongNameIsRewrittenWhereItsTemporaryFits)
{
    // The suffix ".XXXXXX" takes 7 bytes: 248 + 7 is 255 and just fits, while 249 + 7 is 256 and
    // does not.
    for (size_t cch : {240u, 241u, 248u, 249u}) {
        const std::string name(cch, 'k');
        const std::string file = Write(name.c_str(), "k=v\n");
        ClearError();
        EXPECT_EQ(249u == cch ? -1 : 1, OLIBCFileSetKeyValue(file.c_str(), "k", "w", nullptr)) << cch;
        EXPECT_EQ(249u == cch ? "k=v\n" : "k=w\n", Read(name.c_str())) << cch;
        EXPECT_EQ(1u, Entries()) << cch;
        // Removed so that the next length again finds a folder with one entry.
        ASSERT_EQ(0, unlink(file.c_str()));
    }
}

// A child started while a file is being rewritten must not inherit the temporary file.
TEST_F(KvWrite, TheTemporaryFileIsNotInherited)
{
    std::string file = Write("f", "[s]\na=1\n");
    HashOwner pairs{{"k", "v"}};
    // Drops the calls recorded by earlier tests, so that the next Take returns only those of the
    // three writers.
    fdopenspy::Take();
    EXPECT_EQ(1, OLIBCFileSetKeyValue(file.c_str(), "a", "2", nullptr));
    EXPECT_EQ(1, OLIBCFileSetKeys(file.c_str(), pairs.p, nullptr, nullptr));
    EXPECT_EQ(1, OLIBCFileSetSection(file.c_str(), "s", nullptr, pairs.p, nullptr));
    auto calls = fdopenspy::Take();
    // At least one call for each writer; with an empty record the loop below would pass without
    // checking anything.
    EXPECT_LE(3u, calls.size());
    for (const auto &call : calls) {
        EXPECT_TRUE(call.cloexec) << "descriptor " << call.fd;
    }
}

// A full disk: the rewrite fails with 0x0B00, the file keeps every line it had and no temporary
// file is left. The folder is a small filesystem of its own, mounted in a child's namespace.
TEST_F(KvWrite, AFullDiskLeavesTheFileAsItWas)
{
    auto run = testsupport::RunInChild([&]() -> std::string {
        // The child gets a mount table of its own, and making it private keeps the new mount from
        // spreading back to the system. Without the rights for this the test is skipped. The small
        // filesystem goes away with the child.
        if (0 != unshare(CLONE_NEWNS) || 0 != mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            0 != mount("none", dir.c_str(), "tmpfs", 0, "size=64k")) {
            return "skip";
        }
        // The file has 20005 bytes, and a rewritten copy needs about as many again. The filler
        // asks for the full 64 KiB, more than is left, so it takes the remaining space and its own
        // write is cut short.
        std::string file = Write("f", "a=1\n" + std::string(20000, '#') + "\n");
        Write("filler", std::string(64 * 1024, 'x'));  // takes what is left
        HashOwner pairs{{"k", "v"}};
        std::string report;
        // The calls run in the order written, and the error code reported below is that of the
        // last one.
        for (int rc : {OLIBCFileSetKeyValue(file.c_str(), "a", "2", nullptr),
                       OLIBCFileSetKeys(file.c_str(), pairs.p, nullptr, nullptr),
                       OLIBCFileSetSection(file.c_str(), "s", nullptr, pairs.p, nullptr)}) {
            report += std::to_string(rc) + " ";
        }
        bool kept = "a=1\n" + std::string(20000, '#') + "\n" == Read("f");
        // Two entries are the file and the filler; a third would be a temporary left behind.
        return report + std::to_string(OLIBCErrGet()) + (kept ? " kept " : " changed ") + std::to_string(Entries());
    });
    if ("skip" == run.out) {
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    }
    EXPECT_EQ("-1 -1 -1 " + std::to_string(OLIBC_ERR_WRITE) + " kept 2", run.out);
}

// ---- several keys ----

TEST_F(KvWrite, SetKeysRewritesInPlaceAndAppendsTheRest)
{
    std::string file = Write("f", "# head\nk1=old\nk3 = drop\nk1=second\nother=1");
    HashOwner set{{"k1", "new"}, {"k2", "v2"}};
    HashOwner remove{{"k3", ""}, {"absent", ""}};
    // Three changes are counted: k1 rewritten, k3 removed and k2 appended. The absent key adds
    // nothing. The last line had no newline and gets one before k2 is appended.
    EXPECT_EQ(3, OLIBCFileSetKeys(file.c_str(), set.p, remove.p, nullptr));
    // The first line of a key is handled; a repeat is copied as it stands.
    EXPECT_EQ("# head\nk1=new\nk1=second\nother=1\nk2=v2\n", Read("f"));
    // A pair found in the file is taken out of the caller's hash, while an appended one stays.
    // Afterwards the hashes tell what the file already had, but they can't be used again as the
    // same set of changes.
    EXPECT_FALSE(set.Has("k1"));
    EXPECT_TRUE(set.Has("k2"));
    EXPECT_FALSE(remove.Has("k3"));
    EXPECT_TRUE(remove.Has("absent"));
    EXPECT_EQ(1u, Entries());
}

TEST_F(KvWrite, SetKeysWritesTheTrimmedKeyWithTheFormat)
{
    std::string file = Write("f", "  \"name\" = x\n");
    // The whole line is written from the format with the bare key, so the indent and the quotes
    // go. The single-key setter keeps the file's spelling instead.
    HashOwner set{{"name", "y"}};
    EXPECT_EQ(1, OLIBCFileSetKeys(file.c_str(), set.p, nullptr, "%s=\"%s\"\n"));
    EXPECT_EQ("name=\"y\"\n", Read("f"));
}

TEST_F(KvWrite, SetKeysCreatesAMissingFileWithMode0644)
{
    std::string file = Path("new");
    // The pair with an empty key is neither written nor counted, hence the result of 1.
    HashOwner set{{"a", "1"}, {"", "skipped"}};
    EXPECT_EQ(1, OLIBCFileSetKeys(file.c_str(), set.p, nullptr, nullptr));
    EXPECT_EQ("a=1\n", Read("new"));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // The mask leaves out the file type and keeps the permissions with the setuid, setgid and
    // sticky bits, so none of those may be set either.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(getuid(), st.st_uid);
}

// ---- sections ----

TEST_F(KvWrite, AddSection)
{
    HashOwner pairs{{"k", "v"}};
    std::string file = Write("f", "[s]\na=1\n");
    // A section that exists is left alone, and 0 says so; its pairs are not merged.
    EXPECT_EQ(0, OLIBCFileAddSection(file.c_str(), "s", pairs.p, nullptr));
    EXPECT_EQ("[s]\na=1\n", Read("f"));

    EXPECT_EQ(1, OLIBCFileAddSection(file.c_str(), "t", pairs.p, nullptr));
    EXPECT_EQ("[s]\na=1\n[t]\nk=v\n", Read("f"));

    Write("empty", "");
    // The header is set off by a newline unless the file already ends with one. An empty file does
    // not, so it starts with a blank line.
    EXPECT_EQ(1, OLIBCFileAddSection(Path("empty").c_str(), "t", pairs.p, nullptr));
    EXPECT_EQ("\n[t]\nk=v\n", Read("empty"));

    Write("open", "a=1");
    EXPECT_EQ(1, OLIBCFileAddSection(Path("open").c_str(), "t", pairs.p, "%s = %s\n"));
    EXPECT_EQ("a=1\n[t]\nk = v\n", Read("open"));

    ClearError();
    // The single-key setter accepts this format, but a section's lines need the '='. It is refused
    // before the file is touched.
    EXPECT_EQ(-1, OLIBCFileAddSection(file.c_str(), "u", pairs.p, "%s %s\n"));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ("[s]\na=1\n[t]\nk=v\n", Read("f"));
}

TEST_F(KvWrite, SetSectionKeepsCommentsAfterTheNewPairs)
{
    std::string file = Write("f", "top=1\n[s]\na=1\n# note\n\nb=2\n[t]\nc=3\n");
    HashOwner pairs{{"k", "v"}};
    // The old pairs a and b and the blank line go, the new pair comes right after the header and
    // the comment follows it. The lines outside the section are copied as they are.
    EXPECT_EQ(1, OLIBCFileSetSection(file.c_str(), "s", nullptr, pairs.p, nullptr));
    EXPECT_EQ("top=1\n[s]\nk=v\n# note\n[t]\nc=3\n", Read("f"));

    // A new name replaces the header in place, and the section keeps its position in the file.
    EXPECT_EQ(1, OLIBCFileSetSection(file.c_str(), "t", "renamed", pairs.p, "%s=\"%s\"\n"));
    EXPECT_EQ("top=1\n[s]\nk=v\n# note\n[renamed]\nk=\"v\"\n", Read("f"));
    EXPECT_EQ(1u, Entries());
}

TEST_F(KvWrite, SetSectionRefusals)
{
    const std::string before = "[s]\na=1\n";
    std::string file = Write("f", before);
    HashOwner pairs{{"k", "v"}};
    ClearError();
    // An absent section gives 0 and not -1, yet it sets an error code; the section is not added.
    EXPECT_EQ(0, OLIBCFileSetSection(file.c_str(), "absent", nullptr, pairs.p, nullptr));
    EXPECT_EQ(OLIBC_ERR_NOT_FOUND, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCFileSetSection(file.c_str(), "s", nullptr, pairs.p, "%s %s\n"));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, OLIBCFileSetSection(file.c_str(), "s", nullptr, nullptr, nullptr));
    // A missing file is an error here, whereas the key setters create one.
    EXPECT_EQ(-1, OLIBCFileSetSection(Path("missing").c_str(), "s", nullptr, pairs.p, nullptr));
    EXPECT_EQ(OLIBC_ERR_OPEN, OLIBCErrGet());
    EXPECT_EQ(before, Read("f"));
    EXPECT_EQ(1u, Entries());
}

TEST_F(KvWrite, RemoveSectionRemovesEveryCopy)
{
    std::string file = Write("f", "[s]\na=1\n;c\n[t]\nb=2\n[s]\nd=4\n");
    // Both copies go with their pairs, but the comment from the first stays and now stands at the
    // top of the file.
    EXPECT_EQ(1, OLIBCFileRemoveSection(file.c_str(), "s"));
    EXPECT_EQ(";c\n[t]\nb=2\n", Read("f"));
    ClearError();
    // With nothing left to remove, the call gives 0 with a code and leaves the file as it is.
    EXPECT_EQ(0, OLIBCFileRemoveSection(file.c_str(), "s"));
    EXPECT_EQ(OLIBC_ERR_NOT_FOUND, OLIBCErrGet());
    EXPECT_EQ(";c\n[t]\nb=2\n", Read("f"));
}

TEST_F(KvWrite, WrittenSectionsReadBack)
{
    std::string file = Write("f", "x=0\n");
    // The quotes of the format keep the outer blanks, which a reader would otherwise trim. The
    // second value shows that only the first '=' splits the line.
    HashOwner pairs{{"a", " spaced "}, {"b", "1=2"}};
    ASSERT_EQ(1, OLIBCFileAddSection(file.c_str(), "s", pairs.p, "%s=\"%s\"\n"));
    HashOwner back;
    EXPECT_EQ(2, OLIBCFileGetSection(file.c_str(), "s", &back.p));
    EXPECT_STREQ(" spaced ", OLIBCSzHashGetValue(back.p, "a"));
    EXPECT_STREQ("1=2", OLIBCSzHashGetValue(back.p, "b"));
}

// ---- whole files ----

TEST_F(KvWrite, SetPairWritesTheHashAsTheFile)
{
    std::string file = Write("f", "old=1\n");
    HashOwner pairs{{"a", "1"}};
    // The old content is replaced as a whole, not merged. Success is 0 here, unlike the 1 of the
    // key and section writers.
    EXPECT_EQ(0, OLIBCFileSetPair(file.c_str(), pairs.p, nullptr));
    EXPECT_EQ("a=1\n", Read("f"));
    // A refused format must not cost the old content.
    EXPECT_EQ(-1, OLIBCFileSetPair(file.c_str(), pairs.p, "%s\n"));
    EXPECT_EQ("a=1\n", Read("f"));
}

TEST_F(KvWrite, TouchCreatesOnlyWhatIsMissing)
{
    std::string file = Write("f", "content");
    EXPECT_EQ(0, OLIBCFileTouch(file.c_str()));
    EXPECT_EQ("content", Read("f"));
    EXPECT_EQ(0, OLIBCFileTouch(Path("new").c_str()));
    EXPECT_TRUE(std::filesystem::is_regular_file(Path("new")));
    // Something exists at this name, but it is not a regular file, so the touch fails.
    EXPECT_EQ(-1, OLIBCFileTouch(dir.c_str()));
    ClearError();
    EXPECT_EQ(-1, OLIBCFileTouch(nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

TEST(CheckFormat, NeedsKeyEqualsValueAndNewlineInOrder)
{
    // The format needs a "%s", then '=', then a second "%s", then a newline, with other text
    // allowed between them. In "%s\n=%s" all parts are there, but no newline follows the value.
    // Null passes, as it stands for the default format.
    const struct {
        const char *format;
        int result;
    } cases[] = {
        {nullptr, 1},        {"%s=%s\n", 1},    {"%s=\"%s\"\n", 1}, {"%s = %s ;\n", 1},
        {"%s %s\n", 0},      {"%s=%s", 0},      {"=%s%s\n", 0},     {"%s\n=%s", 0},
        {"%s=\n%s", 0},      {"", 0},
    };
    for (const auto &c : cases) {
        ClearError();
        EXPECT_EQ(c.result, OLIBCFileCheckFormat(c.format)) << (c.format ? c.format : "NULL");
        // Success leaves the cleared code alone. The section writer above turns a failed check
        // into OLIBC_ERR_BAD_PARAMETER, so its callers do not see this code.
        EXPECT_EQ(c.result ? OLIBC_ERR_NONE : OLIBC_ERR_FORMAT, OLIBCErrGet());
    }
}

}  // namespace
