/*
 * Converts between runtime values and the key bytes of an index, and translates index statuses,
 * lock schemes and codepages for the order template. When an order is created, KeyShapeOf fixes
 * the key type and length from one sample value. KeyFromValue then encodes record keys, seek
 * values and scopes to that shape, and ValueFromKey turns stored bytes back into a value. The
 * functions keep no state of their own.
 */
#include "runtime/rdd/cdx/tag_order.h"

#include <cmath>

#include "runtime/rdd/ntx/ntx_order.h"

namespace rilo::runtime::index {

rdd::DbStatus ToDbStatus(const IxStatus& st, std::string_view driver, std::string_view file) {
  // Corruption is the starting value, so kCorrupt and any code the switch does not name both
  // report it.
  uint16_t gen = rdd::kEgCorruption, sub = rdd::kEdbfCorrupt;
  switch (st.code()) {
    case IxCode::kOk:
      return {};
    case IxCode::kIo:
      gen = rdd::kEgRead, sub = rdd::kEdbfRead;
      break;
    case IxCode::kInvalid:
      gen = rdd::kEgArg, sub = rdd::kEdbfInvalidKey;
      break;
    case IxCode::kNotFound:
      gen = rdd::kEgNoOrder, sub = rdd::kEdbfInvalidOrder;
      break;
    case IxCode::kExists:
      gen = rdd::kEgCreate, sub = rdd::kEdbfCreateIndex;
      break;
    case IxCode::kLocked:
      gen = rdd::kEgLock, sub = rdd::kEdbfLock;
      break;
    case IxCode::kFull:
      gen = rdd::kEgLimit, sub = rdd::kEdbfLimitExceeded;
      break;
    case IxCode::kCorrupt:
      break;
  }
  rdd::DbStatus e = rdd::DbStatus::Make(gen, sub, driver, file);
  e.error().description = st.message();
  return e;
}

bool KeyFromValue(const Value& v, KeyType type, unsigned len, bool partial,
                  std::vector<uint8_t>* out) {
  // Callers reuse their buffers; clearing first means a type mismatch leaves no bytes of an
  // earlier key behind.
  out->clear();
  switch (type) {
    case KeyType::kCharacter: {
      if (!v.IsString()) return false;
      std::string_view s = v.Str();
      if (s.size() > len) s = s.substr(0, len);
      out->assign(s.begin(), s.end());
      // With len 5, "AB" stays two bytes when partial and so matches as a prefix; otherwise three
      // spaces follow it.
      if (!partial) out->resize(len, ' ');
      return true;
    }
    case KeyType::kNumeric:
      if (!v.IsNumeric()) return false;
      out->resize(8);
      EncodeDouble(v.AsNumber(), out->data());
      return true;
    case KeyType::kDate:
      if (!v.IsDateOrTime()) return false;
      out->resize(8);
      EncodeDouble(double(v.Julian()), out->data());
      return true;
    case KeyType::kTimestamp:
      if (!v.IsDateOrTime()) return false;
      out->resize(8);
      // Noon is 43200000 ms, which adds 0.5 to the day number.
      EncodeDouble(double(v.Julian()) + double(v.Millis()) / 86400000.0, out->data());
      return true;
    case KeyType::kLogical:
      if (!v.IsLogical()) return false;
      out->assign(1, v.AsLogical() ? 'T' : 'F');
      return true;
  }
  return false;
}

Value ValueFromKey(const uint8_t* key, KeyType type, unsigned len) {
  switch (type) {
    case KeyType::kCharacter:
      return Value::String(std::string_view(reinterpret_cast<const char*>(key), len));
    case KeyType::kNumeric:
      return Value::Double(DecodeDouble(key));
    case KeyType::kDate:
      return Value::Date(int32_t(DecodeDouble(key)));
    case KeyType::kTimestamp: {
      double d = DecodeDouble(key);
      int32_t jd = int32_t(std::floor(d));
      // Rounding matters: at day numbers in the millions a double holds the fraction only
      // approximately, and truncation could lose a millisecond.
      return Value::Timestamp(jd, int32_t(std::llround((d - jd) * 86400000.0)));
    }
    case KeyType::kLogical:
      return Value::Logical(key[0] == 'T');
  }
  return Value();
}

LockRange LockRangeFor(rdd::LockScheme scheme, LockRange fallback) {
  if (scheme == rdd::LockScheme::kDefault) return fallback;
  ntx::IndexLockRange r = ntx::IndexLockRangeFor(scheme);
  return LockRange{r.base, r.pool};
}

Collation CollationFor(std::string_view codepage) {
  const cdp::Codepage* cp = codepage.empty() ? nullptr : cdp::FindCodepage(codepage);
  if (!cp) cp = &cdp::DefaultCodepage();
  return Collation{cp->weight, cp->tiebreak};
}

bool KeyShapeOf(const Value& v, unsigned max_len, KeyType* type, unsigned* len) {
  if (v.IsString()) {
    // The sample's length becomes the width of the tag's keys, so an empty string gives none, and
    // an overlong one is refused rather than cut.
    if (v.IsMemo() || v.StrLen() == 0 || v.StrLen() > max_len) return false;
    *type = KeyType::kCharacter;
    *len = unsigned(v.StrLen());
  } else if (v.IsNumeric()) {
    *type = KeyType::kNumeric;
    *len = 8;
  } else if (v.IsDate()) {
    *type = KeyType::kDate;
    *len = 8;
  } else if (v.IsTimestamp()) {
    *type = KeyType::kTimestamp;
    *len = 8;
  } else if (v.IsLogical()) {
    *type = KeyType::kLogical;
    *len = 1;
  } else {
    return false;
  }
  return true;
}

}  // namespace rilo::runtime::index
