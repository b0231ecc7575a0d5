// fuzz-links: orbahw orbacore
// The extension-port file (/etc.defaults/extensionPorts) as the slot lookup reads it, in a private
// root (tests/fuzz/private_root.h): the first input line is the device's resolved path, the rest is
// the file. The lookup gives 0 with the number of a key "pciN" of section "pci" whose address
// begins with a non-empty component of the path, 1 when none matches, or -1.
#include <cstdint>
#include <cstring>
#include <string>

#include "hardware/external/extension_ports.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "tests/fuzz/private_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!PrivateRootEnter()) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t eol = text.find('\n');
    const std::string path = text.substr(0, std::string::npos == eol ? 0 : std::min<size_t>(eol, 4096));
    if (std::string::npos != path.find('\0')) {
        return 0;
    }
    WriteAll(ORBA_EXTENSION_PORTS_FILE, std::string::npos == eol ? text : text.substr(eol + 1));
    int slot = -12345;
    const int rc = ORBAExtensionPortSlotGet("fuzz_extension_ports", path.c_str(), &slot);
    Check(-1 <= rc && rc <= 1);
    if (0 == rc) {
        // A key "pci..." stands in the file, and the path has a component that is not empty.
        Check(std::string::npos != text.find("pci", eol));
        Check(std::string::npos != path.find_first_not_of('/'));
    }
    return 0;
}
