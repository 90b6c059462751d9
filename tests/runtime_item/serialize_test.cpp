/*
 * Pins the bytes Serialize writes for a table of values, then reads streams back and feeds
 * Deserialize older tags, damaged input and compressed data. The table from Examples() is shared:
 * one test compares its bytes with and without kSerializeNumSize, another reads the NumSize bytes
 * back and compares through SameValue, and a third cuts the streams short. Hex and Bytes convert
 * between raw bytes and the blank-separated hex in which expectations are written. The compression
 * test installs hooks through SetSerializeCompression and resets them at its end.
 */
#include "runtime/item/serialize.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace rilo::runtime {
namespace {

std::string Hex(std::string_view s) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string h;
  // Bytes are taken as unsigned char because a signed 0xFF would shift to -1 and index before
  // kDigits; here it gives 15 and 15, so "FF". Blanks go between pairs and not at the ends, which
  // lets the result be compared with the table as it stands.
  for (unsigned char c : s) {
    if (!h.empty()) h.push_back(' ');
    h.push_back(kDigits[c >> 4]);
    h.push_back(kDigits[c & 15]);
  }
  return h;
}

// Reverses Hex: blanks are skipped and two digits make one byte, so "0E 01" gives a string of two
// bytes. Text that is not hex makes std::stoi throw, which fails the test.
std::string Bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Copying a Value that holds an array or hash copies the reference, not the content. Arr({shared,
// shared}) therefore holds one array twice, which the shared rows of the table depend on.
Value Arr(std::initializer_list<Value> items) {
  Value a = Value::NewArray();
  for (const Value& v : items) a.Array().Append(v);
  return a;
}

// A null numsize suits values that hold no numbers, because the flag changes just the numeric
// tags: 1 is "04 01" plain and "21 01 0A" with its width 10 added.
struct Example {
  const char* name;
  Value value;
  const char* plain;    // flags 0
  const char* numsize;  // flags 1 (null: same as plain)
};

// The established runtime's own bytes for these values.
std::vector<Example> Examples() {
  // Named so that a later row can hold this same object twice. The second use is written as 1B and
  // the offset of the first: in "0E 02 11 01 04 01 1B 02 00 00 00" the inner array starts at byte
  // 2. Its tag is then 11 instead of 0E, as a shared hash has 17 instead of 14.
  Value shared = Arr({Value::Integer(1)});
  Value empty_hash = Value::NewHash();
  Value ab = Value::NewHash();
  ab.Hash().Set(Value::String("a"), Value::Integer(1));
  ab.Hash().Set(Value::String("b"), Value::Integer(2));
  Value icase = Value::NewHash();
  // Flags set this way come out ahead of the hash as tag 28 and two bytes, low byte first: 0x52
  // gives "28 52 00", followed by the usual 14. The hashes with unchanged flags have no such
  // prefix.
  icase.Hash().set_flags(0x52);
  icase.Hash().Set(Value::String("k"), Value::Integer(1));
  Value defval = Value::NewHash();
  defval.Hash().SetDefault(Value::Integer(0));
  Value no_autoadd = Value::NewHash();
  no_autoadd.Hash().set_flags(0x60);
  Value no_keeporder = Value::NewHash();
  no_keeporder.Hash().set_flags(0x22);
  // Integers take the shortest signed form: -1 fits one byte, 128 and -129 need two, 40000 three,
  // 10000000 four and 3000000000 eight, low byte first, so 40000 (0x9C40) is "40 9C 00". Two or
  // more trailing blanks are counted instead of stored: "ab   " is 1E, 2 stored bytes, 3 blanks,
  // then the text.
  return {
      {"nil", Value(), "00", nullptr},
      {"true", Value::Logical(true), "01", nullptr},
      {"false", Value::Logical(false), "02", nullptr},
      {"zero", Value::Integer(0), "03", "21 00 0A"},
      {"zero_double", Value::Double(0.0, 10, 1), "03", "26 00 00 00 00 00 00 00 00 0A 01"},
      {"one", Value::Integer(1), "04 01", "21 01 0A"},
      {"minus_one", Value::Integer(-1), "04 FF", "21 FF 0A"},
      {"int16", Value::Integer(128), "05 80 00", "22 80 00 0A"},
      {"int16_negative", Value::Integer(-129), "05 7F FF", "22 7F FF 0A"},
      {"int24", Value::Integer(40000), "06 40 9C 00", "23 40 9C 00 0A"},
      {"int32", Value::Integer(10000000), "07 80 96 98 00", "24 80 96 98 00 0A"},
      {"int64", Value::Integer(3000000000LL, 11), "08 00 5E D0 B2 00 00 00 00",
       "25 00 5E D0 B2 00 00 00 00 0B"},
      {"double", Value::Double(1.5, 10, 1), "09 00 00 00 00 00 00 F8 3F",
       "26 00 00 00 00 00 00 F8 3F 0A 01"},
      {"quotient", Value::Double(3.5, 10, 2), "09 00 00 00 00 00 00 0C 40",
       "26 00 00 00 00 00 00 0C 40 0A 02"},
      {"decimal", Value::Double(123.45, 10, 2), "09 CD CC CC CC CC DC 5E 40",
       "26 CD CC CC CC CC DC 5E 40 0A 02"},
      {"date", Value::Date(2460370), "0A D2 8A 25", nullptr},
      {"empty_date", Value::Date(0), "0A 00 00 00", nullptr},
      {"timestamp", Value::Timestamp(2460370, 49530250), "27 D2 8A 25 00 8A C5 F3 02", nullptr},
      {"empty_string", Value::String(""), "1D", nullptr},
      {"string", Value::String("abc"), "0B 03 61 62 63", nullptr},
      {"one_trailing_blank", Value::String("abc "), "0B 04 61 62 63 20", nullptr},
      {"padded", Value::String("ab   "), "1E 02 03 61 62", nullptr},
      {"blanks", Value::String("     "), "1E 00 05", nullptr},
      {"space300", Value::String(std::string(300, ' ')), "1F 00 00 2C 01", nullptr},
      {"array", Arr({Value::Integer(1), Value::String("a"), Value::Logical(true)}),
       "0E 03 04 01 0B 01 61 01", "0E 03 21 01 0A 0B 01 61 01"},
      {"empty_array", Value::NewArray(), "0E 00", nullptr},
      {"empty_hash", empty_hash, "14 00", nullptr},
      {"hash", ab, "14 02 0B 01 61 04 01 0B 01 62 04 02",
       "14 02 0B 01 61 21 01 0A 0B 01 62 21 02 0A"},
      {"hash_ignorecase", icase, "28 52 00 14 01 0B 01 6B 04 01",
       "28 52 00 14 01 0B 01 6B 21 01 0A"},
      {"hash_default", defval, "29 03 14 00", "29 21 00 0A 14 00"},
      {"hash_no_autoadd", no_autoadd, "28 60 00 14 00", nullptr},
      {"hash_no_keeporder", no_keeporder, "28 22 00 14 00", nullptr},
      {"symbol", Value::Symbol("UPPER"), "1A 05 55 50 50 45 52", nullptr},
      {"shared_array", Arr({shared, shared}), "0E 02 11 01 04 01 1B 02 00 00 00",
       "0E 02 11 01 21 01 0A 1B 02 00 00 00"},
      {"shared_hash", Arr({empty_hash, empty_hash}), "0E 02 17 00 1B 02 00 00 00", nullptr},
  };
}

TEST(Serialize, MatchesTheEstablishedBytes) {
  for (const Example& e : Examples()) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(Hex(Serialize(e.value, 0)), e.plain);
    EXPECT_EQ(Hex(Serialize(e.value, kSerializeNumSize)), e.numsize ? e.numsize : e.plain);
  }
}

TEST(Serialize, LongStringsAndRecursion) {
  std::string x300(300, 'x');
  // A length of 300 does not fit one byte, so the tag is 0C and the length two bytes, 0x012C low
  // byte first. The first three bytes are enough to show it.
  EXPECT_EQ(Hex(Serialize(Value::String(x300)).substr(0, 3)), "0C 2C 01");
  Value a = Arr({Value::Integer(1), Value()});
  a.Array().Set(1, a);  // a[2] := a
  // The reference is offset 0, where the outer array itself begins. Without it, writing an array
  // that contains itself would not end.
  EXPECT_EQ(Hex(Serialize(a)), "11 02 04 01 1B 00 00 00 00");
  Value back;
  // A stream that refers back to an enclosing array is refused by default: the cycle it
  // builds would never be freed. A caller that breaks cycles itself may ask for it.
  EXPECT_FALSE(Deserialize(Serialize(a), &back));
  EXPECT_TRUE(back.IsNil());
  DeserializeOptions cycles;
  cycles.allow_cycles = true;
  ASSERT_TRUE(Deserialize(Serialize(a), &back, nullptr, cycles));
  ASSERT_TRUE(back.IsArray());
  // Equal identities show that the element is the very array that was read, not a copy of it.
  EXPECT_EQ(back.Array()[1].Identity(), back.Identity());
  back.Array()[1] = Value();  // break the cycles so that both arrays are freed
  a.Array()[1] = Value();
}

// Compares type first, then content, walking arrays and hashes recursively. It has no guard
// against cycles, so it must not be given an array that contains itself; the rows of Examples()
// have none. Types without a case compare as different, so a new kind of value fails the test
// until it gets one here.
bool SameValue(const Value& x, const Value& y) {
  if (x.type() != y.type()) return false;
  switch (x.type()) {
    case ValueType::kNil:
      return true;
    case ValueType::kLogical:
      return x.AsLogical() == y.AsLogical();
    case ValueType::kInteger:
      return x.AsInteger() == y.AsInteger() && x.width() == y.width();
    case ValueType::kDouble:
      return x.AsDoubleRaw() == y.AsDoubleRaw() && x.width() == y.width() &&
             x.decimals() == y.decimals();
    case ValueType::kString:
      return x.Str() == y.Str();
    case ValueType::kDate:
    case ValueType::kTimestamp:
      return x.Julian() == y.Julian() && x.Millis() == y.Millis();
    case ValueType::kSymbol:
      return x.Sym().name() == y.Sym().name();
    case ValueType::kArray: {
      if (x.Array().size() != y.Array().size()) return false;
      for (size_t i = 0; i < x.Array().size(); ++i)
        if (!SameValue(x.Array()[i], y.Array()[i])) return false;
      return true;
    }
    case ValueType::kHash: {
      const HashRep& a = x.Hash();
      const HashRep& b = y.Hash();
      // For default values just their presence is compared, and entries are compared by position
      // below, so two hashes with the same pairs in another order differ.
      if (a.size() != b.size() || a.has_default() != b.has_default()) return false;
      // The kHashResort bit is masked off on both sides, so hashes that differ in that bit alone
      // count as equal.
      if ((a.flags() & ~kHashResort) != (b.flags() & ~kHashResort)) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!SameValue(a.KeyAt(i), b.KeyAt(i)) || !SameValue(a.ValueAt(i), b.ValueAt(i)))
          return false;
      return true;
    }
    default:
      return false;
  }
}

TEST(Serialize, RoundTripsEveryTypeWithNumericSizes) {
  for (const Example& e : Examples()) {
    SCOPED_TRACE(e.name);
    // The plain form would not do for this comparison, since it drops width and decimals: 1.5 as
    // tag 09 is just the eight bytes of the double, while tag 26 ends in "0A 01", width 10 and one
    // decimal.
    std::string bytes = Serialize(e.value, kSerializeNumSize);
    Value back;
    size_t used = 0;
    ASSERT_TRUE(Deserialize(bytes, &back, &used));
    // The whole stream must be consumed; a reader that stopped early could still return a matching
    // value.
    EXPECT_EQ(used, bytes.size());
    EXPECT_TRUE(SameValue(e.value, back));
  }
  // {1, 1.5, "abc"} keeps STR(x[2]) = "1.5" through a NUMSIZE round trip.
  Value v = Arr({Value::Integer(1), Value::Double(1.5, 10, 1), Value::String("abc")});
  Value back;
  ASSERT_TRUE(Deserialize(Serialize(v, kSerializeNumSize), &back));
  EXPECT_EQ(back.Array()[1].width(), 10);
  EXPECT_EQ(back.Array()[1].decimals(), 1);
}

TEST(Deserialize, PlainNumbersTakeDefaultWidthsAndSetDecimals) {
  Value v;
  DeserializeOptions o;
  o.double_decimals = 4;
  // Tag 09 carries no sizes, so the width falls back to 10 and the decimals come from the options
  // passed in.
  ASSERT_TRUE(Deserialize(Bytes("09 00 00 00 00 00 00 F8 3F"), &v, nullptr, o));
  EXPECT_EQ(v.width(), 10);
  EXPECT_EQ(v.decimals(), 4);
  ASSERT_TRUE(Deserialize(Bytes("21 05 00"), &v));  // width 0 means the default
  EXPECT_EQ(v.width(), 10);
  // The value needs eleven digits, more than the default width of 10, so it gets 20.
  ASSERT_TRUE(Deserialize(Bytes("08 00 E4 0B 54 02 00 00 00"), &v));
  EXPECT_EQ(v.AsInteger(), 10000000000LL);
  EXPECT_EQ(v.width(), 20);
}

TEST(Deserialize, LegacyTags) {
  Value v;
  // The older tags are letters, and their eight-byte lengths, counts and integers have the high
  // byte first, unlike the newer tags: "00 ... 02" is 2 and "00 ... 01 00" is 256.
  ASSERT_TRUE(Deserialize(Bytes("43 00 00 00 00 00 00 00 02 68 69"), &v));  // 'C'
  EXPECT_EQ(v.Str(), "hi");
  ASSERT_TRUE(Deserialize(Bytes("4C 54"), &v));  // 'L' 'T'
  EXPECT_TRUE(v.AsLogical());
  ASSERT_TRUE(Deserialize(Bytes("4E 49 00 00 00 00 00 00 01 00"), &v));  // 'N' 'I' 256
  EXPECT_EQ(v.AsInteger(), 256);
  ASSERT_TRUE(Deserialize(Bytes("41 00 00 00 00 00 00 00 01 5A"), &v));  // 'A' {NIL}
  EXPECT_EQ(v.Array().size(), 1u);
}

TEST(Deserialize, LegacyTimestampBeyondEveryDayIsTheEmptyTimestamp) {
  // 'T' and a day number as an 8-byte double: 1e300, infinity, -infinity, NaN, -2^31 and 2^32
  // hold no day.
  const char* kDays[] = {"54 9C 75 00 88 3C E4 37 7E", "54 00 00 00 00 00 00 F0 7F",
                         "54 00 00 00 00 00 00 F0 FF", "54 00 00 00 00 00 00 F8 7F",
                         "54 00 00 00 00 00 00 E0 C1", "54 00 00 00 00 00 00 F0 41"};
  for (const char* bytes : kDays) {
    SCOPED_TRACE(bytes);
    Value v;
    // A day number out of range is not an error: the stream is well formed, so reading succeeds
    // and yields the empty timestamp. Converting a double such as 1e300 or NaN to an integer is
    // undefined in C++, so the range has to be checked before the conversion.
    ASSERT_TRUE(Deserialize(Bytes(bytes), &v));
    ASSERT_TRUE(v.IsTimestamp());
    EXPECT_EQ(v.Julian(), 0);
    EXPECT_EQ(v.Millis(), 0);
  }
  Value v;
  // The whole part is the day and the fraction the time: 0.5 * 86400000 gives 43200000
  // milliseconds. The double is stored low byte first.
  ASSERT_TRUE(Deserialize(Bytes("54 00 00 00 00 04 00 04 41"), &v));  // 163840.5
  EXPECT_EQ(v.Julian(), 163840);
  EXPECT_EQ(v.Millis(), 43200000);
}

TEST(Deserialize, RejectsTruncatedAndMalformedInput) {
  const char* kBad[] = {
      "",                               // nothing
      "0B 05 61 62",                    // string shorter than its length
      "0E 03 04 01",                    // array missing elements
      "1B 00 00 00 00",                 // reference to nothing
      "1E 05 01 61",                    // padded string missing stored bytes
      "20 00 00 00 00 FF FF FF FF",     // 4 GiB of padding
      "10 FF FF FF FF 00",              // count larger than the input
      "14 01 0E 00 01",                 // array as a hash key
      "28 62",                          // truncated flags
      "29",                             // default value missing
      "1C 45 52 52",                    // unterminated class name
      "2A 05 00 00 00 10 00 00 00 00",  // compressed without the zlib hook
      "FF",                             // unknown tag
  };
  for (const char* hex : kBad) {
    SCOPED_TRACE(hex);
    // Starts out as 7 so that the nil check below proves that a failed read clears the target.
    Value v = Value::Integer(7);
    EXPECT_FALSE(Deserialize(Bytes(hex), &v));
    EXPECT_TRUE(v.IsNil());
  }
  // Nesting deeper than the limit is refused instead of exhausting the stack.
  std::string deep;
  // 5000 arrays of one element, closed by a nil below, form a complete stream, so nothing but its
  // depth can get it refused.
  for (int i = 0; i < 5000; ++i) deep += Bytes("0E 01");
  deep += Bytes("00");
  Value v;
  EXPECT_FALSE(Deserialize(deep, &v));
}

TEST(Deserialize, EveryPrefixOfValidStreamsAndRandomBytesAreSafe) {
  std::vector<std::string> streams;
  for (const Example& e : Examples()) {
    streams.push_back(Serialize(e.value, 0));
    streams.push_back(Serialize(e.value, kSerializeNumSize));
  }
  for (const std::string& s : streams) {
    // The loop stops before the full length, because just the proper prefixes, the empty one
    // included, have to be refused.
    for (size_t n = 0; n < s.size(); ++n) {
      Value v;
      EXPECT_FALSE(Deserialize(std::string_view(s.data(), n), &v)) << Hex(s) << " cut at " << n;
    }
  }
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 40, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 0x30);  // mostly valid tags
    Value v;
    size_t used = 0;
    // Random bytes may happen to form a value with bytes left over, so used may be less than the
    // length but not more.
    if (Deserialize(s, &v, &used)) EXPECT_LE(used, s.size());
  }
}

// A stand-in for zlib: "compresses" by keeping the plain text aside under a 2-byte token.
std::string g_stored_plain;

TEST(Serialize, CompressedStreamsAreFramedAndInflated) {
  SerializeCompression hooks;
  hooks.compress = [](std::string_view in, std::string* out) {
    g_stored_plain = std::string(in);
    *out = "zz";
    return true;
  };
  hooks.inflate = [](std::string_view in, size_t size, std::string* out) {
    // Checking the size as well as the token is what makes the altered stream at the end of the
    // test fail.
    if (in != "zz" || size != g_stored_plain.size()) return false;
    *out = g_stored_plain;
    return true;
  };
  SetSerializeCompression(hooks);
  Value v = Value::String(std::string(300, 'x'));
  std::string z = Serialize(v, kSerializeCompress);
  // After tag 2A come the packed size and the original size, four bytes each, low byte first. The
  // original 303 (0x12F) is the 3-byte string header "0C 2C 01" plus 300 characters.
  EXPECT_EQ(Hex(z), "2A 02 00 00 00 2F 01 00 00 7A 7A");  // sizes 2 and 303
  Value back;
  ASSERT_TRUE(Deserialize(z, &back));
  EXPECT_EQ(back.Str(), std::string(300, 'x'));
  // Short streams stay plain; a wrong original size is refused.
  EXPECT_EQ(Hex(Serialize(Value::String("abc"), kSerializeCompress)), "0B 03 61 62 63");
  // Byte 5 is the low byte of the original size, so 0x30 turns 303 into 304 and the inflate hook
  // refuses it.
  z[5] = 0x30;
  EXPECT_FALSE(Deserialize(z, &back));
  // Empty hooks bring back the state that the malformed-input table describes as without the zlib
  // hook.
  SetSerializeCompression({});
}

}  // namespace
}  // namespace rilo::runtime
