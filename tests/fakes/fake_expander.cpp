#include "tests/fakes/fake_expander.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <json-c/json.h>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "enclosure/transport_testing.h"

namespace fake_expander {
namespace {

std::vector<Expander> gExpanders;
std::vector<Command> gCommands;
std::map<int, size_t> gOpenSg;       // descriptor -> expander
bool gRequireNode = true;

Expander *BySg(const std::string &device)
{
    for (Expander &e : gExpanders) {
        if ("/dev/" + e.sg == device) {
            return &e;
        }
    }
    return nullptr;
}

Expander *ByFd(int fd)
{
    auto it = gOpenSg.find(fd);
    return gOpenSg.end() == it ? nullptr : &gExpanders[it->second];
}

std::string Basename(const std::string &path)
{
    size_t at = path.rfind('/');
    return std::string::npos == at ? path : path.substr(at + 1);
}

int SgOpen(const char *szDevice, int)
{
    Expander *pExp = BySg(szDevice);
    gCommands.push_back({szDevice, "open", 0, {}});
    if (nullptr == pExp) {
        errno = ENOENT;
        return -1;
    }
    if (gRequireNode) {
        struct stat st{};
        if (0 != stat(szDevice, &st) || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(pExp->major, pExp->minor)) {
            errno = ENOENT;
            return -1;
        }
    }
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (0 <= fd) {
        gOpenSg[fd] = static_cast<size_t>(pExp - gExpanders.data());
    }
    return fd;
}

int SgClose(int fd)
{
    gOpenSg.erase(fd);
    return close(fd);
}

int ReceiveDiag(int fd, bool, int pageCode, void *pResp, int cbResp, bool, int)
{
    Expander *pExp = ByFd(fd);
    if (nullptr == pExp) {
        return -1;
    }
    gCommands.push_back({"/dev/" + pExp->sg, "receive", pageCode, {}});
    if (0 < pExp->nFailedReads) {
        --pExp->nFailedReads;
        return pExp->readCategory;
    }
    std::vector<uint8_t> page = 1 == pageCode ? ConfigPage(*pExp) : StatusPage(*pExp);
    memset(pResp, 0, cbResp);
    memcpy(pResp, page.data(), std::min<size_t>(page.size(), cbResp));
    return 0;
}

int SendDiag(int fd, int, bool, void *pParam, int cbParam, bool, int)
{
    Expander *pExp = ByFd(fd);
    if (nullptr == pExp) {
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(pParam);
    gCommands.push_back({"/dev/" + pExp->sg, "send", 0 < cbParam ? p[0] : 0, std::vector<uint8_t>(p, p + cbParam)});
    if (0 < pExp->nFailedSends) {
        --pExp->nFailedSends;
        return pExp->sendCategory;
    }
    if (0 < cbParam && 2 == p[0]) {
        // Selected elements take their control bytes into the status image.
        size_t at = 8;
        for (ElementType &t : pExp->types) {
            at += 4;  // overall element
            for (auto &element : t.elements) {
                if (at + 4 <= static_cast<size_t>(cbParam) && (p[at] & 0x80)) {
                    element[1] = p[at + 1];
                    element[2] = p[at + 2];
                    element[3] = p[at + 3];
                }
                at += 4;
            }
        }
    }
    return 0;
}

int WriteBuffer(int fd, int mode, int bufferId, int, void *pParam, int cbParam, bool, int)
{
    Expander *pExp = ByFd(fd);
    if (nullptr == pExp) {
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(pParam);
    Command c{"/dev/" + pExp->sg, "write_buffer", mode, {}};
    c.data.push_back(static_cast<uint8_t>(bufferId));
    c.data.insert(c.data.end(), p, p + cbParam);
    gCommands.push_back(std::move(c));
    return pExp->writeBufferCategory;
}

int SmpOpen(const char *szDevice, int, const char *, uint64_t, ORBA_SMP_TARGET *pTarget, int)
{
    gCommands.push_back({szDevice, "smp_open", 0, {}});
    std::string name = Basename(szDevice);
    for (size_t i = 0; i < gExpanders.size(); ++i) {
        if (gExpanders[i].bsg == name) {
            pTarget->pHandle = reinterpret_cast<void *>(i + 1);
            return 0;
        }
    }
    return -1;
}

int SmpSend(const ORBA_SMP_TARGET *pTarget, ORBA_SMP_REQ_RESP *pExchange, int)
{
    size_t index = reinterpret_cast<size_t>(pTarget->pHandle) - 1;
    if (index >= gExpanders.size()) {
        return -1;
    }
    Expander &e = gExpanders[index];
    gCommands.push_back({e.bsg, "smp_send", 1 < pExchange->cbRequest ? pExchange->pRequest[1] : 0,
                         std::vector<uint8_t>(pExchange->pRequest, pExchange->pRequest + pExchange->cbRequest)});
    if (0 != e.smpSendResult) {
        return e.smpSendResult;
    }
    if (0 != e.smpTransportError) {
        pExchange->transportErr = e.smpTransportError;
        return 0;
    }
    std::vector<uint8_t> rsp(1028, 0);
    rsp[0] = e.blSmpWrongType ? 0x40 : 0x41;
    rsp[1] = pExchange->pRequest[1];
    size_t len = 8;
    if (0x20 != pExchange->pRequest[1]) {
        rsp[2] = 0x01;  // unknown function
    } else {
        rsp[2] = static_cast<uint8_t>(e.smpFunctionResult);
        rsp[9] = static_cast<uint8_t>(e.phys.size());
        for (size_t i = 0; i < e.phys.size() && 48 + 24 * (i + 1) <= rsp.size(); ++i) {
            uint8_t *d = rsp.data() + 48 + 24 * i;
            const Phy &phy = e.phys[i];
            d[0] = static_cast<uint8_t>(i);
            d[1] = static_cast<uint8_t>(phy.functionResult);
            d[2] = static_cast<uint8_t>((phy.attachedType & 7) << 4);
            d[10] = static_cast<uint8_t>(phy.attachedPhy);
            for (int b = 0; b < 8; ++b) {
                d[12 + b] = static_cast<uint8_t>(phy.attachedAddress >> (8 * (7 - b)));
            }
        }
        len = 48 + 24 * e.phys.size();
    }
    len = std::min<size_t>(len, pExchange->cbMaxResponse);
    memcpy(pExchange->pResponse, rsp.data(), len);
    pExchange->cbActResponse = 0 <= e.smpResponseLength ? e.smpResponseLength : static_cast<int>(len);
    pExchange->transportErr = 0;
    return 0;
}

int SmpClose(ORBA_SMP_TARGET *pTarget)
{
    pTarget->pHandle = nullptr;
    return 0;
}

char *SmpFuncResStr(int funcRes, int cbBuf, char *szBuf)
{
    snprintf(szBuf, cbBuf, "fake function result 0x%x", funcRes);
    return szBuf;
}

int HostLedIoctl(int fd, unsigned long request, void *)
{
    gCommands.push_back({std::to_string(fd), "ioctl", static_cast<int>(request), {}});
    return 0;
}

const ORBA_ENC_TRANSPORT_OPS kFakeOps = {SgOpen,  SgClose, ReceiveDiag, SendDiag,      WriteBuffer,
                                         SmpOpen, SmpSend, SmpClose,    SmpFuncResStr, HostLedIoctl};

}  // namespace

std::vector<uint8_t> ConfigPage(const Expander &e)
{
    std::vector<uint8_t> page(8 + 40 + 4 * e.types.size(), 0);
    page[0] = 1;
    page[1] = 0;  // no secondary subenclosure
    size_t len = page.size() - 4;
    page[2] = static_cast<uint8_t>(len >> 8);
    page[3] = static_cast<uint8_t>(len);
    page[8 + 2] = static_cast<uint8_t>(e.types.size());
    page[8 + 3] = 36;  // descriptor of 40 bytes
    for (size_t i = 0; i < e.types.size(); ++i) {
        page[48 + 4 * i] = static_cast<uint8_t>(e.types[i].type);
        page[48 + 4 * i + 1] = static_cast<uint8_t>(e.types[i].elements.size());
    }
    return page;
}

std::vector<uint8_t> StatusPage(const Expander &e)
{
    std::vector<uint8_t> page(8, 0);
    page[0] = 2;
    for (const ElementType &t : e.types) {
        page.insert(page.end(), 4, 0);
        for (const auto &element : t.elements) {
            page.insert(page.end(), element.begin(), element.end());
        }
    }
    size_t len = page.size() - 4;
    page[2] = static_cast<uint8_t>(len >> 8);
    page[3] = static_cast<uint8_t>(len);
    return page;
}

void Reset()
{
    for (auto &[fd, index] : gOpenSg) {
        close(fd);
    }
    gOpenSg.clear();
    gExpanders.clear();
    gCommands.clear();
    gRequireNode = true;
    ORBAEncTransportOpsInstall(&kFakeOps);
}

Expander &Add(const std::string &sg, const std::string &bsg)
{
    gExpanders.push_back(Expander{});
    gExpanders.back().sg = sg;
    gExpanders.back().bsg = bsg;
    return gExpanders.back();
}

std::vector<Expander> &Expanders()
{
    return gExpanders;
}

const std::vector<Command> &Commands()
{
    return gCommands;
}

void RequireNode(bool blRequire)
{
    gRequireNode = blRequire;
}

void Uninstall()
{
    ORBAEncTransportOpsInstall(nullptr);
}

int LoadScript(const char *szPath)
{
    json_object *pRoot = json_object_from_file(szPath);
    if (nullptr == pRoot || !json_object_is_type(pRoot, json_type_array)) {
        json_object_put(pRoot);
        return -1;
    }
    Reset();
    auto integer = [](json_object *pObj, const char *szKey, long long fallback) {
        json_object *pValue = nullptr;
        return json_object_object_get_ex(pObj, szKey, &pValue) ? json_object_get_int64(pValue) : fallback;
    };
    auto text = [](json_object *pObj, const char *szKey) {
        json_object *pValue = nullptr;
        return json_object_object_get_ex(pObj, szKey, &pValue) ? std::string(json_object_get_string(pValue))
                                                               : std::string();
    };
    for (size_t i = 0; i < json_object_array_length(pRoot); ++i) {
        json_object *pE = json_object_array_get_idx(pRoot, i);
        Expander &e = Add(text(pE, "sg"), text(pE, "bsg"));
        e.major = static_cast<unsigned>(integer(pE, "major", 21));
        e.minor = static_cast<unsigned>(integer(pE, "minor", 0));
        e.nFailedReads = static_cast<int>(integer(pE, "failed_reads", 0));
        e.readCategory = static_cast<int>(integer(pE, "read_category", -1));
        e.smpFunctionResult = static_cast<int>(integer(pE, "smp_result", 0));
        e.smpTransportError = static_cast<int>(integer(pE, "smp_transport_error", 0));
        json_object *pArray = nullptr;
        if (json_object_object_get_ex(pE, "phys", &pArray)) {
            for (size_t k = 0; k < json_object_array_length(pArray); ++k) {
                json_object *pP = json_object_array_get_idx(pArray, k);
                Phy phy;
                phy.attachedType = static_cast<int>(integer(pP, "type", 0));
                phy.attachedAddress = std::stoull(text(pP, "address").empty() ? "0" : text(pP, "address"), nullptr, 16);
                phy.attachedPhy = static_cast<int>(integer(pP, "phy", 0));
                phy.functionResult = static_cast<int>(integer(pP, "result", 0));
                e.phys.push_back(phy);
            }
        }
        if (json_object_object_get_ex(pE, "elements", &pArray)) {
            for (size_t k = 0; k < json_object_array_length(pArray); ++k) {
                json_object *pT = json_object_array_get_idx(pArray, k);
                ElementType t;
                t.type = static_cast<int>(integer(pT, "type", 0));
                json_object *pStatus = nullptr;
                if (json_object_object_get_ex(pT, "status", &pStatus)) {
                    for (size_t s = 0; s < json_object_array_length(pStatus); ++s) {
                        json_object *pBytes = json_object_array_get_idx(pStatus, s);
                        std::array<uint8_t, 4> bytes{};
                        for (size_t b = 0; b < 4 && b < json_object_array_length(pBytes); ++b) {
                            bytes[b] = static_cast<uint8_t>(json_object_get_int(json_object_array_get_idx(pBytes, b)));
                        }
                        t.elements.push_back(bytes);
                    }
                }
                e.types.push_back(t);
            }
        }
    }
    json_object_put(pRoot);
    return 0;
}

}  // namespace fake_expander

const ORBA_ENC_TRANSPORT_OPS *ORBAEncTransportOpsInstall(const ORBA_ENC_TRANSPORT_OPS *pOps)
{
    const ORBA_ENC_TRANSPORT_OPS *previous = gpOrbaEncTransportOps;
    gpOrbaEncTransportOps = nullptr != pOps ? pOps : &gOrbaEncTransportLinuxOps;
    return previous;
}
