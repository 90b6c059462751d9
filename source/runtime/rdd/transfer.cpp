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
  Value r = EvalBlock(block, nullptr, 0);
  return !(r.IsLogical() && !r.AsLogical());
}

int CompareValues(const Value& a, const Value& b, bool ignore_case) {
  if (a.IsString() && b.IsString()) {
    std::string_view x = a.Str(), y = b.Str();
    const size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
      uint8_t c = static_cast<uint8_t>(x[i]), d = static_cast<uint8_t>(y[i]);
      if (ignore_case) {
        c = UpperByte(c);
        d = UpperByte(d);
      }
      if (c != d) return c < d ? -1 : 1;
    }
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
  }
  if (a.IsNumeric() && b.IsNumeric()) return a.AsNumber() < b.AsNumber() ? -1 : (a.AsNumber() > b.AsNumber() ? 1 : 0);
  if (a.IsDateOrTime() && b.IsDateOrTime()) {
    if (a.Julian() != b.Julian()) return a.Julian() < b.Julian() ? -1 : 1;
    return a.Millis() < b.Millis() ? -1 : (a.Millis() > b.Millis() ? 1 : 0);
  }
  if (a.IsLogical() && b.IsLogical()) return int(a.AsLogical()) - int(b.AsLogical());
  return 0;
}

DbStatus CopyRecord(const TransferInfo& info) {
  WorkArea& src = *info.source;
  WorkArea& dst = *info.dest;
  RILO_DB_RETURN_IF_ERROR(dst.Append(true));
  if ((info.flags & kTransMatch) && (info.flags & kTransPutRec)) {
    auto bytes = src.RecordBytes();
    if (!bytes.ok()) return bytes.take_status();
    RILO_DB_RETURN_IF_ERROR(dst.PutRecordBytes(*bytes));
  } else {
    Value v;
    for (const auto& it : info.items) {
      RILO_DB_RETURN_IF_ERROR(src.GetValue(it.source, &v));
      RILO_DB_RETURN_IF_ERROR(dst.PutValue(it.dest, v));
    }
    auto del = src.Deleted();
    if (!del.ok()) return del.take_status();
    if (*del) RILO_DB_RETURN_IF_ERROR(dst.Delete());
  }
  return dst.GoCold();
}

}  // namespace

DbStatus WalkScope(WorkArea& area, const ScopeInfo& scope, const std::function<Result<bool>()>& visit) {
  auto accept = [&]() -> Result<bool> {
    if (!Passes(scope.for_block, area)) return true;
    return visit();
  };
  if (scope.record != 0) {
    RILO_DB_RETURN_IF_ERROR(area.GoTo(scope.record));
    if (area.Eof()) return DbStatus::Ok();
    if (!Passes(scope.while_block, area)) return DbStatus::Ok();
    auto r = accept();
    return r.ok() ? DbStatus::Ok() : r.take_status();
  }
  if (!scope.rest && !scope.while_block.IsBlock() && scope.next == 0) RILO_DB_RETURN_IF_ERROR(area.GoTop());
  int64_t count = 0;
  while (!area.Eof()) {
    if (scope.next > 0 && count >= scope.next) break;
    if (!Passes(scope.while_block, area)) break;
    auto r = accept();
    if (!r.ok()) return r.take_status();
    if (!*r) break;
    ++count;
    RILO_DB_RETURN_IF_ERROR(area.Skip(1));
  }
  return DbStatus::Ok();
}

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
  bool same = source.FieldCount() == dest.FieldCount() && info.items.size() == source.FieldCount();
  for (uint16_t i = 0; same && i < source.FieldCount(); ++i) {
    const FieldSpec& a = source.Field(i);
    const FieldSpec& b = dest.Field(i);
    same = info.items[i].source == i && info.items[i].dest == i && a.type == b.type && a.len == b.len &&
           a.dec == b.dec && a.flags == b.flags && a.type != 'M' && a.type != 'P' && a.type != 'W' &&
           a.type != 'G' && a.type != 'V' && a.type != '+' && a.type != '^' && a.type != '=';
  }
  if (same && source.Info().record_len == dest.Info().record_len) info.flags = kTransMatch | kTransPutRec;
  return info;
}

DbStatus Transfer(const TransferInfo& info) {
  if (!info.source || !info.dest) return DbStatus::Make(kEgArg, kEdbcmdBadParameter, "DBCMD");
  return WalkScope(*info.source, info.scope, [&]() -> Result<bool> {
    RILO_DB_RETURN_IF_ERROR(CopyRecord(info));
    return true;
  });
}

DbStatus Sort(const TransferInfo& info, std::span<const SortItem> items) {
  if (!info.source || !info.dest) return DbStatus::Make(kEgArg, kEdbcmdBadParameter, "DBCMD");
  WorkArea& src = *info.source;
  struct Entry {
    uint32_t recno;
    std::vector<Value> keys;
  };
  std::vector<Entry> entries;
  RILO_DB_RETURN_IF_ERROR(WalkScope(src, info.scope, [&]() -> Result<bool> {
    Entry e{src.RecNo(), {}};
    for (const auto& it : items) {
      Value v;
      RILO_DB_RETURN_IF_ERROR(src.GetValue(it.field, &v));
      v.MakeOwned();
      e.keys.push_back(std::move(v));
    }
    entries.push_back(std::move(e));
    return true;
  }));
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    for (size_t k = 0; k < items.size(); ++k) {
      int c = CompareValues(a.keys[k], b.keys[k], (items[k].flags & kSortCase) != 0);
      if (items[k].flags & kSortDescend) c = -c;
      if (c != 0) return c < 0;
    }
    return false;
  });
  for (const Entry& e : entries) {
    RILO_DB_RETURN_IF_ERROR(src.GoTo(e.recno));
    RILO_DB_RETURN_IF_ERROR(CopyRecord(info));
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
  if (&parent == &child) return DbStatus::Make(kEgArg, 1013, "DBCMD");
  auto focus = FocusOn(parent);
  RelationInfo r;
  r.child = &child;
  r.key_block = CompileBlock(key_text, client_text ? CompileContext::kClient : CompileContext::kTrusted);
  r.key_text = std::string(key_text);
  parent.AddRelation(std::move(r));
  return parent.SyncChildren();
}

}  // namespace rilo::runtime::rdd
