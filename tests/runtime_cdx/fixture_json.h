// A small JSON reader for the fixture descriptions (objects, arrays, strings,
// numbers, booleans, null). Test support only: it trusts its input.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace rilo::testing {

// One parsed value of whichever kind. kind tells which members hold data: items for an array,
// fields for an object, str for a string, and both num and the source spelling in str for a
// number. A default-built node is null.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  // A missing key, or a lookup on something that is not an object, yields one shared null node, so
  // chained lookups need no test in between.
  const Json& operator[](const std::string& k) const {
    static const Json none;
    auto it = fields.find(k);
    return it == fields.end() ? none : it->second;
  }
  // The index is not checked: it must be below items.size().
  const Json& operator[](size_t i) const { return items[i]; }
  size_t size() const { return kind == kArray ? items.size() : fields.size(); }
  bool has(const std::string& k) const { return fields.count(k) != 0; }
  int as_int() const { return int(num); }
};

class JsonReader {
 public:
  // Keeps a reference, so the text must outlive the reader.
  explicit JsonReader(const std::string& text) : s_(text) {}
  Json Parse() {
    Json v = Value();
    return v;
  }

 private:
  void Ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t'))
      ++p_;
  }
  // Four hex digits give at most 0xFFFF, so three bytes are enough. For example, 0xE9 becomes 0xC3
  // 0xA9.
  static void PutUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  std::string String() {
    std::string out;
    ++p_;  // opening quote
    while (p_ < s_.size() && s_[p_] != '"') {
      char c = s_[p_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s_[p_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned cp = unsigned(std::strtoul(s_.substr(p_, 4).c_str(), nullptr, 16));
          p_ += 4;
          PutUtf8(out, cp);
          break;
        }
        // Quote, backslash and slash stand for themselves after a backslash.
        default:
          out += e;
      }
    }
    ++p_;
    return out;
  }
  Json Value() {
    Ws();
    Json v;
    char c = s_[p_];
    if (c == '{') {
      v.kind = Json::kObject;
      ++p_;
      Ws();
      // An empty object must leave here, since the loop below expects a key first.
      if (s_[p_] == '}') return ++p_, v;
      while (true) {
        Ws();
        std::string k = String();
        Ws();
        ++p_;  // colon
        // A repeated key keeps its last value.
        v.fields[k] = Value();
        Ws();
        // Consumes the separator either way: a comma goes round again, a brace ends the object.
        if (s_[p_++] == '}') break;
      }
    } else if (c == '[') {
      v.kind = Json::kArray;
      ++p_;
      Ws();
      if (s_[p_] == ']') return ++p_, v;
      while (true) {
        v.items.push_back(Value());
        Ws();
        if (s_[p_++] == ']') break;
      }
    } else if (c == '"') {
      v.kind = Json::kString;
      v.str = String();
    } else if (c == 't' || c == 'f') {
      v.kind = Json::kBool;
      v.b = c == 't';
      p_ += v.b ? 4 : 5;
    } else if (c == 'n') {
      p_ += 4;
    } else {
      v.kind = Json::kNumber;
      char* end;
      // strtod finds the number's end itself; that pointer then gives both the length of the
      // spelling and the next position.
      v.num = std::strtod(s_.c_str() + p_, &end);
      v.str = s_.substr(p_, size_t(end - (s_.c_str() + p_)));
      p_ = size_t(end - s_.c_str());
    }
    return v;
  }
  const std::string& s_;
  size_t p_ = 0;
};

inline bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// False means the file could not be opened; out is then unchanged.
inline bool LoadJson(const std::string& path, Json* out) {
  std::string text;
  if (!ReadFile(path, &text)) return false;
  *out = JsonReader(text).Parse();
  return true;
}

// A fixture text value: a plain string, or {"hex": ...} for bytes that are not
// printable ASCII.
inline std::string FixtureBytes(const Json& v) {
  if (v.kind == Json::kString) return v.str;
  // Each pair of digits makes one byte: "4a6f" gives "Jo". A missing hex field gives an empty
  // string, and an odd last digit is dropped.
  std::string hex = v["hex"].str, out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

}  // namespace rilo::testing
