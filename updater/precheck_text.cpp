#include "updater/precheck_text.h"

#include <cstring>
#include <string_view>
#include <sys/stat.h>

#include "core/error.h"
#include "core/fixed_name.h"
#include "core/kv_read.h"

static constexpr const char ORBA_UNIT[] = "updater_util";

namespace {

constexpr size_t kLanguageMax = 7;
constexpr mode_t kResultMode = 0644;

bool IsUtf8Continuation(char c) { return 0x80 == (static_cast<unsigned char>(c) & 0xC0); }

// Appends to a bounded buffer; once a piece did not fit, nothing more is appended.
class BoundedText {
public:
    BoundedText(char *buf, size_t cb) : buf_(buf), cb_(cb) {}

    void Append(std::string_view piece)
    {
        if (full_ || 0 == cb_) {
            return;
        }
        const size_t room = cb_ - 1 - len_;
        size_t n = piece.size();
        if (n > room) {
            n = room;
            // A character cut in two would end the text with a byte sequence no reader can show.
            while (0 < n && IsUtf8Continuation(piece[n])) {
                --n;
            }
            full_ = true;
        }
        memcpy(buf_ + len_, piece.data(), n);
        len_ += n;
        buf_[len_] = '\0';
    }

    size_t size() const { return len_; }

private:
    char *buf_;
    size_t cb_;
    size_t len_ = 0;
    bool full_ = false;
};

}  // namespace

size_t UPDTTextFill(char *buf, size_t cb, const char *szTemplate, const char *const *rgszArg, size_t nArg)
{
    if (nullptr == buf || 0 == cb) {
        return 0;
    }
    buf[0] = '\0';
    BoundedText out(buf, cb);
    std::string_view rest = nullptr == szTemplate ? std::string_view() : std::string_view(szTemplate);
    size_t iArg = 0;
    for (size_t at; std::string_view::npos != (at = rest.find("%s"));) {
        out.Append(rest.substr(0, at));
        if (iArg < nArg) {
            if (nullptr != rgszArg[iArg]) {
                out.Append(rgszArg[iArg]);
            }
            ++iArg;
        }
        rest.remove_prefix(at + 2);
    }
    out.Append(rest);
    return out.size();
}

void UPDTTextRead(const char *szStrings, const char *szKey, char *buf, int cb)
{
    memset(buf, 0, static_cast<size_t>(cb));
    if (0 >= OLIBCFileGetKeyValue(szStrings, szKey, buf, cb, 0)) {
        buf[0] = '\0';
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to find key");
    }
}

void UPDTTextLineFill(const char *szStrings, const char *szKey, int cbText, char *buf, size_t cb)
{
    char szText[1024];
    UPDTTextRead(szStrings, szKey, szText, cbText < static_cast<int>(sizeof szText) ? cbText : sizeof szText);
    UPDTTextFill(buf, cb, "%s<br>", {szText});
}

void UpdtPrecheckResult::Set(const char *szKey, const char *szValue)
{
    // A line break would add a line of its own to the file. In a text (a strings file written with
    // CR LF line ends, a translator's break) it is a blank to the reader of the HTML: the reason stays.
    if (nullptr != strpbrk(szKey, "\r\n")) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to set key value");
        return;
    }
    std::string clean(szValue);
    for (char &c : clean) {
        if ('\r' == c || '\n' == c) {
            c = ' ';
        }
    }
    auto it = m_keys.begin();
    while (m_keys.end() != it && it->first != szKey) {
        ++it;
    }
    if (m_keys.end() == it) {
        m_keys.emplace_back(szKey, std::move(clean));
    } else {
        it->second = std::move(clean);
    }
    std::string text;
    for (const auto &[key, value] : m_keys) {
        text += key + "=" + value + "\n";
    }
    // The whole file in one step over whatever stands at the name: a folder another user made there
    // (before the run or during it) goes aside in that step too, so that they cannot turn it into a
    // file of theirs once a write has given up.
    if (0 != OrbaFixedFileReplace(UPDT_PRECHECK_RESULT_FILE, text.data(), text.size(), kResultMode)) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to set key value");
    }
}

bool UPDTLanguageIsValid(const char *szLang)
{
    if (nullptr == szLang) {
        return false;
    }
    const size_t len = strlen(szLang);
    if (0 == len || kLanguageMax < len) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        const char c = szLang[i];
        const bool ok = ('a' <= c && 'z' >= c) || ('A' <= c && 'Z' >= c) || ('0' <= c && '9' >= c) || '_' == c;
        if (!ok) {
            return false;
        }
    }
    return true;
}
