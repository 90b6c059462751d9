/*
 * Turns the text of a transfer request into the runtime's transfer record. FieldReader cuts the
 * text at each ";", small helpers read numbers, switches and pairs, and the first missing ";" ends
 * the parse with what was read so far. The end pointer shows the caller where the transfer part
 * stops, and rilo_TransFieldsValid then compares the field numbers with the real structures, which
 * the parsers do not do.
 */
#include "server/tables/trans_info.h"

#include "runtime/rdd/area_table.h"
#include "server/tables/eval/expressions.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

// Reads the ";"-ended fields of a text one by one.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}
  // The next field, false when its ";" is missing (the reader then stops for good).
  bool Next(std::string_view* field) {
    if (stopped_) return false;
    const size_t semi = text_.find(';', pos_);
    if (semi == std::string_view::npos) {
      stopped_ = true;
      return false;
    }
    *field = text_.substr(pos_, semi - pos_);
    pos_ = semi + 1;
    return true;
  }
  // Just behind the last ";" consumed; a failed Next does not move it.
  size_t pos() const noexcept { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool stopped_ = false;
};

// The leading decimal digits of a field (an optional sign first); 0 when there are none.
int64_t LeadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Once the value reaches 2^40 further digits are skipped, not added, so v stays below about
    // 1.1e13 and cannot overflow.
    if (v < (int64_t{1} << 40)) v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

bool Switch(std::string_view s) { return !s.empty() && s[0] == 'T'; }

// A field number from 1 as the 0-based index the runtime takes (0 names no field: 0xFFFF).
uint16_t FieldIndex(int64_t n) {
  // Field 1 becomes 0 and field 65535 becomes 0xFFFE, so no valid number collides with the 0xFFFF
  // marker.
  return n >= 1 && n <= 0xFFFF ? static_cast<uint16_t>(n - 1) : uint16_t{0xFFFF};
}

// "a,b": the two numbers (b 0 without ",").
void Pair(std::string_view s, int64_t* a, int64_t* b) {
  const size_t comma = s.find(',');
  *a = LeadingNumber(s.substr(0, comma));
  *b = comma == std::string_view::npos ? 0 : LeadingNumber(s.substr(comma + 1));
}

}  // namespace

TransParse rilo_ParseTransInfo(USERSTRU* user, rdd::TransferInfo* info, std::string_view text,
                               rdd::WorkArea* source, rdd::WorkArea* dest) {
  TransParse out;
  *info = rdd::TransferInfo{};
  info->source = source;
  info->dest = dest;
  // A null pointer means the text is absent and leaves end null; an empty but present text gives
  // an end at its start.
  if (text.data() == nullptr) return out;
  FieldReader r(text);
  std::string_view f;
  auto done = [&] {
    out.end = text.data() + r.pos();
    return out;
  };
  rdd::ScopeInfo& s = info->scope;
  if (!r.Next(&f)) return done();
  if (!f.empty()) {
    // The source area is in focus while the text compiles, and the guard gives the focus up at the
    // end of this block.
    auto focus = rdd::FocusOn(*source);
    s.for_block = rilo_CompileBlock(user, f);
    out.has_for = true;
  }
  if (!r.Next(&f)) return done();
  if (!f.empty()) {
    auto focus = rdd::FocusOn(*source);
    s.while_block = rilo_CompileBlock(user, f);
    out.has_while = true;
  }
  if (!r.Next(&f)) return done();
  s.next = LeadingNumber(f);
  if (!r.Next(&f)) return done();
  const int64_t record = LeadingNumber(f);
  // A record number that does not fit 32 bits counts as none instead of being cut to another
  // record.
  s.record = record > 0 && record <= 0xFFFFFFFFLL ? static_cast<uint32_t>(record) : 0;
  // The array order is the order of the fields in the text.
  bool* switches[] = {&s.rest,     &s.ignore_filter,     &s.include_deleted, &s.last,
                      &s.ignore_duplicates, &s.backward, &s.optimized};
  for (bool* sw : switches) {
    if (!r.Next(&f)) return done();
    *sw = Switch(f);
  }
  if (!r.Next(&f)) return done();
  info->flags = static_cast<uint16_t>(LeadingNumber(f));
  if (!r.Next(&f)) return done();
  const int64_t count = LeadingNumber(f);
  // A count above 65535 reads no pairs at all. "2;1,1;3,2;" gives the pairs (0,0) and (2,1).
  for (int64_t i = 0; i < count && count <= 0xFFFF; ++i) {
    if (!r.Next(&f)) return done();
    int64_t a = 0, b = 0;
    Pair(f, &a, &b);
    info->items.push_back({FieldIndex(a), FieldIndex(b)});
  }
  return done();
}

std::vector<rdd::SortItem> rilo_ParseSortItems(std::string_view text) {
  std::vector<rdd::SortItem> items;
  FieldReader r(text);
  std::string_view f;
  if (!r.Next(&f)) return items;
  const int64_t count = LeadingNumber(f);
  for (int64_t i = 0; i < count && count <= 0xFFFF; ++i) {
    if (!r.Next(&f)) break;
    int64_t a = 0, b = 0;
    Pair(f, &a, &b);
    // Only the first number is a field; the second holds flags and is taken over unshifted.
    items.push_back({FieldIndex(a), static_cast<uint16_t>(b)});
  }
  return items;
}

// Needs both areas set in info. The 0xFFFF marker fails here because an index must be below the
// field count.
bool rilo_TransFieldsValid(const rdd::TransferInfo& info, const std::vector<rdd::SortItem>& items) {
  for (const auto& it : info.items) {
    if (it.source >= info.source->FieldCount() || it.dest >= info.dest->FieldCount()) return false;
  }
  for (const auto& it : items) {
    if (it.field >= info.source->FieldCount()) return false;
  }
  return true;
}

}  // namespace rilo::server
