// fuzz-links: orbaha orbacore
// One setting of ha.conf (or of its cache /tmp/.ha.conf, which holds the same key="value" lines) as
// the HA library reads it from a file: the first input line names the key, the rest is the file.
// The read gives 0, or 1 with a value that ends within HA_CONF_VALUE_SIZE and holds no line break.
#include <cstdint>
#include <cstring>
#include <string>

#include "ha/ha_conf.h"
#include "tests/fuzz/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t eol = text.find('\n');
    const std::string key = text.substr(0, std::string::npos == eol ? 0 : std::min<size_t>(eol, HA_CONF_KEY_SIZE - 1));
    if (std::string::npos != key.find('\0')) {
        return 0;
    }
    const std::string &path = ScratchFilePath("haconf");
    WriteAll(path, std::string::npos == eol ? text : text.substr(eol + 1));
    char value[HA_CONF_VALUE_SIZE];
    memset(value, 'x', sizeof value);
    const int rc = HAGetFileKeyValue(path.c_str(), key.c_str(), value);
    Check(0 == rc || 1 == rc);
    if (1 == rc) {
        const void *end = memchr(value, '\0', sizeof value);
        Check(nullptr != end);
        Check(nullptr == memchr(value, '\n', static_cast<const char *>(end) - value));
    }
    return 0;
}
