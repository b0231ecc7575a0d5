/*
 * Gives the updater's program-wide paths, language and flags their storage and starting values.
 */
#include "updater/updater.h"

char gszUpdVolume[32] = "/volume1";
char gszPatchDir[256] = "";
char gszLang[8] = "enu";
char gszUpdaterPath[1024] = "";
int gblGroupUpdate = 0;
int gblNetworkInstall = 0;
int gblSupportEmmcBoot = 0;
