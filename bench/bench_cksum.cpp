// The checksum-list paths of an upgrade: the list reader over a patch's list, picking a boot file's
// lines out of it for the boot partition's new list, and the quick sum of a file under verification.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/bench_files.h"
#include "updater/boot_checksum.h"
#include "updater/cksum/cksum_check_dir.h"
#include "updater/cksum/cksum_list.h"

namespace {

// A list of n data lines and its header, as a patch carries it.
std::string ChecksumList(int lines)
{
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += std::to_string(1000000007u * static_cast<unsigned>(i + 1)) + " " + std::to_string(4096 + i) +
                " packages/package-" + std::to_string(i) + ".spk " + std::to_string(8192 + i) + " " +
                std::to_string(300 + i % 700) + "\n";
    }
    text += "#Orbacksum 123456 654321 99999\n";
    return text;
}

void BM_ListReaderParse(benchmark::State &state)
{
    const std::string text = ChecksumList(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        cksum::ListReader reader{fp};
        int64_t llSizes = 0;
        for (cksum::LineKind kind; cksum::LineKind::End != (kind = reader.Next());) {
            if (cksum::LineKind::Data == kind) {
                cksum::DataLine line;
                cksum::ParseDataLine(reader.Line(), line);
                llSizes += cksum::FieldValue(line.szSize);
            } else if (cksum::LineKind::Header == kind) {
                cksum::HeaderLine header;
                benchmark::DoNotOptimize(cksum::ParseHeaderLine(reader.Line(), header));
            }
        }
        fclose(fp);
        benchmark::DoNotOptimize(llSizes);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ListReaderParse)->Arg(8)->Arg(1000)->Arg(100000);

void BM_ChecksumLinesAppend(benchmark::State &state)
{
    bench::ScratchDir dir;
    const std::string list = dir.File("checksum.orba", ChecksumList(static_cast<int>(state.range(0))));
    const std::string out = dir.Path() + "/checksum.orba.tmp";
    const std::string name = "packages/package-" + std::to_string(state.range(0) / 2) + ".spk";
    for (auto _ : state) {
        remove(out.c_str());
        if (1 != UPDTChecksumLinesAppend(list.c_str(), name.c_str(), out.c_str())) {
            state.SkipWithError("the line was not found");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChecksumLinesAppend)->Arg(8)->Arg(1000)->Arg(100000);

void BM_QuickSum(benchmark::State &state)
{
    bench::ScratchDir dir;
    const std::string file = dir.File("zImage", std::string(static_cast<size_t>(state.range(0)), 'k'));
    for (auto _ : state) {
        int64_t llPosition = -1;
        int64_t llSum = 0;
        int64_t llSize = 0;
        if (CKSUM_OK != CksumQuickSum(file.c_str(), &llPosition, &llSum, &llSize)) {
            state.SkipWithError("quick sum failed");
            break;
        }
        benchmark::DoNotOptimize(llSum);
    }
}
// Four bytes at one position: the cost must not depend on the file size.
BENCHMARK(BM_QuickSum)->Arg(4096)->Arg(8 << 20);

}  // namespace
