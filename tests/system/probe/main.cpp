#include "tests/system/probe/probe.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "core/error.h"
#include "core/sleep_testing.h"

namespace probe {
namespace {
struct Entry {
    const char *usage;
    Command run;
};

// Built on first use: registrations run from static constructors of other files in any order.
std::map<std::string, Entry> &Commands()
{
    static std::map<std::string, Entry> commands;
    return commands;
}

int gPauses = 0;
uint64_t gSleptUs = 0;

void CountPause(uint64_t us)
{
    ++gPauses;
    gSleptUs += us;
}

int Usage()
{
    fprintf(stderr, "usage: orba_probe [--count-pauses] <command> args...\n");
    for (const auto &[name, entry] : Commands()) {
        fprintf(stderr, "  %s %s\n", name.c_str(), entry.usage);
    }
    return 2;
}
}  // namespace

Registration::Registration(const char *name, const char *usage, Command run)
{
    Commands().emplace(name, Entry{usage, run});
}

void PrintErrorState(FILE *out)
{
    const char *file = OLIBCErrorGetFile();
    fprintf(out, "error 0x%04X %s:%d\n", OLIBCErrGet(), file ? file : "", OLIBCErrorGetLine());
}

}  // namespace probe

// --count-pauses: the pause of core/sleep.h returns at once and is counted; a last line
// "pauses=N slept_ms=M" tells how many there were and how long they stand for.
int main(int argc, char **argv)
{
    const bool count = 1 < argc && 0 == strcmp(argv[1], "--count-pauses");
    if (count) {
        OrbaSleepReplace(probe::CountPause);
        --argc;
        ++argv;
    }
    if (2 > argc) {
        return probe::Usage();
    }
    auto found = probe::Commands().find(argv[1]);
    if (probe::Commands().end() == found) {
        fprintf(stderr, "orba_probe: unknown command %s\n", argv[1]);
        return probe::Usage();
    }
    int rc = found->second.run(argc - 2, argv + 2);
    if (count) {
        printf("pauses=%d slept_ms=%llu\n", probe::gPauses, static_cast<unsigned long long>(probe::gSleptUs / 1000));
    }
    fflush(stdout);
    return rc;
}
