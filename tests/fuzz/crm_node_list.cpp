// fuzz-links: orbaha orbacore
// crm_node --list output as the member count reads it: each line trimmed of blanks, tabs and line
// ends; a line of exactly three fields between single blanks (identifier, name, state) names a member
// unless its state is exactly "lost". The names found are exactly those, each once, none holding a
// blank or a line end, whatever the tool wrote.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ha/ha_node.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

std::set<std::string> Expected(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n";
    std::set<std::string> names;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (std::string_view::npos == end) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const size_t first = line.find_first_not_of(kSpace);
        if (std::string_view::npos == first) {
            continue;
        }
        line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
        std::vector<std::string_view> fields;
        for (size_t from = 0;;) {
            const size_t blank = line.find(' ', from);
            fields.push_back(line.substr(from, std::string_view::npos == blank ? blank : blank - from));
            if (std::string_view::npos == blank) {
                break;
            }
            from = blank + 1;
        }
        if (3 == fields.size() && "lost" != fields[2]) {
            names.emplace(fields[1]);
        }
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::set<std::string> names;
    HACrmParseNodeList(text, &names);
    Check(Expected(text) == names);
    for (const std::string &name : names) {
        Check(std::string::npos == name.find_first_of(" \n"));
        Check(std::string::npos != text.find(name));
    }
    return 0;
}
