/*
 * Checks service configuration handling: validating JSON text and files, writing a JSON object to
 * disk, building paths, merging objects, collecting strings from arrays and looking up flags in a
 * table. The shape rules run as a table of JSON texts against the internal text validator, while
 * the file tests go through the public calls inside a temporary directory. Failures are reported
 * twice, by a return of -1 and by a separate error code, so many tests look at both. JSON objects
 * are reference counted, and the tests release each one they parse or create.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <json-c/json.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/list.h"
#include "core/servicecfg.h"
#include "core/servicecfg_internal.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The least that passes: auto_start as a string and an upstart list with at least one entry. The
// table and the file test both use it.
constexpr const char kValid[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}})";

// One JSON text with the expected return value; name is handed to the validator as its second
// argument.
struct ShapeCase {
    const char *name;
    const char *json;
    int result;
};
class ServiceCfgShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ServiceCfgShape, FollowsTheRuleTable)
{
    const ShapeCase &c = GetParam();
    // Cleared first because the accepted rows expect the error to be still 0 afterwards, which an
    // older failure would spoil.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(c.result, ServiceCfgValidateText(c.json, c.name));
    EXPECT_EQ(0 == c.result ? 0 : OLIBC_ERR_FORMAT, OLIBCErrGet());
}

// The rows fix these rules: upstart must be there and not empty, and sysv alone does not replace
// it. Optional members may be absent, but when present they need the right type, and a volume list
// needs an entry. Unknown keys pass. Text that is empty, cut short or not an object at the root
// gives the same format error as a broken rule.
INSTANTIATE_TEST_SUITE_P(
    Rules, ServiceCfgShape,
    ::testing::Values(
        ShapeCase{"minimal", kValid, 0},
        ShapeCase{"full",
                  R"({"service_name": "s", "auto_start": "no", "display_name": "S",
                      "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
                      "init_job_map": {"upstart": ["a"], "sysv": ["b"]},
                      "required_orbaservice": ["x"], "request_service": ["y"], "stop_hook": "h",
                      "unknown_keys": 1})",
                  0},
        ShapeCase{"upstart_empty", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", -1},
        ShapeCase{"upstart_missing", R"({"auto_start": "yes", "init_job_map": {"sysv": ["a"]}})", -1},
        ShapeCase{"init_job_map_missing", R"({"auto_start": "yes"})", -1},
        ShapeCase{"init_job_map_array", R"({"auto_start": "yes", "init_job_map": ["upstart"]})", -1},
        ShapeCase{"auto_start_missing", R"({"init_job_map": {"upstart": ["a"]}})", -1},
        ShapeCase{"auto_start_number", R"({"auto_start": 1, "init_job_map": {"upstart": ["a"]}})", -1},
        ShapeCase{"auto_start_null", R"({"auto_start": null, "init_job_map": {"upstart": ["a"]}})", -1},
        ShapeCase{"resource_string",
                  R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "required_resource": "v"})", -1},
        ShapeCase{"volume_empty",
                  R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]},
                      "required_resource": {"volume": []}})",
                  -1},
        ShapeCase{"sysv_string", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"], "sysv": "b"}})", -1},
        ShapeCase{"hook_array", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "start_hook": []})",
                  -1},
        ShapeCase{"root_array", R"([])", -1}, ShapeCase{"not_json", R"({"auto_start": )", -1},
        ShapeCase{"empty_text", "", -1}));

class ServiceCfgFiles : public ::testing::Test {
protected:
    testsupport::TempDir scratch;
    // Members are built in the order they are declared, so scratch has to stay above this line.
    const std::string dir = scratch.str();
    std::string Write(const std::string &name, const std::string &text)
    {
        const std::string path = dir + "/" + name;
        testsupport::WriteFile(path, text);
        return path;
    }
    static std::string Read(const std::string &path) { return testsupport::ReadFile(path); }
};

TEST_F(ServiceCfgFiles, ValidateTellsAMissingFileFromABrokenOne)
{
    // The path is a temporary string that lives until the end of the full expression, so the
    // pointer from c_str stays valid during the call.
    EXPECT_EQ(0, ORBAServiceCfgValidate(Write("ok.cfg", kValid).c_str()));
    EXPECT_EQ(-1, ORBAServiceCfgValidate((dir + "/missing.cfg").c_str()));
    EXPECT_EQ(OLIBC_ERR_NO_SUCH_FILE, OLIBCErrGet());
    EXPECT_EQ(-1, ORBAServiceCfgValidate(Write("broken.cfg", "{nope").c_str()));
    EXPECT_EQ(OLIBC_ERR_FORMAT, OLIBCErrGet());
    EXPECT_EQ(-1, ORBAServiceCfgValidate(nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

TEST_F(ServiceCfgFiles, RootObjectSetWritesTheWholeFileThroughARename)
{
    // Neither new nor sub exists yet, so success also means that the call creates missing parent
    // directories.
    const std::string target = dir + "/new/sub/svc.cfg";
    json_object *pObj = json_tokener_parse(R"({"auto_start": "no", "custom": ["a", "b"]})");
    ASSERT_EQ(0, ORBAServiceCfgRootObjectSet(target.c_str(), pObj));
    const std::string written = Read(target);
    EXPECT_NE(std::string::npos, written.find('\n')) << "pretty-printed";
    // Parsing the text back compares content rather than layout, so the test does not depend on
    // how the writer indents.
    json_object *pBack = json_tokener_parse(written.c_str());
    EXPECT_TRUE(json_object_equal(pObj, pBack));
    json_object_put(pBack);

    struct stat st{};
    ASSERT_EQ(0, stat(target.c_str(), &st));
    // The mask drops the file type but keeps the set-id and sticky bits along with the
    // permissions, so a stray special bit would fail the test too.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir + "/new/sub")) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(std::vector<std::string>{"svc.cfg"}, names) << "no temporary file is left";

    // A second write replaces the first.
    json_object *pOther = json_tokener_parse(R"({"auto_start": "yes"})");
    ASSERT_EQ(0, ORBAServiceCfgRootObjectSet(target.c_str(), pOther));
    pBack = json_object_from_file(target.c_str());
    EXPECT_TRUE(json_object_equal(pOther, pBack));
    json_object_put(pBack);
    json_object_put(pOther);

    // pObj has already been written once and is used again here: the call leaves the caller's
    // reference alone, and the single put at the end releases it.
    EXPECT_EQ(-1, ORBAServiceCfgRootObjectSet("svc.cfg", pObj)) << "no directory part";
    EXPECT_EQ(-1, ORBAServiceCfgRootObjectSet(target.c_str(), nullptr));
    EXPECT_EQ(-1, ORBAServiceCfgRootObjectSet(nullptr, pObj));
    json_object_put(pObj);
}

TEST_F(ServiceCfgFiles, AFailedRenameLeavesNoTemporaryFile)
{
    // A non-empty directory cannot be renamed over.
    const std::string blocked = dir + "/svc.cfg";
    fs::create_directory(blocked);
    std::ofstream(blocked + "/inside") << "x";
    json_object *pObj = json_object_new_object();
    EXPECT_EQ(-1, ORBAServiceCfgRootObjectSet(blocked.c_str(), pObj));
    // The error names the rename step, which shows that the earlier steps succeeded and a
    // temporary file had existed to be cleaned up.
    EXPECT_EQ(OLIBC_ERR_RENAME, OLIBCErrGet());
    json_object_put(pObj);
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename());
    }
    // The only entry left is the blocking directory itself; a leftover temporary file would show
    // up as a second name.
    EXPECT_EQ(std::vector<std::string>{"svc.cfg"}, names);
    EXPECT_TRUE(fs::is_regular_file(blocked + "/inside"));
}

TEST(ServiceCfgPath, EachTypeHasItsFolderAndNamesStayInIt)
{
    char path[4096];
    // The type number picks the folder, and the name gets .cfg appended: 0 and nfs give
    // orbaservice.d/nfs.cfg.
    ASSERT_EQ(0, ORBAServiceCfgConfigPathGet(0, "nfs", path, sizeof(path)));
    EXPECT_STREQ("/usr/orba/etc/orbaservice.d/nfs.cfg", path);
    ASSERT_EQ(0, ORBAServiceCfgConfigPathGet(1, "nfs", path, sizeof(path)));
    EXPECT_STREQ("/usr/orba/etc/orbaservice.override/nfs.cfg", path);
    ASSERT_EQ(0, ORBAServiceCfgConfigPathGet(2, "nfs", path, sizeof(path)));
    EXPECT_STREQ("/run/orbaservice/service/nfs.cfg", path);

    // A slash is refused wherever it stands, and so is a double dot, even in x.. where it could
    // not climb out of the folder. The empty name is refused as well.
    for (const char *name : {"../../../etc/passwd", "a/b", "..", "x..", "", "/abs"}) {
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(-1, ORBAServiceCfgConfigPathGet(1, name, path, sizeof(path))) << name;
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet()) << name;
    }
    // These are the values just outside the valid range of 0 to 2.
    for (int type : {-1, 3}) {
        EXPECT_EQ(-1, ORBAServiceCfgConfigPathGet(type, "nfs", path, sizeof(path)));
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    }
    EXPECT_EQ(-1, ORBAServiceCfgConfigPathGet(0, nullptr, path, sizeof(path)));
    // The full path has 35 characters and needs 36 bytes, so 10 cannot hold it. The call fails
    // rather than return a shortened path that might name another file.
    EXPECT_EQ(-1, ORBAServiceCfgConfigPathGet(0, "nfs", path, 10)) << "a cut path is no path";
    // Names that merely contain dots are service names like any other.
    EXPECT_EQ(0, ORBAServiceCfgConfigPathGet(0, "pkg.ctl-1", path, sizeof(path)));
}

TEST(ServiceCfgMerge, TopLevelMembersReplaceWhole)
{
    // The merge does not descend into members: m becomes {"x": 9} and loses y, a stays because the
    // source lacks it, and b is added.
    json_object *pDst = json_tokener_parse(R"({"a": 1, "m": {"x": 1, "y": 2}})");
    json_object *pSrc = json_tokener_parse(R"({"m": {"x": 9}, "b": "new"})");
    ORBAServiceCfgObjectMerge(pSrc, pDst);
    json_object *pWant = json_tokener_parse(R"({"a": 1, "m": {"x": 9}, "b": "new"})");
    EXPECT_TRUE(json_object_equal(pWant, pDst)) << json_object_to_json_string(pDst);
    json_object_put(pSrc);  // the merged members are shared, not borrowed
    EXPECT_TRUE(json_object_equal(pWant, pDst));

    json_object *pArray = json_tokener_parse(R"([1])");
    // A source that is an array or null has no members to give, so the destination must stay as it
    // was.
    ORBAServiceCfgObjectMerge(pArray, pDst);
    ORBAServiceCfgObjectMerge(nullptr, pDst);
    EXPECT_TRUE(json_object_equal(pWant, pDst));
    json_object_put(pArray);
    json_object_put(pWant);
    json_object_put(pDst);
}

TEST(ServiceCfgList, AddsTheStringsTheListLacks)
{
    // With b already in the list, a is added, 5 is skipped as no string, b and the second a are
    // already there, null is skipped, and c is added. The order ends as b, a, c. Two strings are
    // new, so the 3 returned is not the number of additions.
    json_object *pObj = json_tokener_parse(R"({"l": ["a", 5, "b", "a", null, "c"], "s": "x"})");
    POLIBSZLIST pList = OLIBCSzListAlloc(512);
    OLIBCSzListPush(&pList, "b");
    EXPECT_EQ(3, ORBAServiceCfgListGetFromArray(pObj, "l", &pList));
    ASSERT_EQ(3, pList->nItem);
    EXPECT_STREQ("b", OLIBCSzListGet(pList, 0));
    EXPECT_STREQ("a", OLIBCSzListGet(pList, 1));
    EXPECT_STREQ("c", OLIBCSzListGet(pList, 2));
    // A member that is missing or of another type counts as nothing to add and returns 0; only bad
    // arguments return -1.
    EXPECT_EQ(0, ORBAServiceCfgListGetFromArray(pObj, "s", &pList)) << "not an array";
    EXPECT_EQ(0, ORBAServiceCfgListGetFromArray(pObj, "none", &pList));
    EXPECT_EQ(3, pList->nItem);

    // The address is valid but the list behind it is null, which is refused: the caller has to
    // allocate the list first.
    POLIBSZLIST pNull = nullptr;
    EXPECT_EQ(-1, ORBAServiceCfgListGetFromArray(pObj, "l", &pNull));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, ORBAServiceCfgListGetFromArray(nullptr, "l", &pList));
    OLIBCSzListFree(pList);
    json_object_put(pObj);
}

TEST(ServiceCfgInfo, AFlagSelectsRowsByExactEquality)
{
    const ORBAServiceCfgInfoFlag *pTable = ORBAServiceCfgInfoFlagTableGet();
    int rows = 0;
    // The table ends with a row whose key is null, so the loop counts the rows before that end
    // mark.
    for (; nullptr != pTable[rows].szKey; ++rows) {
    }
    EXPECT_EQ(9, rows);
    EXPECT_STREQ("custom", pTable[2].szKey);
    EXPECT_EQ(nullptr, pTable[2].szParent);
    EXPECT_EQ(ORBA_SERVICE_CFG_RUNTIME, pTable[2].fileType);

    POLIBSZLIST pList = OLIBCSzListAlloc(512);
    OLIBCErrSet(0, nullptr, 0);
    // A flag has to equal a row's flag as a whole. 0x003 equals none, so it is a bad parameter and
    // not a request for several rows at once.
    EXPECT_EQ(-1, ORBAServiceCfgConfigInfoSet("nfs", 0x003, pList));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, ORBAServiceCfgConfigInfoGet("nfs", 0x003, &pList));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    OLIBCSzListFree(pList);
}

}  // namespace
