// tests/fakes/fixture_fakes.h — the fakes of the test build of updater, chosen by the fixture files
// present at fixed names in one folder of the sandbox: scsi.json (the SCSI devices,
// tests/fakes/fake_scsi_dev.h, and the disks among them, tests/fakes/fake_scsi_disk.h), smp.json (the SMP expanders and their SES devices,
// tests/fakes/fake_expander.h) and platform.json (the BIOS device, MTD and front-panel lines,
// tests/fakes/fake_platform_dev.h). Each fake installed writes its command record beside its
// fixture (scsi.record.json, ...) when the process that installed it ends. No fixture, no fake: the
// test build then runs exactly the shipped program's code. The shipped program links none of this.
#pragma once

#include <string>
#include <vector>

#define ORBA_FAKE_FIXTURE_DIR "/.orba/fakes"

namespace fixture_fakes {

// Installs the fake of every fixture in szDir and arranges for the records to be written at exit
// (a return from main or exit(), in this process, not in a forked child). The names of the fakes
// installed; *pblBad is set when a fixture is there but unreadable (nothing is installed then).
std::vector<std::string> Install(bool *pblBad, const char *szDir = ORBA_FAKE_FIXTURE_DIR);
// Writes the record of every fake installed: 0, or -1 when one could not be written.
int RecordsWrite();

}  // namespace fixture_fakes
