// fuzz-links: orbacore
// The mount table's reader (the mounts at a name, the uppermost's device and source) on a table of the
// input's making, bound over /proc/self/mountinfo in a mount namespace of the target's own (so the
// reader opens the path it always opens), judged against a plain reading of the same text. Each input
// runs twice: as the table's text, asked for every mount point it names; then as pairs of a mount point
// and a source (NUL-separated parts), written as the kernel writes them, blank, tab, newline and
// backslash as \040 \011 \012 \134, an empty source as an empty field, and asked for each point given.
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/mount_point.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

constexpr const char kTable[] = "/proc/self/mountinfo";
constexpr size_t kMaxAsked = 64;

// The scratch file stands at kTable from the first input on; it is rewritten in place for each table.
const std::string &TablePath()
{
    static const std::string path = [] {
        const std::string &file = ScratchFilePath("fuzz_mount_table");
        WriteAll(file, "");
        if (0 != unshare(CLONE_NEWNS) || 0 != mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            0 != mount(file.c_str(), kTable, nullptr, MS_BIND, nullptr)) {
            perror("mount_table: a mount namespace with the table bound over /proc/self/mountinfo (needs root)");
            abort();
        }
        return file;
    }();
    return path;
}

// What a plain reading finds for one line.
struct Mount {
    std::string point;
    bool blDevno = false;  // the device field is "major:minor" in decimal
    dev_t devno = 0;
    std::string source;
};

std::vector<std::string_view> SplitOn(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || sep == text[i]) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool Octal(char c) { return '0' <= c && c <= '7'; }

// Every backslash followed by three octal digits of a byte's value is that byte.
std::string Decoded(std::string_view field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if ('\\' == field[i] && i + 3 < field.size() && '0' <= field[i + 1] && field[i + 1] <= '3' &&
            Octal(field[i + 2]) && Octal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool Number(std::string_view text, unsigned int &value)
{
    if (text.empty()) {
        return false;
    }
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (UINT_MAX < v) {
            return false;
        }
    }
    value = static_cast<unsigned int>(v);
    return true;
}

// id parent major:minor root mount-point options [optional...] - type source super-options, each
// field ended by one blank; a line without its mount point names none.
std::vector<Mount> PlainReading(std::string_view table)
{
    std::vector<Mount> mounts;
    for (std::string_view line : SplitOn(table, '\n')) {
        const std::vector<std::string_view> fields = SplitOn(line, ' ');
        if (5 > fields.size() || fields[4].empty()) {
            continue;
        }
        Mount m;
        m.point = Decoded(fields[4]);
        const std::vector<std::string_view> devno = SplitOn(fields[2], ':');
        unsigned int major = 0, minor = 0;
        if (2 == devno.size() && Number(devno[0], major) && Number(devno[1], minor)) {
            m.blDevno = true;
            m.devno = makedev(major, minor);
        }
        for (size_t i = 6; i < fields.size(); ++i) {
            if ("-" == fields[i]) {
                m.source = i + 2 < fields.size() ? Decoded(fields[i + 2]) : std::string();
                break;
            }
        }
        mounts.push_back(std::move(m));
    }
    return mounts;
}

// The reader's answer for point against the plain reading's mounts.
void Judge(const std::vector<Mount> &mounts, const std::string &point)
{
    int nExpected = 0;
    const Mount *pTop = nullptr;
    for (const Mount &m : mounts) {
        if (m.point == point) {
            ++nExpected;
            pTop = &m;
        }
    }
    Check(nExpected == OrbaMountsAt(point.c_str()));
    dev_t top = makedev(7, 7);
    char szSource[4096];
    memset(szSource, 'x', sizeof szSource);
    Check(nExpected == OrbaMountsAt(point.c_str(), &top, szSource, sizeof szSource));
    if (nullptr == pTop) {
        Check(makedev(7, 7) == top && 'x' == szSource[0]);
        return;
    }
    Check((pTop->blDevno ? pTop->devno : 0) == top);
    // The source as a C string: up to a NUL byte of its own, cut to the buffer.
    const std::string source = pTop->source.substr(0, strnlen(pTop->source.c_str(), pTop->source.size()));
    Check(source.substr(0, sizeof szSource - 1) == szSource);
    char szShort[8];
    Check(nExpected == OrbaMountsAt(point.c_str(), nullptr, szShort, sizeof szShort));
    Check(source.substr(0, sizeof szShort - 1) == szShort);
}

// Every point of the plain reading that a C string can name, and one that no table line names.
void JudgeTable(const std::string &table)
{
    WriteAll(TablePath(), table);
    const std::vector<Mount> mounts = PlainReading(table);
    std::vector<std::string> asked;
    for (const Mount &m : mounts) {
        if (asked.size() < kMaxAsked && std::string::npos == m.point.find('\0')) {
            bool blSeen = false;
            for (const std::string &a : asked) {
                blSeen = blSeen || a == m.point;
            }
            if (!blSeen) {
                asked.push_back(m.point);
            }
        }
    }
    asked.push_back("/fuzz/named by no line");
    for (const std::string &point : asked) {
        Judge(mounts, point);
    }
}

// The kernel's escapes of a name in the table.
std::string Mangled(const std::string &name)
{
    std::string out;
    for (char c : name) {
        if (' ' == c || '\t' == c || '\n' == c || '\\' == c) {
            char sz[5];
            snprintf(sz, sizeof sz, "\\%03o", static_cast<unsigned char>(c));
            out += sz;
        } else {
            out += c;
        }
    }
    return out;
}

// The pairs as lines of the kernel's making, the n-th with n optional fields (up to two) and the device
// 0:n; each point given is asked for its count, the last of its lines' device and its source.
void JudgePairs(const uint8_t *data, size_t size)
{
    const uint8_t *p = data;
    const uint8_t *end = data + size;
    std::vector<Mount> given;
    std::string table;
    for (int n = 1; p != end && given.size() < kMaxAsked; ++n) {
        Mount m;
        m.point = Part(p, end);
        m.source = Part(p, end);
        if (m.point.empty()) {
            continue;
        }
        m.blDevno = true;
        m.devno = makedev(0, n);
        static const char *const kOptional[] = {"", " shared:1", " shared:2 master:1"};
        table += std::to_string(20 + n) + " 1 0:" + std::to_string(n) + " / " + Mangled(m.point) +
                 " rw,nosuid,relatime" + kOptional[n % 3] + " - tmpfs " + Mangled(m.source) + " rw,size=64k\n";
        given.push_back(std::move(m));
    }
    WriteAll(TablePath(), table);
    for (const Mount &m : given) {
        Judge(given, m.point);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TablePath();
    JudgeTable(std::string(reinterpret_cast<const char *>(data), size));
    JudgePairs(data, size);
    return 0;
}
