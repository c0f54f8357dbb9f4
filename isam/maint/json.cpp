// SPDX-License-Identifier: MIT
// JSON strings, base64 and a small parser for the dump format (see json.h).
#include "isam/maint/json.h"

#include <cstdio>

namespace ijson {

namespace {

// The outermost value has depth 0, so 33 nested brackets pass and a 34th is refused. This bounds
// the recursion of value(), array() and object().
constexpr int kMaxDepth = 32;
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there do not form one
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t utf8_len(std::string_view s, size_t i) {
  // Unsigned, because a plain char may be negative and would fail the range tests below.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t need;
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out: they could only begin overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) {
    need = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 3;
    // e0 80 80 would be an overlong form, and ed a0 80 the surrogate U+D800; narrowing the second
    // byte keeps both out.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 4;
    // Likewise f0 80 would be overlong, and f4 90 would pass U+10FFFF.
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Must come before the bytes after the first are read, since at() checks no bounds.
  if (i + need > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < need; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  return need;
}

// Does not check cp: the caller keeps surrogates and values above U+10FFFF away. U+20AC becomes e2
// 82 ac.
void put_utf8(std::string *out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The inverse of kB64. '=' gives -1 too, so get_base64 has to deal with padding before it calls
// this.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Recursive descent over one shared position, i_: a method that succeeds leaves it just past what
// it read. The first failure writes the reason and every caller passes the false straight up, so
// that reason is not overwritten.
class Parser {
 public:
  Parser(std::string_view s, std::string *why) : s_(s), why_(why) {}

  bool document(Value *v) {
    if (!value(v, 0)) return false;
    skip_space();
    if (i_ != s_.size()) return fail("text after the value");
    return true;
  }

 private:
  std::string_view s_;
  std::string *why_;
  size_t i_ = 0;

  // Columns count bytes from 1, not characters. Returns false so that callers can fail in one
  // statement.
  bool fail(const char *what) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s at column %zu", what, i_ + 1);
    *why_ = buf;
    return false;
  }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
      ++i_;
  }
  // Compares only the word's own length: "truex" passes here and is refused by whoever looks at
  // the next character.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("not JSON");
    i_ += word.size();
    return true;
  }

  // The first character alone decides the kind. Whatever matches no other kind goes to number(),
  // which refuses it if it is not one.
  bool value(Value *v, int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    skip_space();
    if (i_ >= s_.size()) return fail("a value is missing");
    char c = s_[i_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v->kind = Value::Kind::string;
      return string(&v->text);
    }
    if (c == 't' || c == 'f') {
      v->kind = Value::Kind::boolean;
      v->flag = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v->kind = Value::Kind::null;
      return literal("null");
    }
    return number(v);
  }

  bool digits() {
    size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  // Checks the form but keeps the number as text, so no digits are lost and "-0" keeps its sign;
  // converting it is left to the user of the value.
  bool number(Value *v) {
    size_t from = i_;
    if (s_[i_] == '-') ++i_;
    // A leading zero stands alone: of "012" only "0" is taken, and the "1" then fails in the
    // caller.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail("not JSON");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return fail("a number without digits after its point");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail("a number without digits in its exponent");
    }
    v->kind = Value::Kind::number;
    v->text.assign(s_.substr(from, i_ - from));
    return true;
  }

  bool hex4(uint32_t *out) {
    if (i_ + 4 > s_.size()) return fail("a short \\u escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return fail("a bad \\u escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
  }

  // Called with i_ just past the backslash.
  bool escape(std::string *out) {
    if (i_ >= s_.size()) return fail("an unfinished escape");
    char c = s_[i_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fail("an unknown escape");
    }
    uint32_t cp = 0;
    if (!hex4(&cp)) return false;
    if (cp >= 0xd800 && cp <= 0xdbff) {
      uint32_t low = 0;
      // A high surrogate counts only with a low one right after it. At the end of the text substr
      // is merely shorter and does not match.
      if (s_.substr(i_, 2) != "\\u") return fail("a lone high surrogate");
      i_ += 2;
      if (!hex4(&low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return fail("a lone high surrogate");
      put_utf8(out, 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00));
      return true;
    }
    if (cp >= 0xdc80 && cp <= 0xdcff) {
      out->push_back(static_cast<char>(cp & 0xff));  // a byte that is not UTF-8
      return true;
    }
    if (cp >= 0xdc00 && cp <= 0xdfff) return fail("a lone low surrogate");
    put_utf8(out, cp);
    return true;
  }

  bool string(std::string *out) {
    ++i_;  // the opening quote
    out->clear();
    for (;;) {
      if (i_ >= s_.size()) return fail("an unfinished string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!escape(out)) return false;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
      out->push_back(c);
      ++i_;
    }
  }

  bool array(Value *v, int depth) {
    v->kind = Value::Kind::array;
    ++i_;
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      // The item is parsed in place. Deeper calls append only to the item's own lists, so the
      // pointer stays valid until value() returns.
      v->items.emplace_back();
      if (!value(&v->items.back(), depth + 1)) return false;
      skip_space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        // Another value must follow a comma, so "[1,]" fails in value().
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      return fail("an array without its ',' or ']'");
    }
  }

  // Members keep their order in the text, and a repeated name is stored again, not refused or
  // merged.
  bool object(Value *v, int depth) {
    v->kind = Value::Kind::object;
    ++i_;
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("an object member without its name");
      std::string name;
      if (!string(&name)) return false;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("an object member without its ':'");
      ++i_;
      v->members.push_back(Member{std::move(name), Value{}});
      if (!value(&v->members.back().value, depth + 1)) return false;
      skip_space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      return fail("an object without its ',' or '}'");
    }
  }
};

}  // namespace

// With a repeated name the first member wins. A missing name gives null, as does a value that is
// not an object, since its member list is empty. The pointer is into this value and lasts no
// longer than it.
const Value *Value::get(std::string_view name) const {
  for (const Member &m : members)
    if (m.name == name) return &m.value;
  return nullptr;
}

// After a failure, out may hold the part read so far; why is written only then.
bool parse(std::string_view text, Value *out, std::string *why) {
  *out = Value{};
  return Parser(text, why).document(out);
}

// Writes pure JSON whatever the bytes are, and Parser::string gives the same bytes back.
void put_string(std::string *out, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t n = utf8_len(bytes, i);
    if (n == 0) {
      *out += "\\udc";
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (n > 1) {
      out->append(bytes.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          *out += "\\u00";
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// Three bytes make 24 bits, written as four characters; '=' fills up a short last group. The bytes
// 4d 61 give "TWE=", and no bytes give no text.
void put_base64(std::string *out, const unsigned char *b, size_t n) {
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (i + 1 < n) v |= uint32_t{b[i + 1]} << 8;
    if (i + 2 < n) v |= b[i + 2];
    out->push_back(kB64[(v >> 18) & 63]);
    out->push_back(kB64[(v >> 12) & 63]);
    out->push_back(i + 1 < n ? kB64[(v >> 6) & 63] : '=');
    out->push_back(i + 2 < n ? kB64[v & 63] : '=');
  }
}

// Strict: no spaces or line breaks, and the length must be a multiple of 4. Empty text decodes to
// no bytes. On failure, out may hold the groups decoded before the bad one.
bool get_base64(std::string_view t, std::string *out) {
  out->clear();
  if (t.size() % 4 != 0) return false;
  for (size_t i = 0; i < t.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t[i + k];
      // Padding counts only as the last one or two characters of the text; any other '=' is
      // refused below.
      if (c == '=' && i + 4 == t.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = b64_value(c);
      if (v[k] < 0) return false;
    }
    uint32_t bits =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Each '=' takes one byte off the group: "TQ==" has two, and yields only 4d.
    out->push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out->push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(bits & 0xff));
  }
  return true;
}

}  // namespace ijson
