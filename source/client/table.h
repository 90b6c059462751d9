// The table API: one table opened on a server through a logged-in Connection, with the
// position, the current record and its fields kept on this side. Moves (go top/bottom, goto,
// skip with read-ahead, seek), locks, writes (update, delete, recall, append), memos, orders,
// scopes and filters are the server's requests; every answer that carries a record refreshes
// the current record.
//   Table t(connection);
//   if (!t.Open("customers")) puts(t.error().message.c_str());
//   for (t.GoTop(); !t.eof(); t.Skip()) puts(t.Field("NAME")->Text().c_str());
// The connection must not have a second channel: the server answers quiet successes (close,
// unlock, update) only on connections without one.
// Owns: the table's field list, order list, current record and read-ahead records; not the
// Connection, which must outlive it.  Threads: one thread at a time, like its Connection.
// Layer: client.
//
// Errors: calls that can fail return false or an empty optional and leave a ClientError in
// error(); a successful call clears it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client_error.h"
#include "client/connection.h"
#include "client/field_writer.h"
#include "client/record_decoder.h"

namespace rilo::client {

struct OpenOptions {
  std::string alias;     // empty: made from the file name by the server
  bool shared = true;
  bool read_only = false;
  std::string codepage;  // empty: the connection's
  std::string driver;    // "DBFCDX", "DBFNTX", "SIXCDX", "DBFNSX"; empty: the server's default
  uint32_t area = 0;     // the client's work-area number; 0: the connection's next one
};

// One order of the open table, as the order list of the open answer gives it.
struct OrderInfo {
  bool production = false;  // the bag is the table's production bag
  std::string bag;
  std::string tag;
  std::string key;
  std::string condition;
  char key_type = 'C';
  int key_size = 0;
  bool descending = false;
  bool unique = false;
  bool custom = false;
};

// The answer of a setfilter request.
enum class FilterResult {
  kServer,  // the server filters the table for this connection
  kClient,  // the server leaves the filter to the client ("+---")
  kFailed,  // refused; see error()
};

// Delete/recall mark sent with an update.
enum class Mark { kKeep, kDelete, kRecall };

class Table {
 public:
  explicit Table(Connection& connection);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  bool Open(std::string_view file, const OpenOptions& options = {});
  bool Close();
  bool is_open() const { return area_id_ != 0; }

  // The answer's structure.
  uint32_t area_id() const { return area_id_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }
  // The 0-based index of a field (names compared without regard to case); -1 when none.
  int FieldIndex(std::string_view name) const;
  const std::vector<OrderInfo>& orders() const { return orders_; }
  // The current order's tag, "" for natural order.
  const std::string& order() const { return order_; }
  // The six table-information fields of the open answer (bag and memo extension, memo type,
  // memo version, memo block size, lock scheme).
  const std::vector<std::string>& table_info() const { return info_; }

  // Moves. SET DELETED travels with them; see SetDeletedHidden.
  bool GoTop();
  bool GoBottom();
  bool GoTo(uint32_t recno);
  // Skips n records in the current order. With read-ahead the server sends the next records of
  // the same step with the first, and the following Skip calls of the same distance take them
  // from here without a round trip (until anything else is asked of the table).
  bool Skip(int n = 1);
  // Seeks a key of the current order (the key in the order's form: text for C keys, YYYYMMDD
  // for D keys, the number as text for N keys, "T"/"F" for L keys).
  bool Seek(std::string_view key, bool soft = false, bool last = false);
  void SetReadAhead(bool on) { read_ahead_ = on; }
  void SetDeletedHidden(bool on) { deleted_hidden_ = on; }

  // The current record.
  const EncodedRecord& record() const { return record_; }
  uint32_t recno() const { return record_.recno; }
  uint32_t reccount() const { return record_.reccount; }
  bool bof() const { return record_.bof(); }
  bool eof() const { return record_.eof(); }
  bool found() const { return record_.found(); }
  bool deleted() const { return record_.deleted(); }
  bool locked() const { return record_.locked(); }
  // A field of the current record; empty (with error()) for an unknown field.
  std::optional<FieldValue> Field(std::string_view name) const;
  std::optional<FieldValue> Field(size_t index) const;
  // The record count as the server has it now ("y").
  std::optional<uint32_t> RecCount();

  // Locks. recno 0 means the current record.
  bool LockRecord(uint32_t recno = 0, int timeout_ms = 0);
  bool UnlockRecord(uint32_t recno = 0);
  bool LockFile(int timeout_ms = 0);
  bool UnlockAll();
  std::optional<bool> IsLocked(uint32_t recno = 0);

  // Writes. An update changes the current record, which must be locked on a shared table
  // (or the file lock held); the record is read again afterwards.
  using Values = std::vector<std::pair<std::string, WriteValue>>;
  bool Update(const Values& values, Mark mark = Mark::kKeep);
  // Update, commit and release of the current record's lock in one request ("x"; the server
  // answers the update, then the unlock). The record is not read again: on tables with
  // auto-maintained fields the unlock answers it; elsewhere its fields are not known until the
  // next move, and Field() refuses until then.
  bool UpdateUnlock(const Values& values, Mark mark = Mark::kKeep);
  bool Delete() { return Update({}, Mark::kDelete); }
  bool Recall() { return Update({}, Mark::kRecall); }
  // Appends a record with the values and makes it current; it stays locked by this
  // connection. The result is its record number.
  std::optional<uint32_t> Append(const Values& values = {});
  // Commits the table's changes on the server ("f").
  bool Flush();

  // Memos of the current record.
  std::optional<std::string> MemoGet(std::string_view field);
  bool MemoPut(std::string_view field, std::string_view value);

  // Orders: a tag of the order list, "" for natural order. The current record stays.
  bool SetOrder(std::string_view tag);
  // Scope of the current order (keys in the order's form, as for Seek); an empty key leaves
  // that side open.
  bool SetScope(std::string_view top, std::string_view bottom);
  bool ClearScope();
  // A filter expression in the server's expression language; "" removes the filter. forced
  // asks the server to filter even when its check of the text would leave it to the client.
  FilterResult SetFilter(std::string_view expression, bool forced = false);

  const ClientError& error() const { return error_; }

 private:
  std::optional<std::string> Ask(const std::string& request);
  bool AskRecord(const std::string& request);
  // Makes the encoding at *pos of answer the current record and moves *pos past it.
  bool TakeRecord(std::string_view answer, size_t* pos);
  bool TakeRecord(std::string_view answer);  // the encoding behind the "+"
  // Makes spare_record_ current when it fits the fields (answer: for the error).
  bool TakeSpareRecord(std::string_view answer);
  void ClearError();
  std::optional<std::string> WriteBody(const Values& values, Mark mark);
  std::optional<std::string> Checked(std::optional<std::string> answer);
  bool Fail(ClientError e) const;
  bool NeedOpen();
  std::string Prefix(char letter) const;
  char DeletedFlag() const { return deleted_hidden_ ? '\x01' : '\0'; }
  bool AppendValues(const Values& values, std::string* out, int* count);
  int MemoField(std::string_view name);
  bool ParseOpenAnswer(const std::string& answer);
  bool ReadOrderList(const std::string& answer, size_t* pos);
  void Reset();

  Connection& c_;
  uint32_t area_id_ = 0;
  uint32_t taken_area_ = 0;  // the work-area number taken from the connection, 0 when none
  std::vector<FieldInfo> fields_;
  std::vector<OrderInfo> orders_;
  std::vector<std::string> info_;
  std::string order_;
  // The current record, with where its fields lie in its data; a field's value is made when
  // it is asked for. The spare record and spans take the next record, so a move that fails
  // leaves the current one, and the buffers are reused from record to record.
  EncodedRecord record_;
  std::vector<FieldSpan> spans_;
  EncodedRecord spare_record_;
  std::vector<FieldSpan> spare_spans_;
  bool raw_fields_ = false;  // record_.data is a raw record image (zip connections)
  bool values_stale_ = false;  // written since they were read: unknown until a move
  // The read-ahead records of the last skip: the rest of its answer from ahead_at_ on.
  std::string ahead_;
  size_t ahead_at_ = 0;
  int ahead_step_ = 0;  // the distance they were read with
  bool read_ahead_ = true;
  bool deleted_hidden_ = false;
  mutable ClientError error_;
};

}  // namespace rilo::client
