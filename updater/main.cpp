/*
 * Passes the command line unchanged to UPDTMain, whose return value becomes the process's exit
 * status.
 */
#include "updater/updater.h"

int main(int argc, char **argv)
{
    return UPDTMain(argc, argv);
}
