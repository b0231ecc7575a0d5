// The key/value reader on files of the sizes the upgrade reads: VERSION files and the system info file
// (a few dozen lines) and the large setting files that other programs keep in the same syntax.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_files.h"
#include "core/hash.h"
#include "core/kv_read.h"

namespace {

std::string KeyValueText(int lines)
{
    std::string text = "# settings\n";
    for (int i = 0; i < lines; ++i) {
        text += "key_" + std::to_string(i) + "=\"value number " + std::to_string(i) + "\"\n";
    }
    return text;
}

void BM_GetKeyValueLastKey(benchmark::State &state)
{
    bench::ScratchDir dir;
    const int lines = static_cast<int>(state.range(0));
    const std::string file = dir.File("orbainfo.conf", KeyValueText(lines));
    const std::string key = "key_" + std::to_string(lines - 1);
    char szValue[128];
    for (auto _ : state) {
        if (0 >= OLIBCFileGetKeyValue(file.c_str(), key.c_str(), szValue, sizeof szValue, 0)) {
            state.SkipWithError("the key was not found");
            break;
        }
        benchmark::DoNotOptimize(szValue);
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_GetKeyValueLastKey)->Arg(10)->Arg(200)->Arg(20000);

void BM_GetPairWholeFile(benchmark::State &state)
{
    bench::ScratchDir dir;
    const int lines = static_cast<int>(state.range(0));
    const std::string file = dir.File("orbainfo.conf", KeyValueText(lines));
    for (auto _ : state) {
        POLIBSZHASH pHash = OLIBCSzHashAlloc(1024);
        if (lines != OLIBCFileGetPair(file.c_str(), &pHash)) {
            state.SkipWithError("not every pair was read");
            OLIBCSzHashFree(pHash);
            break;
        }
        OLIBCSzHashFree(pHash);
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_GetPairWholeFile)->Arg(10)->Arg(200)->Arg(20000);

}  // namespace
