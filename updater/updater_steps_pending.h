// updater/updater_steps_pending.h — the steps whose units are not part of this build yet; the stand-ins
// of updater_steps_pending.cpp fail loudly and say why. Each goes when its unit comes in.
#pragma once

// Expansion-enclosure firmware of every attached SAS enclosure: 0, or 66.
int UPDTExpansionFwUpdate();
