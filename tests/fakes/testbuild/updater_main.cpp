// The test build of updater: the shipped program's entry and libraries, plus the fakes of the
// fixtures present in the sandbox (tests/fakes/fixture_fakes.h). Without a fixture it runs as the
// shipped program does; with an unreadable one it refuses to run rather than reach real devices.
#include <cstdio>

#include "tests/fakes/fixture_fakes.h"
#include "updater/updater.h"

int main(int argc, char **argv)
{
    bool blBad = false;
    fixture_fakes::Install(&blBad);
    if (blBad) {
        fprintf(stderr, "updater test build: a fixture in %s cannot be read\n", ORBA_FAKE_FIXTURE_DIR);
        return 125;
    }
    return UPDTMain(argc, argv);
}
