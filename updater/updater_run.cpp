/*
 * Keeps track of the run in progress and answers key lookups on the installed VERSION from one
 * in-memory copy. A UpdtRunScope swaps the current pointer, UPDTRunContext() resolves it, and the
 * first UPDTInstalledVersion() call fills that context's record. UPDTInstalledKeyGet() then parses
 * the stored text through a memory stream. A failed read is remembered too, so the same context
 * does not try again.
 */
#include "updater/updater_run.h"

#include <cerrno>
#include <cstdio>

#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/kv_read.h"

static constexpr const char ORBA_UNIT[] = "updater_run";

namespace {

UPDT_RUN_CONTEXT *gpRun = nullptr;

// Bounds the read of a file that holds a few dozen short lines.
constexpr size_t kVersionTextMax = 1024 * 1024;

void InstalledVersionRead(UPDT_INSTALLED_VERSION &v)
{
    v = UPDT_INSTALLED_VERSION{};
    // Set before the first early return, so a failure also counts as the read.
    v.blRead = true;
    v.blLink = OrbaIsLink(UPDT_INSTALLED_VERSION_FILE);
    UniqueFile in{fopen(UPDT_INSTALLED_VERSION_FILE, "re")};
    if (!in) {
        v.nErrno = errno;
        v.nErrCode = OLIBC_ERR_OPEN;
        return;
    }
    char buf[4096];
    size_t cb;
    while (0 < (cb = fread(buf, 1, sizeof buf, in.get()))) {
        if (v.text.size() + cb > kVersionTextMax) {
            v.text.clear();
            v.nErrno = EFBIG;
            v.nErrCode = OLIBC_ERR_READ;
            return;
        }
        v.text.append(buf, cb);
    }
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    if (ferror(in.get())) {
        v.text.clear();
        v.nErrno = EIO;
        v.nErrCode = OLIBC_ERR_READ;
        return;
    }
    v.blOpened = true;
}

}  // namespace

UPDT_RUN_CONTEXT *UPDTRunContext()
{
    static UPDT_RUN_CONTEXT outsideRun;
    return nullptr != gpRun ? gpRun : &outsideRun;
}

// The old pointer is saved before the body overwrites it, so nested scopes must end in reverse
// order.
UpdtRunScope::UpdtRunScope(UPDT_RUN_CONTEXT &ctx) : m_pPrevious(gpRun) { gpRun = &ctx; }

UpdtRunScope::~UpdtRunScope() { gpRun = m_pPrevious; }

const UPDT_INSTALLED_VERSION &UPDTInstalledVersion()
{
    UPDT_INSTALLED_VERSION &v = UPDTRunContext()->installed;
    if (!v.blRead) {
        InstalledVersionRead(v);
    }
    return v;
}

int UPDTInstalledKeyGet(const char *szKey, char *szValue, int cbValue)
{
    const UPDT_INSTALLED_VERSION &v = UPDTInstalledVersion();
    if (!v.blOpened) {
        OLIBC_ERR_SET(v.nErrCode);
        return -1;
    }
    // The key reader's own rules on the text as it was read; an empty file is read as one empty line.
    static char szEmpty[] = "\n";
    UniqueFile in{v.text.empty() ? fmemopen(szEmpty, 1, "r")
                                 : fmemopen(const_cast<char *>(v.text.data()), v.text.size(), "r")};
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    return OLIBCStreamGetKeyValue(in.get(), szKey, szValue, cbValue, 0);
}
