// updater/updater_steps_pending.h — the steps whose units are not part of this build yet; the stand-ins
// of updater_steps_pending.cpp fail loudly and say why. Each goes when its unit comes in.
#pragma once

// The -p run: 0, or 62.
int UPDTPrecheck();
