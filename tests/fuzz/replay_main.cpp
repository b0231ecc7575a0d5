// Replays every file of a corpus folder through the fuzz target once, so each ctest run re-checks
// the inputs that once found a fault.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    // Every input is read before the first one runs: a target that enters a root or mounts a folder
    // of its own (over /tmp, say) may hide the corpus folder from the rest of the replay.
    std::vector<std::vector<char>> inputs;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        if (!in) {
            fprintf(stderr, "cannot read %s\n", entry.path().c_str());
            return 1;
        }
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int count = 0;
    for (const auto &bytes : inputs) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        ++count;
    }
    printf("replayed %d inputs\n", count);
    return 0 < count ? 0 : 1;
}
