#include "runtime/rdd/work_area.h"

#include <atomic>

#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"

namespace rilo::runtime::rdd {

WorkArea::~WorkArea() noexcept = default;

uint64_t WorkArea::NextSerial() noexcept {
  static std::atomic<uint64_t> next{1};  // only uniqueness is published: relaxed is enough
  return next.fetch_add(1, std::memory_order_relaxed);
}

DbStatus WorkArea::AppendFilled(bool unlock_others, const std::function<void()>& fill) {
  RILO_DB_RETURN_IF_ERROR(Append(unlock_others));
  fill();
  return DbStatus::Ok();
}

int WorkArea::FieldIndex(std::string_view name) const {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.size() > 10) name = name.substr(0, 10);
  const uint16_t n = FieldCount();
  for (uint16_t i = 0; i < n; ++i) {
    const std::string& f = Field(i).name;
    if (f.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < f.size() && same; ++k) {
      char c = name[k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      same = c == f[k];
    }
    if (same) return i;
  }
  return -1;
}

Result<bool> WorkArea::Visible() {
  if (Thread().sets.deleted()) {
    auto del = Deleted();
    if (!del.ok()) return del.take_status();
    if (*del) return false;
  }
  // A filter that moves its own area (DBSKIP() in the expression) would test the filter again
  // from inside itself, once per record, until the stack runs out: while the filter runs, the
  // records it moves to count as visible.
  if (has_filter_ && filter_.block.IsBlock() && !in_filter_) {
    struct Running {
      bool& flag;
      explicit Running(bool& f) : flag(f) { flag = true; }
      ~Running() { flag = false; }
    } running(in_filter_);
    auto focus = FocusOn(*this);
    ReadOnlyEvalScope read;
    Value r = EvalBlock(filter_.block, nullptr, 0);
    if (r.IsLogical() && !r.AsLogical()) return false;
  }
  return true;
}

DbStatus WorkArea::SkipFilter(int dir) {
  if (!has_filter_ && !Thread().sets.deleted()) return DbStatus::Ok();
  while (!bof_ && !eof_) {
    auto vis = Visible();
    if (!vis.ok()) return vis.take_status();
    if (*vis) break;
    RILO_DB_RETURN_IF_ERROR(SkipRaw(dir));
  }
  if (bof_ && dir < 0) {
    // Skipped back past the first visible record: sit on the first visible one.
    RILO_DB_RETURN_IF_ERROR(GoTop());
    bof_ = true;
  }
  return DbStatus::Ok();
}

DbStatus WorkArea::Skip(int64_t n) {
  if (n == 0) {
    // A re-read: the record is read again and the position flags stay as they were.
    const bool bof = bof_, eof = eof_;
    RILO_DB_RETURN_IF_ERROR(SkipRaw(0));
    bof_ = bof;
    eof_ = eof;
    return SyncChildren();
  }
  RILO_DB_RETURN_IF_ERROR(GoCold());
  if (n > 0) {
    bof_ = false;
    while (n-- > 0 && !eof_) {
      RILO_DB_RETURN_IF_ERROR(SkipRaw(1));
      RILO_DB_RETURN_IF_ERROR(SkipFilter(1));
    }
    bof_ = false;
  } else {
    // From the phantom record too (where BOF may be set with EOF): the first step back goes to
    // the last record.
    eof_ = false;
    bof_ = false;
    while (n++ < 0 && !bof_) {
      RILO_DB_RETURN_IF_ERROR(SkipRaw(-1));
      RILO_DB_RETURN_IF_ERROR(SkipFilter(-1));
    }
    eof_ = false;
  }
  return SyncChildren();
}

DbStatus WorkArea::SyncChildren() {
  for (auto& rel : relations_) {
    WorkArea* child = rel.child;
    if (!child) continue;
    if (eof_) {
      RILO_DB_RETURN_IF_ERROR(child->GoTo(0));
      continue;
    }
    Value key;
    {
      auto focus = FocusOn(*this);
      ReadOnlyEvalScope read;
      key = EvalBlock(rel.key_block, nullptr, 0);
    }
    if (child->CurrentOrder() != 0) {
      RILO_DB_RETURN_IF_ERROR(child->Seek(key, false, false));
    } else {
      const double n = key.AsNumber();
      RILO_DB_RETURN_IF_ERROR(child->GoTo(n > 0 ? static_cast<uint32_t>(n) : 0));
      child->SetFound(!child->Eof());
    }
  }
  return DbStatus::Ok();
}

}  // namespace rilo::runtime::rdd
