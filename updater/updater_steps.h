// updater/updater_steps.h — the steps the upgrade flow and the single-task runs call, each declared by
// its own unit: factory partition and BIOS, staging of the system archive, migration copy, PostgreSQL
// dump and reason reset, the virtualization-cluster preparation, the hook runner, the expansion-enclosure
// firmware and the precheck.
#pragma once

#include "updater/expansion_fw.h"
#include "updater/factory_bios.h"
#include "updater/migration.h"
#include "updater/precheck.h"
#include "updater/staging.h"
#include "updater/updater_hook.h"
#include "updater/virt_cluster.h"
