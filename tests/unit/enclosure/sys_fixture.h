// The expanders of a fixture /sys (tests/unit/support/sys_tree.h) as the SAS transport layer shows
// them, for the enclosure tests: they run as any user, and an attribute may change between two calls
// as it does on a target after a download.
#pragma once

#include <cstdio>
#include <string>

#include "tests/unit/support/sys_tree.h"

namespace enctest {

// An SAS expander: its sas_device entry with the address and its sas_expander entry with vendor,
// product and firmware revision (a null text leaves the file out).
inline void PlantExpander(const testsupport::SysTree &sys, const std::string &name, unsigned long long address,
                          const char *szRev = "0209", const char *szProduct = "QK4925sas")
{
    char szAddress[32];
    snprintf(szAddress, sizeof szAddress, "0x%016llx", address);
    sys.Attr("/sys/class/sas_device/" + name + "/sas_address", szAddress);
    sys.Attr("/sys/class/sas_expander/" + name + "/vendor_id", "Orbalith");
    if (nullptr != szProduct) {
        sys.Attr("/sys/class/sas_expander/" + name + "/product_id", szProduct);
    }
    if (nullptr != szRev) {
        sys.Attr("/sys/class/sas_expander/" + name + "/product_rev", szRev);
    }
}

// Whether the captured log holds text.
inline bool Logged(const std::string &log, const std::string &text)
{
    return std::string::npos != log.find(text);
}

}  // namespace enctest
