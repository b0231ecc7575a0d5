// The pairs of a string hash as text, one "key<separator>value" line each in byte order, so two hashes
// compare as their contents whatever slots the pairs landed in. No test framework: fuzz targets use it too.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/hash.h"

namespace testsupport {

inline std::string PairsText(POLIBSZHASH hash, char separator = '=')
{
    std::vector<std::string> pairs;
    for (int i = 0; nullptr != hash && i < hash->nHash; ++i) {
        if (nullptr != hash->pPairs[i].szKey) {
            pairs.push_back(std::string(hash->pPairs[i].szKey) + separator + hash->pPairs[i].szVal + '\n');
        }
    }
    std::sort(pairs.begin(), pairs.end());
    std::string text;
    for (const std::string &pair : pairs) {
        text += pair;
    }
    return text;
}

}  // namespace testsupport
