/*
 * Holds the fixed tables of enclosure, expander and host-controller models and answers lookups on
 * them. Matchers turn model, platform and board strings into ids; an id then selects a row, copied
 * to the heap as a record the caller releases with the matching free function, or goes through an
 * id map to an enclosure model. Each phy map is indexed by phy number and says what that phy is
 * wired to. The tables are constant and the map lengths are checked at compile time, so a new row
 * needs its maps, counts and id-map entries kept in step.
 */
#include "enclosure/model_tables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <syslog.h>

#include "core/error.h"

namespace {

// Shorthands of the phy maps.
constexpr int H = ORBA_SAS_PHY_HOSTPORT;
// ORBAEnclosureDirectHostSpecGet takes every usage from the first to the fourth wide-port value as
// a wide port, so no other usage may be numbered between them.
constexpr int W1 = ORBA_SAS_PHY_WIDE_PORT1;
constexpr int W2 = ORBA_SAS_PHY_WIDE_PORT2;
constexpr int W3 = ORBA_SAS_PHY_WIDE_PORT3;
constexpr int W4 = ORBA_SAS_PHY_WIDE_PORT4;
constexpr int N = ORBA_SAS_PHY_DISK_NONE;
constexpr int C1 = ORBA_SAS_PHY_SSD_CACHE1;
constexpr int C2 = ORBA_SAS_PHY_SSD_CACHE2;
constexpr int M = ORBA_SAS_PHY_TO_MASTER;
constexpr int S = ORBA_SAS_PHY_TO_SLAVE;
// Slots count from 1: D(1) is the first disk usage itself and D(12) lies 11 above it. The disk
// usages therefore have to be consecutive values, up to D(60) for the Edge maps.
constexpr int D(int slot) { return ORBA_SAS_PHY_DISK1 + slot - 1; }
constexpr int UP = ORBA_SAS_UPLINK;
constexpr int DN = ORBA_SAS_DOWNLINK;
constexpr int IN = ORBA_SAS_INTERNALLINK;

// ---- enclosure model table -------------------------------------------------------------------

constexpr ENCLOSURE_MODEL_SPEC kEnclosureRows[] = {
    // fans, fan modules, fan ctrl, power, power ctrl, disks, wide ports, id, name, internal, cache
    {0, 0, 0, 0, 0, 10, 2, ORBA_QB36284kbp, "Orbalith-QB36284kb+", 1, 2},
    {4, 0, 1, 2, 0, 12, 4, ORBA_QK4852sas, "Orbalith-QK4852sas", 0, 0},
    {8, 4, 1, 2, 1, 12, 2, ORBA_QKN4873sas, "Orbalith-QKN4873sas", 0, 0},
    {0, 0, 0, 0, 0, 12, 2, ORBA_QB39471kbp, "Orbalith-QB39471kb+", 1, 0},
    {0, 0, 0, 0, 0, 12, 2, ORBA_QB39471Nkbp, "Orbalith-QB39471Nkb+", 1, 0},
    {4, 0, 1, 2, 1, 12, 4, ORBA_QK4891sas, "Orbalith-QK4891sas", 0, 0},
    {0, 0, 0, 0, 0, 12, 2, ORBA_QBN39471kbp, "Orbalith-QBN39471kb+", 1, 0},
    {0, 0, 0, 0, 0, 12, 1, ORBA_QB39485kbp, "Orbalith-QB39485kb+", 1, 0},
    {8, 4, 1, 2, 0, 12, 2, ORBA_QK4925sas, "Orbalith-QK4925sas", 0, 0},
    {8, 4, 1, 2, 0, 24, 2, ORBA_QK7583sas, "Orbalith-QK7583sas", 0, 0},
    {8, 4, 1, 2, 0, 12, 2, ORBA_QKN4938sas, "Orbalith-QKN4938sas", 0, 0},
    {0, 0, 0, 0, 0, 12, 1, ORBA_BL8390, "Orbalith-BL8390", 1, 0},
    {0, 0, 0, 0, 0, 12, 1, ORBA_BL8415, "Orbalith-BL8415", 1, 0},
    {0, 0, 0, 0, 0, 60, 1, ORBA_PN8390, "Orbalith-PN8390", 1, 0},
    {0, 0, 0, 0, 0, 24, 1, ORBA_WB8140, "Orbalith-WB8140", 1, 0},
    {0, 0, 0, 0, 0, 24, 1, ORBA_WB7360, "Orbalith-WB7360", 1, 0},
    {0, 0, 0, 0, 0, 12, 1, ORBA_VELMOR, "Orbalith-Velmor", 1, 0},
    {0, 0, 0, 0, 0, 24, 1, ORBA_WB8390, "Orbalith-WB8390", 1, 0},
    {0, 0, 0, 0, 0, 24, 1, ORBA_WB8415, "Orbalith-WB8415", 1, 0},
    {0, 0, 0, 0, 0, 12, 1, ORBA_BL8275n, "Orbalith-BL8275n", 1, 0},
    {4, 0, 1, 2, 0, 24, 2, ORBA_WK7596, "Orbalith-WK7596", 0, 0},
    {4, 0, 1, 2, 0, 12, 2, ORBA_QK4957sas, "Orbalith-QK4957sas", 0, 0},
};

// ---- expander model table --------------------------------------------------------------------

constexpr int kPhysQB36284[] = {H,  H,  H,  H,  H,  H,  H,  H,  W1,   W1, W1, W1, W2, W2,
                                W2, W2, D(1), D(2), D(3), C1, D(4), D(5), D(6), C2, D(7), D(8), D(9), D(10)};
// The two cache slots stand among the ten disks, in the same sequence as phys 16 to 27 of the phy
// map, which makes the 12 entries the row counts although its diskMax is 10.
constexpr int kOrderQB36284[] = {D(1), D(2), D(3), C1, D(4), D(5), D(6), C2, D(7), D(8), D(9), D(10)};
// Phys 0 to 15 form four wide ports of four phys each, and phys 16 to 27 carry disks 1 to 12 in
// order. The rows of ids 2 and 6 share this map, so an edit changes both.
constexpr int kPhysQK4852[] = {W1,   W1,   W1,   W1,   W2,   W2,   W2,   W2,    W3,    W3,    W3,   W3,  W4,  W4,
                               W4,   W4,   D(1), D(2), D(3), D(4), D(5), D(6),  D(7),  D(8),  D(9), D(10), D(11), D(12)};
// Eight wide-port phys, twelve disks and eight unused phys at the end add up to 28; the unused
// ones must stay listed because the length has to equal phyNumber.
constexpr int kPhysQKN4873[] = {W1,   W1,   W1,   W1,   W2,   W2,    W2,    W2,    D(1), D(2), D(3), D(4), D(5), D(6),
                                D(7), D(8), D(9), D(10), D(11), D(12), N,   N,     N,    N,    N,    N,    N,    N};
// The second wide port comes first here, on phys 8 to 11, and the first one follows on 12 to 15,
// the reverse of kPhysQB36284. Ids 4, 5 and 7 share the map.
constexpr int kPhysQB39471[] = {H,  H,  H,  H,  H,  H,  H,  H,  W2,   W2,   W2,   W2,   W1,    W1,
                                W1, W1, D(1), D(2), D(3), D(4), D(5), D(6), D(7), D(8), D(9), D(10), D(11), D(12)};
// Disks do not follow phy order: phy 24 is slot 10 and slot 1 is on phy 27. Ids 8 and 10 share the
// map.
constexpr int kPhysQK4925[] = {N,     N,    N,    N,    N,     N,    N,    N,    N,     N,    N,    N,
                               N,     N,    N,    N,    W1,    W1,   W1,   W1,   W2,    W2,   W2,   W2,
                               D(10), D(5), D(9), D(1), D(11), D(4), D(8), D(12), D(6), D(2), D(7), D(3)};
// Phys 12 to 35 are the same as in kPhysQK4925; the difference is that phys 0 to 11, unused there,
// carry disks 13 to 24.
constexpr int kPhysQK7583[] = {D(14), D(13), D(15), D(17), D(16), D(18), D(19), D(20), D(21), D(22), D(23), D(24),
                               N,     N,     N,     N,     W1,    W1,    W1,    W1,    W2,    W2,    W2,    W2,
                               D(10), D(5),  D(9),  D(1),  D(11), D(4),  D(8),  D(12), D(6),  D(2),  D(7),  D(3)};
// The wide ports sit on phys 12 to 19, ahead of the four unused phys, where kPhysQK7583 has them
// after. Slots 13 to 24 are on phys 0 to 11 and slots 1 to 12 on phys 24 to 35.
constexpr int kPhysWK7596[] = {D(15), D(16), D(14), D(13), D(19), D(20), D(18), D(17), D(23), D(24), D(22), D(21),
                               W1,    W1,    W1,    W1,    W2,    W2,    W2,    W2,    N,     N,     N,     N,
                               D(3),  D(4),  D(2),  D(1),  D(11), D(12), D(10), D(9),  D(7),  D(8),  D(6),  D(5)};
constexpr int kPhysQK4957[] = {N,    N,    N,    N,    N,     N,    N,    N,    N,     N,     N,    N,
                               W1,   W1,   W1,   W1,   W2,    W2,   W2,   W2,   N,     N,     N,    N,
                               D(9), D(5), D(2), D(1), D(12), D(8), D(4), D(3), D(11), D(10), D(7), D(6)};
// The three Edge maps divide 60 slots among them in runs of five: this one takes 1-5, 16-20, 31-35
// and 46-50, the next two the runs that follow each of these. Every slot appears in exactly one
// map, so moving a slot means editing two of them. Phys 20 to 23 lead to the master.
constexpr int kPhysEdgeL[] = {D(1),  D(2),  D(3),  D(4),  D(5),  D(16), D(17), D(18), D(19), D(20),
                              D(31), D(32), D(33), D(34), D(35), D(46), D(47), D(48), D(49), D(50),
                              M,     M,     M,     M,     N,     N,     N,     N};
constexpr int kPhysEdgeC[] = {D(6),  D(7),  D(8),  D(9),  D(10), D(21), D(22), D(23), D(24), D(25),
                              D(36), D(37), D(38), D(39), D(40), D(51), D(52), D(53), D(54), D(55),
                              M,     M,     M,     M,     N,     N,     N,     N};
constexpr int kPhysEdgeR[] = {D(11), D(12), D(13), D(14), D(15), D(26), D(27), D(28), D(29), D(30),
                              D(41), D(42), D(43), D(44), D(45), D(56), D(57), D(58), D(59), D(60),
                              M,     M,     M,     M,     N,     N,     N,     N};
constexpr int kOrder12[] = {D(1), D(2), D(3), D(4), D(5), D(6), D(7), D(8), D(9), D(10), D(11), D(12)};
constexpr int kOrder24[] = {D(1),  D(2),  D(3),  D(4),  D(5),  D(6),  D(7),  D(8),  D(9),  D(10), D(11), D(12),
                            D(13), D(14), D(15), D(16), D(17), D(18), D(19), D(20), D(21), D(22), D(23), D(24)};
constexpr int kOrderEdge[] = {D(1), D(2), D(3), D(4), D(5), D(6), D(7), D(8), D(9), D(10),
                              D(11), D(12), 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int kPortsDD[] = {DN, DN};
// A port-type list has one entry for each wide port of its row, so this four-entry list fits only
// rows whose widePortNumber is 4.
constexpr int kPortsUUDD[] = {UP, UP, DN, DN};
constexpr int kPortsUD[] = {UP, DN};
constexpr int kPortsI[] = {IN};

// The constant form of EXPANDER_MODEL_SPEC, with spans in place of the owned arrays. A span
// carries its own length, which lets RowsConsistent compare it with the counts beside it. Rows are
// filled by position, and since most members are plain ints, reordering them would shift values
// without a compile error.
struct ExpanderRow {
    int phyNumber, fanNumber, fanModuleNumber, fanCtrl, powerNumber, powerCtrl, diskMax, widePortNumber;
    int expanderID;
    const char *szModelName;
    int isInternal, diskOrderNumber, cacheMax;
    unsigned long long fwTargetVersion;
    std::span<const int> phyUsage, diskOrder, portType;
};

// expanderID is the lookup key and must be unique, since the search stops at the first hit. The
// name is the expander's own spelling: id 21 has "Orbalith-WK_75_96", the prefix the master
// matcher looks for, while the enclosure table writes "Orbalith-WK7596".
constexpr ExpanderRow kExpanderRows[] = {
    {28, 0, 0, 0, 0, 0, 10, 2, 1, "Orbalith-QB36284kb+", 1, 12, 2, 0, kPhysQB36284, kOrderQB36284, kPortsDD},
    {28, 4, 0, 1, 2, 0, 12, 4, 2, "Orbalith-QK4852sas", 0, 12, 0, 0, kPhysQK4852, kOrder12, kPortsUUDD},
    {28, 8, 4, 1, 2, 1, 12, 2, 3, "Orbalith-QKN4873sas", 0, 12, 0, 0, kPhysQKN4873, kOrder12, kPortsUD},
    {28, 0, 0, 0, 0, 0, 12, 2, 4, "Orbalith-QB39471kb+", 1, 12, 0, 0, kPhysQB39471, kOrder12, kPortsDD},
    {28, 0, 0, 0, 0, 0, 12, 2, 5, "Orbalith-QB39471Nkb+", 1, 12, 0, 0, kPhysQB39471, kOrder12, kPortsDD},
    {28, 4, 0, 1, 2, 1, 12, 4, 6, "Orbalith-QK4891sas", 0, 12, 0, 0, kPhysQK4852, kOrder12, kPortsUUDD},
    {28, 0, 0, 0, 0, 0, 12, 2, 7, "Orbalith-QBN39471kb+", 1, 12, 0, 0, kPhysQB39471, kOrder12, kPortsDD},
    {36, 8, 4, 1, 2, 0, 12, 2, 8, "Orbalith-QK4925sas", 0, 12, 0, 0x209, kPhysQK4925, kOrder12, kPortsUD},
    {36, 8, 4, 1, 2, 0, 24, 2, 9, "Orbalith-QK7583sas", 0, 24, 0, 0x209, kPhysQK7583, kOrder24, kPortsUD},
    {36, 8, 4, 1, 2, 0, 12, 2, 10, "Orbalith-QKN4938sas", 0, 12, 0, 0, kPhysQK4925, kOrder12, kPortsUD},
    {28, 0, 0, 0, 0, 0, 20, 1, 11, "AIC 12G-4U60: Edge-L", 1, 20, 0, 0, kPhysEdgeL, kOrderEdge, kPortsI},
    {28, 0, 0, 0, 0, 0, 20, 1, 12, "AIC 12G-4U60: Edge-C", 1, 20, 0, 0, kPhysEdgeC, kOrderEdge, kPortsI},
    {28, 0, 0, 0, 0, 0, 20, 1, 13, "AIC 12G-4U60: Edge-R", 1, 20, 0, 0, kPhysEdgeR, kOrderEdge, kPortsI},
    {36, 4, 0, 1, 2, 0, 24, 2, 21, "Orbalith-WK_75_96", 0, 24, 0, 0, kPhysWK7596, kOrder24, kPortsUD},
    {36, 4, 0, 1, 2, 0, 12, 2, 22, "Orbalith-QK4957sas", 0, 12, 0, 0, kPhysQK4957, kOrder12, kPortsUD},
};

// ---- host-controller table -------------------------------------------------------------------

constexpr int kHbaPhys1[] = {D(17), D(18), D(19), D(20), D(21), D(22), D(23), D(24)};
// The first three maps belong to the three 8-phy boards of platform WB8140 and together cover its
// 24 slots: 17-24, 1-8 and 9-16. The board numbers do not follow the slot order.
constexpr int kHbaPhys2[] = {D(1), D(2), D(3), D(4), D(5), D(6), D(7), D(8)};
constexpr int kHbaPhys3[] = {D(9), D(10), D(11), D(12), D(13), D(14), D(15), D(16)};
// No disk is attached to this board; only phys 4 to 7 are in use, as one wide port, which is why
// its row has 0 disks.
constexpr int kHbaPhys4[] = {N, N, N, N, W1, W1, W1, W1};
constexpr int kHbaPhys6[] = {D(8), D(7), D(6), D(5), D(12), D(11), D(10), D(9), W1, W1, W1, W1,
                             D(4), D(3), D(2), D(1), N,     N,     N,     N,    H,  H,  H,  H};
constexpr int kHbaPhys7[] = {D(8), D(7), D(6), D(5), D(12), D(11), D(10), D(9),  W1, W1, W1, W1,
                             D(4), D(3), D(2), D(1), D(16), D(15), D(14), D(13), N,  N,  N,  N};
constexpr int kHbaPhys8[] = {D(8), D(7), D(6), D(5), D(12), D(11), D(10), D(9),
                             W1,   W1,   W1,   W1,   D(4),  D(3),  D(2),  D(1)};
// Used by the boards whose name ends in _1: slots 13 to 24, and unused phys where the _2 boards
// have their wide port. Each slot here is 12 above the one at the same phy in kHbaPhys10, for
// example 19 and 7 at phy 0.
constexpr int kHbaPhys9[] = {D(19), D(20), D(18), D(17), D(23), D(24), D(22), D(21),
                             N,     N,     N,     N,     D(15), D(16), D(14), D(13)};
constexpr int kHbaPhys10[] = {D(7), D(8), D(6), D(5), D(11), D(12), D(10), D(9),
                              W1,   W1,   W1,   W1,   D(3),  D(4),  D(2),  D(1)};
// Shared by ids 5, 13 and 14, the boards of three different platforms. The slots are scattered,
// slot 1 being on phy 6, so a disk's slot can only be had from the map.
constexpr int kHbaPhys13[] = {D(7), D(11), D(2), D(6), D(10), D(9), D(1), D(5),
                              W1,   W1,    W1,   W1,   D(8),  D(12), D(4), D(3)};
// No phy here leads straight to a disk. Twelve lead to slave expanders, which equals the four
// master phys in each of the three Edge maps; ids 11 to 13 and this board's id 19 all map to
// enclosure model 14.
constexpr int kHbaPhys19[] = {S, S, S, S, S, S, S, S, W1, W1, W1, W1, S, S, S, S};

// The constant form of HBA_MODEL_SPEC; the members missing here, such as hostPortWideIdx, are
// worked out when a record is built.
struct HbaRow {
    int phyNumber, diskNumber, widePortNumber;
    int HBAModelID;
    const char *szBoardName;
    const char *szFirmwareVersion;
    std::span<const int> phyUsage;
};

// The board name is no key: "ORBA3216-12i4e" stands in the rows of ids 5, 8, 13, 14 and 19. The
// platform decides which id applies, in ORBAEnclosureDirectHostModelIdMatch.
constexpr HbaRow kHbaRows[] = {
    {8, 8, 0, 1, "SAS9300-8i_1", "12.00.00.00", kHbaPhys1},
    {8, 8, 0, 2, "SAS9300-8i_2", "12.00.00.00", kHbaPhys2},
    {8, 8, 0, 3, "SAS9300-8i_3", "12.00.00.00", kHbaPhys3},
    {8, 0, 1, 4, "SAS9300-8e_0", "12.00.00.00", kHbaPhys4},
    {16, 12, 1, 5, "ORBA3216-12i4e", "15.00.03.00", kHbaPhys13},
    {24, 16, 1, 6, "ORBA3224-16i4e", "14.00.01.00", kHbaPhys6},
    {24, 12, 1, 7, "ORBA3224-16i4e", "15.00.03.00", kHbaPhys7},
    {16, 12, 1, 8, "ORBA3216-12i4e", "15.00.03.00", kHbaPhys8},
    {16, 12, 0, 9, "ORBA3216-12i4e_1", "15.00.03.00", kHbaPhys9},
    {16, 12, 1, 10, "ORBA3216-12i4e_2", "15.00.03.00", kHbaPhys10},
    {16, 12, 1, 13, "ORBA3216-12i4e", "15.00.03.00", kHbaPhys13},
    {16, 12, 1, 14, "ORBA3216-12i4e", "15.00.03.00", kHbaPhys13},
    {16, 12, 0, 15, "ORBA3216-12i4e_1", "15.00.03.00", kHbaPhys9},
    {16, 12, 1, 16, "ORBA3216-12i4e_2", "15.00.03.00", kHbaPhys10},
    {16, 12, 0, 17, "ORBA3216-12i4e_1", "15.00.03.00", kHbaPhys9},
    {16, 12, 1, 18, "ORBA3216-12i4e_2", "15.00.03.00", kHbaPhys10},
    {16, 12, 1, 19, "ORBA3216-12i4e", "15.00.03.00", kHbaPhys19},
};

// Every map is as long as its row says, checked here rather than at run time.
consteval bool RowsConsistent()
{
    for (const ExpanderRow &row : kExpanderRows) {
        if (static_cast<int>(row.phyUsage.size()) != row.phyNumber ||
            static_cast<int>(row.diskOrder.size()) != row.diskOrderNumber ||
            static_cast<int>(row.portType.size()) != row.widePortNumber) {
            return false;
        }
    }
    // Host-controller rows have a single map, so the phy count is the only one compared with a
    // length here.
    for (const HbaRow &row : kHbaRows) {
        if (static_cast<int>(row.phyUsage.size()) != row.phyNumber) {
            return false;
        }
    }
    return true;
}
// A mismatch stops the build. ModelRowPhyUsage relies on this when it indexes a copied map after
// testing the phy against phyNumber alone.
static_assert(RowsConsistent(), "a phy, disk-order or port-type map does not match its row's count");

// ---- id maps ---------------------------------------------------------------------------------

constexpr int kExpanderToEnclosure[] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 14, 14, 14, 22, 22, 22, 24, 24, 24, 24, 25, 26};
// Indexed by id minus 1: id 5 reads entry 4, which is 8, the model of QB39485kb+. New ids go at
// the end, because an insertion would shift every later id.
constexpr int kHbaToEnclosure[] = {15, 15, 15, 15, 8, 17, 23, 23, 16, 16, 18, 18,
                                   12, 13, 19, 19, 20, 20, 14, 21, 22, 22, 27, 27};
// The sizes set the highest id the two map lookups accept, so a dropped or added entry has to be
// confirmed here as well.
static_assert(std::size(kExpanderToEnclosure) == 22 && std::size(kHbaToEnclosure) == 24);

struct PlatformModel {
    const char *szPlatform;
    int model;
};
// Names are compared whole and with case, and stand without the "Orbalith-" that the enclosure
// table puts in front.
constexpr PlatformModel kPlatformModels[] = {
    {"WB8140", 15}, {"QB39485kb+", 8}, {"WB7360", 16}, {"WB8390", 19}, {"WB8415", 20},
    {"BL8390", 12}, {"BL8415", 13},    {"PN8390", 14}, {"WB2734", 18}, {"WB2859", 27},
    {"VELMOR", 17}, {"BL2859", 21},    {"PN2859", 22}, {"BL8275n", 23},
};

struct BoardId {
    const char *szBoard;
    int id;
};
// Ties a platform to the boards that can sit in it, which is what gives one board name different
// ids on different platforms.
struct PlatformBoards {
    const char *szPlatform;
    std::span<const BoardId> boards;
};
// Boards are tried in list order and match as prefixes. If one name ever begins another in the
// same list, the longer one has to come first or it is never reached.
constexpr BoardId kBoardsWB8140[] = {{"SAS9300-8i_1", 1}, {"SAS9300-8i_2", 2}, {"SAS9300-8i_3", 3}, {"SAS9300-8e_0", 4}};
constexpr BoardId kBoardsWB7360[] = {{"ORBA3216-12i4e_1", 9}, {"ORBA3216-12i4e_2", 10}};
constexpr BoardId kBoardsWB8390[] = {{"ORBA3216-12i4e_1", 15}, {"ORBA3216-12i4e_2", 16}};
constexpr BoardId kBoardsQB39485[] = {{"ORBA3216-12i4e", 5}};
constexpr BoardId kBoardsWB8415[] = {{"ORBA3216-12i4e_1", 17}, {"ORBA3216-12i4e_2", 18}};
constexpr BoardId kBoardsBL8390[] = {{"ORBA3216-12i4e", 13}};
constexpr BoardId kBoardsBL8415[] = {{"ORBA3216-12i4e", 14}};
constexpr BoardId kBoardsPN8390[] = {{"ORBA3216-12i4e", 19}};
constexpr BoardId kBoardsVELMOR[] = {{"ORBA3224-16i4e", 6}};
constexpr BoardId kBoardsBL8275n[] = {{"ORBA3224-16i4e", 7}, {"ORBA3216-12i4e", 8}};
constexpr PlatformBoards kPlatformBoards[] = {
    {"WB8140", kBoardsWB8140}, {"WB7360", kBoardsWB7360}, {"WB8390", kBoardsWB8390},
    {"QB39485kb+", kBoardsQB39485}, {"WB8415", kBoardsWB8415}, {"BL8390", kBoardsBL8390},
    {"BL8415", kBoardsBL8415}, {"PN8390", kBoardsPN8390}, {"VELMOR", kBoardsVELMOR},
    {"BL8275n", kBoardsBL8275n},
};

// Neither argument may be null; the matchers test their strings before they get here. An empty
// string matches none of the prefixes in use, as strncmp stops at its terminator.
bool HasPrefix(const char *sz, const char *szPrefix)
{
    return 0 == strncmp(sz, szPrefix, strlen(szPrefix));
}

// nullptr means either an empty source or no memory, so a caller that allows empty maps has to
// look at the source to tell them apart. The caller owns the copy and releases it with free.
int *IntArrayCopy(std::span<const int> from)
{
    if (from.empty()) {
        return nullptr;
    }
    int *p = static_cast<int *>(calloc(from.size(), sizeof(int)));
    if (nullptr != p) {
        memcpy(p, from.data(), from.size() * sizeof(int));
    }
    return p;
}

// The row of a table whose key member equals id, or nullptr.
template <typename Row, std::size_t kCount>
const Row *RowFind(const Row (&rows)[kCount], int Row::*key, int id)
{
    // The result points into the constant table and is not to be freed or changed. The member
    // pointer picks the key, so one search serves all three row types.
    for (const Row &row : rows) {
        if (row.*key == id) {
            return &row;
        }
    }
    return nullptr;
}

const ENCLOSURE_MODEL_SPEC *EnclosureRow(int model)
{
    return RowFind(kEnclosureRows, &ENCLOSURE_MODEL_SPEC::modelID, model);
}

// The zeroed record a model-table lookup fills from its row. nullptr when there is nowhere to hand it
// (bad parameter), no row (the out-pointer is cleared) or no memory, with the caller's unit in the
// error state.
template <typename Record, typename Row>
Record *ModelRecordNew(const char *ORBA_UNIT, Record **ppModelRow, const Row *pRow)
{
    // The out-pointer has to be tested first, because the branch for a missing row writes through
    // it.
    if (nullptr == ppModelRow) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    if (nullptr == pRow) {
        *ppModelRow = nullptr;
        return nullptr;
    }
    // Zeroed memory matters for records with arrays: a member not yet filled is null, so the
    // release function can run on a half-built record. The out-pointer is left alone here; the
    // caller sets it once the record is complete.
    auto *pModelRow = static_cast<Record *>(calloc(1, sizeof(Record)));
    if (nullptr == pModelRow) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
    }
    return pModelRow;
}

// A half-filled record is freed, not handed out: -1 with the out-of-memory state.
template <typename Record>
int ModelRecordDrop(const char *ORBA_UNIT, Record *pModelRow, void (*release)(Record *))
{
    // The release function must cope with members that are still null. The out-pointer is not
    // written on this path, so callers have to go by the -1.
    release(pModelRow);
    OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
    return -1;
}

// The usage of one phy by a model row's map, -1 when the row or the phy is not there.
template <typename Record>
int ModelRowPhyUsage(const char *ORBA_UNIT, int (*get)(int, Record **), void (*release)(Record *), int id, int phy)
{
    // Builds a complete heap copy of the row for one value and releases it again, so each call
    // costs several allocations. get and release must belong to the same record type.
    Record *pModelRow = nullptr;
    if (0 > get(id, &pModelRow)) {
        return -1;
    }
    int usage = -1;
    // Phys count from 0: with 28 phys, 27 is the last one accepted and 28 sets the bad-parameter
    // state.
    if (0 > phy || phy >= pModelRow->phyNumber) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
    } else {
        usage = pModelRow->phyUsage[phy];
    }
    // The usage was copied to a local before this point because the map is freed together with the
    // record.
    release(pModelRow);
    return usage;
}

}  // namespace

// ---- rows as records ---------------------------------------------------------------------------

int ORBAEnclosureModelSpecGet(int model, ENCLOSURE_MODEL_SPEC **ppModelRow)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_model_spec_get";
    const ENCLOSURE_MODEL_SPEC *pRow = EnclosureRow(model);
    // pRow may still be null here. ModelRecordNew returns nullptr in that case, so the row is read
    // only after the test below.
    ENCLOSURE_MODEL_SPEC *pModelRow = ModelRecordNew(ORBA_UNIT, ppModelRow, pRow);
    if (nullptr == pModelRow) {
        return -1;
    }
    *pModelRow = *pRow;
    *ppModelRow = pModelRow;
    return 0;
}

// The record is a single block, so one free is enough, and null is accepted.
void ORBAEnclosureModelSpecFree(ENCLOSURE_MODEL_SPEC *pModelRow)
{
    free(pModelRow);
}

// Reads the table directly, with no record to release. -1 stands for an unknown model.
int ORBAEnclosureModelDiskMaxGet(int model)
{
    const ENCLOSURE_MODEL_SPEC *pRow = EnclosureRow(model);
    return nullptr == pRow ? -1 : pRow->diskMax;
}

int ORBAEnclosureExpanderSpecGet(int expanderId, EXPANDER_MODEL_SPEC **ppModelRow)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_expander_spec_get";
    const ExpanderRow *pRow = RowFind(kExpanderRows, &ExpanderRow::expanderID, expanderId);
    EXPANDER_MODEL_SPEC *pModelRow = ModelRecordNew(ORBA_UNIT, ppModelRow, pRow);
    if (nullptr == pModelRow) {
        return -1;
    }
    *pModelRow = EXPANDER_MODEL_SPEC{pRow->phyNumber,  pRow->fanNumber,      pRow->fanModuleNumber,
                                 pRow->fanCtrl,    pRow->powerNumber,    pRow->powerCtrl,
                                 pRow->diskMax,    pRow->widePortNumber, pRow->expanderID,
                                 pRow->szModelName, pRow->isInternal,    pRow->diskOrderNumber,
                                 pRow->cacheMax,   pRow->fwTargetVersion, nullptr,
                                 nullptr,          nullptr};
    // The three pointers were set to null just above, and each copy is independent of the others,
    // so all three can be tried first and checked together.
    pModelRow->phyUsage = IntArrayCopy(pRow->phyUsage);
    pModelRow->diskOrder = IntArrayCopy(pRow->diskOrder);
    pModelRow->portType = IntArrayCopy(pRow->portType);
    // No half-filled record is handed out.
    if ((!pRow->phyUsage.empty() && nullptr == pModelRow->phyUsage) ||
        (!pRow->diskOrder.empty() && nullptr == pModelRow->diskOrder) ||
        (!pRow->portType.empty() && nullptr == pModelRow->portType)) {
        return ModelRecordDrop(ORBA_UNIT, pModelRow, ORBAEnclosureExpanderSpecFree);
    }
    *ppModelRow = pModelRow;
    return 0;
}

// The arrays are owned by the record and must go before it, since their addresses are stored in
// it. Null members are fine for free, which lets ModelRecordDrop use this on a partly filled
// record.
void ORBAEnclosureExpanderSpecFree(EXPANDER_MODEL_SPEC *pModelRow)
{
    if (nullptr == pModelRow) {
        return;
    }
    free(pModelRow->phyUsage);
    free(pModelRow->diskOrder);
    free(pModelRow->portType);
    free(pModelRow);
}

int ORBAEnclosureDirectHostSpecGet(int hbaId, HBA_MODEL_SPEC **ppModelRow)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_direct_host_spec_get";
    const HbaRow *pRow = RowFind(kHbaRows, &HbaRow::HBAModelID, hbaId);
    HBA_MODEL_SPEC *pModelRow = ModelRecordNew(ORBA_UNIT, ppModelRow, pRow);
    if (nullptr == pModelRow) {
        return -1;
    }
    pModelRow->phyNumber = pRow->phyNumber;
    pModelRow->diskNumber = pRow->diskNumber;
    pModelRow->widePortNumber = pRow->widePortNumber;
    // The table keeps one disk count, and both record members are filled from it.
    pModelRow->diskPhyNumber = pRow->diskNumber;
    pModelRow->HBAModelID = pRow->HBAModelID;
    pModelRow->szBoardName = pRow->szBoardName;
    pModelRow->szFirmwareVersion = pRow->szFirmwareVersion;
    pModelRow->hostPortType = 1;
    pModelRow->phyUsage = IntArrayCopy(pRow->phyUsage);
    // A null test is enough here, without the check for an empty source, because every
    // host-controller row has at least 8 phys.
    if (nullptr == pModelRow->phyUsage) {
        return ModelRecordDrop(ORBA_UNIT, pModelRow, ORBAEnclosureDirectHostSpecFree);
    }
    // Rows without a wide port, such as id 9, keep the null pointer from the zeroed allocation, so
    // a reader has to check widePortNumber before using hostPortWideIdx.
    if (0 < pRow->widePortNumber) {
        pModelRow->hostPortWideIdx = static_cast<int *>(calloc(pRow->widePortNumber, sizeof(int)));
        if (nullptr == pModelRow->hostPortWideIdx) {
            return ModelRecordDrop(ORBA_UNIT, pModelRow, ORBAEnclosureDirectHostSpecFree);
        }
        // Finds the one wide port the map uses. For id 8, phy 8 is the first wide-port phy and
        // sets entry 0; phys 9 to 11 carry the same usage and change nothing. nFound only tells
        // whether entry 0 has been set.
        int nFound = 0;
        for (int usage : pRow->phyUsage) {
            if (ORBA_SAS_PHY_WIDE_PORT1 > usage || ORBA_SAS_PHY_WIDE_PORT4 < usage) {
                continue;
            }
            if (0 == nFound) {
                // The stored index is the usage value minus 1, and the comparison below has to
                // apply the same shift.
                pModelRow->hostPortWideIdx[0] = usage - 1;
                nFound = 1;
            } else if (pModelRow->hostPortWideIdx[0] != usage - 1) {
                // A second, different wide port in the map refuses the whole row: the record is
                // freed, the out-pointer cleared and -1 returned.
                ORBA_LOG(LOG_ERR, "wideIdx(%d) >= widePortNumber(%d)", 1, 1);
                ORBAEnclosureDirectHostSpecFree(pModelRow);
                *ppModelRow = nullptr;
                return -1;
            }
        }
    }
    *ppModelRow = pModelRow;
    return 0;
}

// Works on partly filled records too: both arrays may still be null when building one has failed.
void ORBAEnclosureDirectHostSpecFree(HBA_MODEL_SPEC *pModelRow)
{
    if (nullptr == pModelRow) {
        return;
    }
    free(pModelRow->phyUsage);
    free(pModelRow->hostPortWideIdx);
    free(pModelRow);
}

// For example, expander 1 and phy 19 give the usage of the first cache slot, the twentieth entry
// of kPhysQB36284.
int ORBAEnclosureExpanderPhyMapping(int expanderId, int phy)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_phy_mapping";
    return ModelRowPhyUsage(ORBA_UNIT, ORBAEnclosureExpanderSpecGet, ORBAEnclosureExpanderSpecFree, expanderId, phy);
}

// For example, board 4 and phy 4 give the first wide port, while phy 8 gives -1 because that board
// has 8 phys.
int ORBAEnclosureDirectHostPhyMapping(int hbaId, int phy)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_direct_host_phy_mapping";
    return ModelRowPhyUsage(ORBA_UNIT, ORBAEnclosureDirectHostSpecGet, ORBAEnclosureDirectHostSpecFree, hbaId, phy);
}

// Accepts ids 1 to 22 and answers 0 for others, so the 0 of a failed match can be passed straight
// in. Id 21 reads entry 20, which is 25.
int ORBAEnclosureModelIdGetByExpanderId(int expanderId)
{
    if (1 > expanderId || static_cast<int>(std::size(kExpanderToEnclosure)) < expanderId) {
        return 0;
    }
    return kExpanderToEnclosure[expanderId - 1];
}

int ORBAEnclosureModelIdGetByHBAId(int hbaId)
{
    if (1 > hbaId || static_cast<int>(std::size(kHbaToEnclosure)) < hbaId) {
        return 0;
    }
    return kHbaToEnclosure[hbaId - 1];
}

int ORBAEnclosureModelIdGet(const char *szPlatform)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_model_id_get";
    if (nullptr != szPlatform) {
        for (const PlatformModel &row : kPlatformModels) {
            if (0 == strcmp(row.szPlatform, szPlatform)) {
                return row.model;
            }
        }
    }
    // Null gets here as well, since the search is skipped for it; it is logged as an empty string
    // because %s needs a valid pointer.
    ORBA_LOG(LOG_ERR, "Unknown Model:%s to get model ID", nullptr == szPlatform ? "" : szPlatform);
    return 0;
}

int ORBAEnclosureMasterExpanderModelIdMatch(const char *szModel, const char *szPlatformString)
{
    struct Rule {
        const char *szPrefix;
        int id;
    };
    // None of these prefixes begins another, so their order does not matter; an addition that
    // breaks this would have to put the longer one first.
    static constexpr Rule kRules[] = {
        {"Orbalith-QK4852sas", 2},   {"Orbalith-QKN4873sas", 3}, {"Orbalith-QB39471Nkb+", 5},
        {"Orbalith-QK4891sas", 6},   {"Orbalith-QBN39471kb+", 7}, {"Orbalith-QK4925sas", 8},
        {"Orbalith-QK7583sas", 9},   {"Orbalith-QKN4938sas", 10},
    };
    if (nullptr == szModel || nullptr == szPlatformString) {
        return 0;
    }
    if (HasPrefix(szModel, "Orbalith-QB36284kb+")) {
        return 1;
    }
    // A model string with "Nkb+" does not enter this branch, as it differs right after the digits;
    // it gets id 5 from the rules below whatever the platform is.
    if (HasPrefix(szModel, "Orbalith-QB39471kb+")) {
        // One expander model sits in three platforms; the platform says which.
        if (HasPrefix(szPlatformString, "Orbalith-QB39471kb+")) {
            return 4;
        }
        if (HasPrefix(szPlatformString, "Orbalith-QB39471Nkb+")) {
            return 5;
        }
        if (HasPrefix(szPlatformString, "Orbalith-QBN39471kb+")) {
            return 7;
        }
        // An unlisted platform ends the search with 0 rather than guessing one of the three ids.
        return 0;
    }
    for (const Rule &rule : kRules) {
        if (HasPrefix(szModel, rule.szPrefix)) {
            return rule.id;
        }
    }
    // Compared whole, so that the slave strings that begin with it do not match.
    if (0 == strcmp(szModel, "Orbalith-QK2968sas")) {
        return 17;
    }
    if (HasPrefix(szModel, "Orbalith-WK_75_96")) {
        return 21;
    }
    if (HasPrefix(szModel, "Orbalith-QK4957sas")) {
        return 22;
    }
    return 0;
}

// The model string alone decides, by prefix, so text after the listed name is ignored. 0 means
// that the string names no slave.
int ORBAEnclosureSlaveExpanderModelIdMatch(const char *szModel)
{
    struct Rule {
        const char *szPrefix;
        int id;
    };
    static constexpr Rule kRules[] = {
        {"Orbalith-PN2859_S1", 14},    {"Orbalith-PN2859_S2", 15},    {"Orbalith-PN2859_S3", 16},
        {"Orbalith-QK2968sas_S1", 18}, {"Orbalith-QK2968sas_S2", 19}, {"Orbalith-QK2968sas_S3", 20},
        {"AIC 12G-4U60: Edge-L", 11},  {"AIC 12G-4U60: Edge-C", 12},  {"AIC 12G-4U60: Edge-R", 13},
    };
    if (nullptr == szModel) {
        return 0;
    }
    for (const Rule &rule : kRules) {
        if (HasPrefix(szModel, rule.szPrefix)) {
            return rule.id;
        }
    }
    return 0;
}

int ORBAEnclosureDirectHostModelIdMatch(const char *szPlatform, const char *szBoardName)
{
    if (nullptr == szPlatform || nullptr == szBoardName) {
        return 0;
    }
    for (const PlatformBoards &platform : kPlatformBoards) {
        // The platform has to match whole, while boards match by prefix, so a board string may
        // carry more text after the listed name.
        if (0 != strcmp(platform.szPlatform, szPlatform)) {
            continue;
        }
        for (const BoardId &board : platform.boards) {
            if (HasPrefix(szBoardName, board.szBoard)) {
                return board.id;
            }
        }
        // A known platform with an unlisted board is an error at once; the "Eval Board" exception
        // below is reached only for platforms outside the table.
        return -1;
    }
    // 0 means no id but nothing to report, and -1 makes ORBAEnclosureDirectHostModelIdGet log an
    // unknown controller.
    return HasPrefix(szBoardName, "Eval Board") ? 0 : -1;
}
