// Enclosure records: what a new record holds, what the free releases, and the small getters.
#include "enclosure/enclosure_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/error.h"
#include "enclosure/enclosure_list.h"
#include "enclosure/sys_readers.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

namespace {

// Creates enclosure records for given models and checks their arrays, their defaults and what
// freeing them takes along. ORBAEnclosureInfoInit hands a record out through a pointer, the tests
// add the fields a case needs by hand, call getters or lookups, and release the record through
// ORBAEnclosureInfoFree or through the list that holds it. The lookups work on a one-node list, on
// a mapping file in a temporary directory, or on a bare path string. Errors show as a result of
// -1, in places together with the error state that OLIBCErrGet returns.
struct InitCase {
    int model;
    bool blDisks, blCaches, blPorts;
};
class EnclosureInfoInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(EnclosureInfoInit, ArraysExistExactlyWhenTheModelRowCountsThem)
{
    ENCLOSURE_INFO *pInfo = nullptr;
    ASSERT_EQ(0, ORBAEnclosureInfoInit(&pInfo, static_cast<ORBA_SAS_ENC_MODEL_ID>(GetParam().model)));
    // Comparing the flag with the null test checks both directions: an expected array has to
    // exist, and one the model has no use for has to be null, not an empty allocation.
    EXPECT_EQ(GetParam().blDisks, nullptr != pInfo->diskId);
    EXPECT_EQ(GetParam().blCaches, nullptr != pInfo->cacheId);
    EXPECT_EQ(GetParam().blPorts, nullptr != pInfo->widePortInfo);
    for (int i = 0; i < pInfo->widePortNumber; ++i) {
        EXPECT_EQ(0u, pInfo->widePortInfo[i].targetUnique);
        EXPECT_EQ(ORBA_SAS_PHY_HOSTPORT, pInfo->widePortInfo[i].targetPhyUsage);
        EXPECT_EQ(ORBA_SAS_UNKNOWN_LINK, pInfo->widePortInfo[i].localPortType);
        EXPECT_EQ(ORBA_SAS_UNKNOWN_LINK, pInfo->widePortInfo[i].targetPortType);
        // A new wide port counts as valid until something clears the flag. Zero-filled memory
        // would fail here, so the value has to be set when the record is made.
        EXPECT_EQ(TRUE, pInfo->widePortInfo[i].blLinkIsValid);
    }
    for (int i = 0; i < pInfo->diskMax; ++i) {
        EXPECT_EQ(0, pInfo->diskId[i]);
    }
    EXPECT_EQ(GetParam().model, pInfo->modelID);
    EXPECT_EQ(ORBA_SAS_ENC_TYPE_NATIVE, pInfo->encType);
    EXPECT_EQ(FALSE, pInfo->blSerialized);
    EXPECT_EQ(nullptr, pInfo->HBAInfoList);
    // The LED handler stays unset in a new record; decoding a cache image is what fills it in, as
    // the list codec tests check.
    EXPECT_EQ(nullptr, pInfo->fpORBASetEncDisks);
    ORBAEnclosureInfoFree(pInfo);
}

// Only the cache flag varies between the rows: the last two models have disks and wide ports but
// no cache array.
INSTANTIATE_TEST_SUITE_P(Models, EnclosureInfoInit, ::testing::Values(
    InitCase{ORBA_QB36284kbp, true, true, true},
    InitCase{ORBA_QK4852sas, true, false, true},
    InitCase{ORBA_PN8390, true, false, true}));

TEST(EnclosureInfoInitFails, ModelsWithoutARowAndNullOut)
{
    for (int model : {0, 18, 21, 22, 24, 27, 28, 99}) {
        // The marker is neither null nor a record, so it shows whether a failing call wrote to the
        // out pointer. It is only compared, never followed or freed.
        ENCLOSURE_INFO *pInfo = reinterpret_cast<ENCLOSURE_INFO *>(0x10);
        EXPECT_EQ(-1, ORBAEnclosureInfoInit(&pInfo, static_cast<ORBA_SAS_ENC_MODEL_ID>(model))) << model;
        EXPECT_EQ(reinterpret_cast<ENCLOSURE_INFO *>(0x10), pInfo) << "untouched on failure";
    }
    // BL8390 is a model that does have a row, so the refusal can only come from the null out
    // pointer.
    EXPECT_EQ(-1, ORBAEnclosureInfoInit(nullptr, ORBA_BL8390));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

TEST(EnclosureGetters, NameCutAndNullArguments)
{
    ENCLOSURE_INFO *pInfo = nullptr;
    ASSERT_EQ(0, ORBAEnclosureInfoInit(&pInfo, ORBA_QK4852sas));
    char szBuf[10];
    // Filling with 'x' rules out a terminator that is there by luck. The ten bytes take the nine
    // characters of "Orbalith-" and a null at index 9, and the cut still returns 0.
    memset(szBuf, 'x', sizeof szBuf);
    EXPECT_EQ(0, ORBAEnclosureModelGet(pInfo, szBuf, sizeof szBuf));
    EXPECT_STREQ("Orbalith-", szBuf);
    EXPECT_EQ(4, ORBAEnclosurePortCountGet(pInfo));
    EXPECT_EQ(0, ORBAEnclosureIsInternal(pInfo));
    // The result has an error value besides 0 for "not internal", so a caller has to sort out -1
    // before using it as a truth value.
    EXPECT_EQ(-1, ORBAEnclosureIsInternal(nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, ORBAEnclosurePortCountGet(nullptr));
    EXPECT_EQ(-1, ORBAEnclosureModelGet(nullptr, szBuf, sizeof szBuf));
    ORBAEnclosureInfoFree(pInfo);
    ORBAEnclosureInfoFree(nullptr);
}

// A multipath record owns the first nativeEncNumber native records (the sanitizer sees a leak or a
// double free when it does not).
TEST(EnclosureInfoFree, MultipathRecordFreesItsNatives)
{
    for (int nNative : {1, 2}) {
        ENCLOSURE_INFO *pMulti = nullptr;
        ENCLOSURE_INFO *pA = nullptr;
        ENCLOSURE_INFO *pB = nullptr;
        ASSERT_EQ(0, ORBAEnclosureInfoInit(&pMulti, ORBA_QK4925sas));
        ASSERT_EQ(0, ORBAEnclosureInfoInit(&pA, ORBA_QK4925sas));
        ASSERT_EQ(0, ORBAEnclosureInfoInit(&pB, ORBA_QK4925sas));
        pMulti->encType = ORBA_SAS_ENC_TYPE_MP_SINGLE;
        pMulti->nativeEncNumber = nNative;
        // Both slots are filled even when the count is 1. That shows the free goes by
        // nativeEncNumber and not by which pointers are set: with 1 it releases pA and leaves pB,
        // with 2 it releases both.
        pMulti->pNativeEnclosures[0] = pA;
        pMulti->pNativeEnclosures[1] = pB;
        ORBAEnclosureInfoFree(pMulti);
        if (1 == nNative) {
            ORBAEnclosureInfoFree(pB);  // not owned by a record with one native
        }
    }
}

TEST(EnclosureList, RemoveAndLookups)
{
    ENCLOSURE_LIST *pList = nullptr;
    ASSERT_EQ(0, ORBAEnclosureListInit(&pList));
    ASSERT_EQ(0, ORBAEnclosureInfoInit(&pList->pEncInfo, ORBA_QB36284kbp));
    pList->pEncInfo->enclosureUnique = 0x500a;
    // 77 is put into the cache array alone and the disk slots stay 0, so the lookup by disk id
    // below succeeds only if it searches cacheId too.
    pList->pEncInfo->cacheId[1] = 77;
    ENCLOSURE_INFO *pOut = reinterpret_cast<ENCLOSURE_INFO *>(0x1);
    // An unknown address is no error: the call returns 0 and sets the out pointer to null. Address
    // 0 is refused with -1, and the lookup by disk id differs again, as it returns -1 for an id it
    // does not find.
    EXPECT_EQ(0, ORBAEnclosureGet(pList, &pOut, 0x500b));
    EXPECT_EQ(nullptr, pOut);
    EXPECT_EQ(-1, ORBAEnclosureGet(pList, &pOut, 0));
    EXPECT_EQ(0, ORBAEnclosureGetByDiskId(pList, &pOut, 77));
    EXPECT_EQ(pList->pEncInfo, pOut);
    EXPECT_EQ(-1, ORBAEnclosureGetByDiskId(pList, &pOut, 78));
    int id = -1;
    EXPECT_EQ(0, ORBAEnclosureIdGetByPath(pList->pEncInfo, &id, "/nonexistent/mapping"));
    EXPECT_EQ(0, id) << "the internal enclosure's id is 0 without reading the file";
    // Removal unlinks the node without freeing it and leaves pList null, so this copy is the only
    // way left to release the node at the end.
    ENCLOSURE_LIST *pOnly = pList;
    EXPECT_EQ(0, ORBAEnclosureListRemove(&pList, pOnly));
    EXPECT_EQ(nullptr, pList);
    EXPECT_EQ(-1, ORBAEnclosureListRemove(&pList, pOnly));
    ORBAEnclosureListFree(pOnly);
}

// An expansion's id is the value of its master expander's SES device in the mapping file; a file that
// cannot be read is logged with the error state right after the device, a missing key is not.
TEST(EnclosureIdByPath, TheMasterExpandersDeviceIsTheKey)
{
    ENCLOSURE_INFO *pInfo = nullptr;
    ASSERT_EQ(0, ORBAEnclosureInfoInit(&pInfo, ORBA_QK4925sas));
    // The guard releases the record when an ASSERT returns early. The expander hung on it below is
    // not freed separately, as it belongs to the record from then on.
    std::unique_ptr<ENCLOSURE_INFO, void (*)(ENCLOSURE_INFO *)> guard{pInfo, ORBAEnclosureInfoFree};
    auto *pExp = static_cast<EXPANDER_INFO_LIST *>(calloc(1, sizeof(EXPANDER_INFO_LIST)));
    ASSERT_NE(nullptr, pExp);
    pExp->master = TRUE;
    // The node name is stored without its directory while the mapping file uses full paths, so
    // "sg3" has to match the line "/dev/sg3=2" and skip the one for sg2.
    snprintf(pExp->szExpanderDevNode, sizeof pExp->szExpanderDevNode, "sg3");
    pInfo->expanderInfoList = pExp;
    testsupport::TempDir dir;
    const std::string mapping = dir / "mapping";
    testsupport::WriteFile(mapping, "/dev/sg2=1\n/dev/sg3=2\n");
    int id = -1;
    ASSERT_EQ(0, ORBAEnclosureIdGetByPath(pInfo, &id, mapping.c_str()));
    EXPECT_EQ(2, id);

    testsupport::WriteFile(mapping, "/dev/sg2=1\n");
    testsupport::LogCapture quiet;
    EXPECT_EQ(-1, ORBAEnclosureIdGetByPath(pInfo, &id, mapping.c_str()));
    EXPECT_EQ("", quiet.Take()) << "a missing key is not logged";

    const std::string missing = dir / "missing";
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBAEnclosureIdGetByPath(pInfo, &id, missing.c_str()));
    const std::string text = log.Take();
    // The expected text ends at the colon after the function name, so whatever the log adds after
    // that may change without breaking this test.
    EXPECT_NE(std::string::npos,
              text.find("OLIBCFileGetKeyValue() failed. file:" + missing + ", dev node:/dev/sg3[0x0900 enclosure_id_get_by_path:"))
        << text;
}

struct DiskPathCase {
    const char *szPath;
    int result;
    int diskId;
};
class DiskIdByPath : public ::testing::TestWithParam<DiskPathCase> {};

TEST_P(DiskIdByPath, FirstNonZeroNumberOfTheLastPiece)
{
    int id = -7;
    EXPECT_EQ(GetParam().result, ORBAEnclosureDiskIdGetByPath(GetParam().szPath, &id));
    // The id is compared only on success, so the 0 in the failing rows is a filler and says
    // nothing about what the call leaves in id.
    if (0 == GetParam().result) {
        EXPECT_EQ(GetParam().diskId, id);
    }
}

// In the first path the digits of host0, port-0:1 and the other directories do not count; sas12 at
// the end gives 12. A lone zero, as in sas0, fails just like a piece without digits, and sas3
// needs neither slash nor colon.
INSTANTIATE_TEST_SUITE_P(Paths, DiskIdByPath, ::testing::Values(
    DiskPathCase{"/sys/class/sas_host/host0/device/port-0:1/end_device-0:1/target0:0:1/0:0:1:0/block:sas12", 0, 12},
    DiskPathCase{"block:nSas7", 0, 7},
    DiskPathCase{"block:sas0", -1, 0},
    DiskPathCase{"x:sas", -1, 0},
    DiskPathCase{"sas3", 0, 3}));

}  // namespace
