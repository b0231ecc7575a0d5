// The expansion-unit handle: slots by chip family, position and model, the model table, the GPIO
// command words and strobes of both families, and the host lock.
#include "hardware/ebox/pm_gpio_dev_testing.h"
#include "tests/fakes/fake_sysv_sem.h"
#include "tests/unit/hardware/ebox_fixture.h"

#include "core/error.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ebox_test::EboxTest;

// Fills expansion-unit handles from made-up host folders and checks which slots they get, what the
// model table answers, which words reach the chip and how the host's semaphore is made, taken and
// given back. The path runs from the folder's key and value pairs through ORBAEBoxHandleGet to the
// members, which talk to a modelled chip that logs each word. Lock tests use either real
// semaphores, kept in a private IPC namespace, or a fake set whose failures are planned. This
// registration happens during static initialization, so the namespace is in place before the first
// test runs; googletest owns the object.
const ::testing::Environment *const kPrivateIpc = ::testing::AddGlobalTestEnvironment(new ebox_test::PrivateIpc);

// One kind of port multiplier and the groups of slots its handle must have. A false flag means the
// slot stays null, except for multiFan, which asks for one particular function.
struct SlotCase {
    const char *deviceId;
    const char *emid;
    const char *unique;
    bool reads;           // GpioAddrGet, ReadGpio, UniqueGet, MaxDiskGet ...
    bool fans;            // FanSpeedGet, PowerControl, FanCountGet: the primary's set
    bool multiFan;        // WhichFanErr is the multi-fan member
    bool powerSupplies;   // RedundantPowerStatGet and PsuBuzzerMute
    bool powerButton;     // PowerBtnDisableSet, IsPowerBtnDisabled, SwitchModeGet
    bool diskLight;       // 9705 LedDiskLight
};
class HandleSlots : public EboxTest, public ::testing::WithParamInterface<SlotCase> {};
TEST_P(HandleSlots, FollowTheChipThePositionAndTheModel)
{
    const SlotCase &c = GetParam();
    ORBA_EBOX_HANDLE *h = Handle(Host("host3", c.deviceId, c.emid, c.unique), 3);
    EXPECT_EQ(c.reads, nullptr != h->ReadGpio);
    EXPECT_EQ(c.reads, nullptr != h->UniqueGet);
    EXPECT_EQ(c.reads, nullptr != h->MaxDiskGet);
    EXPECT_EQ(c.reads, nullptr != h->Wait);
    EXPECT_EQ(c.fans, nullptr != h->FanSpeedGet);
    EXPECT_EQ(c.fans, nullptr != h->PowerControl);
    EXPECT_EQ(c.fans, nullptr != h->FanCountGet);
    // Compared by address and not with null: a slot holding a different fan check counts as false
    // here.
    EXPECT_EQ(c.multiFan, ORBAEBox3xxxWhichFanErr == h->WhichFanErr);
    EXPECT_EQ(c.powerSupplies, nullptr != h->RedundantPowerStatGet);
    EXPECT_EQ(c.powerSupplies, nullptr != h->PsuBuzzerMute);
    EXPECT_EQ(c.powerButton, nullptr != h->PowerBtnDisableSet);
    EXPECT_EQ(c.powerButton, nullptr != h->SwitchModeGet);
    EXPECT_EQ(c.diskLight, nullptr != h->LedDiskLight);
    // These two slots stay null for every kind in the table.
    EXPECT_EQ(nullptr, h->GpioValueConvert);
    EXPECT_EQ(nullptr, h->IsSupportPowerBtnDisable);
    // Paths, host number and lock whatever the slots.
    EXPECT_EQ(3u, h->hostNo);
    EXPECT_NE(nullptr, strstr(h->szPmGpioPath, "host3/orba_pm_gpio"));
    EXPECT_LE(0, h->semId);
}
// The rows show three things at work. The chip is found in "sil3726" as well as in the bare
// number, the EMID picks the primary's or a secondary's set ("0" is the primary), and the model
// adds extras: NK853 has the power button on a 3826, while QK735 on the same chip has not.
INSTANTIATE_TEST_SUITE_P(Kinds, HandleSlots, ::testing::Values(
    SlotCase{"3826", "0", "QK735", true, true, false, false, false, false},
    SlotCase{"sil3726", "0", "QK4836qz", true, true, true, true, false, false},
    SlotCase{"3826", "0", "NK853", true, true, true, false, true, false},
    SlotCase{"3726", "2", "QK735", false, false, false, false, false, false},   // no operation at all
    SlotCase{"3726", "1", "QK4836", true, false, false, false, false, false},   // secondary set
    SlotCase{"9705", "0", "QK4867qz", true, true, false, true, true, true},
    SlotCase{"9705", "0", "NK869", true, true, false, false, true, true},
    SlotCase{"9705", "3", "NK4873JJ", true, false, false, false, false, true},
    SlotCase{"9705", "1", "QK762", false, false, false, false, false, false}));

TEST_F(EboxTest, HandleNeedsAKnownChipItsIdentityAndDisks)
{
    ORBA_EBOX_HANDLE h;
    // Three folders that each lack one thing: a known chip number, the EMID, and a non-empty
    // device list. The missing vendorid in the second is not the cause, since other tests fill
    // handles without it.
    EXPECT_EQ(0, ORBAEBoxHandleGet(Host("a", "1234", "0", "QK735").c_str(), &h, 0));
    EXPECT_EQ(0, ORBAEBoxHandleGet(Host("b", {{"deviceid", "3726"}, {"Unique", "QK735"},
                                               {"orba_device_list", "/dev/sdc"}}).c_str(), &h, 0));
    EXPECT_EQ(0, ORBAEBoxHandleGet(Host("c", "3726", "0", "QK735", "").c_str(), &h, 0));
    platform_.supportAnswer = 3;  // expansion units not supported (unless already known)
    EXPECT_EQ(1, ORBAEBoxIsSupport()) << "an earlier answer of the process already said supported";
}

struct ModelCase {
    const char *deviceId;
    const char *unique;
    const char *model;
    int fans;
    int disks;
};
class ModelTable : public EboxTest, public ::testing::WithParamInterface<ModelCase> {};
TEST_P(ModelTable, CountsComeFromTheRowOfTheModel)
{
    const ModelCase &c = GetParam();
    ORBA_EBOX_HANDLE *h = Handle(Host("host1", c.deviceId, "0", c.unique));
    EXPECT_STREQ(c.model, h->UniqueGet(h));
    EXPECT_EQ(c.fans, ORBAEBoxFanCountGet(h));
    EXPECT_EQ(c.disks, ORBAEBoxMaxDiskGet(h));
}
// Fan and disk counts belong to the pair of chip family and model. NK869 gives 2 fans and 5 disks
// on a 9705, but on a 3726 the name is "Unknown" and both counts are -1.
INSTANTIATE_TEST_SUITE_P(Rows, ModelTable, ::testing::Values(
    ModelCase{"3726", "QK735", "Orbalith-QK735", 1, 4}, ModelCase{"3726", "NK846", "Orbalith-NK846", 1, 2},
    ModelCase{"3726", "QK781", "Orbalith-QK781", 3, 4}, ModelCase{"3726", "NK4836", "Orbalith-NK4836", 4, 3},
    ModelCase{"9705", "NK869", "Orbalith-NK869", 2, 5}, ModelCase{"9705", "QK4925qz", "Orbalith-QK4925qz", 3, 3},
    ModelCase{"9705", "QK4867", "Orbalith-QK4867", 4, 3},
    ModelCase{"3726", "NK869", "Unknown", -1, -1},   // a 9705 model on a 3xxx chip
    ModelCase{"9705", "QK735", "Unknown", -1, -1},
    ModelCase{"9705", "QK7350", "Unknown", -1, -1}));

TEST_F(EboxTest, ErrorHandlingMakesTheCountsUnknown)
{
    // The same model without error handling has 1 fan and 4 disks, so the -1 answers come from
    // error_handle alone.
    ORBA_EBOX_HANDLE *h = Handle(Host("host1", {{"deviceid", "3726"}, {"EMID", "0"}, {"Unique", "QK735"},
                                                 {"orba_device_list", "/dev/sdc"}, {"error_handle", "yes"}}));
    EXPECT_EQ(-1, ORBAEBoxFanCountGet(h));
    EXPECT_EQ(-1, ORBAEBoxMaxDiskGet(h));
}

// rc tells whether the value was understood, flag what was stored. Both are needed, because "no"
// and an unknown value store the same 0.
struct ErrorCase {
    const char *value;  // NULL: no key
    int rc;
    int flag;
};
class ErrorHandle : public EboxTest, public ::testing::WithParamInterface<ErrorCase> {};
TEST_P(ErrorHandle, IsReadFromTheValuesBeginning)
{
    std::map<std::string, std::string> info{{"deviceid", "3726"}, {"EMID", "0"}, {"Unique", "QK735"},
                                            {"orba_device_list", "/dev/sdc"}};
    // A null value leaves the key out of the file, which is a different case from an empty value.
    if (nullptr != GetParam().value) {
        info["error_handle"] = GetParam().value;
    }
    ORBA_EBOX_HANDLE *h = Handle(Host("host1", info));
    // Starts at 7 so that a stored 0 can be told from a flag that was never written.
    int flag = 7;
    EXPECT_EQ(GetParam().rc, ORBAEBoxHostInfoErrorProcessGet(h, &flag));
    EXPECT_EQ(GetParam().flag, flag);
}
// Only the beginning counts: "none" passes as "no" and "yesterday" as "yes". "maybe" matches
// neither and gives 0 with the flag cleared, just as a missing key does.
INSTANTIATE_TEST_SUITE_P(Values, ErrorHandle, ::testing::Values(
    ErrorCase{"no", 1, 0}, ErrorCase{"none", 1, 0}, ErrorCase{"yes", 1, 1}, ErrorCase{"yesterday", 1, 1},
    ErrorCase{"maybe", 0, 0}, ErrorCase{nullptr, 0, 0}));

TEST(GpioAddress, EncodesInputsAndRegisters)
{
    // A 3xxx input number is shifted left by 7: 1 gives 0x80 and 6 gives 0x300. The handle is not
    // needed, so null will do.
    EXPECT_EQ(0x80, ORBAEBox3xxxGpioAddrGet(nullptr, 1));
    EXPECT_EQ(0x300, ORBAEBox3xxxGpioAddrGet(nullptr, 6));
    // A 9705 register counts from 16 and is shifted left by 10: 20 gives 4 << 10 = 0x1000 and 30
    // gives 14 << 10 = 0x3800. Numbers outside 16 to 30 give 255, which callers must not take for
    // an address.
    EXPECT_EQ(0x0, ORBAEBox9705GpioAddrGet(nullptr, 16));
    EXPECT_EQ(0x400, ORBAEBox9705GpioAddrGet(nullptr, 17));
    EXPECT_EQ(0x1000, ORBAEBox9705GpioAddrGet(nullptr, 20));
    EXPECT_EQ(0x3800, ORBAEBox9705GpioAddrGet(nullptr, 30));
    EXPECT_EQ(255, ORBAEBox9705GpioAddrGet(nullptr, 15));
    EXPECT_EQ(255, ORBAEBox9705GpioAddrGet(nullptr, 31));
}

TEST_F(EboxTest, A3xxxReadingSelectsTheInputFirst)
{
    std::string host = Host("host1", "3726", "0", "QK735");
    FakePmChip &chip = Chip(host, false);
    chip.inputs[4] = 0x1A;
    ORBA_EBOX_HANDLE *h = Handle(host);
    int value = 0;
    ASSERT_EQ(1, ORBAEBox3xxxReadGpio(h, 4, &value));
    EXPECT_EQ(0x1A, value);
    // The reading sends one word first, 4 << 7 = 0x200, to select the input whose value is then
    // read.
    EXPECT_EQ(std::vector<unsigned int>{0x200}, chip.words);
    ASSERT_EQ(1, ORBAEBox3xxxWriteGpio(h, 0x420));
    EXPECT_EQ(0x420, chip.output);

    OLIBCErrSet(0, "", 0);
    // Two failures with different codes: input 0 is refused as a bad parameter, while a good input
    // on a chip that cannot be read gives the execution error.
    EXPECT_EQ(0, ORBAEBox3xxxReadGpio(h, 0, &value));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    chip.failRead = true;
    EXPECT_EQ(0, ORBAEBox3xxxReadGpio(h, 4, &value));
    EXPECT_EQ(OLIBC_ERR_EXEC, OLIBCErrGet());
}

// Keeps what the chip holds apart from what the reader answers, because some models have two bits
// of a register wired the other way round.
struct StrobeCase {
    const char *unique;
    int reg;
    int reading;  // what the chip holds
    int value;    // what the reader answers
};
class Read9705 : public EboxTest, public ::testing::WithParamInterface<StrobeCase> {};
TEST_P(Read9705, StrobesTheReadLineLowAroundTheReading)
{
    const StrobeCase &c = GetParam();
    std::string host = Host("host1", "9705", "0", c.unique);
    FakePmChip &chip = Chip(host, true);
    chip.registers[c.reg] = c.reading;
    ORBA_EBOX_HANDLE *h = Handle(host);
    int value = -1;
    ASSERT_EQ(1, ORBAEBox9705ReadGpio(h, c.reg, &value));
    EXPECT_EQ(c.value, value);
    unsigned int a = static_cast<unsigned int>(ORBAEBox9705GpioAddrGet(h, c.reg));
    // Both strobe lines, 0x200 for reading and 0x100 for writing, rest high. For register 17 the
    // words are 0x700, 0x500 and 0x700: only the read line drops, and it is raised again so that
    // the next access starts from rest.
    EXPECT_EQ((std::vector<unsigned int>{a | 0x300, a | 0x100, a | 0x300}), chip.words);
}
// The exchange touches bits 0 and 1 of register 20 only. On QK794 a raw 0x05 (bits 0 and 2) reads
// as 0x06 (bits 1 and 2), while 0x03 has both bits set and looks the same either way. Register 18
// of a QK4867 is passed on unchanged.
INSTANTIATE_TEST_SUITE_P(Models, Read9705, ::testing::Values(
    StrobeCase{"QK762", 17, 0x5A, 0x5A}, StrobeCase{"QK762", 20, 0x01, 0x01},
    StrobeCase{"QK4867", 20, 0x01, 0x02},    // fan-speed bits wired the other way
    StrobeCase{"QK4867qz", 20, 0x02, 0x01}, StrobeCase{"QK794", 20, 0x03, 0x03},
    StrobeCase{"QK794", 20, 0x05, 0x06}, StrobeCase{"QK4867", 18, 0x01, 0x01}));

TEST_F(EboxTest, A9705WriteStrobesTheWriteLineLowOnce)
{
    std::string host = Host("host1", "9705", "0", "QK794");
    FakePmChip &chip = Chip(host, true);
    ORBA_EBOX_HANDLE *h = Handle(host);
    ASSERT_EQ(1, ORBAEBox9705WriteGpio(h, 0x1000 | 0x04));  // register 20, RAID-ready bit 2
    EXPECT_EQ((std::vector<unsigned int>{0x1308, 0x1208, 0x1308}), chip.words) << "QK794 swaps bits 2 and 3";
    EXPECT_EQ(0x08, chip.registers[20]);
    chip.words.clear();
    ASSERT_EQ(1, ORBAEBox9705WriteGpio(h, 0x400 | 0x04));   // register 17: no swap
    EXPECT_EQ((std::vector<unsigned int>{0x704, 0x604, 0x704}), chip.words);
    chip.failWrite = true;
    EXPECT_EQ(0, ORBAEBox9705WriteGpio(h, 0x400));
}

TEST_F(EboxTest, TheOutputWordIsRebuiltFromTheInputs)
{
    std::string host = Host("host1", "3726", "0", "QK735");
    FakePmChip &chip = Chip(host, false);
    // The LED bits sit two places up in input 3, so 0x54 shifted right by 2 gives back 0x15.
    // Together with the bits from inputs 4 and 5 the word is 0x9C35. A change to one group of bits
    // starts from this word, since a write replaces the whole output.
    chip.inputs[3] = 0x15 << 2;          // powered (bit 1 clear), LEDs 0, 2 and 4
    chip.inputs[4] = 0x08 | 0x10;        // fan bits 5 and 10
    chip.inputs[5] = 0x04 | 0x08 | 0x10; // RAID-ready 11-12, button disable 15
    ORBA_EBOX_HANDLE *h = Handle(host);
    int word = 0;
    ASSERT_EQ(1, ORBAEBox3xxxAllInputInfoGet(h, &word));
    EXPECT_EQ(0x15 | 0x20 | 0x400 | 0x1800 | 0x8000, word);

    // Bit 1 of input 3 means the unit is off. The rebuild then fails, so callers must check the
    // answer before they use the word.
    chip.inputs[3] |= 0x2;  // powered off: no word to build on
    EXPECT_EQ(0, ORBAEBox3xxxAllInputInfoGet(h, &word));
}

TEST_F(EboxTest, RackUnitsTakeTheirSecondaryWordFromInput6)
{
    std::string host = Host("host1", "3726", "1", "QK4836");
    FakePmChip &chip = Chip(host, false);
    // 0x3 << 2 is 0x0C with the power bit 1 clear, so the word becomes 0x3. Had input 3 been
    // consulted, its set bit 1 would have made the call fail.
    chip.inputs[6] = 0x3 << 2;
    chip.inputs[3] = 0x2;  // would read as off
    ORBA_EBOX_HANDLE *h = Handle(host);
    int word = 0;
    ASSERT_EQ(1, ORBAEBox3xxxAllInputInfoGet(h, &word));
    EXPECT_EQ(0x3, word);
}

// The GPIO file's write in a child whose files may grow to limit bytes: its answer as the exit status.
int GpioWriteLimited(const std::string &path, unsigned int word, rlim_t limit)
{
    // The file size limit binds a whole process, so it is set in a child and the test process
    // keeps its own.
    pid_t pid = fork();
    if (0 == pid) {
        // Growing a file past the limit raises SIGXFSZ, which kills by default. Ignored, it lets
        // the write return short or fail, which is the case under test.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {limit, limit};
        // _exit leaves without running the parent's exit handlers or flushing its copied buffers a
        // second time. Status 9 marks a limit that could not be set, apart from the 0 and 1 of the
        // write.
        _exit(0 == setrlimit(RLIMIT_FSIZE, &lim) ? gOrbaPmGpioLinuxOps.pfnWrite(path.c_str(), word) : 9);
    }
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    // A child ended by a signal has no exit status and shows up as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(EboxTest, AGpioWordWrittenOnlyInPartIsAFailedWrite)
{
    const std::string path = dir_ / "orba_pm_gpio";
    std::ofstream{path}.close();
    // The word is the four characters "0x1f", and a limit of 2 lets just "0x" into the file.
    EXPECT_EQ(0, GpioWriteLimited(path, 0x1f, 2)) << "\"0x\" alone is another command";
    EXPECT_EQ(1, GpioWriteLimited(path, 0x1f, RLIM_INFINITY));
    std::stringstream text;
    text << std::ifstream{path}.rdbuf();
    // The whole text is "0x1f", so the second write replaced the two characters left by the first
    // and did not append to them.
    EXPECT_EQ("0x1f", text.str());
}

TEST_F(EboxTest, TheHostLockIsOneSemaphoreTakenAndGivenBack)
{
    ORBA_EBOX_HANDLE *h = Handle(Host("host5", "3726", "0", "QK735"), 5);
    int id = -1;
    ASSERT_EQ(1, ORBAEBox3xxxSemGet(h, &id));
    EXPECT_EQ(h->semId, id) << "the handle and a second look-up share the key";
    // The key is the base plus the host number. Without IPC_CREAT this call can only find a set
    // that exists, so it proves the set was made under that key.
    EXPECT_EQ(id, semget(ORBA_EBOX_SEM_KEY + 5, 1, 0));
    ASSERT_EQ(1, ORBAEBox3xxxWait(h));
    // 0 means taken and 1 means free; a wait on 0 would block.
    EXPECT_EQ(0, semctl(id, 0, GETVAL));
    ASSERT_EQ(1, ORBAEBox3xxxSignal(h));
    EXPECT_EQ(1, semctl(id, 0, GETVAL));

    // A handle whose lock could not be made gets it at its first wait.
    h->semId = -1;
    // With semId at -1 the wait looks the set up by its key, finds the same one and stores its id
    // in the handle.
    ASSERT_EQ(1, ORBAEBox3xxxWait(h));
    EXPECT_EQ(id, h->semId);
    ASSERT_EQ(1, ORBAEBox3xxxSignal(h));
    EXPECT_EQ(0, ORBAEBox3xxxWait(nullptr));
}

TEST_F(EboxTest, TheHostLockIsRootsAloneWhetherItIsMadeOrFoundOpenToAll)
{
    // Keeps only the permission bits, since the mode field can carry others.
    auto modeOf = [](int id) {
        struct semid_ds info {};
        EXPECT_EQ(0, semctl(id, 0, IPC_STAT, &info));
        return info.sem_perm.mode & 0777;
    };
    ORBA_EBOX_HANDLE *h = Handle(Host("host7", "3726", "0", "QK735"), 7);
    int id = -1;
    ASSERT_EQ(1, ORBAEBox3xxxSemGet(h, &id));
    EXPECT_EQ(0600, modeOf(id));

    // A set root made for everyone (as older programs did) is closed before it is used.
    int open = semget(ORBA_EBOX_SEM_KEY + 8, 1, IPC_CREAT | IPC_EXCL | 0666);
    // IPC_EXCL makes this fail if the set exists already, so no other test may use host number 8
    // before this one.
    ASSERT_LE(0, open);
    // A new set must be given the value 1 before use, or it would read as taken.
    ASSERT_EQ(0, semctl(open, 0, SETVAL, 1));
    ORBA_EBOX_HANDLE *h8 = Handle(Host("host8", "3726", "0", "QK735"), 8);
    ASSERT_EQ(1, ORBAEBox3xxxSemGet(h8, &id));
    EXPECT_EQ(open, id);
    EXPECT_EQ(0600, modeOf(id));
    EXPECT_EQ(1, semctl(id, 0, GETVAL)) << "its value stays: another process may hold it";
}

TEST_F(EboxTest, ANewHostLockWhoseValueCannotBeSetIsRemovedSoNoWaitHangsOnIt)
{
    ORBA_EBOX_HANDLE *h = Handle(Host("host6", "3726", "0", "QK735"), 6);
    // The handle above was filled before the fake took over, so the one planned failure is left
    // for the look-up below.
    FakeSysvSem sem;
    FakeSysvSemSet &set = sem.Set();
    set.nSetValueFailures = 1;
    int id = -1;
    // Making the lock takes two steps, creating the set and storing 1 in it. When the second fails
    // the first is undone, and the caller gets 0 with the id still at -1.
    EXPECT_EQ(0, ORBAEBox3xxxSemGet(h, &id));
    EXPECT_EQ(-1, id);
    EXPECT_EQ(static_cast<key_t>(ORBA_EBOX_SEM_KEY + 6), set.lastKey);
    EXPECT_FALSE(set.blExists) << "a new set left at 0 reads as held for good";
    EXPECT_EQ(1, set.nRemoved);

    // The next wait makes the set afresh, free, and takes it.
    h->semId = -1;
    ASSERT_EQ(1, ORBAEBox3xxxWait(h));
    // Two creations: the set that was removed and the one this wait made.
    EXPECT_EQ(2, set.nCreated);
    EXPECT_EQ(0, set.value);
    ASSERT_EQ(1, ORBAEBox3xxxSignal(h));
    EXPECT_EQ(1, set.value);

    // A set that exists already is joined as it is: another process may hold it.
    set.value = 0;
    set.nSetValueFailures = 1;
    // Joining succeeds although a failure to set the value is armed, which shows that no value is
    // stored into a set that was found.
    ASSERT_EQ(1, ORBAEBox3xxxSemGet(h, &id));
    EXPECT_EQ(0, set.value);
    EXPECT_EQ(1, set.nRemoved);
    EXPECT_EQ(0, ORBAEBox3xxxWait(h)) << "held elsewhere: the fake refuses where the real call would wait";
}

// Other processes of the system drive the unit under the same lock: another user's set at the host's
// key, held by its holder right now, is left as it is and refused; the handle is made all the same.
TEST_F(EboxTest, AHostLockAnotherUserMadeIsLeftToItsHolder)
{
    const std::string host = Host("host5", "3726", "0", "QK735");
    FakeSysvSem sem;
    FakeSysvSemSet &set = sem.Set();
    // The fake is set up before the handle is filled, so ORBAEBoxHandleGet itself meets the
    // foreign set.
    set.blExists = true;
    set.value = 0;  // its holder has it
    set.creatorUid = set.ownerUid = 1000;
    set.mode = 0666;
    testsupport::LogCapture log;
    ORBA_EBOX_HANDLE h{};
    // A missing lock does not make filling the handle fail; semId at -1 is the only sign of it in
    // the handle.
    ASSERT_EQ(1, ORBAEBoxHandleGet(host.c_str(), &h, 5));
    EXPECT_EQ(-1, h.semId);
    EXPECT_NE(std::string::npos, log.Take().find("init public member Semid fail"));
    EXPECT_EQ(0, ORBAEBox3xxxWait(&h)) << "no wait on a set that is not the system's";
    EXPECT_EQ(static_cast<key_t>(ORBA_EBOX_SEM_KEY + 5), set.lastKey);
    EXPECT_TRUE(set.blExists);
    // Owner, mode, value and existence are all as they were, and no semaphore operation was tried.
    EXPECT_EQ(0, set.nRemoved);
    EXPECT_EQ(0, set.nRemoveAs);
    EXPECT_EQ(1000u, set.creatorUid);
    EXPECT_EQ(0666, set.mode);
    EXPECT_EQ(0, set.value);
    EXPECT_EQ(0, set.nOps);
}

// Any user may fill the system's table of semaphore sets, and sets are given back at any moment: a
// host lock that finds it full is made once a set is free, within the boot lock's bound, and one that
// stays full fails with its cause named; the next wait tries again.
struct HostLockFullCase {
    const char *name;
    // How many attempts to make a set find the table full before one can succeed.
    int nTableFull;
    bool made;
};

// googletest finds this by argument lookup and prints the name in messages in place of the raw
// bytes.
void PrintTo(const HostLockFullCase &c, std::ostream *os) { *os << c.name; }

// A clock that moves on by 1000 with each reading. The fixture records pauses without sleeping, so
// only these ticks bring a bounded wait to its end.
uint64_t gHostLockNowUs = 0;
uint64_t HostLockTick() { return gHostLockNowUs += 1000; }

// The table is full once, or for longer than the wait can last.
class HostLockTableFull : public EboxTest, public ::testing::WithParamInterface<HostLockFullCase> {};

TEST_P(HostLockTableFull, IsWaitedOutWithinTheJoinsBound)
{
    const HostLockFullCase &c = GetParam();
    const OrbaClockFn previousClock = OrbaClockReplace(HostLockTick);
    ORBA_EBOX_HANDLE *h = Handle(Host("host4", "3726", "0", "QK735"), 4);
    FakeSysvSem sem;
    FakeSysvSemSet &set = sem.Set();
    set.nTableFull = c.nTableFull;
    testsupport::LogCapture log;
    int id = -1;
    errno = 0;
    const int got = ORBAEBox3xxxSemGet(h, &id);
    // Saved at once, because the calls that follow may change errno.
    const int err = errno;
    // Put back before the checks, so that an early return from the test cannot leave the false
    // clock in place.
    OrbaClockReplace(previousClock);
    const std::string text = log.Take();
    // The key in the message is the base 0x10953726 plus host number 4.
    const std::string cause = "semaphore set of key 0x1095372a cannot be made: the system's table of semaphore sets is "
                              "full";
    EXPECT_EQ(static_cast<key_t>(ORBA_EBOX_SEM_KEY + 4), set.lastKey);
    if (c.made) {
        EXPECT_EQ(1, got) << text;
        EXPECT_EQ(FakeSysvSem::kId, id);
        EXPECT_EQ(1, set.nCreated);
        EXPECT_EQ(1, set.value) << "made free";
        EXPECT_EQ(0600, set.mode);
        EXPECT_EQ(std::string::npos, text.find(cause)) << text;
    } else {
        EXPECT_EQ(0, got);
        EXPECT_EQ(-1, id);
        EXPECT_EQ(ENOSPC, err);
        EXPECT_EQ(0, set.nCreated);
        EXPECT_NE(std::string::npos, text.find(cause)) << text;
        set.nTableFull = 0;  // a set given back: the next wait makes the lock and takes it
        // Clears the id so that the wait has to look the lock up again by its key.
        h->semId = -1;
        ASSERT_EQ(1, ORBAEBox3xxxWait(h));
        EXPECT_EQ(1, set.nCreated);
        EXPECT_EQ(0, set.value);
    }
}

// 1 << 30 refusals outlast the time bound, so the second case can only end through it. The names
// become part of the test names and must stay unique, without spaces.
INSTANTIATE_TEST_SUITE_P(Tables, HostLockTableFull, ::testing::Values(
    HostLockFullCase{"FullOnce", 1, true},
    HostLockFullCase{"FullThroughout", 1 << 30, false}),
    [](const ::testing::TestParamInfo<HostLockFullCase> &info) { return std::string(info.param.name); });

}  // namespace
