/*
 * Presents one runtime work area as the NavArea that navigation and record encoding work on,
 * translating field types, key texts and values between the two sides. Moves, seeks, zap and pack
 * run through Check, which turns a driver status into a bool and keeps the failing one in status_.
 * Field layout, record length and record count are remembered after the first ask, so a view is
 * meant for a single request and not for keeping across several.
 */
#include "server/tables/areas/work_area_view.h"

#include <cstdio>

#include "runtime/item/date_format.h"
#include "runtime/item/num_format.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/driver_registry.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

// Keeps the trailing separator, so a file name can be appended directly: "data/cust.dbf" gives
// "data/". A bare file name gives an empty text, which leaves the appended name relative.
std::string Directory(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

}  // namespace

// The length matters only for 'T': 4 bytes hold a time alone, any other length a timestamp. A
// letter not listed gives kNone.
FieldCode rilo_FieldCodeOf(char type, uint16_t len) noexcept {
  switch (type) {
    case 'C':
      return FieldCode::kString;
    case 'L':
      return FieldCode::kLogical;
    case 'D':
      return FieldCode::kDate;
    case 'N':
      return FieldCode::kLong;
    case 'F':
      return FieldCode::kFloat;
    case 'I':
    case '2':
    case '4':
      return FieldCode::kInteger;
    case 'B':
    case '8':  // the 8-byte IEEE double of some desktop databases, stored like B
      return FieldCode::kDouble;
    case 'T':
      return len == 4 ? FieldCode::kTime : FieldCode::kTimestamp;
    case '@':
      return FieldCode::kTimestamp;
    case '=':
      return FieldCode::kModTime;
    case '^':
      return FieldCode::kRowVer;
    case '+':
      return FieldCode::kAutoInc;
    case 'Y':
      return FieldCode::kCurrency;
    case 'Z':
      return FieldCode::kCurDouble;
    case 'Q':
      return FieldCode::kVarLength;
    case 'M':
      return FieldCode::kMemo;
    case 'V':
      return FieldCode::kAny;
    case 'P':
      return FieldCode::kImage;
    case 'W':
      return FieldCode::kBlob;
    case 'G':
      return FieldCode::kOle;
  }
  return FieldCode::kNone;
}

// Converts a client's key text to the type the index compares. Nil means that no key could be made
// (an unsupported key type, or an empty logical key); Seek reports it as kBadKey, which the client
// sees as "-002".
Value rilo_KeyToItem(std::string_view key, char key_type) {
  switch (key_type) {
    case 'C':
      return Value::String(key);
    case 'D':
      return Value::Date(static_cast<int32_t>(runtime::item::Stod(key.substr(0, 8))));
    case 'L':
      if (key.empty()) return Value();
      return Value::Logical(key[0] == 'T');
    case 'N': {
      runtime::item::NumItem n = runtime::item::ParseVal(key);
      // A text such as "12" becomes an integer, while "12.50" becomes a double with 2 decimals. A
      // number parsed as a double stays one even without decimals.
      if (n.dec == 0 && !n.is_double) return Value::Integer(n.i, n.width);
      return Value::Double(n.AsDouble(), n.width, n.dec);
    }
    case 'T': {
      int64_t julian = 0, ms = 0;
      // Two timestamp notations are accepted; the second parser runs only when the first rejects
      // the text.
      if (!runtime::item::StrToTs(key, &julian, &ms)) runtime::item::Stot(key, &julian, &ms);
      return Value::Timestamp(static_cast<int32_t>(julian), static_cast<int32_t>(ms));
    }
    default:
      return Value();
  }
}

// A success leaves status_ untouched, so it may still hold an earlier failure: read it only after
// a call that returned false.
bool WorkAreaView::Check(rdd::DbStatus s) {
  if (s.ok()) return true;
  status_ = std::move(s);
  return false;
}

uint16_t WorkAreaView::FieldCount() { return area_->FieldCount(); }

EncodeField WorkAreaView::Field(uint16_t index) {
  // The codes are worked out once for the whole table, because the encoder may ask for the fields
  // again with each record of a read-ahead answer.
  if (fields_.empty()) {
    const uint16_t n = area_->FieldCount();
    fields_.reserve(n);
    for (uint16_t i = 0; i < n; ++i) {
      const rdd::FieldSpec& f = area_->Field(i);
      fields_.push_back({rilo_FieldCodeOf(f.type, f.len), f.len, f.flags});
    }
  }
  if (index < fields_.size()) return fields_[index];
  const rdd::FieldSpec& f = area_->Field(index);
  return {rilo_FieldCodeOf(f.type, f.len), f.len, f.flags};
}

// NULL tells the caller that the driver could not give the record. Unlike a failed move, this
// failure is not kept in status_.
const uint8_t* WorkAreaView::RecordImage() {
  auto r = area_->RecordBytes();
  return r.ok() ? r->data() : nullptr;
}

uint16_t WorkAreaView::RecordLength() {
  // The record buffer has the record's length; the table information (built with texts) is
  // asked only of an area that has no buffer.
  if (record_len_ == 0) {
    auto r = area_->RecordBytes();
    // 0 stands for "not asked yet" in record_len_, so an empty buffer must fall through to the
    // table information instead of being stored as a length.
    record_len_ = r.ok() && !r->empty() ? static_cast<uint16_t>(r->size()) : area_->Info().record_len;
  }
  return record_len_;
}
uint32_t WorkAreaView::RecNo() { return area_->RecNo(); }
bool WorkAreaView::Bof() { return area_->Bof(); }
bool WorkAreaView::Eof() { return area_->Eof(); }
bool WorkAreaView::Found() { return area_->Found(); }

uint32_t WorkAreaView::KnownRecCount() { return RereadRecCount(); }

uint32_t WorkAreaView::RereadRecCount() {
  // A view serves one request. A shared file may have grown since the last one, so the count
  // is read from the file at the first ask of the request; the records that follow in the same
  // answer carry that count (a read per record would cost a system call each).
  if (!count_known_) {
    auto r = area_->RecCount();
    // A failed count is taken as 0 and remembered like a real one, so the file is not asked again.
    known_count_ = r.ok() ? *r : 0;
    count_known_ = true;
  }
  return known_count_;
}

// 0 means no known position: at end of file, or when the index cannot tell. rilo_NavSkip moves a
// nonzero position on by the skip distance and leaves 0 alone. Without a current order the record
// number is the position, so record 7 is at 7.
uint32_t WorkAreaView::KeyPosition() {
  if (area_->Eof()) return 0;
  if (rdd::Order* o = area_->OrderAt(area_->CurrentOrder())) {
    auto r = o->KeyPosition(area_->RecNo());
    return r.ok() ? *r : 0;
  }
  return area_->RecNo();
}

// Counts in the same terms as KeyPosition: keys of the current order, or else records of the
// table, so that the two numbers can be shown together.
uint32_t WorkAreaView::KeyCount() {
  if (rdd::Order* o = area_->OrderAt(area_->CurrentOrder())) {
    auto r = o->KeyCount();
    return r.ok() ? *r : 0;
  }
  return KnownRecCount();
}

VariantValue WorkAreaView::Variant(uint16_t index) {
  VariantValue v;
  // The value and its formatted text live in members instead of locals, so text that refers to
  // them outlasts this call. The next call overwrites both; use one field's result before asking
  // for another. A failed read, or a type not handled below, returns v as it was constructed.
  variant_ = Value();
  if (!area_->GetValue(index, &variant_).ok()) return v;
  if (variant_.IsLogical()) {
    v.kind = VariantValue::Kind::kLogical;
    v.logical = variant_.AsLogical();
  } else if (variant_.IsDate()) {
    v.kind = VariantValue::Kind::kDate;
    variant_text_ = runtime::item::Dtos(variant_.Julian());
    v.text = variant_text_;
  } else if (variant_.IsString()) {
    v.kind = VariantValue::Kind::kString;
    v.text = variant_.Str();
  } else if (variant_.IsInteger() || variant_.IsDouble()) {
    v.kind = VariantValue::Kind::kNumber;
    runtime::item::NumItem n =
        variant_.IsDouble() ? runtime::item::NumItem::Dbl(variant_.AsDoubleRaw(), variant_.width(),
                                                          variant_.decimals())
                            : runtime::item::NumItem::Int(variant_.AsInteger(),
                                                          variant_.width() ? variant_.width() : 10);
    variant_text_ = runtime::item::FormatStr(n);
    v.text = variant_text_;
  }
  return v;
}

bool WorkAreaView::GoTo(uint32_t recno) { return Check(area_->GoTo(recno)); }
bool WorkAreaView::GoTop() { return Check(area_->GoTop()); }
bool WorkAreaView::GoBottom() { return Check(area_->GoBottom()); }
bool WorkAreaView::Skip(int64_t n) { return Check(area_->Skip(n)); }

bool WorkAreaView::HasCurrentOrder() { return area_->CurrentOrder() > 0; }

// The key type comes from the current order, so an order must be selected first; without one the
// result is kFailed. kDone says only that the driver raised no error, and whether the key matched
// is a separate question, answered by Found.
SeekOutcome WorkAreaView::Seek(std::string_view key, bool soft_seek, bool find_last) {
  rdd::Order* o = area_->OrderAt(area_->CurrentOrder());
  if (!o) return SeekOutcome::kFailed;
  Value v = rilo_KeyToItem(key, o->Desc().key_type);
  if (v.IsNil()) return SeekOutcome::kBadKey;
  return Check(area_->Seek(v, soft_seek, find_last)) ? SeekOutcome::kDone : SeekOutcome::kFailed;
}

bool WorkAreaView::Zap() { return Check(area_->Zap()); }
bool WorkAreaView::Pack() { return Check(area_->Pack()); }
bool WorkAreaView::ThreadDeleted() { return runtime::Thread().sets.deleted(); }

void WorkAreaView::SetThreadDeleted(bool on) { rilo_SetDeleted(on); }

size_t WorkAreaView::OrderCount() { return area_->OrderCount(); }
size_t WorkAreaView::ControllingOrder() { return area_->CurrentOrder(); }

// An order number that does not exist gives the default facts, not an error. For a table
// "data/cust.dbf" with the bag "cust" and the index format "cdx", full_path becomes
// "data/cust.cdx".
OrderFacts WorkAreaView::Facts(size_t n) {
  OrderFacts f;
  rdd::Order* o = area_->OrderAt(n);
  if (!o) return f;
  const rdd::OrderDesc& d = o->Desc();
  const rdd::DriverInfo& driver = area_->Driver();
  const rdd::TableInfo info = area_->Info();
  f.tag = d.tag;
  f.bag = d.bag;
  // The bags of a table live beside it under the data directory.
  f.full_path = Directory(info.file) + d.bag + "." + driver.index_format;
  f.key = d.key_expr;
  f.condition = d.for_expr;
  f.key_type = d.key_type;
  f.key_size = d.key_size;
  f.descending = d.descending;
  f.unique = d.unique;
  f.custom = d.custom;
  f.shared = info.shared;
  // These two formats hold several orders in one bag file.
  f.compound = driver.index_format == "cdx" || driver.index_format == "nsx";
  return f;
}

// Order 0 is the natural record order. The status is dropped, so the caller does not learn of a
// failure.
void WorkAreaView::SelectNaturalOrder() { (void)area_->SetOrder(0); }

bool WorkAreaView::DriverOpensProductionBag() { return rdd::StructuralOrders(area_->Driver()); }

TableFacts WorkAreaView::TableInformation() {
  TableFacts t;
  const rdd::DriverInfo& driver = area_->Driver();
  const rdd::TableInfo info = area_->Info();
  // The dot is added only when the driver names an index format; otherwise bag_ext keeps its
  // default and never becomes a lone ".".
  if (!driver.index_format.empty()) t.bag_ext = "." + driver.index_format;
  t.memo_ext = info.memo_ext;
  t.memo_type = static_cast<int>(info.memo_type);
  t.memo_version = 0;
  t.memo_block_size = static_cast<int>(info.memo_block_size);
  t.lock_scheme = static_cast<int>(info.lock_scheme);
  return t;
}

}  // namespace rilo::server
