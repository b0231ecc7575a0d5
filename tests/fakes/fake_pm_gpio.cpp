/*
 * Simulates the PM GPIO files by keeping one chip per path while a single object lives. A write is
 * recorded, then decoded by chip kind to store a value or select what the next read returns. Both
 * callbacks return 1 for success and 0 for failure.
 */
#include "tests/fakes/fake_pm_gpio.h"

#include <cstdio>

#include "hardware/ebox/pm_gpio_dev_testing.h"

namespace {
FakePmGpio *gActive = nullptr;
}

const ORBA_PM_GPIO_OPS FakePmGpio::kOps = {FakePmGpio::Write, FakePmGpio::Read};

FakePmGpio::FakePmGpio() : previous_(ORBAPmGpioOpsInstall(&kOps))
{
    gActive = this;
}

FakePmGpio::~FakePmGpio()
{
    ORBAPmGpioOpsInstall(previous_);
    gActive = nullptr;
}

// The first use of a path creates its chip with default values, so an unknown path is not an
// error.
FakePmChip &FakePmGpio::Chip(const std::string &gpioPath)
{
    return chips_[gpioPath];
}

int FakePmGpio::Write(const char *szGpioPath, unsigned int word)
{
    FakePmChip &chip = gActive->Chip(szGpioPath);
    char line[64];
    snprintf(line, sizeof line, " 0x%x", word);
    gActive->calls_.push_back(szGpioPath + std::string(line));
    if (chip.failWrite) {
        return 0;
    }
    chip.words.push_back(word);
    if (chip.is9705) {
        // Bits 10 to 13 pick registers 16 to 31. A clear 0x100 bit stores the low byte, and a
        // clear 0x200 bit selects the register for reading: 0xC05 does both, with value 5 and
        // register 19.
        int reg = static_cast<int>((word >> 10) & 0xF) + 16;
        if (0 == (word & 0x100)) {
            chip.registers[reg] = static_cast<int>(word & 0xFF);
        }
        if (0 == (word & 0x200)) {
            chip.selected = reg;
        }
        return 1;
    }
    // Bits 7 to 9 choose an input: 0x180 selects input 3. With 0 or 7 there, the word is kept as
    // the output and the selection stays.
    int input = static_cast<int>((word >> 7) & 0x7);
    if (1 <= input && 6 >= input) {
        chip.selected = input;
    } else {
        chip.output = static_cast<int>(word);
    }
    return 1;
}

int FakePmGpio::Read(const char *szGpioPath, unsigned int *pValue)
{
    FakePmChip &chip = gActive->Chip(szGpioPath);
    if (chip.failRead) {
        return 0;
    }
    // A selection outside the chip's range reads as 0 and still counts as success.
    if (chip.is9705) {
        *pValue = 16 <= chip.selected && 30 >= chip.selected ? chip.registers[chip.selected] : 0;
    } else {
        *pValue = 1 <= chip.selected && 6 >= chip.selected ? chip.inputs[chip.selected] : 0;
    }
    return 1;
}
