// updater/precheck_text.h — the user's texts of the precheck and the file that carries its verdict.
// Every text comes from the patch's strings file for the chosen language; the program only fills a
// text's "%s" placeholders and wraps texts in fixed HTML pieces. A text is a template, never a printf
// format: a translator's "%d" or "%n" stays as it stands, and every result is bounded by its buffer.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#define UPDT_PRECHECK_RESULT_FILE "/tmp/customized_reason"

// Fills the template's "%s" placeholders in order with the arguments (one past the last argument gets
// nothing) into buf of cb bytes; nothing else in the template is read. A result that does not fit is
// cut at the last whole UTF-8 character. The length written.
size_t UPDTTextFill(char *buf, size_t cb, const char *szTemplate, const char *const *rgszArg, size_t nArg);

inline size_t UPDTTextFill(char *buf, size_t cb, const char *szTemplate, std::initializer_list<const char *> args)
{
    return UPDTTextFill(buf, cb, szTemplate, args.begin(), args.size());
}

template <size_t N>
size_t UPDTTextFill(char (&buf)[N], const char *szTemplate, std::initializer_list<const char *> args)
{
    return UPDTTextFill(buf, N, szTemplate, args);
}

// The value of szKey in the strings file into buf, zero-filled first; after the "Failed to find key"
// line the text stays empty (an absent key, or one too long for the buffer).
void UPDTTextRead(const char *szStrings, const char *szKey, char *buf, int cb);

template <size_t N>
void UPDTTextRead(const char *szStrings, const char *szKey, char (&buf)[N])
{
    UPDTTextRead(szStrings, szKey, buf, static_cast<int>(N));
}

// The fragment "<text><br>" of szKey's text, read into cbText bytes (at most 1024), into buf.
void UPDTTextLineFill(const char *szStrings, const char *szKey, int cbText, char *buf, size_t cb);

template <size_t N>
void UPDTTextLineFill(const char *szStrings, const char *szKey, int cbText, char (&buf)[N])
{
    UPDTTextLineFill(szStrings, szKey, cbText, buf, N);
}

// The result file, one "%s=%s\n" line a key in the order the keys were first set; a line break in a
// value is written as a blank, so a text keeps its line and the reason is never lost. Each key set
// replaces the whole file durably (a key set again keeps its place): whatever stood at the name, a
// planted link or another user's file among them, is replaced and never written through or kept.
class UpdtPrecheckResult {
public:
    // A failure is logged and the run goes on.
    void Set(const char *szKey, const char *szValue);

private:
    std::vector<std::pair<std::string, std::string>> m_keys;
};

// Whether a -l value may name the language folder: 1 to 7 letters, digits or '_'.
bool UPDTLanguageIsValid(const char *szLang);
