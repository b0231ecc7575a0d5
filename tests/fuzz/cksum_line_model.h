// tests/fuzz/cksum_line_model.h — the plain model of a checksum-list line that the targets of the list
// reader and of the boot files' line selection judge the parser by: fields are runs of non-blanks,
// each cut at its limit with the rest of a long one starting the next field, and a parsed field's
// whole array must hold the model's characters and nothing but NULs after them.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_scratch.h"
#include "updater/cksum/cksum_list.h"

namespace cksum_model {

constexpr size_t kDataLimits[] = {cksum::kNumberFieldLimit, cksum::kNumberFieldLimit, cksum::kNameFieldLimit,
                                  cksum::kNumberFieldLimit, cksum::kNumberFieldLimit};
constexpr size_t kHeaderLimits[] = {cksum::kNumberFieldLimit, cksum::kNumberFieldLimit, cksum::kNumberFieldLimit,
                                    cksum::kNumberFieldLimit};

inline bool ModelBlank(char c) { return nullptr != strchr(" \t\n\r\v\f", c) && '\0' != c; }

// The fields of text up to its first missing one, each at most its limit.
template <size_t N>
std::vector<std::string> ModelFields(const std::string &text, const size_t (&limits)[N])
{
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t limit : limits) {
        while (at < text.size() && ModelBlank(text[at])) {
            ++at;
        }
        size_t n = 0;
        while (at + n < text.size() && !ModelBlank(text[at + n]) && n < limit) {
            ++n;
        }
        if (0 == n) {
            break;
        }
        fields.push_back(text.substr(at, n));
        at += n;
    }
    return fields;
}

// A field's whole array: the model's characters, then nothing but NULs to the array's end.
template <size_t N>
void FieldCheck(const char (&field)[N], const std::vector<std::string> &model, size_t i)
{
    char expected[N] = {};
    if (i < model.size()) {
        Check(model[i].size() < N);
        memcpy(expected, model[i].data(), model[i].size());
    }
    Check(0 == memcmp(expected, field, N));
}

}  // namespace cksum_model
