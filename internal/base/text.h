// Text helpers for feed lines, audit lines and relay text. All take and return UTF-8.
// White space is Unicode white space as Go's unicode.IsSpace defines it (ASCII \t \n \v \f
// \r and space, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), because relay peers and the feed rules were written against that definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

bool isSpace(char32_t c);

// Decodes one code point at s[i] and advances i; invalid or truncated sequences yield
// U+FFFD and advance by one byte.
char32_t decodeRune(std::string_view s, size_t& i);
void appendRune(std::string& out, char32_t c);
size_t runeCount(std::string_view s);

std::string_view trimSpace(std::string_view s);
std::vector<std::string_view> fields(std::string_view s);

// One line: runs of white space collapsed to single spaces, ends trimmed; more than n code
// points become the first n followed by "…". (The feed's `short`; `short` is a C++ keyword.)
std::string shortText(std::string_view s, size_t n);

// "123456" → "****56" (one "*" per byte but the last two), "***" for two bytes or fewer.
std::string maskSessionCode(std::string_view code);

// Go's %q: double quotes, backslash escapes for quotes, backslashes and non-printable
// characters (\a \b \f \n \r \t \v, \xHH for invalid bytes, \uHHHH / \UHHHHHHHH otherwise);
// printable non-ASCII letters stay as they are.
std::string quote(std::string_view s);

// The longest prefix of at most maxBytes bytes that does not split a UTF-8 character.
std::string_view cutUTF8(std::string_view s, size_t maxBytes);

bool validUTF8(std::string_view s);

// Copies text for a C caller into buf (size bytes), cut on a character boundary and always
// zero-terminated; `fallback` instead when text is not UTF-8. Nothing when buf is null or
// size < 1.
void copyToCBuffer(std::string_view text, std::string_view fallback, char* buf, int size);
// Invalid sequences replaced by U+FFFD (one per invalid byte, as Go's strings.ToValidUTF8
// would per run — we replace per maximal invalid run).
std::string toValidUTF8(std::string_view s);

// Characters that change how text around them is shown while showing nothing themselves:
// C1 controls, the bidirectional embeddings, overrides and isolates (U+202A–U+202E,
// U+2066–U+2069, U+200E, U+200F, U+061C), zero-width and invisible operators (U+200B–U+200D,
// U+2060–U+2064, U+206A–U+206F, U+FEFF, U+180E), the line and paragraph separators and the
// interlinear annotation marks. Text carrying one can read differently from what it is.
bool isInvisibleFormat(char32_t c);
bool hasInvisibleFormat(std::string_view s);

// Text from operators or the relay made safe for one audit line, a feed entry or a window
// label: every C0 control character (CR, LF, NUL, ...) and DEL becomes a space, so no line
// can be forged or cut short, and every invisible format character becomes a visible
// escape ("\u202E"), so what is shown is what was sent. Invalid bytes stay as they are.
std::string sanitizeLine(std::string_view s);

// Longest text shown in the feed or written to the audit log for one command, title or path.
inline constexpr size_t kShownTextCap = 4096;
// s itself when it has at most maxBytes bytes; otherwise its first maxBytes bytes or fewer,
// cut on a character boundary, followed by "…(обрезано, N байт)", where N is the byte length
// of the whole of s: the size of what the line stands for, not of what was dropped.
std::string boundText(std::string_view s, size_t maxBytes = kShownTextCap);
// The same for a text that stands for a longer original of `wholeSize` bytes (a rewritten
// prefix of it): the marker is added whenever the original was longer than maxBytes.
std::string boundText(std::string_view s, size_t maxBytes, size_t wholeSize);
// Lower case for the scripts names are written in here (ASCII, Latin-1, Cyrillic, Greek).
std::string lowerText(std::string_view s);
// 64-bit FNV-1a.
uint64_t fnv1a64(std::string_view data);
// Escaping for a URL query as form encoding does it: space as "+", every byte that is not
// unreserved (letters, digits, "-", "_", ".", "~") as %XX.
std::string queryEscape(std::string_view s);

}  // namespace base
