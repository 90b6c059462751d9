// A small JSON reader for the fixtures' JSON files in tests (no third-party JSON library is
// installed).  Owns: the parsed tree.  Threads: none shared.  Not for untrusted input beyond the
// fixtures: on malformed text it returns a null value and sets ok = false.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace rilo::test {

// A recursive-descent reader turns JSON text into a tree of tagged nodes, where kind tells which
// one of the payload fields is meaningful. Parse starts at Value, which calls itself for nested
// elements and Str for keys and strings, all moving the one cursor p_ forward. Errors do not
// unwind: they clear the shared ok flag, so a caller reads ok after Parse before using the tree.
// LoadJsonFile does that check and gives back a null node on failure.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> arr;
  // The transparent comparator lets find take a string_view without building a std::string.
  std::map<std::string, Json, std::less<>> obj;

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsString() const { return kind == Kind::kString; }
  bool IsObject() const { return kind == Kind::kObject; }
  // Member lookup; a shared null value when absent.
  const Json& operator[](std::string_view key) const {
    // Because an absent key or a non-object yields this null node, chained lookups such as
    // j["a"]["b"] need no checks in between.
    static const Json kNull;
    auto it = obj.find(key);
    return it == obj.end() ? kNull : it->second;
  }
  bool Has(std::string_view key) const { return obj.find(key) != obj.end(); }
  // No bounds check: i must be below size() of an array.
  const Json& operator[](size_t i) const { return arr[i]; }
  // Scalars, strings included, count as 0 because their obj is empty.
  size_t size() const { return kind == Kind::kArray ? arr.size() : obj.size(); }
  int64_t Int() const { return int64_t(num); }
  // The fixtures' text values: a plain string, or {"hex": ..., "utf8": ...} for raw bytes.
  std::string Bytes() const {
    if (kind == Kind::kString) return str;
    const std::string& h = (*this)["hex"].str;
    std::string out;
    // Two digits make one byte, so "4142" gives "AB". An odd last digit is dropped, and a missing
    // "hex" member gives an empty result.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
  }
};

class JsonParser {
 public:
  // Keeps pointers into text, which must outlive the parser; the resulting tree holds its own
  // copies.
  explicit JsonParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  Json Parse() {
    Json v = Value();
    Ws();
    // Anything but whitespace after the top-level value is an error, as in "1 x".
    if (p_ != end_) ok = false;
    return v;
  }
  bool ok = true;

 private:
  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Moves the cursor only on a match, so callers can try one literal after another.
  bool Lit(std::string_view s) {
    if (size_t(end_ - p_) >= s.size() && std::string_view(p_, s.size()) == s) {
      p_ += s.size();
      return true;
    }
    return false;
  }
  // Encodes one code point in one to four bytes: 0x20AC becomes E2 82 AC.
  static void PutUtf8(std::string& o, uint32_t cp) {
    if (cp < 0x80) {
      o.push_back(char(cp));
    } else if (cp < 0x800) {
      o.push_back(char(0xC0 | (cp >> 6)));
      o.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      o.push_back(char(0xE0 | (cp >> 12)));
      o.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      o.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      o.push_back(char(0xF0 | (cp >> 18)));
      o.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      o.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      o.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  uint32_t Hex4() {
    if (end_ - p_ < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = uint32_t(std::stoul(std::string(p_, 4), nullptr, 16));
    p_ += 4;
    return v;
  }
  std::string Str() {
    std::string o;
    // The caller has already seen the opening quote.
    ++p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' && p_ + 1 < end_) {
        ++p_;
        char c = *p_++;
        switch (c) {
          case 'n':
            o.push_back('\n');
            break;
          case 't':
            o.push_back('\t');
            break;
          case 'r':
            o.push_back('\r');
            break;
          case 'b':
            o.push_back('\b');
            break;
          case 'f':
            o.push_back('\f');
            break;
          case 'u': {
            uint32_t cp = Hex4();
            // Code points above 0xFFFF arrive as two escapes: D83D then DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            if (cp >= 0xD800 && cp < 0xDC00 && Lit("\\u"))
              cp = 0x10000 + ((cp - 0xD800) << 10) + (Hex4() - 0xDC00);
            PutUtf8(o, cp);
            break;
          }
          default:
            // Covers the escaped quote, backslash and slash, which stand for themselves. Consuming
            // the quote here keeps it from ending the string.
            o.push_back(c);
        }
      } else {
        o.push_back(*p_++);
      }
    }
    if (p_ < end_)
      ++p_;
    else
      ok = false;
    return o;
  }
  Json Value() {
    Json v;
    Ws();
    if (p_ >= end_) {
      ok = false;
      return v;
    }
    char c = *p_;
    if (c == '{') {
      v.kind = Json::Kind::kObject;
      ++p_;
      Ws();
      // The empty object is handled first, since the loop below insists on a key.
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return v;
      }
      while (ok && p_ < end_) {
        Ws();
        if (p_ >= end_ || *p_ != '"') {
          ok = false;
          break;
        }
        std::string k = Str();
        Ws();
        if (!Lit(":")) {
          ok = false;
          break;
        }
        // A repeated key overwrites the earlier value.
        v.obj[k] = Value();
        Ws();
        if (Lit(",")) continue;
        if (!Lit("}")) ok = false;
        break;
      }
    } else if (c == '[') {
      v.kind = Json::Kind::kArray;
      ++p_;
      Ws();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return v;
      }
      while (ok && p_ < end_) {
        v.arr.push_back(Value());
        Ws();
        if (Lit(",")) continue;
        if (!Lit("]")) ok = false;
        break;
      }
    } else if (c == '"') {
      v.kind = Json::Kind::kString;
      v.str = Str();
    } else if (Lit("true")) {
      v.kind = Json::Kind::kBool;
      v.b = true;
    } else if (Lit("false")) {
      v.kind = Json::Kind::kBool;
    } else if (Lit("null")) {
    } else {
      char* e = nullptr;
      // strtod needs a terminated string and the view has none, so a short stretch is copied.
      std::string tmp(p_, size_t(std::min<ptrdiff_t>(end_ - p_, 64)));
      v.num = std::strtod(tmp.c_str(), &e);
      if (e == tmp.c_str()) {
        ok = false;
        return v;
      }
      v.kind = Json::Kind::kNumber;
      // Advances by what strtod consumed: for "12,3" that is 2, leaving the cursor on the comma.
      p_ += e - tmp.c_str();
    }
    return v;
  }
  const char* p_;
  const char* end_;
};

// Reads and parses a whole file; kind is kNull when it is missing or malformed.
inline Json LoadJsonFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  JsonParser p(text);
  Json j = p.Parse();
  // A partly built tree is dropped when ok was cleared.
  return p.ok ? j : Json{};
}

}  // namespace rilo::test
