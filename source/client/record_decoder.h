// Reading the records of answers: the encoded record (length, flags, record number, record
// data, record count, key position and count) and the fields inside its data, in the packed
// per-field form or as the raw record image (connections that chose a zip level with "Z").
//   OFFSET 0 SIZE 3: L (bytes that follow) | 3: flags | 4 SIZE 4: recno | 8: ";"
//   9 SIZE D: data | 9+D: ";" | 10+D SIZE 4: record count | 14+D: "#", or "%"+4, "$"+4, both
// Owns: nothing.  Threads: free functions and plain values.  Layer: client.
//
// Errors: decoders return an empty optional when the bytes do not have the expected form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rilo::client {

// Bits of the flag byte.
inline constexpr uint8_t kRecordBof = 0x01;
inline constexpr uint8_t kRecordEof = 0x02;
inline constexpr uint8_t kRecordLocked = 0x04;  // locked by this connection's area
inline constexpr uint8_t kRecordDeleted = 0x08;
inline constexpr uint8_t kRecordFound = 0x10;  // the last seek found its key

struct EncodedRecord {
  uint32_t recno = 0;
  uint8_t flags = 0;
  uint32_t reccount = 0;
  std::string data;  // the record data between the two ";"
  std::optional<uint32_t> key_position;
  std::optional<uint32_t> key_count;

  bool bof() const { return flags & kRecordBof; }
  bool eof() const { return flags & kRecordEof; }
  bool locked() const { return flags & kRecordLocked; }
  bool deleted() const { return flags & kRecordDeleted; }
  bool found() const { return flags & kRecordFound; }
};

// Reads one encoding at *pos of bytes and moves *pos past it.
std::optional<EncodedRecord> DecodeRecord(std::string_view bytes, size_t* pos);
// The same into *out, whose data buffer is reused; false (out partly overwritten, *pos kept)
// when the bytes at *pos are no encoding.
bool DecodeRecordInto(std::string_view bytes, size_t* pos, EncodedRecord* out);
// Every encoding from pos to the end of an answer (a skip answer carries several); stops at the
// first bytes that are no encoding.
std::vector<EncodedRecord> DecodeRecords(std::string_view answer, size_t pos);

// One field of a table as the open answer lists it.
struct FieldInfo {
  std::string name;
  char type = 'C';
  int len = 0;
  int dec = 0;
};

// A field's value as the record carried it. bytes holds, by type: C the text (trailing blanks
// removed by the server); N, F the number text; L the stored byte; D "YYYYMMDD" or the 3 or 4
// stored bytes; M and the other memo types the 4 stored bytes or "1" when a memo exists;
// I, B, T and the other binary types their stored bytes; V its packed form.
struct FieldValue {
  char type = 'C';
  int len = 0;
  int dec = 0;
  bool empty = false;  // packed as the single 0x00 byte (blank text, zero number, empty date)
  std::string bytes;

  std::string Text() const;          // C: the text; N/F: the number text; L: "T"/"F"; D: YYYYMMDD
  std::optional<double> Number() const;  // N, F, I, B, Y and the other numeric types
  bool Logical() const;              // L: "T", "t", "Y" or "y"
  std::string Date() const;          // D: "YYYYMMDD", "" when empty
  bool HasMemo() const;              // memo-type fields: a value exists in the memo file
};

// Where one field's value lies in a record's data: size bytes from at.
struct FieldSpan {
  uint32_t at = 0;
  uint32_t size = 0;
  bool empty = false;  // as FieldValue::empty
};

// Finds every field of packed record data, or of a raw record image, without copying a value
// (*out is reused); false when the data does not fit the field list. A field's value is made
// from its span when it is asked for.
bool LocatePackedFields(const std::vector<FieldInfo>& fields, std::string_view data,
                        std::vector<FieldSpan>* out);
bool LocateRawFields(const std::vector<FieldInfo>& fields, std::string_view image,
                     std::vector<FieldSpan>* out);
FieldValue PackedFieldValue(const FieldInfo& f, const FieldSpan& s, std::string_view data);
FieldValue RawFieldValue(const FieldInfo& f, const FieldSpan& s, std::string_view image);

// The fields of packed record data; empty when the data does not fit the field list. At end of
// file the data is one 0x00 per field and every value is empty.
std::optional<std::vector<FieldValue>> UnpackFields(const std::vector<FieldInfo>& fields,
                                                    std::string_view data);
// The fields of a raw record image (deletion flag byte first).
std::optional<std::vector<FieldValue>> SplitRawRecord(const std::vector<FieldInfo>& fields,
                                                      std::string_view image);

// The value of a memo get answer (a packed value, plain or compressed); empty when the answer
// is none.
std::optional<std::string> UnpackMemoAnswer(std::string_view answer);

// Day numbers of the binary date forms (the Julian day number) and "YYYYMMDD" texts.
int32_t JulianFromDate(std::string_view yyyymmdd);  // 0 for a text that is no date
std::string DateFromJulian(int32_t julian);         // "" for 0

}  // namespace rilo::client
