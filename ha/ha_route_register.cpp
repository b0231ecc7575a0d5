// Hands the core library the HA answers its HA-aware readers need (core/ha_route.h), at program
// start, in every program that links this library.
#include "core/ha_route.h"
#include "ha/ha.h"
#include "ha/ha_host.h"

extern "C" {
// Named by orbaha's link option (ha/CMakeLists.txt): a static library's object that nothing calls
// would be left out of the program, and its constructor with it.
extern const int HARouteRegistration;
const int HARouteRegistration = 1;
}

namespace {

constexpr OLIBC_HA_ROUTE kRoute = {HAIsRunning, HAGetSN};

struct Registration {
    Registration() { OLIBCHaRouteRegister(&kRoute); }
};
const Registration gRegistration;

}  // namespace
