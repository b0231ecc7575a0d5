// fuzz-links: orbahw orbacore
// A disk action rules file through the rule parser, as the required main file and as the optional
// custom file. Every accepted rule carries a known keyword, and every text field is terminated.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "hardware/disk/disk_action.h"
#include "tests/fuzz/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = ScratchFilePath("fuzz_disk_action");
    FILE *fp = fopen(path.c_str(), "wb");
    Check(nullptr != fp);
    Check(size == fwrite(data, 1, size, fp));
    fclose(fp);
    for (int optional = 0; optional <= 1; ++optional) {
        DISK_ACTION_RULE_SET set{};
        int rc = ORBADiskParseEnum(path.c_str(), &set, optional ? ORBA_DISK_ACTION_CUSTOM_XPATH : ORBA_DISK_ACTION_XPATH,
                                   optional);
        Check(0 == rc || -1 == rc);
        Check(-1 != rc || (0 == set.count && nullptr == set.pRules));
        for (int i = 0; i < set.count; ++i) {
            const DISK_ACTION_RULE &rule = set.pRules[i];
            Check(0 <= rule.action && DISK_ACTION_NONE > rule.action);
            for (const char *field : {rule.szModel, rule.szFirmware, rule.szSerial, rule.szAction, rule.szEunit,
                                      rule.szVersion, rule.szVendor, rule.szAdapterCard, rule.szExtraInfo}) {
                Check(32 > strnlen(field, 32));
            }
            ORBADiskActionVersionMatch(static_cast<unsigned int>(size), rule.szVersion);
        }
        ORBADiskParseEnumFree(&set);
    }
    return 0;
}
