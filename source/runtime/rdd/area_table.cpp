/*
 * Keeps one thread's open work areas in numbered slots and resolves fields, aliases and selections
 * against them for compiled expressions. Areas enter through Insert, usually from UseArea, and
 * leave through Remove, either to be closed or to be handed on still open. A focused area takes
 * precedence over the current slot where the hooks look for the current area. Driver failures
 * travel as DbStatus until RaiseDbError turns them into runtime errors, whose replies decide
 * whether field access is retried.
 */
#include "runtime/rdd/area_table.h"

#include "runtime/io/io_status.h"
#include "runtime/lang/error.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/driver_registry.h"

namespace rilo::runtime::rdd {
namespace {

std::string Upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return u;
}

// Thread-exit holder. It withdraws the thread's areas hook before closing, but only if the hook
// still points to this table, so nothing reaches the table through it during teardown.
struct ThreadTable {
  std::unique_ptr<AreaTable> table;
  ~ThreadTable() {
    if (!table) return;
    if (Thread().areas == table.get()) Thread().areas = nullptr;
    (void)table->CloseAll();
  }
};

}  // namespace

// Accepts 1 to 63 characters, ASCII letters, digits and "_", with no digit in first place.
bool ValidAlias(std::string_view a) {
  if (a.empty() || a.size() > 63) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(a[0])) return false;
  for (char c : a)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Drops a four-character memory-file prefix and the directory, then cuts at the first dot:
// "data/cust.old.dbf" gives "CUST". A name such as ".dbf" gives an empty alias, which Insert
// refuses.
std::string DefaultAlias(std::string_view file) {
  if (file.size() >= 4 && io::IsMemName(file)) file.remove_prefix(4);
  size_t slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  size_t dot = file.find('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  return Upper(file);
}

AreaTable::~AreaTable() { (void)CloseAll(); }

AreaTable& AreaTable::ForThread() {
  // The thread's runtime state must outlive the table (its areas' last writes may
  // evaluate keys): construct it first, so that it is destroyed after the table.
  (void)Thread();
  thread_local ThreadTable t;
  if (!t.table) t.table = std::make_unique<AreaTable>();
  if (Thread().areas == nullptr) Thread().areas = t.table.get();
  return *t.table;
}

// Slot 0 is never filled, so number 0 answers null just like a number past the end.
WorkArea* AreaTable::Get(uint16_t n) const { return n < slots_.size() ? slots_[n].get() : nullptr; }

// Reuses the first gap, otherwise answers the next number after the vector's end: with 1 and 2
// taken and size 3, that is 3. 0 means the table is full.
uint16_t AreaTable::LowestFree() const {
  for (size_t i = 1; i < slots_.size(); ++i)
    if (!slots_[i]) return static_cast<uint16_t>(i);
  return slots_.size() <= kMaxAreas ? static_cast<uint16_t>(std::max<size_t>(1, slots_.size())) : 0;
}

uint16_t AreaTable::FindAlias(std::string_view alias) const {
  const std::string u = Upper(alias);
  for (size_t i = 1; i < slots_.size(); ++i)
    if (slots_[i] && slots_[i]->Alias() == u) return static_cast<uint16_t>(i);
  return 0;
}

// Takes ownership even when it refuses: a bad alias, a duplicate or a full table closes the area
// before the error is returned.
Result<uint16_t> AreaTable::Insert(std::unique_ptr<WorkArea> area, uint16_t n) {
  std::string alias = Upper(area->Alias());
  if (!ValidAlias(alias)) {
    (void)area->Close();
    return DbStatus::Make(kEgBadAlias, kEdbcmdBadAlias, "DBCMD", {}, 0, kCanDefault, alias);
  }
  const uint16_t dup = FindAlias(alias);
  // The same alias in the target slot is no conflict, because that area is about to be replaced.
  if (dup != 0 && dup != n) {
    (void)area->Close();
    return DbStatus::Make(kEgDupAlias, kEdbcmdDupAlias, "DBCMD", {}, 0, kCanDefault, alias);
  }
  if (n == 0) n = LowestFree();
  if (n == 0 || n > kMaxAreas) {
    (void)area->Close();
    return DbStatus::Make(kEgLimit, kEdbfLimitExceeded, "DBCMD");
  }
  if (slots_.size() <= n) slots_.resize(n + 1);
  if (slots_[n]) RILO_DB_RETURN_IF_ERROR(CloseArea(n));
  area->SetAlias(alias);
  area->SetAreaNumber(n);
  slots_[n] = std::move(area);
  current_ = n;
  return n;
}

std::unique_ptr<WorkArea> AreaTable::Remove(uint16_t n) {
  if (n >= slots_.size() || !slots_[n] || slots_[n]->Trigger().Running()) return nullptr;
  // Relations into the leaving area would dangle.
  for (auto& s : slots_) {
    if (!s) continue;
    for (const auto& r : s->Relations()) {
      if (r.child == slots_[n].get()) {
        // Drops the parent's whole set of relations, not just the matching one. The break is
        // required, since the loop was walking the list just cleared.
        s->ClearRelations();
        break;
      }
    }
  }
  slots_[n]->ClearRelations();
  return std::move(slots_[n]);
}

// An empty slot is a success. Remove unlinks relations first, so no other area still points to
// this one while it closes.
DbStatus AreaTable::CloseArea(uint16_t n) {
  WorkArea* busy = Get(n);
  if (busy && busy->Trigger().Running()) {
    // Its trigger runs: the driver operation that fired it goes on with the area afterwards.
    return DbStatus::Make(kEgClose, kEdbcmdAreaBusy, "DBCMD", {}, 0, 0, "DBCLOSEAREA");
  }
  auto a = Remove(n);
  if (!a) return DbStatus::Ok();
  return a->Close();
}

// Goes on after a failure and answers the first one. If a busy area stays open, the slots and
// current number are kept; otherwise the table returns to its initial state.
DbStatus AreaTable::CloseAll() {
  DbStatus st;
  bool kept = false;
  for (size_t i = 1; i < slots_.size(); ++i) {
    DbStatus s = CloseArea(static_cast<uint16_t>(i));
    if (st.ok() && !s.ok()) st = s;
    kept = kept || slots_[i] != nullptr;
  }
  if (!kept) {
    slots_.clear();
    current_ = 1;
  }
  return st;
}

// ---- AreaHooks

static AreaHandle HandleOf(WorkArea* a) { return a ? AreaHandle{a, a->Serial()} : AreaHandle{}; }

AreaHandle AreaTable::Current() { return HandleOf(focus_ ? focus_ : CurrentArea()); }

// Looks at the focused area first, then the letters A to K as slots 1 to 11 ("C" is 3), then the
// aliases in the table.
AreaHandle AreaTable::ByAlias(std::string_view alias) {
  if (focus_ && focus_->Alias() == alias) return HandleOf(focus_);
  if (alias.size() == 1 && alias[0] >= 'A' && alias[0] <= 'K') return HandleOf(Get(alias[0] - 'A' + 1));
  return HandleOf(Get(FindAlias(alias)));
}

AreaHandle AreaTable::ByNumber(int number) {
  // The range is tested before the narrowing cast, which would turn 65537 into slot 1.
  return number > 0 && number <= kMaxAreas ? HandleOf(Get(static_cast<uint16_t>(number))) : AreaHandle{};
}

// Answers the previously current number, whether or not the selection took effect. An area not
// held by its slot, such as a focused one outside the table, changes nothing.
int AreaTable::Select(AreaHandle area) {
  const int old = current_;
  auto* a = static_cast<WorkArea*>(area.area);
  if (a && Get(a->AreaNumber()) == a) {
    current_ = a->AreaNumber();
    focus_ = nullptr;
  }
  return old;
}

int AreaTable::AliasNumber(std::string_view alias) {
  while (!alias.empty() && alias.front() == ' ') alias.remove_prefix(1);
  if (alias.empty()) return 0;
  const char c = static_cast<char>(alias[0] >= 'a' && alias[0] <= 'z' ? alias[0] - 32 : alias[0]);
  if (c >= '0' && c <= '9') {
    int n = 0;
    // Stops adding digits once n reaches a million, so a long digit string cannot overflow;
    // "12abc" gives 12.
    for (size_t i = 0; i < alias.size() && alias[i] >= '0' && alias[i] <= '9' && n < 1000000; ++i)
      n = n * 10 + (alias[i] - '0');
    return n;
  }
  if (alias.size() == 1 || alias[1] == ' ') {
    // A single letter names a slot even with blanks or text after a blank; "M" gives the
    // selectable number where no table opens.
    if (c >= 'A' && c <= 'K') return c - 'A' + 1;
    if (c == 'M') return kMaxSelectable;
  }
  while (alias.back() == ' ') alias.remove_suffix(1);
  if (focus_ && Upper(focus_->Alias()) == Upper(alias)) return focus_->AreaNumber();
  return FindAlias(alias);
}

void AreaTable::SelectNumber(int number) {
  // Any number outside 1 to 65535, 0 included, selects the lowest free slot.
  current_ = static_cast<uint16_t>(number >= 1 && number <= kMaxSelectable ? number : LowestFree());
}

int AreaTable::FieldIndex(AreaHandle area, std::string_view name) {
  if (!area) return 0;
  // Hook indexes start at 1, driver indexes at 0; GetField and PutField subtract the 1 again.
  return static_cast<WorkArea*>(area.area)->FieldIndex(name) + 1;
}

void AreaTable::GetField(AreaHandle area, int index, Value* out) {
  auto* a = static_cast<WorkArea*>(area.area);
  // Repeats the read for as long as the handler answers retry. A substitute replaces the result;
  // other replies leave out as the driver left it.
  for (;;) {
    DbStatus st = a->GetValue(static_cast<uint16_t>(index - 1), out);
    if (st.ok()) return;
    ErrorReply r = RaiseDbError(st);
    if (r.action == ErrorAction::kRetry) continue;
    if (r.action == ErrorAction::kSubstitute) *out = r.value;
    return;
  }
}

void AreaTable::PutField(AreaHandle area, int index, const Value& value) {
  auto* a = static_cast<WorkArea*>(area.area);
  for (;;) {
    DbStatus st = a->PutValue(static_cast<uint16_t>(index - 1), value);
    if (st.ok()) return;
    ErrorReply r = RaiseDbError(st);
    if (r.action != ErrorAction::kRetry) return;
  }
}

// A trigger's cancel answers the default action without raising anything, and a broken status
// resumes its BREAK; only the rest build an error object.
ErrorReply RaiseDbError(const DbStatus& status) {
  const DbError& e = status.error();
  if (e.trigger_cancel) return ErrorReply{ErrorAction::kDefault, Value()};
  if (e.broken) Break(e.break_value);
  ErrorPtr err = MakeError(e.gen_code, e.sub_code, e.subsystem, e.operation, e.flags);
  err->os_code = e.os_code;
  err->filename = e.file_name;
  // An empty description keeps the text MakeError supplied.
  if (!e.description.empty()) err->description = e.description;
  return RaiseError(err);
}

DbStatus BrokenStatus(const BreakSignal& signal) {
  DbError d;
  if (const Error* e = signal.error()) {
    d.gen_code = static_cast<uint16_t>(e->gen_code);
    d.sub_code = static_cast<uint16_t>(e->sub_code);
    d.os_code = e->os_code;
    d.flags = e->flags;
    d.subsystem = e->subsystem;
    d.operation = e->operation;
    d.file_name = e->filename;
    d.description = e->description;
  } else {
    d.gen_code = 0;  // a BREAK of module code carries no error
    d.subsystem = "BASE";
  }
  d.broken = true;
  d.break_value = signal.value();
  return DbStatus(std::move(d));
}

Result<uint16_t> UseArea(const UseAreaInfo& info) {
  AreaTable& t = AreaTable::ForThread();
  Thread().neterr = false;
  OpenInfo oi = info.open;
  if (oi.alias.empty()) oi.alias = DefaultAlias(oi.file);
  uint16_t slot = info.new_area ? t.LowestFree() : t.CurrentNumber();
  // The old area closes before the new file opens, so a failed open leaves this slot empty.
  if (!info.new_area && slot != 0) RILO_DB_RETURN_IF_ERROR(t.CloseArea(slot));
  oi.area_no = slot;
  auto a = OpenTable(info.driver, oi);
  if (!a.ok()) {
    if (a.status().os_code() == io::kOsSharingViolation) Thread().neterr = true;
    return a.take_status();
  }
  return t.Insert(std::move(*a), slot);
}

}  // namespace rilo::runtime::rdd
