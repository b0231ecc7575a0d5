// The expander image download: one WRITE BUFFER of the largest image a device takes (8 MiB less a
// byte) through the scripted SES device, against a plain copy of the same bytes from file to file.
// The fake keeps what it was sent, as a device buffers it, so the two move the same bytes; the ratio
// printed at the end is the download's time over the copy's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_files.h"
#include "core/all_io.h"
#include "enclosure/ses_download.h"
#include "tests/fakes/fake_scsi_dev.h"

namespace {

const bench::ScratchDir &Scratch()
{
    static bench::ScratchDir dir;
    return dir;
}

const std::string &ImagePath()
{
    static const std::string path = [] {
        std::string image(ORBA_SES_IMAGE_MAX - 1, '\0');
        for (size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>(i * 131 + 17);
        }
        return Scratch().File("sas3xfw.fw", image);
    }();
    return path;
}

void BM_DownloadThroughTheFake(benchmark::State &state)
{
    const std::string &image = ImagePath();
    for (auto _ : state) {
        state.PauseTiming();
        fake_scsi::Reset();
        fake_scsi::RequireNode(false);
        fake_scsi::AddSes("/dev/sg0");
        state.ResumeTiming();
        if (0 != ORBASESFirmwareUpdate("/dev/sg0", image.c_str(), ORBA_SES_IMAGE_FIRMWARE)) {
            state.SkipWithError("the download failed");
            break;
        }
    }
    fake_scsi::Uninstall();
    state.SetBytesProcessed(state.iterations() * (ORBA_SES_IMAGE_MAX - 1));
}

void BM_PlainCopy(benchmark::State &state)
{
    const std::string &image = ImagePath();
    const std::string target = Scratch().Path() + "/copy.bin";
    std::vector<unsigned char> buffer(ORBA_SES_IMAGE_MAX);
    for (auto _ : state) {
        int in = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ssize_t cb = OrbaReadAll(in, buffer.data(), buffer.size());
        bool ok = 0 < cb && OrbaWriteAll(out, buffer.data(), static_cast<size_t>(cb));
        close(in);
        close(out);
        if (!ok) {
            state.SkipWithError("the copy failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * (ORBA_SES_IMAGE_MAX - 1));
}

BENCHMARK(BM_DownloadThroughTheFake)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

// The console report, and the ratio of the two mean times after it.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (!run.error_occurred && 0 < run.iterations) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto download = times_.find("BM_DownloadThroughTheFake");
        auto copy = times_.find("BM_PlainCopy");
        if (times_.end() != download && times_.end() != copy && 0 < copy->second) {
            printf("8 MiB image download through the fake / plain copy: %.2f\n", download->second / copy->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
