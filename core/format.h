// core/format.h — bounded formatting: a text that does not fit the caller's buffer is a failure, never
// a silently cut name or command; and the walk over the trimmed lines of a tool's output.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string_view>

// The length written, or -1 when buf or format is NULL, size is 0, formatting fails or the text needs
// size bytes or more (buf then holds the first size - 1 characters).
int OrbaVSnprintf(char *buf, size_t size, const char *format, va_list ap);
int OrbaSnprintf(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Calls fn with every line of text, trimmed of blanks, tabs and line ends; lines left empty are
// skipped. The last line needs no line end.
template <class Fn>
void OrbaForEachTrimmedLine(std::string_view text, Fn &&fn)
{
    constexpr std::string_view kSpace = " \t\r\n";
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = std::string_view::npos == end ? std::string_view{} : text.substr(end + 1);
        size_t first = line.find_first_not_of(kSpace);
        if (std::string_view::npos != first) {
            fn(line.substr(first, line.find_last_not_of(kSpace) - first + 1));
        }
    }
}
