// tests/system/probe/probe.h — commands of the probe program, which runs library functions that read or
// write fixed system paths inside the test sandbox. Each probe_<area>.cpp registers its commands with
// ORBA_PROBE_COMMAND; main dispatches "orba_probe <command> args...", so adding a file needs no other edit.
//
//     ORBA_PROBE_COMMAND(errlog, "PATH TEXT") { ... argv[0] is PATH; return the exit status; }
//
// A command prints what the test compares on standard output and returns its exit status.
#pragma once

#include <cstdio>

namespace probe {

using Command = int (*)(int argc, char **argv);  // argv holds the arguments after the command name

struct Registration {
    Registration(const char *name, const char *usage, Command run);
};

// Prints "error 0x%04X unit:line" of the core error state; the common report of a failed call.
void PrintErrorState(FILE *out);

}  // namespace probe

#define ORBA_PROBE_COMMAND(name, usage)                                                  \
    static int probe_command_##name(int argc, char **argv);                              \
    static const probe::Registration probe_registration_##name{#name, usage,             \
                                                                probe_command_##name};   \
    static int probe_command_##name([[maybe_unused]] int argc, [[maybe_unused]] char **argv)
