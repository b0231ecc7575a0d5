// fuzz-links: updater_lib
// The precheck's texts and its result file, in a private root (tests/fuzz/private_root.h) with a
// /tmp of its own. The input is six bytes (what stands at the result file's name before the write: a
// link to another file, a folder with a file in it, another user's file, or nothing; a buffer size;
// and, two bytes each, the text size and the buffer size of a line fragment), then parts ended by
// NUL bytes: a template and its two arguments, a strings file, a key, and a value for
// "can_continue". The filled template is the model's fill cut to the buffer at the last whole
// character; the text read is the key's value or nothing, never beyond its buffer; the line fragment
// of the key is its text (read into at most 1024 bytes, its own "%s" and "%n" left as they stand)
// and "<br>", cut the same way; the result file is root's own 0644 file holding the keys in the
// order they were first set, one line each, line breaks in a value written as blanks, and what
// stood at the name is neither written through nor deleted.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/kv_read.h"
#include "tests/fuzz/fuzz_scratch.h"
#include "tests/fuzz/private_root.h"
#include "updater/precheck_text.h"

namespace {

constexpr const char kResult[] = UPDT_PRECHECK_RESULT_FILE;
constexpr const char kVictim[] = "/tmp/victim";
constexpr const char kStrings[] = "/tmp/strings";
constexpr uid_t kOtherUser = 1000;
constexpr int kLineTextMax = 1024;

bool Enter()
{
    static const bool entered = PrivateFolderMount("/tmp", "mode=1777");
    return entered;
}

bool IsContinuation(char c) { return 0x80 == (static_cast<unsigned char>(c) & 0xC0); }

// Whether every lead byte is followed by as many continuation bytes as it announces.
bool WholeCharacters(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 0 : 0xC0 == (c & 0xE0) ? 1 : 0xE0 == (c & 0xF0) ? 2 : 0xF0 == (c & 0xF8) ? 3 : 9;
        if (9 == n || (0 < n && i + n >= text.size())) {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            if (!IsContinuation(text[i + k])) {
                return false;
            }
        }
        i += n + 1;
    }
    return true;
}

// The template with its "%s" replaced in order, nothing for one past the arguments.
std::string ModelFill(const std::string &tmpl, const std::vector<std::string> &args)
{
    std::string out;
    size_t iArg = 0;
    size_t from = 0;
    for (size_t at; std::string::npos != (at = tmpl.find("%s", from)); from = at + 2) {
        out += tmpl.substr(from, at - from);
        if (iArg < args.size()) {
            out += args[iArg++];
        }
    }
    return out + tmpl.substr(from);
}

// A text written into the first cb bytes of buf (the rest a guard of 'X'): the model's text whole
// when it fits, else cut to the buffer at the last whole character. Where the pieces held broken
// characters, only that the text is a bounded prefix of the model's.
std::string BoundedCheck(const std::vector<char> &buf, size_t cb, const std::string &model, bool blWhole)
{
    const void *nul = memchr(buf.data(), '\0', cb);
    Check(nullptr != nul);
    for (size_t i = cb; i < buf.size(); ++i) {
        Check('X' == buf[i]);
    }
    const std::string text(buf.data(), static_cast<const char *>(nul) - buf.data());
    size_t cut = model.size();
    if (cut >= cb) {
        for (cut = cb - 1; 0 < cut && IsContinuation(model[cut]); --cut) {
        }
    }
    if (blWhole) {
        Check(model.substr(0, cut) == text);
    } else {
        Check(text.size() < cb && 0 == model.compare(0, text.size(), text));
    }
    return text;
}

void FillCheck(const std::string &tmpl, const std::vector<std::string> &args, size_t cb, std::string *pFilled)
{
    std::vector<char> buf(cb + 16, 'X');
    const char *rgsz[] = {args[0].c_str(), args[1].c_str()};
    const size_t len = UPDTTextFill(buf.data(), cb, tmpl.c_str(), rgsz, 2);
    const bool blWhole = WholeCharacters(tmpl) && WholeCharacters(args[0]) && WholeCharacters(args[1]);
    *pFilled = BoundedCheck(buf, cb, ModelFill(tmpl, args), blWhole);
    Check(pFilled->size() == len);
}

// The key's text as a read into cb bytes gives it: the whole value when it fits, else nothing.
std::string ModelRead(const std::string &key, size_t cb)
{
    std::vector<char> whole(64 * 1024, '\0');
    const int rc = OLIBCFileGetKeyValue(kStrings, key.c_str(), whole.data(), static_cast<int>(whole.size()), 0);
    const bool fits = 0 < rc && strlen(whole.data()) < cb;
    return fits ? whole.data() : "";
}

// The fragment's text is read into kLineTextMax bytes at most, whatever size the caller names.
void LineFillCheck(const std::string &key, int cbText, size_t cb)
{
    std::vector<char> buf(cb + 16, 'X');
    UPDTTextLineFill(kStrings, key.c_str(), cbText, buf.data(), cb);
    const std::string text = ModelRead(key, static_cast<size_t>(cbText < kLineTextMax ? cbText : kLineTextMax));
    BoundedCheck(buf, cb, text + "<br>", WholeCharacters(text));
}

void ReadCheck(const std::string &key, int cb, std::string *pRead)
{
    std::vector<char> buf(static_cast<size_t>(cb) + 16, 'X');
    UPDTTextRead(kStrings, key.c_str(), buf.data(), cb);
    Check(nullptr != memchr(buf.data(), '\0', static_cast<size_t>(cb)));
    for (size_t i = static_cast<size_t>(cb); i < buf.size(); ++i) {
        Check('X' == buf[i]);
    }
    Check(ModelRead(key, static_cast<size_t>(cb)) == buf.data());
    *pRead = buf.data();
}

std::string Blanked(std::string value)
{
    for (char &c : value) {
        if ('\r' == c || '\n' == c) {
            c = ' ';
        }
    }
    return value;
}

// What stands at the result file's name, and whether it is still there (asides, the link's target).
void Plant(int what)
{
    PrivateFolderEmpty("/tmp");
    WriteAll(kVictim, "victim\n");
    switch (what) {
    case 1:
        Check(0 == symlink(kVictim, kResult));
        break;
    case 2:
        Check(0 == mkdir(kResult, 0777));
        WriteAll(std::string(kResult) + "/mine", "mine\n");
        break;
    case 3:
        WriteAll(kResult, "can_continue=yes\nreason=theirs\n");
        Check(0 == chown(kResult, kOtherUser, kOtherUser) && 0 == chmod(kResult, 0666));
        break;
    default:
        break;
    }
}

void PlantCheck(int what)
{
    Check(ReadAll(kVictim) == "victim\n");
    if (2 != what) {
        return;
    }
    int nAside = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename();
        if (0 == name.rfind("customized_reason.aside.", 0)) {
            Check(ReadAll(entry.path().string() + "/mine") == "mine\n");
            ++nAside;
        }
    }
    Check(1 == nAside);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (6 > size || !Enter()) {
        return 0;
    }
    const int plant = data[0] % 4;
    const size_t cb = 1 + data[1] % 160;
    const int cbLineText = 1 + (data[2] | data[3] << 8) % 1100;
    const size_t cbLine = 1 + (data[4] | data[5] << 8) % 1100;
    const uint8_t *p = data + 6;
    const uint8_t *end = data + size;
    const std::string tmpl = Part(p, end);
    const std::vector<std::string> args = {Part(p, end), Part(p, end)};
    const std::string strings = Part(p, end);
    const std::string key = Part(p, end);
    const bool blCanContinue = p < end;
    const std::string canContinue = Part(p, end);

    std::string filled;
    FillCheck(tmpl, args, cb, &filled);

    Plant(plant);
    WriteAll(kStrings, strings);
    const std::string textKey = key.empty() ? "k" : key;
    std::string read;
    ReadCheck(textKey, static_cast<int>(cb * 4), &read);
    LineFillCheck(textKey, cbLineText, cbLine);

    UpdtPrecheckResult result;
    result.Set("reason", filled.c_str());
    result.Set("leading_note", read.c_str());
    if (blCanContinue) {
        result.Set("can_continue", canContinue.c_str());
    }
    result.Set("reason", read.c_str());
    std::string expected = "reason=" + Blanked(read) + "\nleading_note=" + Blanked(read) + "\n";
    if (blCanContinue) {
        expected += "can_continue=" + Blanked(canContinue) + "\n";
    }
    struct stat st{};
    Check(0 == lstat(kResult, &st) && S_ISREG(st.st_mode) && 0 == st.st_uid && 1 == st.st_nlink &&
          0100644 == st.st_mode);
    Check(ReadAll(kResult) == expected);
    PlantCheck(plant);
    return 0;
}
