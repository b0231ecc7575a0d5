// enclosure/fw_image.h — the expander configuration image made individual before it is downloaded:
// the patch carries one image per model with a default SAS address and a default module serial, and
// each expander gets a private copy that carries its own address and its module's serial, with the
// 8-bit additive checksum byte of each patched field kept right.
//
// Layout facts the patchers rely on, all within the first 1024 bytes: an address is stored as two
// 32-bit little-endian words, the high word first, at offsets that are multiples of 8, its checksum
// byte 7 bytes before it; the 13-character serial stands at any offset, its checksum byte 11 bytes
// before it. A field whose checksum byte would lie before the start of the file is refused and the
// image left as it was.
//
// The private copy is /run/orbasas/<address>_unit.bin, made by this process alone (created
// exclusively, mode 0600, never through a link planted at the name) and removed by its owner on
// every way out. From its making to its removal the owner holds the copies' lock: a second run
// updating the same expander at the same time would otherwise replace the copy under the first
// one's name while that one is still to patch or download it, and an expander would take an image
// with the default address and serial.
#pragma once

#include <cstddef>

#include "enclosure/enclosure.h"

#include "core/fd.h"

#define ORBA_ENC_CONFIG_IMAGE "unit.bin"
#define ORBA_ENC_CONFIG_COPY_LOCK "/run/orbasas/.encFWConfigCopy.lock"

inline constexpr unsigned long long ORBA_LSI_DEFAULT_SAS_ADDRESS = 0x50a7e3c9d2b6e410ULL;
inline constexpr const char ORBA_LSI_DEFAULT_MODULE_SN[] = "P7N0123765489";
enum { ORBA_LSI_MODULE_SN_LEN = 13, ORBA_LSI_PATCH_WINDOW = 1024 };

// Every aligned copy of the default address in the first 1024 bytes replaced: 0 when at least one
// was, -1 otherwise (also when a copy lies at offset 0: nothing is written then).
int ORBAFirmwareFileLsiSasAddrModify(unsigned long long defaultAddress, unsigned long long newAddress,
                                     const char *szPath);
// The first copy of the 13-character default serial in the first 1024 bytes replaced by szNew: 0, or -1.
int ORBAFirmwareFileLsiSNModify(const char *szDefault, const char *szNew, const char *szPath);

// "/run/orbasas/%llx_unit.bin" of the address into szBuf: false when it does not fit.
bool ORBAEnclosureConfigCopyPath(unsigned long long address, char *szBuf, size_t cbBuf);

// The private copy of an expander's configuration image, removed when the owner goes.
class OrbaEncConfigCopy {
public:
    OrbaEncConfigCopy() = default;
    OrbaEncConfigCopy(const OrbaEncConfigCopy &) = delete;
    OrbaEncConfigCopy &operator=(const OrbaEncConfigCopy &) = delete;
    ~OrbaEncConfigCopy() { Remove(); }

    // The image szImage (a regular file) copied to the expander's private name: true, or false with
    // nothing left at the name. A file already standing there is a leftover and goes first. The
    // copies' lock is taken first and held until Remove; a lock that stays held (for ten minutes)
    // fails the copy.
    bool Create(unsigned long long address, const char *szImage);
    // The copy patched for the expander: its address and, unless it is a slave expander that takes
    // the image as it is, its module's serial read from its SES device. true, or false (logged).
    bool Individualize(const EXPANDER_INFO_LIST *pExp);
    // Both for the expander pExp, the image being szImage: true, or false (logged) with no copy left.
    bool Prepare(const EXPANDER_INFO_LIST *pExp, const char *szImage);
    const char *Path() const { return path_; }
    void Remove();

private:
    char path_[64] = "";
    UniqueFd lock_;
};

// 1 for the slave expanders that take the configuration image unpatched, else 0.
int ORBAEnclosureExpanderConfigIsShared(int expanderId);
