// fuzz-links: updater_lib orbacore orba_alloc_fault
// Every key-file reader and rewrite, the line shift, the boot files' line selection and the checksum-
// list reader, each run twice on the same file: as it is, then with allocations failing as on a machine
// out of memory. The input's first two bytes, as a little-endian number v, tell how: with v odd every
// allocation of (v >> 1) + 1 bytes or more fails, with v even the ((v >> 1) + 1)-th one of the call.
// The second run must give the first one's answer exactly or fail cleanly: say so, leave the file as it
// was to the byte, leave no temporary beside it and write no output. A run whose failing allocation was
// never reached must give the first one's answer. After the two bytes, the first line is the key (also
// the section and the boot file's name), the second the value that the setters write, the rest the file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/file.h"
#include "core/hash.h"
#include "core/kv_read.h"
#include "core/kv_write.h"
#include "core/list.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "tests/system/probe/alloc_fault.h"
#include "tests/unit/support/hash_text.h"
#include "updater/boot_checksum.h"
#include "updater/cksum/cksum_list.h"

namespace {

const std::string &FilePath() { return ScratchFilePath("fuzz_files_oom"); }
const std::string &Folder()
{
    static const std::string folder = FilePath().substr(0, FilePath().rfind('/'));
    return folder;
}
const std::string &OutPath()
{
    static const std::string out = Folder() + "/out";
    return out;
}

struct Failure {
    bool blBySize = false;
    long amount = 1;
};
Failure gFailure;
bool gArmed = false;    // this run is the one with allocations failing
bool gReached = false;  // and its failing allocation was reached

// The library call alone runs with allocations failing: the judge's own work never does.
template <class F>
auto Under(F call)
{
    if (gArmed) {
        gFailure.blBySize ? allocfault::FailFromSize(static_cast<size_t>(gFailure.amount))
                          : allocfault::FailNth(gFailure.amount);
    }
    auto result = call();
    if (gArmed) {
        gReached = allocfault::Disarm() || gReached;
    }
    return result;
}

// What a call gave: its result and what it answered, as text.
struct Answer {
    long rc = 0;
    std::string text;
    bool operator==(const Answer &) const = default;
};

std::string ItemsText(POLIBSZLIST list)
{
    std::string text;
    for (int i = 0; nullptr != list && i < list->nItem; ++i) {
        text += std::string(OLIBCSzListGet(list, i)) + '\n';
    }
    return text;
}

// The scratch folder holds the file alone: no temporary of a rewrite, no output.
void CheckFolderClean()
{
    DIR *dir = opendir(Folder().c_str());
    Check(nullptr != dir);
    while (const dirent *entry = readdir(dir)) {
        Check(0 == strcmp(entry->d_name, ".") || 0 == strcmp(entry->d_name, "..") || 0 == strcmp(entry->d_name, "f"));
    }
    closedir(dir);
}

enum class Partial { No, Prefix };

// Runs the call on the file as it was, then again with allocations failing, and judges the second run.
// failed is the result by which the call says it failed; with Partial::Prefix a failed run may answer
// the start of what the first one did (a reader that stops at the line it could not hold).
template <class F>
void Judge(const std::string &content, long failed, F call, Partial partial = Partial::No)
{
    const std::string &path = FilePath();
    WriteAll(path, content);
    gArmed = false;
    const Answer whole = call();
    const std::string wholeFile = ReadAll(path);
    CheckFolderClean();

    WriteAll(path, content);
    gArmed = true;
    gReached = false;
    const Answer run = call();
    gArmed = false;
    const std::string after = ReadAll(path);
    CheckFolderClean();
    if (gReached && failed == run.rc && !(whole == run && wholeFile == after)) {
        Check(content == after);
        Check(Partial::No == partial ? run.text.empty() : 0 == whole.text.compare(0, run.text.size(), run.text));
        return;
    }
    Check(whole == run);
    Check(wholeFile == after);
}

Answer KeyValue(const std::string &key, int flags, int cbValue)
{
    char value[64] = "";
    const int rc = Under([&] {
        return OLIBCFileGetKeyValue(FilePath().c_str(), key.c_str(), 0 < cbValue ? value : nullptr, cbValue, flags);
    });
    return {rc, 0 < rc && 0 < cbValue ? std::string(value) : std::string()};
}

// A reader into a fresh hash: the pairs when it succeeds.
template <class F>
Answer IntoHash(F read)
{
    POLIBSZHASH hash = OLIBCSzHashAlloc(0);
    Check(nullptr != hash);
    const int rc = Under([&] { return read(&hash); });
    Answer answer{rc, 0 <= rc ? testsupport::PairsText(hash, '\0') : std::string()};
    OLIBCSzHashFree(hash);
    return answer;
}

// A hash holding the pair key=value, or none at all when it cannot be made.
POLIBSZHASH OnePair(const std::string &key, const std::string &value)
{
    POLIBSZHASH hash = OLIBCSzHashAlloc(0);
    Check(nullptr != hash && 0 <= OLIBCSzHashSetValue(&hash, key.c_str(), value.c_str()));
    return hash;
}

Answer Lines(const std::string &name)
{
    unlink(OutPath().c_str());
    const int rc = Under([&] { return UPDTChecksumLinesAppend(FilePath().c_str(), name.c_str(), OutPath().c_str()); });
    const bool blOut = 0 == access(OutPath().c_str(), F_OK);
    Answer answer{rc, blOut ? "out:" + ReadAll(OutPath()) : std::string()};
    unlink(OutPath().c_str());
    return answer;
}

Answer LinesFd(const std::string &name)
{
    const int fd = open(OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    Check(0 <= fd);
    const int rc = Under([&] { return UPDTChecksumLinesAppendFd(FilePath().c_str(), name.c_str(), fd); });
    close(fd);
    Answer answer{rc, ReadAll(OutPath())};
    unlink(OutPath().c_str());
    return answer;
}

// The reader's lines, each with its kind and whether the list ended there; -1 when it could not read
// the list to its end.
Answer ListRead()
{
    FILE *fp = fopen(FilePath().c_str(), "re");
    Check(nullptr != fp);
    cksum::ListReader reader{fp};
    std::string text;
    bool blFailed = false;
    for (;;) {
        const cksum::LineKind kind = Under([&] { return reader.Next(); });
        if (cksum::LineKind::End == kind) {
            blFailed = reader.Failed();
            break;
        }
        text += std::to_string(static_cast<int>(kind)) + (reader.AtEnd() ? "$" : ":") + reader.Line() + '\0';
    }
    fclose(fp);
    return {blFailed ? -1 : 0, text};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (2 > size) {
        return 0;
    }
    const unsigned v = data[0] | static_cast<unsigned>(data[1]) << 8;
    gFailure.blBySize = 0 != (v & 1);
    gFailure.amount = static_cast<long>(v >> 1) + 1;
    const std::string input(reinterpret_cast<const char *>(data) + 2, size - 2);
    const size_t keyEnd = std::min(input.find('\n'), input.size());
    const size_t valueEnd = keyEnd == input.size() ? keyEnd : std::min(input.find('\n', keyEnd + 1), input.size());
    std::string key = input.substr(0, std::min<size_t>(keyEnd, 64));
    key.resize(strlen(key.c_str()));  // a NUL byte ends the key
    std::string value = keyEnd == input.size()
                            ? std::string()
                            : input.substr(keyEnd + 1, std::min<size_t>(valueEnd - keyEnd - 1, 64));
    value.resize(strlen(value.c_str()));
    const std::string content = valueEnd == input.size() ? std::string() : input.substr(valueEnd + 1);
    const char *file = FilePath().c_str();

    // The readers.
    for (int flags : {0, static_cast<int>(OLIBC_FILE_KEY_LAST)}) {
        Judge(content, -1, [&] { return KeyValue(key, flags, 64); });
        Judge(content, -1, [&] { return KeyValue(key, flags, 0); });
    }
    // Failed and different both answer 0.
    Judge(content, 0, [&] {
        return Answer{Under([&] { return OLIBCFileCheckKeyValue(file, key.c_str(), value.c_str(), 0); }), {}};
    });
    Judge(content, -1, [&] {
        char buf[64] = "";
        const int rc = Under([&] { return OLIBCFileGetSectionValue(file, key.c_str(), key.c_str(), buf, sizeof buf); });
        return Answer{rc, 0 == rc ? std::string(buf) : std::string()};
    });
    Judge(content, -1, [&] {
        return IntoHash([&](POLIBSZHASH *pp) { return OLIBCFileGetSection(file, key.c_str(), pp); });
    });
    Judge(content, -1, [&] { return IntoHash([&](POLIBSZHASH *pp) { return OLIBCFileGetPair(file, pp); }); });
    for (const char *sep : {"=", "=:"}) {
        Judge(content, -1, [&] {
            return IntoHash([&](POLIBSZHASH *pp) { return OLIBCFileGetKeys(file, nullptr, pp, sep); });
        });
        Judge(content, -1, [&] {
            POLIBSZLIST keys = OLIBCSzListAlloc(0);
            Check(nullptr != keys && 0 <= OLIBCSzListPush(&keys, key.c_str()) && 0 <= OLIBCSzListPush(&keys, "a"));
            Answer answer = IntoHash([&](POLIBSZHASH *pp) { return OLIBCFileGetKeys(file, keys, pp, sep); });
            OLIBCSzListFree(keys);
            return answer;
        });
    }
    Judge(content, -1, [&] {
        POLIBSZLIST list = OLIBCSzListAlloc(0);
        Check(nullptr != list);
        const int rc = Under([&] { return OLIBCFileEnumSection(file, &list); });
        Answer answer{rc, 0 <= rc ? ItemsText(list) : std::string()};
        OLIBCSzListFree(list);
        return answer;
    });

    // The rewrites: their answer is the file they leave, which Judge compares.
    Judge(content, -1, [&] {
        return Answer{Under([&] { return OLIBCFileSetKeyValue(file, key.c_str(), value.c_str(), nullptr); }), {}};
    });
    Judge(content, -1, [&] {
        POLIBSZHASH set = OnePair(key, value);
        POLIBSZHASH remove = OnePair(value, "");
        const int rc = Under([&] { return OLIBCFileSetKeys(file, set, remove, nullptr); });
        OLIBCSzHashFree(set);
        OLIBCSzHashFree(remove);
        return Answer{rc, {}};
    });
    Judge(content, -1, [&] {
        POLIBSZHASH hash = OnePair(key, value);
        const int rc = Under([&] { return OLIBCFileAddSection(file, key.c_str(), hash, nullptr); });
        OLIBCSzHashFree(hash);
        return Answer{rc, {}};
    });
    Judge(content, -1, [&] {
        POLIBSZHASH hash = OnePair(value, key);
        const int rc = Under([&] { return OLIBCFileSetSection(file, key.c_str(), value.c_str(), hash, nullptr); });
        OLIBCSzHashFree(hash);
        return Answer{rc, {}};
    });
    Judge(content, -1, [&] { return Answer{Under([&] { return OLIBCFileRemoveSection(file, key.c_str()); }), {}}; });
    Judge(content, -1, [&] {
        POLIBSZHASH hash = OnePair(key, value);
        const int rc = Under([&] { return OLIBCFileSetPair(file, hash, nullptr); });
        OLIBCSzHashFree(hash);
        return Answer{rc, {}};
    });
    Judge(content, static_cast<long>(OrbaShift::Failed), [&] {
        char line[64] = "";
        const OrbaShift rc = Under([&] { return OrbaFileShiftLine(file, line, sizeof line); });
        return Answer{static_cast<long>(rc), OrbaShift::Failed == rc ? std::string() : std::string(line)};
    });

    // The boot files' lines and the checksum list.
    for (const std::string &name : {std::string("zImage"), key}) {
        if (name.empty()) {
            continue;
        }
        Judge(content, -1, [&] { return Lines(name); });
        Judge(content, -1, [&] { return LinesFd(name); });
    }
    Judge(content, -1, ListRead, Partial::Prefix);
    return 0;
}
