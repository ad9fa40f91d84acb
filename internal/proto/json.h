// The JSON reading and writing under Msg. Output is byte for byte what Go's encoding/json
// writes, the form the relay's peers exchange: compact, "<", ">", "&", U+2028 and U+2029
// escaped, invalid UTF-8 as \ufffd, Go's float notation, map keys sorted. Input is RFC 8259
// strictly, with invalid UTF-8 inside strings read as U+FFFD as Go does.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proto::json {

// Containers nested deeper than this (the message object itself is level 1) are refused.
inline constexpr int kMaxDepth = 64;

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when it is invalid or cut off:
// overlong forms, surrogates and code points above U+10FFFF are invalid.
size_t runeLen(const unsigned char* p, const unsigned char* end);

void appendString(std::string& out, std::string_view s);  // quoted and escaped
void appendFloat(std::string& out, double v);             // non-finite values as 0
void appendInt(std::string& out, int64_t v);
void appendUint(std::string& out, uint64_t v);
void appendValue(std::string& out, const boost::json::value& v);
// Appends raw JSON text compacted and escaped like the rest; returns false and appends
// nothing when raw is not one valid JSON value (depth: the nesting level it will sit at), or
// when what it would append does not read back: a number beyond the double range, or one
// whose exponent a strict reader (Boost.JSON) refuses as an overflow, such as 1e73709551615.
bool appendCompact(std::string& out, std::string_view raw, int depth = 1);

// A JSON number's text as a double: overflow fails (as Go refuses it), underflow gives 0.
bool parseDouble(std::string_view text, double& v);

struct Number {
  std::string_view text;
  bool negative = false;
  bool integer = false;  // no fraction and no exponent
};

// A pull reader over one JSON text. Every method skips leading white space and returns
// false on failure; the first failure's text is kept in error().
class Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  // Next significant character without consuming it, 0 at the end.
  char peek();
  bool atEnd() { return peek() == 0 && p_ == end_; }
  const char* position() const { return p_; }

  bool null();  // consumes a null if one is next
  bool boolean(bool& v);
  bool number(Number& n);
  bool string(std::string& out);
  // A string holding Base64, decoded into out; the plain case (no escapes) decodes straight
  // from the input.
  bool base64String(std::string& out);
  // finiteNumbers: a number beyond the double range fails too.
  bool skipValue(int depth, bool finiteNumbers = false);
  bool value(boost::json::value& v, int depth);

  // Object members: onMember(std::string_view key) parses the value; depth is the object's.
  template <class F>
  bool object(int depth, F&& onMember);
  template <class F>
  bool array(int depth, F&& onElement);

  bool fail(std::string_view what);
  const std::string& error() const { return error_; }

 private:
  bool expect(char c);
  bool literal(std::string_view word);
  bool checkDepth(int depth);
  bool key(std::string& scratch, std::string_view& key);

  const char* p_;
  const char* end_;
  std::string error_;
};

template <class F>
bool Reader::object(int depth, F&& onMember) {
  if (!checkDepth(depth) || !expect('{')) return false;
  if (peek() == '}') return ++p_, true;
  std::string scratch;
  for (;;) {
    std::string_view k;
    if (!key(scratch, k) || !expect(':') || !onMember(k)) return false;
    if (peek() == ',') {
      ++p_;
      continue;
    }
    return expect('}');
  }
}

template <class F>
bool Reader::array(int depth, F&& onElement) {
  if (!checkDepth(depth) || !expect('[')) return false;
  if (peek() == ']') return ++p_, true;
  for (;;) {
    if (!onElement()) return false;
    if (peek() == ',') {
      ++p_;
      continue;
    }
    return expect(']');
  }
}

}  // namespace proto::json
