#include "tests/system/probe/probe.h"

#include <cstring>
#include <map>
#include <string>

#include "core/error.h"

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

int Usage()
{
    fprintf(stderr, "usage: orba_probe <command> args...\n");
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

int main(int argc, char **argv)
{
    if (2 > argc) {
        return probe::Usage();
    }
    auto found = probe::Commands().find(argv[1]);
    if (probe::Commands().end() == found) {
        fprintf(stderr, "orba_probe: unknown command %s\n", argv[1]);
        return probe::Usage();
    }
    int rc = found->second.run(argc - 2, argv + 2);
    fflush(stdout);
    return rc;
}
