// A record source over an in-memory table, for unit tests of the encoder and navigation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/tables/records/record_encoding.h"

namespace rilo::server::testing {

struct FakeSource : RecordSource {
  std::vector<EncodeField> fields;
  std::vector<std::string> images;  // record images, recno i+1 at index i
  std::string phantom;              // the blank record at EOF
  uint32_t recno = 1;
  bool bof = false, eof = false, found = false;
  uint32_t known_count = 0, reread_count = 0, key_pos = 0, key_count = 0;
  int key_pos_asks = 0, reread_asks = 0;
  VariantValue variant;
  std::string variant_text;

  uint16_t FieldCount() override { return static_cast<uint16_t>(fields.size()); }
  EncodeField Field(uint16_t i) override { return fields[i]; }
  const uint8_t* RecordImage() override {
    const std::string& s =
        (eof || recno == 0 || recno > images.size()) ? phantom : images[recno - 1];
    return reinterpret_cast<const uint8_t*>(s.data());
  }
  uint16_t record_len = 0;  // 0: the sum of the field lengths and the deletion flag
  uint16_t RecordLength() override {
    if (record_len) return record_len;
    uint16_t n = 1;
    for (auto& f : fields) n = static_cast<uint16_t>(n + f.len);
    return n;
  }
  uint32_t RecNo() override { return recno; }
  bool Bof() override { return bof; }
  bool Eof() override { return eof; }
  bool Found() override { return found; }
  uint32_t KnownRecCount() override { return known_count; }
  uint32_t RereadRecCount() override {
    ++reread_asks;
    return reread_count;
  }
  uint32_t KeyPosition() override {
    ++key_pos_asks;
    return key_pos;
  }
  uint32_t KeyCount() override { return key_count; }
  VariantValue Variant(uint16_t) override {
    VariantValue v = variant;
    v.text = variant_text;
    return v;
  }

  // One field table with one record holding `bytes` in the field.
  static FakeSource OneField(FieldCode code, uint16_t len, std::string bytes, uint16_t flags = 0) {
    FakeSource s;
    s.fields.push_back({code, len, flags});
    bytes.resize(len, ' ');
    s.images.push_back(" " + bytes);
    s.phantom = std::string(len + 1u, ' ');
    s.known_count = 1;
    return s;
  }
};

}  // namespace rilo::server::testing
