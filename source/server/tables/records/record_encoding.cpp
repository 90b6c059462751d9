/*
 * Turns the record a work area stands on into one length-prefixed byte string, appended to the
 * caller's buffer. The encoder asks a RecordSource for state, image and fields, then writes flags,
 * record number, data, record count and optional key figures in that order. Unless the raw image
 * goes out or the area is at EOF, one pointer walks the image field by field while PackField picks
 * the form for each type. The length is written last, into bytes kept free at the front.
 */
#include "server/tables/records/record_encoding.h"

#include "server/tables/lists.h"
#include "server/tables/tables_config.h"

namespace rilo::server {

namespace {

void PutLe32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  out.append(b, 4);
}

// Length bytes depend on the declared len, not on the trimmed size. A 300-byte field holding 260
// characters gives 02 04 01 and the text; a blank one gives 01 00, since the do loop runs at least
// once.
void PackString(std::string& out, const uint8_t* p, uint16_t len, uint16_t flags) {
  size_t n = len;
  if (flags == 0)
    while (n > 0 && p[n - 1] == ' ') --n;
  if (len <= 255) {
    out.push_back(static_cast<char>(n));
  } else {
    char digits[4];
    int k = 0;
    size_t v = n;
    do {
      digits[k++] = static_cast<char>(v & 0xFF);
      v >>= 8;
    } while (v != 0);
    out.push_back(static_cast<char>(k));
    out.append(digits, k);
  }
  out.append(reinterpret_cast<const char*>(p), n);
}

void PackNumber(std::string& out, const uint8_t* p, uint16_t len) {
  uint16_t start = 0;
  while (start < len && p[start] == ' ') ++start;
  // Must come before the zero test: with no characters left, that loop would not run and a blank
  // number would go out as zero.
  if (start == len) {  // all blank
    out.push_back(1);
    out.push_back(' ');
    return;
  }
  // A sign counts as a nonzero character, so "0.00" shrinks to one byte but "-0.00" is sent as
  // text.
  bool zero = true;
  for (uint16_t i = start; i < len && zero; ++i) zero = (p[i] == '0' || p[i] == '.');
  if (zero) {
    out.push_back(0);
    return;
  }
  out.push_back(static_cast<char>(len - start));
  out.append(reinterpret_cast<const char*>(p + start), len - start);
}

void PackVariant(std::string& out, RecordSource& src, uint16_t index, const uint8_t* p,
                 uint16_t len) {
  if (len <= 4) {
    out.append(reinterpret_cast<const char*>(p), len);
    return;
  }
  VariantValue v = src.Variant(index);
  switch (v.kind) {
    case VariantValue::Kind::kLogical:
      out.push_back('L');
      out.push_back(v.logical ? 'T' : 'F');
      break;
    case VariantValue::Kind::kDate:
      out.push_back('D');
      out.append(v.text.substr(0, 8));
      if (v.text.size() < 8) out.append(8 - v.text.size(), ' ');
      break;
    case VariantValue::Kind::kString:
      // Keeps the packed string within the field's own length: with len 10, 7 bytes fit (3 + 7 =
      // 10), while 8 bytes send only the mark.
      if (v.text.size() + 2 < len) {
        out.push_back('C');
        out.push_back(static_cast<char>(v.text.size() & 0xFF));
        out.push_back(static_cast<char>(v.text.size() >> 8));
        out.append(v.text);
      } else {
        out.push_back('!');
      }
      break;
    case VariantValue::Kind::kNumber: {
      std::string_view t = v.text;
      while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\r' || t[0] == '\n'))
        t.remove_prefix(1);
      // The length goes out in one byte, so longer text is cut to what that byte can count. The
      // closing NUL is not included in it.
      if (t.size() > 255) t = t.substr(0, 255);
      out.push_back('N');
      out.push_back(static_cast<char>(t.size()));
      out.append(t);
      out.push_back('\0');
      break;
    }
    default:
      out.push_back('U');
  }
}

void PackField(std::string& out, RecordSource& src, uint16_t index, const EncodeField& f,
               const uint8_t* p) {
  switch (f.code) {
    case FieldCode::kString:
      PackString(out, p, f.len, f.flags);
      break;
    case FieldCode::kLogical:
      if (f.len) out.push_back(static_cast<char>(p[0]));
      break;
    case FieldCode::kDate:
      // The signed compare also takes bytes from 0x80 up as an empty date. Other lengths skip the
      // test and are copied whole.
      if (f.len == 8 && static_cast<int8_t>(p[0]) <= 0x20) {
        out.push_back(0);
      } else {
        out.append(reinterpret_cast<const char*>(p), f.len);
      }
      break;
    case FieldCode::kLong:
    case FieldCode::kFloat:
      PackNumber(out, p, f.len);
      break;
    case FieldCode::kInteger:
    case FieldCode::kDouble:
    case FieldCode::kTime:
    case FieldCode::kTimestamp:
    case FieldCode::kModTime:
    case FieldCode::kRowVer:
    case FieldCode::kAutoInc:
    case FieldCode::kCurrency:
    case FieldCode::kCurDouble:
      out.append(reinterpret_cast<const char*>(p), f.len);
      break;
    case FieldCode::kMemo:
    case FieldCode::kImage:
    case FieldCode::kBlob:
    case FieldCode::kOle:
      if (f.len == 4) {
        out.append(reinterpret_cast<const char*>(p), 4);
      } else {
        // Only the last byte decides, and the reference itself is not sent. Testing for length 0
        // first prevents a read before the field.
        out.push_back((f.len == 0 || p[f.len - 1] == ' ') ? '\0' : '1');
      }
      break;
    case FieldCode::kAny:
      PackVariant(out, src, index, p, f.len);
      break;
    default:  // no field, Q fields and unknown codes write nothing
      break;
  }
}

// Tables that are not lent are looked up in the table's list through the locking search; otherwise
// the area's own list is searched without it. No area means not locked.
bool LockedByArea(const AREASTRU* area, uint32_t recno) noexcept {
  if (!area) return false;
  TABLESTRU* table = area->pTStru;
  if (table && !rilo_IsLentTable(table->bMemIO != 0)) {
    return rilo_ListFindLocked(&table->LocksList, recno) != 0;
  }
  // A lent area's own list is changed only by this connection's thread.
  return rilo_ListFind(const_cast<LISTSTRU*>(&area->LocksList), recno) != 0;
}

}  // namespace

size_t rilo_EncodeRecord(const EncodeContext& ctx, RecordSource& src, std::string& out,
                         uint32_t* key_pos_cache) {
  const uint16_t fields = src.FieldCount();
  if (fields == 0) return 0;
  const size_t start = out.size();
  const uint8_t* image = src.RecordImage();
  const uint32_t recno = src.RecNo();

  uint32_t reccount;
  const TABLESTRU* table = ctx.area ? ctx.area->pTStru : nullptr;
  // A cached key position takes precedence over the shared-table test, so such a call never
  // rereads the count.
  if (key_pos_cache && *key_pos_cache) {
    reccount = src.KnownRecCount();
  } else if (rilo_TablesConfig().share_tables && table && table->bShared) {
    reccount = src.RereadRecCount();
  } else {
    reccount = src.KnownRecCount();
  }

  const bool eof = src.Eof();
  uint8_t flags = 0x40;
  if (src.Bof()) flags |= 0x01;
  if (eof) {
    flags |= 0x02;
  } else {
    if (LockedByArea(ctx.area, recno)) flags |= 0x04;
    if (image && image[0] == '*') flags |= 0x08;
    if (src.Found()) flags |= 0x10;
  }

  // Room for the length, unknown until everything is packed.
  out.append(3, '\0');
  out.push_back(static_cast<char>(flags));
  PutLe32(out, recno);
  out.push_back(';');
  // Tested before EOF, so raw mode sends the image there too.
  if (ctx.zip_record >= 0) {
    out.append(reinterpret_cast<const char*>(image), src.RecordLength());
  } else if (eof) {
    out.append(fields, '\0');
  } else {
    // Skips the deletion flag. The pointer then advances by stored length, not packed size, even
    // past fields that write nothing.
    const uint8_t* p = image + 1;
    for (uint16_t i = 0; i < fields; ++i) {
      EncodeField f = src.Field(i);
      PackField(out, src, i, f, p);
      p += f.len;
    }
  }
  out.push_back(';');
  PutLe32(out, reccount);
  if (ctx.send_key_pos) {
    uint32_t pos;
    // Zero means not yet known, so a driver answer of 0 is asked for again next time.
    if (key_pos_cache && *key_pos_cache) {
      pos = *key_pos_cache;
    } else {
      pos = src.KeyPosition();
      if (key_pos_cache) *key_pos_cache = pos;
    }
    out.push_back('%');
    PutLe32(out, pos);
  }
  if (ctx.send_key_count) {
    out.push_back('$');
    PutLe32(out, src.KeyCount());
  }
  if (!ctx.send_key_pos && !ctx.send_key_count) out.push_back('#');

  const size_t total = out.size() - start;
  const size_t body = total - 3;
  // Offsets count from start because out may already hold data, such as the leading "+". A body of
  // 300 bytes is stored as 2C 01 00.
  out[start] = static_cast<char>(body & 0xFF);
  out[start + 1] = static_cast<char>((body >> 8) & 0xFF);
  out[start + 2] = static_cast<char>((body >> 16) & 0xFF);
  return total;
}

std::string rilo_EncodeRecordAlloc(const EncodeContext& ctx, RecordSource& src) {
  std::string out;
  out.reserve(rilo_EncodeBound(src.RecordLength(), src.FieldCount()));
  out.push_back('+');
  // Clearing drops the "+" too, so callers can test for empty. The reserve only saves
  // reallocations.
  if (rilo_EncodeRecord(ctx, src, out) == 0) out.clear();
  return out;
}

}  // namespace rilo::server
