// Shared helpers of the CDX and NSX tests: fixture paths, collations measured
// from the codepage tables, key encoding of fixture values.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/rdd/cdx/index_key.h"
#include "support/fixture_json.h"
#include "support/temp_dir.h"

namespace rilo::testing {

inline std::string FixturePath(const std::string& name) {
  return std::string(RILO_FIXTURE_DIR) + "/" + name;
}

inline bool HaveFixtures() { return std::filesystem::exists(FixturePath("manifest.tsv")); }

#define RILO_REQUIRE_FIXTURES()                                                       \
  do {                                                                                \
    if (!::rilo::testing::HaveFixtures()) GTEST_FAIL() << "fixture directory absent"; \
  } while (0)

using rilo::test::Json;
using rilo::test::TempDir;

// A writable copy of a fixture in dir (fixtures are never written); answers its path.
inline std::string CopyFixture(const TempDir& dir, const std::string& name) {
  return dir.Copy(FixturePath(name), name);
}

// The key bytes of a fixture value for a key of type `type` and length `len`.
// Character values stay as long as given (partial keys); others are encoded.
inline std::string EncodeFixtureKey(const Json& v, char type, unsigned len) {
  uint8_t buf[8];
  switch (type) {
    case 'N':
      rilo::runtime::index::EncodeDouble(v.num, buf);
      return std::string(reinterpret_cast<char*>(buf), 8);
    case 'D':
      rilo::runtime::index::EncodeDouble(double(rilo::runtime::index::JulianFromDtos(v.str)), buf);
      return std::string(reinterpret_cast<char*>(buf), 8);
    case 'L':
      return v.b ? "T" : "F";
    default: {
      std::string s = v.Bytes();
      if (s.size() > len) s.resize(len);
      return s;
    }
  }
}

// The full stored key of a record value (character keys padded with spaces).
inline std::string StoredFixtureKey(const Json& v, char type, unsigned len) {
  std::string s = EncodeFixtureKey(v, type, len);
  if (type == 'C') s.resize(len, ' ');
  return s;
}

// Whether a decoded key equals the fixture's key value.
inline ::testing::AssertionResult KeyMatches(const uint8_t* key, unsigned len, char type,
                                             const Json& want) {
  if (type == 'N') {
    double got = rilo::runtime::index::DecodeDouble(key);
    if (std::fabs(got - want.num) <= 1e-9 * std::max(1.0, std::fabs(want.num)))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " != " << want.num;
  }
  if (type == 'D') {
    std::string got =
        rilo::runtime::index::DtosFromJulian(int32_t(rilo::runtime::index::DecodeDouble(key)));
    if (got == want.str) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " != " << want.str;
  }
  if (type == 'T') return ::testing::AssertionSuccess();
  std::string got(reinterpret_cast<const char*>(key), len), exp = StoredFixtureKey(want, type, len);
  if (got == exp) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << got << "' != '" << exp << "'";
}

// The record numbers of a fixture list.
inline std::vector<uint32_t> Recnos(const Json& a) {
  std::vector<uint32_t> r;
  for (const Json& v : a.arr) r.push_back(uint32_t(v.num));
  return r;
}

inline rilo::runtime::index::KeyType KeyTypeOf(const std::string& t) {
  return rilo::runtime::index::KeyType(t.empty() ? 'C' : t[0]);
}

}  // namespace rilo::testing
