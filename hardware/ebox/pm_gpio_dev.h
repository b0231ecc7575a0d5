// hardware/ebox/pm_gpio_dev.h — the port multiplier's GPIO register file, orba_pm_gpio, through one
// small table: a command is one write of the command word as "0x%x"; a reading is the hexadecimal
// value of the file's key "gpio". The shipped program runs the file calls; unit tests and the probe
// install a modelled chip (hardware/ebox/pm_gpio_dev_testing.h, defined only in the fakes library).
#pragma once

struct ORBA_PM_GPIO_OPS {
    int (*pfnWrite)(const char *szGpioPath, unsigned int word);    // 1 when the whole word was written, else 0
    int (*pfnRead)(const char *szGpioPath, unsigned int *pValue);  // 1 with the reading, else 0
};

// The table in use.
const ORBA_PM_GPIO_OPS *ORBAPmGpioOps();
