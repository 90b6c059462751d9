/*
 * Builds the text requests for one table, sends them over the Connection and turns the answers
 * into the current record held here. A request usually runs through Ask and Checked, which sort
 * out missing and error answers; where a record is expected, AskRecord and TakeRecord decode it
 * into the spare record and swap it in once its fields are located. Open has to succeed first,
 * because area_id_ goes into the later requests and zero means closed. Skip keeps the rest of its
 * answer in ahead_ and serves later calls from it until another request drops it.
 */
#include "client/table.h"

#include <charconv>
#include <strings.h>

namespace rilo::client {
namespace {

// Reads the ";"-ended field at *pos and moves past it; empty when no ";" is left.
std::optional<std::string_view> NextField(std::string_view a, size_t* pos) {
  // In "ab;;c" from 0 this gives "ab" and moves to 3, then gives an empty view, which is a present
  // but blank field. The last "c" has no ";" and gives nullopt, with *pos kept. The view points
  // into the answer, so it must not outlive it.
  const size_t e = a.find(';', *pos);
  if (e == std::string_view::npos) return std::nullopt;
  std::string_view f = a.substr(*pos, e - *pos);
  *pos = e + 1;
  return f;
}

// The whole text has to be one number that fits T: "12" reads, while "", "12x", " 12" and, for an
// unsigned T, "-1" are refused.
template <typename T>
bool ToNumber(std::string_view s, T* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The sizes are compared first because strncasecmp looks at a.size() characters only, so "NAME"
// would otherwise match "NAME2".
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The length goes in front as one raw byte, so "ABC" becomes 0x03 "ABC". Callers must refuse keys
// above 255 bytes first, as a longer size would wrap in that byte.
std::string Counted(std::string_view key) {
  return std::string(1, char(key.size())) + std::string(key);
}

}  // namespace

Table::Table(Connection& connection) : c_(connection) {}

// Close needs a round trip, so it is tried only while the connection is up; its result has nowhere
// to go.
Table::~Table() {
  if (is_open() && c_.connected()) Close();
}

// Returns false so that a caller can record an error and leave in one statement. It is const, with
// error_ mutable, so that Field can report too.
bool Table::Fail(ClientError e) const {
  error_ = std::move(e);
  return false;
}

bool Table::NeedOpen() {
  if (is_open()) return true;
  return Fail(UsageError("no table is open"));
}

// Area 3 and the letter 'g' give "g;3;", to which the caller adds the rest of the request.
std::string Table::Prefix(char letter) const {
  return std::string(1, letter) + ";" + std::to_string(area_id_) + ";";
}

// Returns a number taken from the connection, but not one the caller chose in OpenOptions, for
// which taken_area_ is 0. error_ is left alone, so an error set before or after survives.
void Table::Reset() {
  if (taken_area_) c_.ReleaseAreaNumber(taken_area_);
  taken_area_ = 0;
  area_id_ = 0;
  fields_.clear();
  orders_.clear();
  info_.clear();
  order_.clear();
  record_ = EncodedRecord();
  spans_.clear();
  values_stale_ = false;
  ahead_.clear();
  ahead_at_ = 0;
  ahead_step_ = 0;
}

// One request; an error answer or no answer leaves the error and gives nothing. Anything asked
// of the table ends the read-ahead: the records may have changed meanwhile.
std::optional<std::string> Table::Ask(const std::string& request) {
  ahead_.clear();
  return Checked(c_.Request(request));
}

// Also used on an answer fetched with Receive, as in UpdateUnlock. Passing here means no more than
// that an answer came and is no error answer; callers still test for "++++" or a leading "+".
std::optional<std::string> Table::Checked(std::optional<std::string> a) {
  if (!a) {
    Fail(TransportError(c_.error().empty() ? "no answer" : c_.error()));
    return std::nullopt;
  }
  if (IsErrorAnswer(*a)) {
    Fail(ParseErrorAnswer(*a));
    return std::nullopt;
  }
  ClearError();
  return a;
}

void Table::ClearError() {
  // Most calls find nothing to clear: an assignment of a whole error each time is not free.
  // Every error this library makes has a kind, so a kind of none is a clear error.
  if (error_) error_ = ClientError();
}

bool Table::TakeRecord(std::string_view answer, size_t* pos) {
  if (!DecodeRecordInto(answer, pos, &spare_record_))
    return Fail(ProtocolError("the answer carries no record", answer));
  return TakeSpareRecord(answer);
}

// The form is chosen by the connection's zip level and kept in raw_fields_, so Field later reads
// the bytes the way they were located. Record and spans must be swapped together, since the spans
// are offsets into that record's data. Until the swap nothing current has changed.
bool Table::TakeSpareRecord(std::string_view answer) {
  const bool raw = c_.zip_level() >= 0;
  const bool fits = raw ? LocateRawFields(fields_, spare_record_.data, &spare_spans_)
                        : LocatePackedFields(fields_, spare_record_.data, &spare_spans_);
  if (!fits) return Fail(ProtocolError("the record does not fit the table's fields", answer));
  std::swap(record_, spare_record_);
  std::swap(spans_, spare_spans_);
  raw_fields_ = raw;
  values_stale_ = false;
  return true;
}

bool Table::TakeRecord(std::string_view answer) {
  size_t pos = 1;  // behind the "+"
  return TakeRecord(answer, &pos);
}

bool Table::AskRecord(const std::string& request) {
  auto a = Ask(request);
  if (!a) return false;
  if (a->empty() || (*a)[0] != '+') return Fail(ProtocolError("unexpected answer", *a));
  return TakeRecord(*a);
}

// An empty list is just "0;", with no current-order number behind it. Otherwise that number comes
// next, followed by nine fields for each order.
bool Table::ReadOrderList(const std::string& a, size_t* pos) {
  auto count = NextField(a, pos);
  int n = 0;
  if (!count || !ToNumber(*count, &n) || n < 0) return false;
  orders_.clear();
  order_.clear();
  if (n == 0) return true;
  auto current = NextField(a, pos);
  int k = 0;
  if (!current || !ToNumber(*current, &k)) return false;
  for (int i = 0; i < n; ++i) {
    std::optional<std::string_view> f[9];
    for (auto& x : f) {
      x = NextField(a, pos);
      if (!x) return false;
    }
    OrderInfo o;
    // An empty field has to be refused here, as the marker is read from its first character:
    // "*CUST" gives production and the bag "CUST"; with another first character production is
    // false and that character is dropped as well.
    if (f[0]->empty()) return false;
    o.production = (*f[0])[0] == '*';
    o.bag = std::string(f[0]->substr(1));
    o.tag = std::string(*f[1]);
    o.key = std::string(*f[2]);
    o.condition = std::string(*f[3]);
    o.key_type = f[4]->empty() ? 'C' : (*f[4])[0];
    if (!ToNumber(*f[5], &o.key_size)) return false;
    o.descending = *f[6] == "T";
    o.unique = *f[7] == "T";
    o.custom = *f[8] == "T";
    orders_.push_back(std::move(o));
  }
  // The current order counts from 1, so 2 selects orders_[1]. Zero, or a number outside the list,
  // leaves order_ empty, which stands for natural order.
  if (k > 0 && size_t(k) <= orders_.size()) order_ = orders_[size_t(k) - 1].tag;
  return true;
}

// "+id;driver flag;six information fields;last update;field count;fields;orders;record".
bool Table::ParseOpenAnswer(const std::string& a) {
  if (a.empty() || a[0] != '+') return false;
  size_t pos = 1;
  auto id = NextField(a, &pos);
  uint32_t area = 0;
  // Zero is refused because is_open() takes an area_id_ of 0 as closed.
  if (!id || !ToNumber(*id, &area) || area == 0) return false;
  area_id_ = area;  // known from here on, so that a failed read can close it
  if (!NextField(a, &pos)) return false;  // driver flag
  for (int i = 0; i < 6; ++i) {
    auto f = NextField(a, &pos);
    if (!f) return false;
    info_.emplace_back(*f);
  }
  if (!NextField(a, &pos)) return false;  // last update
  auto count = NextField(a, &pos);
  int n = 0;
  if (!count || !ToNumber(*count, &n) || n < 0) return false;
  for (int i = 0; i < n; ++i) {
    // The initializers of one declaration run from left to right, which these reads rely on; as
    // arguments of a single call their order would be unspecified. "NAME;C;10;0;" gives a field of
    // type C with length 10 and no decimals.
    auto name = NextField(a, &pos), type = NextField(a, &pos), len = NextField(a, &pos),
         dec = NextField(a, &pos);
    FieldInfo f;
    if (!name || !type || !len || !dec || type->size() != 1 || !ToNumber(*len, &f.len) ||
        !ToNumber(*dec, &f.dec))
      return false;
    f.name = std::string(*name);
    f.type = (*type)[0];
    fields_.push_back(std::move(f));
  }
  if (!ReadOrderList(a, &pos)) return false;
  // The record must be read last, since its data can be located only with fields_ complete.
  return TakeRecord(a, &pos);
}

bool Table::Open(std::string_view file, const OpenOptions& o) {
  // A table still open is closed first, and if that fails it stays open and the new one is not
  // asked for.
  if (is_open() && !Close()) return false;
  if (file.empty() || file.find(';') != std::string_view::npos)
    return Fail(UsageError("a table name must not be empty or hold \";\""));
  // With o.area 5 the request carries 5 and taken is 0; with o.area 0 the connection hands out a
  // number, and taken remembers that it must be given back.
  const uint32_t area = o.area ? o.area : c_.TakeAreaNumber();
  const uint32_t taken = o.area ? 0 : area;
  std::string req = "O;" + std::string(file) + ";" + o.alias + ";" + (o.shared ? "T" : "F") +
                    (o.read_only ? "T" : "F") + ";" + o.codepage + ";" + o.driver + ";" +
                    std::to_string(area) + ";";
  auto a = Ask(req);
  if (!a) {
    if (taken) c_.ReleaseAreaNumber(taken);
    return false;
  }
  // Reset has to come before taken_area_ is set, because it would release the new number at once.
  Reset();
  taken_area_ = taken;
  if (!ParseOpenAnswer(*a)) {
    // The server has opened it: give the area back before reporting.
    if (area_id_) c_.Request("C;" + std::to_string(area_id_) + ";");
    // The cleanup request bypasses Ask and its answer is dropped, so the error reported is the
    // unreadable open answer.
    Reset();
    return Fail(ProtocolError("the open answer does not read", *a));
  }
  return true;
}

bool Table::Close() {
  if (!NeedOpen()) return false;
  auto a = Ask("C;" + std::to_string(area_id_) + ";");
  // A failed close keeps area_id_ and the rest, so the table still counts as open and Close can be
  // called again.
  if (!a) return false;
  Reset();
  return true;
}

int Table::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (SameName(fields_[i].name, name)) return int(i);
  return -1;
}

std::optional<FieldValue> Table::Field(size_t index) const {
  // After UpdateUnlock the bytes in record_ are those from before the write, so they are refused
  // until a record is taken again.
  if (values_stale_) {
    Fail(UsageError("the record was written and not read again: move to it first"));
    return std::nullopt;
  }
  // Messages count fields from 1: index 4 in a table of four fields reports "no field 5".
  if (index >= spans_.size()) {
    Fail(UsageError("no field " + std::to_string(index + 1)));
    return std::nullopt;
  }
  return raw_fields_ ? RawFieldValue(fields_[index], spans_[index], record_.data)
                     : PackedFieldValue(fields_[index], spans_[index], record_.data);
}

std::optional<FieldValue> Table::Field(std::string_view name) const {
  const int i = FieldIndex(name);
  if (i < 0) {
    Fail(UsageError("no field " + std::string(name)));
    return std::nullopt;
  }
  return Field(size_t(i));
}

// -1 and -2 stand where GoTo puts a record number; GoTo takes an unsigned one and so cannot
// produce them. The deleted flag is a raw byte, 0 or 1, not a digit.
bool Table::GoTop() {
  return NeedOpen() && AskRecord(Prefix('g') + "-1;" + DeletedFlag());
}

bool Table::GoBottom() {
  return NeedOpen() && AskRecord(Prefix('g') + "-2;" + DeletedFlag());
}

bool Table::GoTo(uint32_t recno) {
  return NeedOpen() && AskRecord(Prefix('g') + std::to_string(recno) + ";" + DeletedFlag());
}

bool Table::Skip(int n) {
  if (!NeedOpen()) return false;
  // Ask empties ahead_ but leaves ahead_at_, and the comparison with size() then fails, which is
  // enough to end the read-ahead. The step must match too: records read with Skip(1) do not serve
  // Skip(-1), which goes to the server.
  if (ahead_at_ < ahead_.size() && n == ahead_step_) {
    // The next read-ahead record, when the rest of the answer still holds one. One that does
    // not fit the fields is used up all the same.
    size_t pos = ahead_at_;
    if (DecodeRecordInto(ahead_, &pos, &spare_record_)) {
      ahead_at_ = pos;
      if (!TakeSpareRecord({})) return false;
      ClearError();
      return true;
    }
  }
  // The current record number is sent because records served from ahead_ may have moved this side
  // on since the last request.
  std::string req = Prefix('s') + std::to_string(n) + ";" + std::to_string(record_.recno) + ";";
  req.push_back(DeletedFlag());
  req += read_ahead_ ? ";T" : ";F";
  auto a = Ask(req);
  if (!a) return false;
  if (a->empty() || (*a)[0] != '+') return Fail(ProtocolError("unexpected answer", *a));
  size_t pos = 1;
  if (!TakeRecord(*a, &pos)) return false;
  // Stored only after the first record was taken, with ahead_at_ just behind it. If the answer
  // held one record, ahead_at_ equals the size and the next Skip asks again.
  ahead_ = std::move(*a);
  ahead_at_ = pos;
  ahead_step_ = n;
  return true;
}

bool Table::Seek(std::string_view key, bool soft, bool last) {
  if (!NeedOpen()) return false;
  if (key.size() > 255) return Fail(UsageError("a key is at most 255 bytes"));
  // The bits share one raw byte: hidden deleted records with a soft seek give 0x11, and last added
  // gives 0x31.
  char flags = DeletedFlag();
  if (soft) flags |= 0x10;
  if (last) flags |= 0x20;
  std::string req = Prefix('e');
  req.push_back(flags);
  req.push_back(' ');
  req += Counted(key);
  return AskRecord(req);
}

std::optional<uint32_t> Table::RecCount() {
  if (!NeedOpen()) return std::nullopt;
  auto a = Ask(Prefix('y'));
  if (!a) return std::nullopt;
  uint32_t n = 0;
  // "+120;" has 5 bytes, so the 3 behind the "+" are read as 120. The size test keeps at least one
  // character for the number. record_.reccount stays as the last record gave it.
  if (a->size() < 3 || (*a)[0] != '+' || a->back() != ';' ||
      !ToNumber(std::string_view(*a).substr(1, a->size() - 2), &n)) {
    Fail(ProtocolError("unexpected answer", *a));
    return std::nullopt;
  }
  return n;
}

// The record in the answer becomes the current one, even when recno named another. A negative
// timeout is sent as 0.
bool Table::LockRecord(uint32_t recno, int timeout_ms) {
  if (!NeedOpen()) return false;
  if (recno == 0) recno = record_.recno;
  return AskRecord(Prefix('l') + "r;" + std::to_string(recno) + ";" +
                   std::to_string(timeout_ms < 0 ? 0 : timeout_ms));
}

bool Table::UnlockRecord(uint32_t recno) {
  if (!NeedOpen()) return false;
  if (recno == 0) recno = record_.recno;
  auto a = Ask(Prefix('k') + "r;" + std::to_string(recno));
  if (!a) return false;
  if (*a != "++++") return TakeRecord(*a);  // tables with auto-maintained fields
  // The flag belongs to the current record, so unlocking another one leaves it. The mask is 0xFB:
  // flags 0x14 become 0x10.
  if (record_.recno == recno) record_.flags &= uint8_t(~kRecordLocked);
  return true;
}

bool Table::LockFile(int timeout_ms) {
  if (!NeedOpen()) return false;
  auto a = Ask(Prefix('l') + "f;0;" + std::to_string(timeout_ms < 0 ? 0 : timeout_ms));
  if (!a) return false;
  if (*a != "++++") return Fail(ProtocolError("unexpected answer", *a));
  return true;
}

bool Table::UnlockAll() {
  if (!NeedOpen()) return false;
  auto a = Ask(Prefix('k') + "f");
  if (!a) return false;
  if (*a != "++++") return TakeRecord(*a);
  record_.flags &= uint8_t(~kRecordLocked);
  return true;
}

std::optional<bool> Table::IsLocked(uint32_t recno) {
  if (!NeedOpen()) return std::nullopt;
  if (recno == 0) recno = record_.recno;
  auto a = Ask(Prefix('r') + std::to_string(recno));
  if (!a) return std::nullopt;
  if (*a == "+T;") return true;
  if (*a == "+F;") return false;
  Fail(ProtocolError("unexpected answer", *a));
  return std::nullopt;
}

// Runs before anything is sent, so a wrong name or value changes nothing on the server. Field
// numbers go out from 1, and a name given twice is written and counted twice.
bool Table::AppendValues(const Values& values, std::string* out, int* count) {
  *count = 0;
  for (const auto& [name, value] : values) {
    const int i = FieldIndex(name);
    if (i < 0) return Fail(UsageError("no field " + name));
    std::string why;
    if (!AppendFieldValue(fields_[size_t(i)], uint16_t(i + 1), fields_.size(), value, out, &why))
      return Fail(UsageError(why));
    ++*count;
  }
  return true;
}

// The field count, delete/recall code and values of an update, after its record part.
std::optional<std::string> Table::WriteBody(const Values& values, Mark mark) {
  if (!NeedOpen()) return std::nullopt;
  if (record_.eof()) {
    Fail(UsageError("no current record to update"));
    return std::nullopt;
  }
  std::string body;
  int count = 0;
  if (!AppendValues(values, &body, &count)) return std::nullopt;
  // Delete() has no values and so gives the body "0;1;", Recall() "0;2;".
  const char code = mark == Mark::kDelete ? '1' : mark == Mark::kRecall ? '2' : '0';
  return std::to_string(count) + ";" + code + ";" + body;
}

// A false result does not prove that nothing was written: the update may have been accepted and
// the reading back have failed.
bool Table::Update(const Values& values, Mark mark) {
  auto body = WriteBody(values, mark);
  if (!body) return false;
  const uint32_t recno = record_.recno;
  auto a = Ask(Prefix('u') + std::to_string(recno) + ";" + *body);
  if (!a) return false;
  if (*a != "++++") return Fail(ProtocolError("unexpected answer", *a));
  // Read the record back: the server may have filled fields, and the flags changed.
  return GoTo(recno);
}

bool Table::UpdateUnlock(const Values& values, Mark mark) {
  auto body = WriteBody(values, mark);
  if (!body) return false;
  const uint32_t recno = record_.recno;
  // Record part: a blank, then the number: the record's lock is released after the commit.
  auto a = Ask(Prefix('x') + " " + std::to_string(recno) + ";" + *body);
  // One request brings two answers, and both must be taken off the connection, or the next request
  // would read the leftover one as its own.
  if (!a || *a != "++++") {
    // A refused update is answered once more, by the unlock that follows it regardless.
    ClientError refused = a ? ProtocolError("unexpected answer", *a) : error_;
    // After a transport error no second answer is waited for. The result skips Checked so that the
    // refusal stays the reported error.
    if (refused.kind != ErrorKind::kTransport) (void)c_.Receive();
    return Fail(std::move(refused));
  }
  // The update has been accepted by now, so a failure from here on concerns the unlock or its
  // answer.
  auto u = Checked(c_.Receive());  // the unlock's answer
  if (!u) return false;
  record_.flags &= uint8_t(~kRecordLocked);
  if (*u == "++++") {
    // Number and position in record_ stay usable, so Skip can go on from here; only the field
    // values are barred.
    values_stale_ = true;
    return true;
  }
  return TakeRecord(*u);  // tables with auto-maintained fields
}

// No current record is needed, unlike for an update. Without values in area 3 the request is
// "a;3;0;0;0;".
std::optional<uint32_t> Table::Append(const Values& values) {
  if (!NeedOpen()) return std::nullopt;
  std::string body;
  int count = 0;
  if (!AppendValues(values, &body, &count)) return std::nullopt;
  // Record part "0": no unlock first, and the new record in the answer.
  if (!AskRecord(Prefix('a') + "0;" + std::to_string(count) + ";0;" + body)) return std::nullopt;
  return record_.recno;
}

bool Table::Flush() {
  if (!NeedOpen()) return false;
  auto a = Ask(Prefix('f') + std::to_string(record_.recno));
  if (!a) return false;
  if (*a != "++++") return TakeRecord(*a);
  return true;
}

// Gives the field's number counted from 1, as the memo requests send it, or -1 with the error set.
// A recno of 0 means no record has been read.
int Table::MemoField(std::string_view name) {
  const int i = FieldIndex(name);
  if (i < 0) {
    Fail(UsageError("no field " + std::string(name)));
    return -1;
  }
  if (record_.eof() || record_.recno == 0) {
    Fail(UsageError("no current record"));
    return -1;
  }
  return i + 1;
}

std::optional<std::string> Table::MemoGet(std::string_view field) {
  if (!NeedOpen()) return std::nullopt;
  const int n = MemoField(field);
  if (n < 0) return std::nullopt;
  // Ask would test for an error answer before the value could be read, so the request goes out
  // directly and the read-ahead is ended by hand.
  ahead_.clear();
  auto a = c_.Request(Prefix('m') + "g;" + std::to_string(record_.recno) + ";" +
                      std::to_string(n) + ";");
  if (!a) {
    Fail(TransportError(c_.error().empty() ? "no answer" : c_.error()));
    return std::nullopt;
  }
  // The answer is the packed value without a "+"; a length whose first byte is "-" is a value
  // too, so the value is read first.
  if (auto v = UnpackMemoAnswer(*a)) {
    error_ = ClientError();
    return v;
  }
  Fail(IsErrorAnswer(*a) ? ParseErrorAnswer(*a) : ProtocolError("unexpected answer", *a));
  return std::nullopt;
}

bool Table::MemoPut(std::string_view field, std::string_view value) {
  if (!NeedOpen()) return false;
  const int n = MemoField(field);
  if (n < 0) return false;
  std::string req = Prefix('m') + "p;" + std::to_string(record_.recno) + ";" +
                    std::to_string(n) + ";";
  req.push_back('\x04');
  // The length goes low byte first: 300 bytes are sent as 2C 01 00 00. The value follows as it is,
  // with ";" or zero bytes unescaped.
  for (int i = 0; i < 4; ++i) req.push_back(char((value.size() >> (8 * i)) & 0xFF));
  req += value;
  auto a = Ask(req);
  if (!a) return false;
  if (*a != "++++") return Fail(ProtocolError("unexpected answer", *a));
  // record_ is not read again, so the memo field keeps the bytes it had until the next move.
  return true;
}

bool Table::SetOrder(std::string_view tag) {
  if (!NeedOpen()) return false;
  // The tag is sent as the order list spells it, whatever case the caller used. An empty tag skips
  // the lookup and sends an empty name.
  std::string name;
  if (!tag.empty()) {
    for (const OrderInfo& o : orders_)
      if (SameName(o.tag, tag)) name = o.tag;
    if (name.empty()) return Fail(UsageError("no order " + std::string(tag)));
  }
  if (!AskRecord(Prefix('o') + "11;" + name + ";" + std::to_string(record_.recno) + ";" +
                 DeletedFlag() + ";0;"))
    return false;
  // Set after the server's answer, so a refused change leaves the old order in place.
  order_ = name;
  return true;
}

bool Table::SetScope(std::string_view top, std::string_view bottom) {
  if (!NeedOpen()) return false;
  if (order_.empty()) return Fail(UsageError("a scope needs a current order"));
  if (top.size() > 255 || bottom.size() > 255) return Fail(UsageError("a key is at most 255 bytes"));
  const std::string tag = order_;
  // 39 and 40 set the top and bottom scope, 41 and 42 clear them.
  for (auto [code, key] : {std::pair{39, top}, std::pair{40, bottom}}) {
    // code is a copy, so adding 2 turns 39 into 41 or 40 into 42 for this round alone. The sides
    // are separate requests: if the second fails, the first stays in force. Neither moves the
    // current record.
    if (key.empty()) code += 2;
    auto a = Ask(Prefix('d') + std::to_string(code) + ";" + tag + ";" + Counted(key));
    if (!a) return false;
    if (*a != "++++") return Fail(ProtocolError("unexpected answer", *a));
  }
  return true;
}

bool Table::ClearScope() {
  if (!NeedOpen()) return false;
  // SetScope refuses to work without a current order, so here nothing is sent and the call
  // succeeds.
  if (order_.empty()) return true;
  auto a = Ask(Prefix('d') + "110;" + order_ + ";" + Counted(""));
  if (!a) return false;
  if (*a != "++++") return Fail(ProtocolError("unexpected answer", *a));
  return true;
}

FilterResult Table::SetFilter(std::string_view expression, bool forced) {
  if (!NeedOpen()) return FilterResult::kFailed;
  auto a = Ask(Prefix('i') + (forced ? "T" : "F") + ";" + std::string(expression));
  if (!a) return FilterResult::kFailed;
  if (*a == "++++") return FilterResult::kServer;
  // This is no error: the caller has to test the records itself, as nothing here evaluates the
  // expression. Neither result refreshes the current record.
  if (*a == "+---") return FilterResult::kClient;
  Fail(ProtocolError("unexpected answer", *a));
  return FilterResult::kFailed;
}

}  // namespace rilo::client
