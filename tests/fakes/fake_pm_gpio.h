// tests/fakes/fake_pm_gpio.h — modelled port-multiplier chips behind orba_pm_gpio files: while a
// FakePmGpio lives, the GPIO table answers from it and records every command word per file.
//   3xxx: a word selecting input n (n << 7, n 1..6) makes the next reading answer input n; any other
//         word is the new output word.
//   9705: the register is in bits 10-13 (register - 16), data in bits 0-7; a word with the write
//         strobe (bit 8) low stores the data, one with the read strobe (bit 9) low makes the next
//         reading answer the register.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hardware/ebox/pm_gpio_dev.h"

struct FakePmChip {
    bool is9705 = false;
    int inputs[7] = {};     // 3xxx inputs 1..6
    int output = 0;         // 3xxx output word, as last written
    int registers[31] = {}; // 9705 registers 16..30
    bool failWrite = false;
    bool failRead = false;
    std::vector<unsigned int> words;  // every command word, in order
    int selected = 0;                 // input or register the next reading answers
};

class FakePmGpio {
public:
    FakePmGpio();
    ~FakePmGpio();
    FakePmGpio(const FakePmGpio &) = delete;
    FakePmGpio &operator=(const FakePmGpio &) = delete;

    // The chip behind a gpio path (made on first use, 3xxx unless set otherwise).
    FakePmChip &Chip(const std::string &gpioPath);
    // Every word written to any chip, as "path word" lines in call order.
    const std::vector<std::string> &Calls() const { return calls_; }

private:
    static int Write(const char *szGpioPath, unsigned int word);
    static int Read(const char *szGpioPath, unsigned int *pValue);
    static const ORBA_PM_GPIO_OPS kOps;

    std::map<std::string, FakePmChip> chips_;
    std::vector<std::string> calls_;
    const ORBA_PM_GPIO_OPS *previous_;
};
