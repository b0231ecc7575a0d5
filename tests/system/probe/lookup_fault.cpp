#include "tests/system/probe/lookup_fault.h"

#include "core/hash.h"
#include "core/list.h"

// The linker sends every call of the two getters from outside their own units here (--wrap on their
// symbols), and the real ones stay reachable under the __real_ names.
extern "C" {
const char *__real__Z14OLIBCSzListGetP10OLIBSZLISTi(POLIBSZLIST pList, int index);
const char *__real__Z19OLIBCSzHashGetValueP10OLIBSZHASHPKc(POLIBSZHASH pHash, const char *szKey);
const char *__wrap__Z14OLIBCSzListGetP10OLIBSZLISTi(POLIBSZLIST pList, int index);
const char *__wrap__Z19OLIBCSzHashGetValueP10OLIBSZHASHPKc(POLIBSZHASH pHash, const char *szKey);
}

namespace {

// Lookups left until the failing one; 0: disarmed. The probe runs one call at a time, on one thread.
long gLeft = 0;
const char *gReached = "none";

bool Fails(const char *szWhich)
{
    if (0 >= gLeft || 0 != --gLeft) {
        return false;
    }
    gReached = szWhich;
    return true;
}

}  // namespace

namespace lookupfault {

void FailNth(long n)
{
    gReached = "none";
    gLeft = 0 < n ? n : 0;
}

const char *Disarm()
{
    gLeft = 0;
    return gReached;
}

}  // namespace lookupfault

extern "C" const char *__wrap__Z14OLIBCSzListGetP10OLIBSZLISTi(POLIBSZLIST pList, int index)
{
    return Fails("key") ? nullptr : __real__Z14OLIBCSzListGetP10OLIBSZLISTi(pList, index);
}

extern "C" const char *__wrap__Z19OLIBCSzHashGetValueP10OLIBSZHASHPKc(POLIBSZHASH pHash, const char *szKey)
{
    return Fails("value") ? nullptr : __real__Z19OLIBCSzHashGetValueP10OLIBSZHASHPKc(pHash, szKey);
}
