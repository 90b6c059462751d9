/*
 * Walks the records a scope selects and, on top of that one loop, evaluates blocks, copies and
 * sorts records, and moves them to or from table files. WalkScope positions the area, tests the
 * conditions and calls a visitor for accepted records. Transfer and Sort first let PlanCopy check
 * the field pairs and choose between raw and field-wise copying, then hand records to CopyRecord;
 * Sort collects its keys in a complete walk before it writes anything. The table functions open
 * the other side, map fields by name and run Transfer. Copying moves the position of both areas
 * and does not restore it.
 */
#include "runtime/rdd/transfer.h"

#include <algorithm>

#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/driver_registry.h"

namespace rilo::runtime::rdd {
namespace {

// A block's result as a condition: anything but a logical false passes.
bool Passes(const Value& block, WorkArea& area) {
  if (!block.IsBlock()) return true;
  auto focus = FocusOn(area);
  ReadOnlyEvalScope read;
  Value r = EvalBlock(block, nullptr, 0);
  return !(r.IsLogical() && !r.AsLogical());
}

// The thread's collation over two texts (exact: a longer text is the greater).
int CompareText(std::string_view x, std::string_view y) {
  return CurrentCodepage().Compare(reinterpret_cast<const uint8_t*>(x.data()), x.size(),
                                   reinterpret_cast<const uint8_t*>(y.data()), y.size(), true);
}

// Values of different kinds compare as 0, the same as equal ones, so SameValues tests the type
// letters before it relies on this result.
int CompareValues(const Value& a, const Value& b) {
  if (a.IsString() && b.IsString()) return CompareText(a.Str(), b.Str());
  if (a.IsNumeric() && b.IsNumeric()) return a.AsNumber() < b.AsNumber() ? -1 : (a.AsNumber() > b.AsNumber() ? 1 : 0);
  if (a.IsDateOrTime() && b.IsDateOrTime()) {
    if (a.Julian() != b.Julian()) return a.Julian() < b.Julian() ? -1 : 1;
    return a.Millis() < b.Millis() ? -1 : (a.Millis() > b.Millis() ? 1 : 0);
  }
  if (a.IsLogical() && b.IsLogical()) return int(a.AsLogical()) - int(b.AsLogical());
  return 0;
}

// What a scope changes on the walked area for the length of a walk: the filter taken off, SET
// DELETED off, a read batch. Put back by the destructor, also when a BREAK unwinds the walk.
class WalkView {
 public:
  WalkView(WorkArea& area, const ScopeInfo& scope) : area_(area) {
    // Each change is noted only when it was really made, so the destructor leaves alone a filter
    // that was absent or a SET DELETED that was already off.
    if (scope.ignore_filter && area.Filter()) {
      saved_filter_ = *area.Filter();
      had_filter_ = true;
      area.ClearFilter();
    }
    SetTable& sets = Thread().sets;
    if (scope.include_deleted && sets.deleted()) {
      (void)sets.Set(kSetDeleted, Value::Logical(false));
      deleted_was_on_ = true;
    }
    if (scope.optimized) batch_ = area.BeginReadBatch().ok();
  }
  ~WalkView() {
    if (batch_) area_.EndReadBatch();
    if (deleted_was_on_) (void)Thread().sets.Set(kSetDeleted, Value::Logical(true));
    if (had_filter_) area_.SetFilter(std::move(saved_filter_));
  }
  WalkView(const WalkView&) = delete;
  WalkView& operator=(const WalkView&) = delete;

 private:
  WorkArea& area_;
  FilterInfo saved_filter_;
  bool had_filter_ = false;
  bool deleted_was_on_ = false;
  bool batch_ = false;
};

// Whether a field is a counter that an append fills in itself.
bool IsCounter(const FieldSpec& f) { return (f.flags & kFieldAutoInc) != 0 || f.type == '+'; }

// The per-record step of a transfer, with what Transfer decided once for the whole copy.
struct CopyPlan {
  const TransferInfo* info = nullptr;
  bool raw = false;                 // the raw record is copied
  bool unlock_new = false;          // the append's own lock of the new record is released
  std::vector<TransferItem> items;  // the field copies (counters of dest left out unless asked)
};

DbStatus CopyRecord(const CopyPlan& plan) {
  WorkArea& src = *plan.info->source;
  WorkArea& dst = *plan.info->dest;
  auto del = src.Deleted();
  if (!del.ok()) return del.take_status();
  RILO_DB_RETURN_IF_ERROR(dst.Append(!plan.info->keep_other_locks));
  // Raw bytes bring the deleted mark along, so a recall has to take it off, while the field-wise
  // branch starts from an unmarked record and has to set it.
  const bool recall = (plan.info->flags & kTransRecall) != 0;
  if (plan.raw) {
    auto bytes = src.RecordBytes();
    if (!bytes.ok()) return bytes.take_status();
    RILO_DB_RETURN_IF_ERROR(dst.PutRecordBytes(*bytes));
    if (*del && recall) RILO_DB_RETURN_IF_ERROR(dst.Recall());
  } else {
    Value v;
    for (const auto& it : plan.items) {
      RILO_DB_RETURN_IF_ERROR(src.GetValue(it.source, &v));
      RILO_DB_RETURN_IF_ERROR(dst.PutValue(it.dest, v));
    }
    if (*del && !recall) RILO_DB_RETURN_IF_ERROR(dst.Delete());
  }
  // The record is written out before its lock goes, so that another user who then locks it finds
  // the finished values.
  RILO_DB_RETURN_IF_ERROR(dst.GoCold());
  if (plan.unlock_new) return dst.UnlockRecord(dst.RecNo());
  return DbStatus::Ok();
}

// Checks the field pairs and decides how records are copied.
Result<CopyPlan> PlanCopy(const TransferInfo& info) {
  if (!info.source || !info.dest) return DbStatus::Make(kEgArg, kEdbcmdBadParameter, "DBCMD");
  CopyPlan plan;
  // The plan points at the caller's info, which must therefore outlive it.
  plan.info = &info;
  WorkArea& src = *info.source;
  WorkArea& dst = *info.dest;
  for (const auto& it : info.items) {
    if (it.source >= src.FieldCount() || it.dest >= dst.FieldCount())
      return DbStatus::Make(kEgArg, kEdbcmdBadParameter, "DBCMD");
    if (!(info.flags & kTransCpyCtr) && IsCounter(dst.Field(it.dest))) continue;
    plan.items.push_back(it);
  }
  if ((info.flags & kTransMatch) && (info.flags & kTransPutRec) && src.FieldCount() == dst.FieldCount() &&
      src.Info().record_len == dst.Info().record_len) {
    // The caller's word alone must not let a raw record land in another layout.
    bool same = true;
    for (uint16_t i = 0; same && i < src.FieldCount(); ++i) {
      const FieldSpec& a = src.Field(i);
      const FieldSpec& b = dst.Field(i);
      same = a.type == b.type && a.len == b.len && a.dec == b.dec;
    }
    plan.raw = same;
  }
  // Only in a shared table that is not locked as a whole does the appended record have a lock of
  // its own to release; in exclusive use or under a file lock this stays false.
  plan.unlock_new = info.keep_other_locks && dst.Info().shared && !dst.FileLocked();
  return plan;
}

// The values of a record that decide whether it repeats the one before.
void KeyValues(WorkArea& area, std::span<const uint16_t> fields, std::vector<Value>* out) {
  out->resize(fields.size());
  for (size_t k = 0; k < fields.size(); ++k) {
    // A value that cannot be read counts as NIL, so two unreadable ones in the same field match.
    // The value must be owned because it is compared after the source has moved on to another
    // record.
    if (!area.GetValue(fields[k], &(*out)[k]).ok()) (*out)[k] = Value();
    (*out)[k].MakeOwned();
  }
}

bool SameValues(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].TypeLetter() != b[k].TypeLetter() || CompareValues(a[k], b[k]) != 0) return false;
  }
  return true;
}

}  // namespace

DbStatus WalkScope(WorkArea& area, const ScopeInfo& scope, const std::function<Result<bool>()>& visit) {
  WalkView view(area, scope);
  auto accept = [&]() -> Result<bool> {
    // A record refused by FOR answers true, which keeps the walk going and lets it count towards
    // NEXT.
    if (!Passes(scope.for_block, area)) return true;
    return visit();
  };
  // RECORD overrides NEXT, REST and the direction, but WHILE and FOR still apply.
  if (scope.record != 0) {
    RILO_DB_RETURN_IF_ERROR(area.GoTo(scope.record));
    if (area.Eof()) return DbStatus::Ok();
    if (!Passes(scope.while_block, area)) return DbStatus::Ok();
    auto r = accept();
    return r.ok() ? DbStatus::Ok() : r.take_status();
  }
  if (!scope.rest && !scope.while_block.IsBlock() && scope.next == 0) {
    RILO_DB_RETURN_IF_ERROR(scope.last || scope.backward ? area.GoBottom() : area.GoTop());
  }
  const int dir = scope.backward ? -1 : 1;
  int64_t count = 0;
  while (!area.Eof()) {
    // Tested before WHILE, so that block is not evaluated once more after the last counted record.
    // With NEXT 3 from record 5 in plain record order, 5, 6 and 7 are visited and the area ends on
    // 8.
    if (scope.next > 0 && count >= scope.next) break;
    if (!Passes(scope.while_block, area)) break;
    auto r = accept();
    if (!r.ok()) return r.take_status();
    if (!*r) break;
    ++count;
    RILO_DB_RETURN_IF_ERROR(area.Skip(dir));
    // Skipping above the first record sets Bof but leaves the area on that record with Eof false;
    // without this test the loop would visit it for ever.
    if (dir < 0 && area.Bof()) break;
  }
  return DbStatus::Ok();
}

// The block's result is dropped and the visitor answers true, so the block cannot end the walk by
// its value.
DbStatus DbEval(WorkArea& area, const Value& block, const ScopeInfo& scope) {
  return WalkScope(area, scope, [&]() -> Result<bool> {
    auto focus = FocusOn(area);
    (void)EvalBlock(block, nullptr, 0);
    return true;
  });
}

TransferInfo MapFieldsByName(WorkArea& source, WorkArea& dest, std::span<const std::string> names) {
  TransferInfo info;
  info.source = &source;
  info.dest = &dest;
  if (names.empty()) {
    for (uint16_t i = 0; i < source.FieldCount(); ++i) {
      const int d = dest.FieldIndex(source.Field(i).name);
      if (d >= 0) info.items.push_back({i, static_cast<uint16_t>(d)});
    }
  } else {
    for (const auto& n : names) {
      const int s = source.FieldIndex(n), d = dest.FieldIndex(n);
      if (s >= 0 && d >= 0) info.items.push_back({static_cast<uint16_t>(s), static_cast<uint16_t>(d)});
    }
  }
  // The size test keeps items[i] in range below. Raw copying then needs field i to map to field i
  // throughout; swapping two names in the list is enough to turn it off.
  bool same = source.FieldCount() == dest.FieldCount() && info.items.size() == source.FieldCount();
  for (uint16_t i = 0; same && i < source.FieldCount(); ++i) {
    const FieldSpec& a = source.Field(i);
    const FieldSpec& b = dest.Field(i);
    // A memo field's bytes in the record only refer to its own table's memo file, and a '+' value
    // is filled in by the append, so structures with such fields do not get the raw flags.
    same = info.items[i].source == i && info.items[i].dest == i && a.type == b.type && a.len == b.len &&
           a.dec == b.dec && a.flags == b.flags && a.type != 'M' && a.type != 'P' && a.type != 'W' &&
           a.type != 'G' && a.type != 'V' && a.type != '+' && a.type != '^' && a.type != '=';
  }
  if (same && source.Info().record_len == dest.Info().record_len) info.flags = kTransMatch | kTransPutRec;
  return info;
}

DbStatus Transfer(const TransferInfo& info) {
  auto plan = PlanCopy(info);
  if (!plan.ok()) return plan.take_status();
  std::vector<uint16_t> compared;
  // Taken from info.items, not the plan, so counters that are not copied still take part in the
  // comparison.
  for (const auto& it : info.items) compared.push_back(it.source);
  std::vector<Value> prev, cur;
  bool have_prev = false;
  return WalkScope(*info.source, info.scope, [&]() -> Result<bool> {
    if (info.scope.ignore_duplicates) {
      KeyValues(*info.source, compared, &cur);
      // prev holds the last copied record, so only neighbours are compared: values A A B A give A
      // B A. A left-out record still counts towards NEXT.
      if (have_prev && SameValues(prev, cur)) return true;
      std::swap(prev, cur);
      have_prev = true;
    }
    RILO_DB_RETURN_IF_ERROR(CopyRecord(*plan));
    return true;
  });
}

DbStatus Sort(const TransferInfo& info, std::span<const SortItem> items) {
  auto plan = PlanCopy(info);
  if (!plan.ok()) return plan.take_status();
  WorkArea& src = *info.source;
  for (const auto& it : items)
    if (it.field >= src.FieldCount()) return DbStatus::Make(kEgArg, kEdbcmdBadParameter, "DBCMD");
  // One key row per record in scope, in the order the scope meets them.
  const size_t width = items.size();
  // Keys lie in one flat array, row after row: with two sort items, the second key of the row at
  // index 3 is at 3 * 2 + 1 = 7.
  std::vector<uint32_t> recnos;
  std::vector<Value> keys;
  RILO_DB_RETURN_IF_ERROR(WalkScope(src, info.scope, [&]() -> Result<bool> {
    recnos.push_back(src.RecNo());
    for (const auto& it : items) {
      Value v;
      RILO_DB_RETURN_IF_ERROR(src.GetValue(it.field, &v));
      if ((it.flags & kSortCase) && v.IsString()) {
        std::string up(v.Str());
        for (char& c : up) c = static_cast<char>(UpperByte(static_cast<uint8_t>(c)));
        v = Value::String(std::move(up));
      } else {
        v.MakeOwned();
      }
      keys.push_back(std::move(v));
    }
    return true;
  }));
  auto compare = [&](size_t a, size_t b) {
    for (size_t k = 0; k < width; ++k) {
      int c = CompareValues(keys[a * width + k], keys[b * width + k]);
      // Negating leaves 0 as it is, so ties under a descending item still fall to the next item
      // and finally to walk order.
      if (items[k].flags & kSortDescend) c = -c;
      if (c != 0) return c;
    }
    return 0;
  };
  std::vector<size_t> order(recnos.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return compare(a, b) < 0; });
  const size_t* prev = nullptr;
  // i must be a reference: prev keeps its address, which has to stay valid in the next round as an
  // element of order.
  for (const size_t& i : order) {
    // Sorting has brought equal keys together, so comparing with the last copied row is enough to
    // keep one of each.
    if (info.scope.ignore_duplicates && prev && compare(*prev, i) == 0) continue;
    prev = &i;
    RILO_DB_RETURN_IF_ERROR(src.GoTo(recnos[i]));
    RILO_DB_RETURN_IF_ERROR(CopyRecord(*plan));
  }
  return DbStatus::Ok();
}

DbStatus CopyToTable(WorkArea& source, std::string_view driver, std::string_view file,
                     std::span<const std::string> names, const ScopeInfo& scope) {
  CreateInfo ci;
  ci.file = std::string(file);
  if (names.empty()) {
    for (uint16_t i = 0; i < source.FieldCount(); ++i) ci.fields.push_back(source.Field(i));
  } else {
    for (const auto& n : names) {
      const int i = source.FieldIndex(n);
      if (i >= 0) ci.fields.push_back(source.Field(static_cast<uint16_t>(i)));
    }
  }
  RILO_DB_RETURN_IF_ERROR(CreateTable(driver, ci));
  OpenInfo oi;
  oi.file = ci.file;
  oi.shared = false;
  auto dest = OpenTable(driver, oi);
  if (!dest.ok()) return dest.take_status();
  TransferInfo info = MapFieldsByName(source, **dest, names);
  info.scope = scope;
  DbStatus st = Transfer(info);
  DbStatus cl = (*dest)->Close();
  // The table is closed even when the transfer returned an error, and that error then goes before
  // the one from the close.
  return st.ok() ? cl : st;
}

DbStatus AppendFromTable(WorkArea& dest, std::string_view driver, std::string_view file,
                         std::span<const std::string> names, const ScopeInfo& scope) {
  OpenInfo oi;
  oi.file = std::string(file);
  oi.shared = true;
  oi.read_only = true;
  auto src = OpenTable(driver, oi);
  if (!src.ok()) return src.take_status();
  TransferInfo info = MapFieldsByName(**src, dest, names);
  info.scope = scope;
  DbStatus st = Transfer(info);
  DbStatus cl = (*src)->Close();
  return st.ok() ? cl : st;
}

DbStatus SetFilterText(WorkArea& area, std::string_view text, bool client_text) {
  auto focus = FocusOn(area);
  FilterInfo f;
  f.block = CompileBlock(text, client_text ? CompileContext::kClient : CompileContext::kTrusted);
  f.text = std::string(text);
  area.SetFilter(std::move(f));
  return DbStatus::Ok();
}

DbStatus SetRelationText(WorkArea& parent, WorkArea& child, std::string_view key_text, bool client_text) {
  // A relation to itself would have the sync move the very area whose position supplies the key.
  if (&parent == &child) return DbStatus::Make(kEgArg, 1013, "DBCMD");
  auto focus = FocusOn(parent);
  RelationInfo r;
  r.child = &child;
  r.key_block = CompileBlock(key_text, client_text ? CompileContext::kClient : CompileContext::kTrusted);
  r.key_text = std::string(key_text);
  parent.AddRelation(std::move(r));
  // Positions the child for the parent's current record at once, instead of waiting for the
  // parent's next move.
  return parent.SyncChildren();
}

}  // namespace rilo::runtime::rdd
