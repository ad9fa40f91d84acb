#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::string_literals;

TEST(TextTest, IsSpaceMatchesUnicodeWhiteSpace) {
  const char32_t spaces[] = {'\t', '\n', '\v', '\f', '\r', ' ', 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                             0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(isSpace(c)) << std::hex << uint32_t(c);
  // Neighbours of the ranges and look-alikes that are not white space.
  const char32_t others[] = {0, 0x08, 0x0E, 0x1C, 'a', 0x7F, 0x84, 0x86, 0x9F, 0x1FFF, 0x200B,
                             0x200D, 0x2060, 0xFEFF, 0xFFFD, 0x10FFFF};
  for (char32_t c : others) EXPECT_FALSE(isSpace(c)) << std::hex << uint32_t(c);
}

TEST(TextTest, DecodeRuneTable) {
  struct Case {
    const char* name;
    std::string in;
    char32_t rune;
    size_t advance;
  };
  const Case cases[] = {
      {"ascii", "a", 'a', 1},
      {"nul", "\0"s, 0, 1},
      {"two bytes", "\xd0\x96", 0x416, 2},
      {"three bytes", "\xe2\x82\xac", 0x20AC, 3},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4},
      {"smallest two", "\xc2\x80", 0x80, 2},
      {"smallest three", "\xe0\xa0\x80", 0x800, 3},
      {"smallest four", "\xf0\x90\x80\x80", 0x10000, 4},
      {"largest", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"literal replacement char", "\xef\xbf\xbd", 0xFFFD, 3},
      {"before surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"after surrogates", "\xee\x80\x80", 0xE000, 3},
      {"lone continuation", "\x80", 0xFFFD, 1},
      {"overlong two (C0)", "\xc0\xaf", 0xFFFD, 1},
      {"overlong two (C1)", "\xc1\xbf", 0xFFFD, 1},
      {"overlong three", "\xe0\x9f\xbf", 0xFFFD, 1},
      {"overlong four", "\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"surrogate low end", "\xed\xa0\x80", 0xFFFD, 1},
      {"surrogate high end", "\xed\xbf\xbf", 0xFFFD, 1},
      {"above max", "\xf4\x90\x80\x80", 0xFFFD, 1},
      {"lead F5", "\xf5\x80\x80\x80", 0xFFFD, 1},
      {"lead FF", "\xff", 0xFFFD, 1},
      {"truncated two", "\xd0", 0xFFFD, 1},
      {"truncated three", "\xe2\x82", 0xFFFD, 1},
      {"truncated four", "\xf0\x9f\x98", 0xFFFD, 1},
      {"ascii instead of continuation", "\xe2\x82" "a", 0xFFFD, 1},
      {"lead instead of continuation", "\xd0\xd0\x96", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t i = 0;
    EXPECT_EQ(decodeRune(c.in, i), c.rune);
    EXPECT_EQ(i, c.advance);
  }
  size_t end = 3;
  EXPECT_EQ(decodeRune("abc", end), 0xFFFDu);
  EXPECT_EQ(end, 3u);  // nothing left: the index stays, so loops on i < size() end
}

// Every code point survives appendRune → decodeRune; surrogates and out-of-range values are
// written as U+FFFD.
TEST(TextTest, AppendRuneRoundTripsEveryCodePoint) {
  std::string buf;
  for (char32_t c = 0; c <= 0x10FFFF + 2; ++c) {
    buf.clear();
    appendRune(buf, c);
    bool encodable = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    size_t i = 0;
    char32_t back = decodeRune(buf, i);
    ASSERT_EQ(back, encodable ? c : 0xFFFD) << std::hex << uint32_t(c);
    ASSERT_EQ(i, buf.size()) << std::hex << uint32_t(c);
  }
  buf.clear();
  appendRune(buf, 0xFFFFFFFF);
  EXPECT_EQ(buf, "\xef\xbf\xbd");
}

TEST(TextTest, RuneCountCountsCodePointsAndInvalidBytes) {
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("hello"), 5u);
  EXPECT_EQ(runeCount("Привет"), 6u);
  EXPECT_EQ(runeCount("a\xf0\x9f\x98\x80z"), 3u);
  EXPECT_EQ(runeCount("\xe2\x82"), 2u);  // each byte of a broken sequence counts once
  EXPECT_EQ(runeCount("\xff\xfe\x80"), 3u);
}

TEST(TextTest, TrimSpaceAndFields) {
  struct Case {
    const char* name;
    std::string in;
    std::string trimmed;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"empty", "", "", {}},
      {"only spaces", " \t\r\n\v\f ", "", {}},
      {"plain", "a", "a", {"a"}},
      {"ascii around", "  a b\t\tc \n", "a b\t\tc", {"a", "b", "c"}},
      {"unicode spaces", "\u00a0\u3000x\u2028y\u0085", "x\u2028y", {"x", "y"}},
      {"nbsp inside a word", "a\u00a0b", "a\u00a0b", {"a", "b"}},
      {"zero-width space is no space", "\u200bx\u200b", "\u200bx\u200b", {"\u200bx\u200b"}},
      {"cyrillic", " Привет  мир ", "Привет  мир", {"Привет", "мир"}},
      {"invalid bytes are content", " \xff a\xe2\x82 ", "\xff a\xe2\x82", {"\xff", "a\xe2\x82"}},
      {"broken sequence before trailing space", "x\xe2\x80 ", "x\xe2\x80", {"x\xe2\x80"}},
      {"continuation bytes before space", "\x80\x80\x80\x80\u3000", "\x80\x80\x80\x80", {"\x80\x80\x80\x80"}},
      {"nul is not space", "\0 a"s, "\0 a"s, {"\0"s, "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.trimmed);
    auto got = fields(c.in);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.fields);
  }
}

TEST(TextTest, ShortText) {
  struct Case {
    const char* name;
    std::string in;
    size_t n;
    std::string want;
  };
  const std::string a130(130, 'a');
  const std::string cyr121 = [] {
    std::string s;
    for (int k = 0; k < 121; ++k) s += "ж";
    return s;
  }();
  const Case cases[] = {
      {"collapses and trims", "  a\nb  ", 120, "a b"},
      {"all kinds of white space", "\tls\u00a0 -la\r\n\u3000/tmp\v", 120, "ls -la /tmp"},
      {"empty", "", 5, ""},
      {"white space only", " \n\t ", 5, ""},
      {"exactly n", "abcde", 5, "abcde"},
      {"one over n", "abcdef", 5, "abcde\u2026"},
      {"130 chars, limit 120", a130, 120, std::string(120, 'a') + "\u2026"},
      {"cyrillic counted by code points", cyr121, 120, cyr121.substr(0, 240) + "\u2026"},
      {"cyrillic at the limit", cyr121, 121, cyr121},
      {"emoji is one character", "\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\U0001F600\u2026"},
      {"cut after collapsing", "a   b   c   d", 3, "a b\u2026"},
      {"zero limit", "abc", 0, "\u2026"},
      {"invalid byte kept when short", "a\xff", 5, "a\xff"},
      {"invalid byte replaced in a cut", "\xff\xfe" "abc", 3, "\uFFFD\uFFFD" "a\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortText(c.in, c.n), c.want);
  }
}

TEST(TextTest, MaskSessionCode) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"123456", "****56"}, {" 123456 ", "****56"}, {"\t123456\n", "****56"}, {"123", "*23"},
      {"12", "***"},        {"1", "***"},           {"", "***"},             {"   ", "***"},
      {" 12 ", "***"},      {"1 2 3", "*** 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskSessionCode(c.in), c.want);
  }
}

// Expected texts are what Go's strconv.Quote prints.
TEST(TextTest, QuoteMatchesGoQuoting) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "ls -la", R"("ls -la")"},
      {"quote and backslash", "\0\n\"\\"s, R"("\x00\n\"\\")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", "\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      {"single quote stays", "it's", R"("it's")"},
      {"cyrillic stays", "Привет, мир", R"("Привет, мир")"},
      {"emoji stays", "ok \U0001F600", "\"ok \U0001F600\""},
      {"combining mark stays", "e\u0301", "\"e\u0301\""},
      {"cjk and symbols stay", "漢字 € ©", "\"漢字 € ©\""},
      {"literal U+FFFD stays", "\uFFFD", "\"\uFFFD\""},
      {"invalid byte", "\xff", R"("\xff")"},
      {"invalid inside text", "a\xc3(b", R"("a\xc3(b")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong", "\xc0\x80", R"("\xc0\x80")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"no-break space", "\u00a0", R"("\u00a0")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"zero-width space", "\u200b", R"("\u200b")"},
      {"right-to-left override", "\u202e", R"("\u202e")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"word joiner", "\u2060", R"("\u2060")"},
      {"byte order mark", "\ufeff", R"("\ufeff")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"noncharacter", "\uffff", R"("\uffff")"},
      {"tag character", "\U000E0041", R"("\U000e0041")"},
      {"supplementary private use", "\U0010FFFD", R"("\U0010fffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(TextTest, CutUTF8NeverSplitsACharacter) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"fits", "abc", 3, "abc"},
      {"ascii cut", "abcdef", 4, "abcd"},
      {"zero", "abc", 0, ""},
      {"zero before multibyte", "\u20ac", 0, ""},
      {"inside two-byte", "aж", 2, "a"},
      {"after two-byte", "aжb", 3, "aж"},
      {"inside three-byte at 1", "a\u20ac", 2, "a"},
      {"inside three-byte at 2", "a\u20ac", 3, "a"},
      {"inside four-byte at 3", "a\U0001F600", 4, "a"},
      {"after four-byte", "a\U0001F600b", 5, "a\U0001F600"},
      {"stray continuation bytes are single units", "\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},
      {"broken sequence is cut bytewise", "a\xe2\x82" "bc", 2, "a\xe2"},
      {"invalid lead", "\xff\xff\xff", 2, "\xff\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cutUTF8(c.in, c.max), c.want);
  }
}

TEST(TextTest, CopyToCBufferCutsTerminatesAndReplacesInvalidText) {
  struct Case {
    const char* name;
    std::string text;
    int size;
    std::string want;
  };
  const Case cases[] = {
      {"fits", "нет дисплея", 64, "нет дисплея"},
      {"cut before a two-byte letter", "нет", 4, "н"},  // 3 bytes of room: "н" and half of "е"
      {"room for the terminator only", "нет", 1, ""},
      {"not UTF-8", "\xff\xfe", 64, "ошибка"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    copyToCBuffer(c.text, "ошибка", buf, c.size);
    EXPECT_EQ(std::string(buf), c.want);
  }
  char untouched[2] = {'x', 'x'};
  copyToCBuffer("text", "ошибка", untouched, 0);
  copyToCBuffer("text", "ошибка", nullptr, 10);
  EXPECT_EQ(untouched[0], 'x');
}

TEST(TextTest, ValidAndToValidUTF8) {
  struct Case {
    const char* name;
    std::string in;
    std::string fixed;
  };
  const std::string longAscii(40, 'x');
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "hello", "hello"},
      {"multibyte", "Привет \u20ac \U0001F600", "Привет \u20ac \U0001F600"},
      {"literal replacement char is valid", "\uFFFD", "\uFFFD"},
      {"one bad byte", "a\xff" "b", "a\uFFFD" "b"},
      {"run of bad bytes is one replacement", "a\xff\xfe\x80" "b", "a\uFFFD" "b"},
      {"truncated at end", "ok\xe2\x82", "ok\uFFFD"},
      {"truncated then valid", "\xe2\x82\xe2\x82\xac", "\uFFFD\u20ac"},
      {"valid U+FFFD does not merge with a run", "\uFFFD\xff", "\uFFFD\uFFFD"},
      {"runs split by ascii", "\xff" "a\xff", "\uFFFD" "a\uFFFD"},
      {"overlong", "\xc0\xaf", "\uFFFD"},
      {"surrogate", "\xed\xa0\x80" "x", "\uFFFD" "x"},
      {"above max", "\xf4\x90\x80\x80", "\uFFFD"},
      {"bad byte after a long ascii run", longAscii + "\xff" + longAscii, longAscii + "\uFFFD" + longAscii},
      {"bad byte at a word edge", std::string(16, 'x') + "\x80", std::string(16, 'x') + "\uFFFD"},
      {"bad byte inside the second word", std::string(15, 'x') + "\x80" + std::string(16, 'y'),
       std::string(15, 'x') + "\uFFFD" + std::string(16, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validUTF8(c.in), c.in == c.fixed);
    EXPECT_EQ(toValidUTF8(c.in), c.fixed);
  }
}

// Straightforward versions of the helpers built only on decodeRune (Go's own definitions), to
// check the word-at-a-time fast paths on hostile random input.
bool refValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    if (decodeRune(s, i) == 0xFFFD && i - at == 1) return false;
  }
  return true;
}

std::string refToValid(std::string_view s) {
  std::string out;
  bool inRun = false;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t r = decodeRune(s, i);
    if (r == 0xFFFD && i - at == 1) {
      if (!inRun) out += "\uFFFD";
      inRun = true;
      continue;
    }
    inRun = false;
    out.append(s.substr(at, i - at));
  }
  return out;
}

size_t refCut(std::string_view s, size_t max) {
  size_t best = 0;
  for (size_t i = 0; i < s.size();) {
    decodeRune(s, i);
    if (i > max) break;
    best = i;
  }
  return best;
}

TEST(TextTest, FastPathsAgreeWithReferenceOnRandomInput) {
  const std::string pieces[] = {"a",          "hello world, ", std::string(17, 'z'), "ж",
                                "\u20ac",     "\U0001F600",   "\uFFFD",              "\x80",
                                "\xff",       "\xc0\xaf",     "\xe2\x82",            "\xed\xa0\x80",
                                "\xf4\x90\x80", "\xf0\x9f\x98", "\0"s,               "\n"};
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s;
    int n = rng() % 12;
    for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    if (rng() % 4 == 0) {  // sprinkle raw random bytes as well
      for (int k = rng() % 8; k > 0; --k) s += static_cast<char>(rng());
    }
    SCOPED_TRACE(quote(s));
    ASSERT_EQ(validUTF8(s), refValid(s));
    std::string fixed = toValidUTF8(s);
    ASSERT_EQ(fixed, refToValid(s));
    ASSERT_TRUE(validUTF8(fixed));
    size_t max = s.empty() ? 0 : rng() % (s.size() + 1);
    ASSERT_EQ(cutUTF8(s, max).size(), refCut(s, max)) << "max " << max;
    std::string q = quote(s);
    ASSERT_TRUE(validUTF8(q));
    ASSERT_EQ(q.find_first_of("\n\r\0"s), std::string::npos);
  }
}

TEST(TextTest, SanitizeLineBlanksEveryControlCharacter) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string got = sanitizeLine(all);
  ASSERT_EQ(got.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    char want = (b < 0x20 || b == 0x7F) ? ' ' : static_cast<char>(b);
    EXPECT_EQ(got[b], want) << b;
  }
  // Multibyte text passes untouched: no byte of a UTF-8 sequence is below 0x80.
  EXPECT_EQ(sanitizeLine("вход\r\nФАЛЬШИВАЯ СТРОКА\x7f"), "вход  ФАЛЬШИВАЯ СТРОКА ");
}

TEST(TextTest, SanitizeLineShowsInvisibleFormatCharactersAsEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"report\u202Egpj.exe", "report\\u202Egpj.exe"},  // right-to-left override
      {"\u202A\u202B\u202C\u202D", "\\u202A\\u202B\\u202C\\u202D"},
      {"\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"a\u200Bb\u200Cc\u200Dd\u200Ee\u200F", "a\\u200Bb\\u200Cc\\u200Dd\\u200Ee\\u200F"},
      {"\u2060\u2061\u2062\u2063\u2064", "\\u2060\\u2061\\u2062\\u2063\\u2064"},
      {"\uFEFFтекст\u061C", "\\uFEFFтекст\\u061C"},
      {"строка\u2028вторая\u2029", "строка\\u2028вторая\\u2029"},  // separators break lines too
      {"\u0085\u009B31m", "\\u0085\\u009B31m"},                       // C1 controls
      {"\r\u202E\n", " \\u202E "},
      // Neighbours that are visible stay; so do invalid bytes and a truncated override.
      {"\u2010\u2030\u2065\u200A\u00A0", "\u2010\u2030\u2065\u200A\u00A0"},
      {"\xE2\x80\xAE\xFF", "\\u202E\xFF"},
      {"a\xE2\x80", "a\xE2\x80"},
      {"Отчёт ✓ 😀", "Отчёт ✓ 😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(sanitizeLine(c.in), c.want);
    EXPECT_EQ(sanitizeLine(c.want), c.want);  // a line sanitized twice (feed, then audit) is unchanged
    EXPECT_EQ(hasInvisibleFormat(c.in), c.in != c.want);  // every changed case has one
  }
}

TEST(TextTest, BoundTextCutsOnACharacterAndNamesTheWholeSize) {
  const std::string cyr(3000, 'x');
  struct Case {
    std::string name, in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", "echo hi", 4096, "echo hi"},
      {"exactly the cap", std::string(4096, 'a'), 4096, std::string(4096, 'a')},
      {"one byte over", std::string(4097, 'a'), 4096, std::string(4096, 'a') + "…(обрезано, 4097 байт)"},
      {"a two-byte letter across the cut", "ab" + std::string("ж"), 3, "ab…(обрезано, 4 байт)"},
      {"a four-byte character across the cut", "a😀b", 4, "a…(обрезано, 6 байт)"},
      {"empty", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boundText(c.in, c.max), c.want);
  }
  // The default cap: 12 MiB of Cyrillic become at most 4 KiB and the note, valid UTF-8.
  std::string huge;
  while (huge.size() < 12 * 1048576) huge += "команда ";
  const std::string got = boundText(huge);
  const std::string note = "…(обрезано, " + std::to_string(huge.size()) + " байт)";
  ASSERT_TRUE(got.ends_with(note));
  EXPECT_LE(got.size() - note.size(), kShownTextCap);
  EXPECT_GT(got.size() - note.size(), kShownTextCap - 4);
  EXPECT_TRUE(validUTF8(got));
  EXPECT_TRUE(huge.starts_with(got.substr(0, got.size() - note.size())));
}

}  // namespace
}  // namespace base
