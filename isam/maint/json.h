// SPDX-License-Identifier: MIT
// The little JSON the dump format needs: writing strings (with the escapes that carry bytes that
// are not UTF-8) and base64, and parsing one line into a value tree. C++ only.
//
// Text bytes that do not form UTF-8 are written one escape per byte, \udc80 .. \udcff (the low
// surrogates, which no UTF-8 text can contain, so the escape is never ambiguous), and read back
// into the same bytes; every other character is written as itself, control characters, the
// quote and the backslash escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ijson {

struct Member;

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool flag = false;
  std::string text;          // a string's bytes (escapes decoded), or a number exactly as written
  std::vector<Value> items;  // array elements
  std::vector<Member> members;  // object members, in order

  // The member named `name` of an object, or nullptr.
  const Value *get(std::string_view name) const;
  bool is(Kind k) const { return kind == k; }
};

struct Member {
  std::string name;
  Value value;
};

// Parses one JSON text (a whole line): true, or false with a reason in *why. Nesting deeper than
// 32 is refused.
bool parse(std::string_view text, Value *out, std::string *why);

// Appends `bytes` as a JSON string literal.
void put_string(std::string *out, std::string_view bytes);
// Appends base64 (standard alphabet, padded).
void put_base64(std::string *out, const unsigned char *bytes, size_t n);
// Decodes base64: false when the text is not base64.
bool get_base64(std::string_view text, std::string *out);

}  // namespace ijson
