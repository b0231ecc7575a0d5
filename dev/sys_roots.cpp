/*
 * Turns the two root pointers into path contexts, maps absolute sysfs names onto such a context,
 * and picks one value out of a key=value attribute read through it. The pointers are read at each
 * open, so a new root applies to contexts opened afterwards.
 */
#include "dev/sys_roots.h"

#include "dev/sys_roots_testing.h"

#include <cerrno>
#include <cstring>
#include <string_view>

constinit const char *gszOrbaSysfsRoot = ORBA_SYSFS_ROOT;
constinit const char *gszOrbaProcfsRoot = ORBA_PROCFS_ROOT;

SysPathContext ORBASysfsOpen()
{
    return SysPathContext{gszOrbaSysfsRoot};
}

SysPathContext ORBAProcfsOpen()
{
    return SysPathContext{gszOrbaProcfsRoot};
}

const char *ORBASysfsRelative(const char *szPath)
{
    constexpr std::string_view kRoot = ORBA_SYSFS_ROOT;
    // The prefix is the built-in root, not the pointer above, so names written with it still map
    // when the contexts open another tree. "/sys/block/sda" gives "block/sda", while "/sysfoo"
    // matches the prefix but fails the slash test below.
    if (nullptr == szPath || 0 != strncmp(szPath, kRoot.data(), kRoot.size())) {
        return nullptr;
    }
    const char *rest = szPath + kRoot.size();
    if ('\0' == *rest) {
        return rest;
    }
    return '/' == *rest ? rest + 1 : nullptr;
}

namespace {

std::string_view Trim(std::string_view text)
{
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kBlanks);
    if (std::string_view::npos == first) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

int ORBASysAttrKeyValueGet(const SysPathContext &ctx, const char *szAttr, const char *szKey, char *szValue,
                           int cbValue)
{
    if (nullptr == szAttr || nullptr == szKey || nullptr == szValue || 0 >= cbValue) {
        errno = EINVAL;
        return -1;
    }
    // Emptied before the read, so every later return without a value leaves a valid empty string.
    szValue[0] = '\0';
    // An attribute is one page at most.
    char text[4096];
    const ssize_t n = ctx.ReadRaw(szAttr, text, sizeof text);
    if (0 > n) {
        return -1;
    }
    // The buffer gets no terminating NUL; the view's length is what bounds the parsing.
    std::string_view rest(text, n);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = std::string_view::npos == end ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || ';' == line[0] || '#' == line[0]) {
            continue;
        }
        const size_t eq = line.find('=');
        if (std::string_view::npos == eq || Trim(line.substr(0, eq)) != szKey) {
            continue;
        }
        std::string_view value = Trim(line.substr(eq + 1));
        // At least two characters, so that a lone quote is not taken as both ends of a pair. The
        // line key = "a b" gives a b and returns 4.
        if (2 <= value.size() && '"' == value.front() && '"' == value.back()) {
            value = value.substr(1, value.size() - 2);
        }
        if (value.empty()) {
            return 0;
        }
        // A NUL would cut the value short of the length this call reports.
        if (std::string_view::npos != value.find('\0')) {
            errno = EILSEQ;
            return -1;
        }
        // Equality fails too, because the NUL needs a byte: seven characters need a cbValue of 8.
        if (value.size() >= static_cast<size_t>(cbValue)) {
            errno = EOVERFLOW;
            return -1;
        }
        memcpy(szValue, value.data(), value.size());
        szValue[value.size()] = '\0';
        return static_cast<int>(value.size()) + 1;
    }
    return 0;
}
