// The built-in model tables and the lookups that turn kernel strings into model ids.
#include "enclosure/model_tables.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace {

// A result of -1 means that the table has no such row. The test then returns before it compares
// the four numbers, so the zeros in those cases are mere filler.
struct ModelRowCase {
    int model;
    int result;
    int diskMax;
    int cacheMax;
    int widePorts;
    int isInternal;
};
class EnclosureModelRow : public ::testing::TestWithParam<ModelRowCase> {};

TEST_P(EnclosureModelRow, HandsOutTheRowOrNothing)
{
    const ModelRowCase &c = GetParam();
    // Starts from a pointer that is not null, so the check for nullptr below proves that a failed
    // lookup clears it. The value itself must never be followed.
    ENCLOSURE_MODEL_SPEC *pModelRow = reinterpret_cast<ENCLOSURE_MODEL_SPEC *>(0x1);
    // Has to be an ASSERT: after a wrong result the pointer may not be a row, and the lines below
    // would read through it.
    ASSERT_EQ(c.result, ORBAEnclosureModelSpecGet(c.model, &pModelRow));
    if (0 > c.result) {
        EXPECT_EQ(nullptr, pModelRow);
        EXPECT_EQ(-1, ORBAEnclosureModelDiskMaxGet(c.model));
        return;
    }
    EXPECT_EQ(c.model, pModelRow->modelID);
    EXPECT_EQ(c.diskMax, pModelRow->diskMax);
    EXPECT_EQ(c.cacheMax, pModelRow->cacheMax);
    EXPECT_EQ(c.widePorts, pModelRow->widePortNumber);
    EXPECT_EQ(c.isInternal, pModelRow->isInternal);
    // The short lookup must give the same number as the row. It hands out no row, so there is
    // nothing to free after it.
    EXPECT_EQ(c.diskMax, ORBAEnclosureModelDiskMaxGet(c.model));
    ORBAEnclosureModelSpecFree(pModelRow);
}

// Having a name does not give a model a row: ORBA_WB2734 is refused just like 0, -3 and
// ORBA_SAS_MODEL_ID_MAX.
INSTANTIATE_TEST_SUITE_P(Table, EnclosureModelRow, ::testing::Values(
    ModelRowCase{0, -1, 0, 0, 0, 0},
    ModelRowCase{ORBA_QB36284kbp, 0, 10, 2, 2, 1},
    ModelRowCase{ORBA_QK4852sas, 0, 12, 0, 4, 0},
    ModelRowCase{ORBA_PN8390, 0, 60, 0, 1, 1},
    ModelRowCase{ORBA_WB2734, -1, 0, 0, 0, 0},
    ModelRowCase{ORBA_BL2859, -1, 0, 0, 0, 0},
    ModelRowCase{ORBA_PN2859, -1, 0, 0, 0, 0},
    ModelRowCase{ORBA_QK2968sas, -1, 0, 0, 0, 0},
    ModelRowCase{ORBA_QK4957sas, 0, 12, 0, 2, 0},
    ModelRowCase{ORBA_WB2859, -1, 0, 0, 0, 0},
    ModelRowCase{ORBA_SAS_MODEL_ID_MAX, -1, 0, 0, 0, 0},
    ModelRowCase{-3, -1, 0, 0, 0, 0}));

TEST(EnclosureModelRowRecord, NullOutPointerIsABadParameter)
{
    EXPECT_EQ(-1, ORBAEnclosureModelSpecGet(ORBA_BL8390, nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    // Expander 2 and host 13 have phy maps in the cases below, so the null pointer is what gets
    // refused here, not the id.
    EXPECT_EQ(-1, ORBAEnclosureExpanderSpecGet(2, nullptr));
    EXPECT_EQ(-1, ORBAEnclosureDirectHostSpecGet(13, nullptr));
}

// blExpander chooses the map, because expanders and hosts are numbered separately. Model 9 with
// phy 0 is ORBA_SAS_PHY_DISK1 + 13 on the expander side and ORBA_SAS_PHY_DISK1 + 18 on the host
// side.
struct PhyCase {
    bool blExpander;
    int model;
    int phy;
    int usage;
};
class PhyMapping : public ::testing::TestWithParam<PhyCase> {};

TEST_P(PhyMapping, GivesThePhysUse)
{
    const PhyCase &c = GetParam();
    EXPECT_EQ(c.usage, c.blExpander ? ORBAEnclosureExpanderPhyMapping(c.model, c.phy)
                                    : ORBAEnclosureDirectHostPhyMapping(c.model, c.phy));
}

// A phy outside the map gives -1, while a phy inside it that serves no disk gives
// ORBA_SAS_PHY_DISK_NONE: expander 2 ends with phy 27, so 28 is -1, but phy 20 of expander 3 is
// ORBA_SAS_PHY_DISK_NONE. Disks need not follow the phy numbers; on expander 8, phy 24 is the
// tenth disk and phy 35 the third.
INSTANTIATE_TEST_SUITE_P(Maps, PhyMapping, ::testing::Values(
    PhyCase{true, 2, 16, ORBA_SAS_PHY_DISK1},
    PhyCase{true, 2, 27, ORBA_SAS_PHY_DISK1 + 11},
    PhyCase{true, 2, 28, -1},
    PhyCase{true, 2, -1, -1},
    PhyCase{true, 1, 19, ORBA_SAS_PHY_SSD_CACHE1},
    PhyCase{true, 1, 23, ORBA_SAS_PHY_SSD_CACHE2},
    PhyCase{true, 4, 8, ORBA_SAS_PHY_WIDE_PORT2},
    PhyCase{true, 4, 12, ORBA_SAS_PHY_WIDE_PORT1},
    PhyCase{true, 8, 24, ORBA_SAS_PHY_DISK1 + 9},
    PhyCase{true, 8, 35, ORBA_SAS_PHY_DISK1 + 2},
    PhyCase{true, 9, 0, ORBA_SAS_PHY_DISK1 + 13},
    PhyCase{true, 11, 20, ORBA_SAS_PHY_TO_MASTER},
    PhyCase{true, 13, 19, ORBA_SAS_PHY_DISK60},
    PhyCase{true, 21, 12, ORBA_SAS_PHY_WIDE_PORT1},
    PhyCase{true, 14, 0, -1},
    // Neighbouring phys that differ, one pair per map: a map shifted by one phy fails either.
    PhyCase{true, 22, 24, ORBA_SAS_PHY_DISK1 + 8},
    PhyCase{true, 22, 25, ORBA_SAS_PHY_DISK1 + 4},
    PhyCase{true, 3, 19, ORBA_SAS_PHY_DISK1 + 11},
    PhyCase{true, 3, 20, ORBA_SAS_PHY_DISK_NONE},
    PhyCase{false, 7, 19, ORBA_SAS_PHY_DISK1 + 12},
    PhyCase{false, 7, 20, ORBA_SAS_PHY_DISK_NONE},
    PhyCase{false, 9, 0, ORBA_SAS_PHY_DISK1 + 18},
    PhyCase{false, 9, 1, ORBA_SAS_PHY_DISK1 + 19},
    PhyCase{false, 10, 0, ORBA_SAS_PHY_DISK1 + 6},
    PhyCase{false, 10, 1, ORBA_SAS_PHY_DISK1 + 7},
    PhyCase{false, 13, 8, ORBA_SAS_PHY_WIDE_PORT1},
    PhyCase{false, 13, 0, ORBA_SAS_PHY_DISK1 + 6},
    PhyCase{false, 6, 23, ORBA_SAS_PHY_HOSTPORT},
    PhyCase{false, 15, 8, ORBA_SAS_PHY_DISK_NONE},
    PhyCase{false, 19, 0, ORBA_SAS_PHY_TO_SLAVE},
    PhyCase{false, 13, 16, -1},
    PhyCase{false, 11, 0, -1}));

TEST(ExpanderModelRow, RowOwnsItsArraysAndTarget)
{
    EXPANDER_MODEL_SPEC *pModelRow = nullptr;
    ASSERT_EQ(0, ORBAEnclosureExpanderSpecGet(ORBA_EXPANDER_ID_QK4925sas, &pModelRow));
    EXPECT_EQ(36, pModelRow->phyNumber);
    EXPECT_EQ(0x209ULL, pModelRow->fwTargetVersion);
    EXPECT_EQ(ORBA_SAS_UPLINK, pModelRow->portType[0]);
    EXPECT_EQ(ORBA_SAS_DOWNLINK, pModelRow->portType[1]);
    EXPECT_EQ(ORBA_SAS_PHY_DISK1, pModelRow->diskOrder[0]);
    ORBAEnclosureExpanderSpecFree(pModelRow);
    ASSERT_EQ(0, ORBAEnclosureExpanderSpecGet(ORBA_EXPANDER_ID_PN8390_SLAVE1, &pModelRow));
    // The number counts the slots of the array, not the disks in it. Slot 11 holds a disk and slot
    // 12 is already 0, so code that goes through all 20 slots has to expect zeros.
    EXPECT_EQ(20, pModelRow->diskOrderNumber);
    EXPECT_EQ(ORBA_SAS_PHY_DISK1 + 11, pModelRow->diskOrder[11]);
    EXPECT_EQ(0, pModelRow->diskOrder[12]);
    ORBAEnclosureExpanderSpecFree(pModelRow);
}

TEST(DirectHostModelRow, HostPortIndexComesFromTheFirstWidePortPhy)
{
    HBA_MODEL_SPEC *pModelRow = nullptr;
    ASSERT_EQ(0, ORBAEnclosureDirectHostSpecGet(ORBA_BL8390_SAS3216, &pModelRow));
    // Checked before the index is read, because the pointer can be null, as the next board shows.
    ASSERT_NE(nullptr, pModelRow->hostPortWideIdx);
    EXPECT_EQ(0, pModelRow->hostPortWideIdx[0]);
    EXPECT_EQ(1, pModelRow->hostPortType);
    EXPECT_STREQ("ORBA3216-12i4e", pModelRow->szBoardName);
    ORBAEnclosureDirectHostSpecFree(pModelRow);
    ASSERT_EQ(0, ORBAEnclosureDirectHostSpecGet(ORBA_WB8390_SAS3216_1, &pModelRow));
    // A row without this array is still a valid row, so users of hostPortWideIdx have to test it
    // before indexing.
    EXPECT_EQ(nullptr, pModelRow->hostPortWideIdx);
    EXPECT_STREQ("ORBA3216-12i4e_1", pModelRow->szBoardName);
    ORBAEnclosureDirectHostSpecFree(pModelRow);
    EXPECT_EQ(-1, ORBAEnclosureDirectHostSpecGet(11, &pModelRow));
    // The pointer still held the row freed above. Null shows that a failed lookup resets it and
    // leaves no stale row behind.
    EXPECT_EQ(nullptr, pModelRow);
}

TEST(IdMaps, OutsideTheMapsIsZero)
{
    // The ids 0 and 23 lie just outside the expander map, whose last entry is 22. In the same way
    // 0 and 25 enclose the host map.
    EXPECT_EQ(0, ORBAEnclosureModelIdGetByExpanderId(0));
    EXPECT_EQ(ORBA_QK4925sas, ORBAEnclosureModelIdGetByExpanderId(8));
    EXPECT_EQ(ORBA_PN8390, ORBAEnclosureModelIdGetByExpanderId(13));
    EXPECT_EQ(ORBA_QK4957sas, ORBAEnclosureModelIdGetByExpanderId(22));
    EXPECT_EQ(0, ORBAEnclosureModelIdGetByExpanderId(23));
    EXPECT_EQ(ORBA_WB8140, ORBAEnclosureModelIdGetByHBAId(1));
    EXPECT_EQ(ORBA_BL8390, ORBAEnclosureModelIdGetByHBAId(13));
    // This id leads to a model that has no row in the model table, so a model id other than 0 does
    // not promise that ORBAEnclosureModelSpecGet succeeds.
    EXPECT_EQ(ORBA_WB2859, ORBAEnclosureModelIdGetByHBAId(24));
    EXPECT_EQ(0, ORBAEnclosureModelIdGetByHBAId(25));
    EXPECT_EQ(0, ORBAEnclosureModelIdGetByHBAId(0));
}

// In both results 0 stands for no match. The slave lookup does not take the platform, so
// szPlatform matters to the master lookup only.
struct MasterCase {
    const char *szModel;
    const char *szPlatform;
    int master;
    int slave;
};
class ExpanderModelMatch : public ::testing::TestWithParam<MasterCase> {};

TEST_P(ExpanderModelMatch, PrefixRulesInOrder)
{
    const MasterCase &c = GetParam();
    EXPECT_EQ(c.master, ORBAEnclosureMasterExpanderModelIdMatch(c.szModel, c.szPlatform));
    EXPECT_EQ(c.slave, ORBAEnclosureSlaveExpanderModelIdMatch(c.szModel));
}

// Text after the model is accepted, as in QK4852sasX, but a shortened name is not. One string can
// mean several masters: Orbalith-QB39471kb+ is 4, 5, 7 or 0 depending on the platform.
// Orbalith-QK2968sas_S1 starts with the name of master 17 and must still be slave 18 alone, so a
// plain prefix test for the master would be wrong.
INSTANTIATE_TEST_SUITE_P(Strings, ExpanderModelMatch, ::testing::Values(
    MasterCase{"Orbalith-QK4852sas", "Orbalith-BL8390", 2, 0},
    MasterCase{"Orbalith-QK4852sasX", "Orbalith-BL8390", 2, 0},
    MasterCase{"Orbalith-QB39471kb+", "Orbalith-QB39471Nkb+", 5, 0},
    MasterCase{"Orbalith-QB39471kb+", "Orbalith-QB39471kb+", 4, 0},
    MasterCase{"Orbalith-QB39471kb+", "Orbalith-QBN39471kb+", 7, 0},
    MasterCase{"Orbalith-QB39471kb+", "Orbalith-BL8390", 0, 0},
    MasterCase{"Orbalith-QK2968sas", "Orbalith-BL8390", 17, 0},
    MasterCase{"Orbalith-QK2968sas_S1", "Orbalith-BL8390", 0, 18},
    MasterCase{"Orbalith-PN2859_S3", "Orbalith-PN2859", 0, 16},
    MasterCase{"AIC 12G-4U60: Edge-C", "Orbalith-PN8390", 0, 12},
    MasterCase{"Orbalith-WK_75_96", "Orbalith-BL8390", 21, 0},
    MasterCase{"Orbalith-QK4925sas", "Orbalith-BL8390", 8, 0},
    MasterCase{"Orbalith-QK492", "Orbalith-BL8390", 0, 0},
    MasterCase{"", "Orbalith-BL8390", 0, 0}));

struct HostCase {
    const char *szPlatform;
    const char *szBoard;
    int id;
};
class DirectHostMatch : public ::testing::TestWithParam<HostCase> {};

TEST_P(DirectHostMatch, PlatformExactBoardPrefix)
{
    EXPECT_EQ(GetParam().id, ORBAEnclosureDirectHostModelIdMatch(GetParam().szPlatform, GetParam().szBoard));
}

// The same board is 13 on BL8390 and 8 on BL8275n, so neither string is enough alone. Text behind
// the board name is ignored, but BL8390x is not BL8390. Here 0 is a real match and -1 means none;
// testing the id for zero would mix them up.
INSTANTIATE_TEST_SUITE_P(Boards, DirectHostMatch, ::testing::Values(
    HostCase{"WB8140", "SAS9300-8i_2 rev B", 2},
    HostCase{"WB8140", "SAS9300-8e_0", 4},
    HostCase{"BL8390", "ORBA3216-12i4e", 13},
    HostCase{"BL8275n", "ORBA3216-12i4e", 8},
    HostCase{"WB8390", "ORBA3216-12i4e_2", 16},
    HostCase{"WB8390", "ORBA3216-12i4e", -1},
    HostCase{"BL8390x", "ORBA3216-12i4e", -1},
    HostCase{"X99", "Eval Board", 0},
    HostCase{"BL8390", "Eval Board", -1}));

TEST(PlatformModel, ExactNamesOnly)
{
    EXPECT_EQ(ORBA_BL8390, ORBAEnclosureModelIdGet("BL8390"));
    EXPECT_EQ(ORBA_QB39485kbp, ORBAEnclosureModelIdGet("QB39485kb+"));
    // Unlike the expander strings, a platform name with something behind it does not match.
    EXPECT_EQ(0, ORBAEnclosureModelIdGet("BL8390-j"));
    EXPECT_EQ(0, ORBAEnclosureModelIdGet(nullptr));
}

}  // namespace
