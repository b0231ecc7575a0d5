// String list growth: pushing to the end, inserting at the front and sorted insertion, the patterns of
// the readers that collect names (service lists, patch file names, section names).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/list.h"

namespace {

std::vector<std::string> Names(int count)
{
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Scrambled, so that sorted insertion lands all over the list.
        names.push_back("pkg-" + std::to_string((i * 7919) % count) + "-service");
    }
    return names;
}

template <typename Insert>
void RunInserts(benchmark::State &state, LIST_SORT_OP mode, Insert insert)
{
    const std::vector<std::string> names = Names(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        POLIBSZLIST pList = OLIBCSzListAlloc(1024);
        pList->fMode = mode;
        for (const std::string &name : names) {
            if (0 > insert(&pList, name.c_str())) {
                state.SkipWithError("insert failed");
                break;
            }
        }
        benchmark::DoNotOptimize(pList->nItem);
        OLIBCSzListFree(pList);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SzListPush(benchmark::State &state)
{
    RunInserts(state, OP_UNSORTED, [](POLIBSZLIST *pp, const char *s) { return OLIBCSzListPush(pp, s); });
}
BENCHMARK(BM_SzListPush)->Arg(64)->Arg(4096)->Arg(65536);

void BM_SzListInsertFront(benchmark::State &state)
{
    RunInserts(state, OP_UNSORTED, [](POLIBSZLIST *pp, const char *s) { return OLIBCSzListInsert(pp, 0, s); });
}
BENCHMARK(BM_SzListInsertFront)->Arg(64)->Arg(4096)->Arg(16384);

void BM_SzListInsertSorted(benchmark::State &state)
{
    RunInserts(state, OP_SORTED, [](POLIBSZLIST *pp, const char *s) { return OLIBCSzListInsert(pp, 0, s); });
}
BENCHMARK(BM_SzListInsertSorted)->Arg(64)->Arg(4096)->Arg(16384);

}  // namespace
