#include "runtime/rdd/dbf/dbf_area.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>

#include "runtime/lang/thread_state.h"
#include "runtime/rdd/byte_order.h"
#include "runtime/rdd/write_rules.h"

namespace rilo::runtime::rdd::dbf {
namespace {

constexpr size_t kCacheBytes = 64 * 1024;
constexpr int kSetDbfLockScheme = 108;
constexpr int kSetAutopen = 45;
constexpr int kSetAutorder = 46;

std::string BaseName(std::string_view file) {
  size_t slash = file.find_last_of("/\\");
  size_t dot = file.find_last_of('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) file = file.substr(0, dot);
  return std::string(file);
}

std::span<uint8_t> Span(std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

constexpr int kSetMBlockSize = 41;
constexpr int kSetMFileExt = 42;

// The extension of a table's memo file: the open's or create's own when given, else SET
// MFILEEXT (FPT memos only), else the driver's RDDI_MEMOEXT, else the memo type's.  Nothing in
// the table records it, as with the established drivers: a later open must ask for it again.
std::string MemoFileExtension(const DriverInfo& d, MemoType type, std::string_view asked) {
  std::string ext(asked);
  if (ext.empty() && type == MemoType::kFpt) {
    Value v = Thread().sets.Get(kSetMFileExt);
    if (v.IsString()) ext = std::string(v.Str());
  }
  if (ext.empty()) ext = DriverMemoExt(d);
  if (ext.empty()) return std::string(memo::MemoExtension(type));
  if (ext[0] != '.') ext.insert(ext.begin(), '.');
  return ext;
}

// The block size of a memo file a create makes: the create's own, else the driver's
// RDDI_MEMOBLOCKSIZE, else SET MBLOCKSIZE when above 0 (64 unless changed, so SMT files too get
// 64-byte blocks, as with the established drivers), else the memo type's.  DBT: always 512.
uint32_t NewMemoBlockSize(const DriverInfo& d, MemoType type, uint32_t asked) {
  if (type == MemoType::kDbt) return memo::DefaultBlockSize(type);
  if (asked) return asked;
  if (d.memo_block_size) return d.memo_block_size;
  Value v = Thread().sets.Get(kSetMBlockSize);
  if (v.IsNumeric() && v.AsNumber() >= 1 && v.AsNumber() <= 0x10000) return static_cast<uint32_t>(v.AsNumber());
  return memo::DefaultBlockSize(type);
}

}  // namespace

DbfArea::~DbfArea() noexcept {
  // No trigger calls from a destructor: it may run while an error unwinds the stack.
  trigger_.Enable(false);
  if (!closed_) (void)Close();
}

DbStatus DbfArea::Cancelled(TriggerEvent event) const {
  return TriggerCancelled(kEgUnsupported, kEdbfUnsupported, driver_ ? std::string_view(driver_->name) : "DBF",
                          file_name_, event);
}

DbStatus DbfArea::Err(uint16_t gen, uint16_t sub, int os, uint8_t flags, std::string_view op) const {
  return DbStatus::Make(gen, sub, driver_ ? std::string_view(driver_->name) : "DBF", file_name_, os, flags, op);
}

DbStatus DbfArea::ReadOnlyErr() const {
  return DbStatus::Make(kEgReadonly, kEdbfReadonly, driver_ ? std::string_view(driver_->name) : "DBF");
}

DbStatus DbfArea::AskWriteRules(uint32_t recno) {
  WriteRules* rules = ThreadWriteRules();
  if (rules && !rules->MayChange(*this, recno)) [[unlikely]]
    return Err(kEgUnlocked, kEdbfUnlocked);
  return DbStatus::Ok();
}

DbStatus DbfArea::RefuseInRead() const {
  // A filter, key or condition that reaches a data change through code the evaluator does not
  // see (a module command, a block built by a function) is stopped here.
  if (Thread().read_only_eval) [[unlikely]] return ReadOnlyErr();
  return DbStatus::Ok();
}

// ---------------------------------------------------------------- open / create

Result<std::unique_ptr<WorkArea>> DbfArea::Open(const DriverInfo& driver, const OpenInfo& info) {
  std::unique_ptr<DbfArea> a(new DbfArea());
  a->SetAreaNumber(info.area_no);
  a->closed_ = true;  // until the files are open
  const OpenInfo* use = &info;
  OpenInfo renamed;
  const std::string trigger = TakeOpenTrigger(driver.name);
  if (!trigger.empty() && a->trigger_.Install(trigger)) {
    // PREUSE gets the file name and may replace it.
    Value name = Value::String(info.file);
    if (!a->trigger_.Fire(TriggerEvent::kPreUse, info.area_no, 0, &name))
      return TriggerCancelled(kEgOpen, kEdbfOpenDbf, driver.name, info.file, TriggerEvent::kPreUse);
    if (name.IsString() && name.Str() != info.file) {
      renamed = info;
      renamed.file = std::string(name.Str());
      use = &renamed;
    }
  }
  DbStatus st = a->OpenFiles(driver, *use);
  if (!st.ok()) return st;
  a->closed_ = false;
  st = a->GoTop();
  if (!st.ok()) return st;
  (void)a->trigger_.Fire(TriggerEvent::kPostUse, a->AreaNumber());
  return std::unique_ptr<WorkArea>(std::move(a));
}

DbStatus DbfArea::OpenFiles(const DriverInfo& driver, const OpenInfo& info) {
  driver_ = &driver;
  file_name_ = WithDefaultExtension(info.file, driver.table_ext);
  shared_ = info.shared;
  read_only_ = info.read_only;
  temporary_ = info.temporary;
  codepage_ = info.codepage;
  cdp_ = codepage_.empty() ? nullptr : cdp::FindCodepage(codepage_);
  if (!cdp_) cdp_ = &CurrentCodepage();  // the thread's codepage when the table names none
  codepage_ = std::string(cdp_->id);
  SetAlias(info.alias);
  io::OpenOptions o;
  o.access = read_only_ ? io::Access::kRead : io::Access::kReadWrite;
  o.share = shared_ ? io::Share::kShared : io::Share::kExclusive;
  auto f = io::FileSystemFor(file_name_).Open(file_name_, o);
  if (!f.ok()) return Err(kEgOpen, kEdbfOpenDbf, f.os_code(), kCanRetry | kCanDefault);
  file_ = std::move(*f);

  uint8_t head[kHeaderSize];
  auto got = file_->ReadAt(0, head);
  if (!got.ok()) return Err(kEgRead, kEdbfRead, got.os_code());
  if (*got < kHeaderSize) return Err(kEgCorruption, kEdbfCorrupt, 0, kCanRetry | kCanDefault);
  const uint16_t hlen = Le16(head + 8);
  std::vector<uint8_t> hbytes(std::max<size_t>(hlen, kHeaderSize + 1));
  got = file_->ReadAt(0, Span(hbytes));
  if (!got.ok()) return Err(kEgRead, kEdbfRead, got.os_code());
  hbytes.resize(*got);
  auto h = ParseHeader(hbytes, file_name_, driver.name);
  if (!h.ok()) return h.take_status();
  hdr_ = std::move(*h);
  for (const auto& fd : hdr_.fields) {
    FieldSpec s;
    s.name = fd.name;
    s.type = fd.type;
    s.len = fd.len;
    s.dec = fd.dec;
    s.flags = fd.flags;
    specs_.push_back(std::move(s));
  }
  rec_.assign(hdr_.record_len, 0);

  const bool needs_memo = HasMemoFields(hdr_);
  if (needs_memo && hdr_.memo_type != MemoType::kNone) {
    memo::MemoOpen mo;
    mo.type = hdr_.memo_type;
    mo.file = BaseName(file_name_) + MemoFileExtension(driver, hdr_.memo_type, info.memo_ext);
    mo.shared = shared_;
    mo.read_only = read_only_;
    mo.driver = driver.name;
    auto m = memo::MemoStore::Open(mo);
    if (!m.ok()) return m.take_status();
    memo_ = std::move(*m);
  } else if (needs_memo && hdr_.version == 0x03) {
    // memo fields in a table whose version byte says "no memo": fails at the memo open
    return Err(kEgOpen, kEdbfMemoType, 0, 0);
  }

  scheme_ = info.lock_scheme;
  if (scheme_ == LockScheme::kDefault) {
    Value v = Thread().sets.Get(kSetDbfLockScheme);
    int n = v.IsNumeric() ? static_cast<int>(v.AsNumber()) : 0;
    if (n >= 1 && n <= 6) scheme_ = static_cast<LockScheme>(n);
  }
  if (scheme_ == LockScheme::kDefault) scheme_ = driver.lock_scheme;

  RILO_DB_RETURN_IF_ERROR(RefreshCount());
  return OpenProductionBag();
}

DbStatus DbfArea::OpenProductionBag() {
  const IndexFormat* fmt = driver_->index_format.empty() ? nullptr : FindIndexFormat(driver_->index_format);
  if (!fmt || !fmt->open || !StructuralOrders(*driver_)) return DbStatus::Ok();
  Value autopen = Thread().sets.Get(kSetAutopen);
  if (autopen.IsLogical() && !autopen.AsLogical()) return DbStatus::Ok();
  const std::string bag = BaseName(file_name_) + std::string(fmt->extension);
  const bool clear_first = fmt->name == "cdx";  // CDX re-derives the production flag from the file
  if (clear_first) hdr_.production = false;
  if (!io::FileSystemFor(bag).Exists(bag)) return DbStatus::Ok();
  RILO_DB_RETURN_IF_ERROR(OrderListAdd(bag));
  hdr_.production = true;
  // The production bag gives no controlling order unless SET AUTORDER names one.
  Value autorder = Thread().sets.Get(kSetAutorder);
  const size_t n = autorder.IsNumeric() && autorder.AsNumber() > 0 ? static_cast<size_t>(autorder.AsNumber()) : 0;
  cur_order_ = n <= orders_.size() ? n : 0;
  return DbStatus::Ok();
}

DbStatus DbfArea::Create(const DriverInfo& driver, const CreateInfo& info) {
  const std::string name = WithDefaultExtension(info.file, driver.table_ext);
  auto bytes = BuildNewTable(info.fields, driver.memo_type, name, driver.name);
  if (!bytes.ok()) return bytes.take_status();
  io::OpenOptions o;
  o.access = io::Access::kReadWrite;
  o.share = io::Share::kExclusive;
  o.create = true;
  o.truncate = true;
  auto f = io::FileSystemFor(name).Open(name, o);
  if (!f.ok()) {
    return DbStatus::Make(kEgCreate, kEdbfCreateDbf, driver.name, name, f.os_code(), kCanRetry | kCanDefault);
  }
  if (auto s = (*f)->WriteAt(0, *bytes); !s.ok())
    return DbStatus::Make(kEgWrite, kEdbfWrite, driver.name, name, s.os_code());
  const uint8_t version = (*bytes)[0];
  if (version != 0x03) {
    memo::MemoOpen mo;
    mo.type = driver.memo_type;
    mo.file = BaseName(name) + MemoFileExtension(driver, driver.memo_type, info.memo_ext);
    mo.driver = driver.name;
    // The variant fields' memo parts go to a SIX-layout FPT, as the established drivers make it.
    auto layout = ParseHeader(*bytes, name, driver.name);
    mo.six_layout = layout.ok() && HasMemoVariantFields(*layout);
    auto m = memo::MemoStore::Create(mo, NewMemoBlockSize(driver, driver.memo_type, info.memo_block_size));
    if (!m.ok()) return m.take_status();
  }
  return DbStatus::Ok();
}

// ---------------------------------------------------------------- records

DbStatus DbfArea::RefreshCount() {
  auto size = file_->Size();
  if (!size.ok()) return Err(kEgRead, kEdbfRead, size.os_code());
  reccount_ = *size > hdr_.header_len ? static_cast<uint32_t>((*size - hdr_.header_len) / hdr_.record_len) : 0;
  return DbStatus::Ok();
}

Result<uint32_t> DbfArea::RecCount() {
  if (shared_) RILO_DB_RETURN_IF_ERROR(RefreshCount());
  return reccount_;
}

void DbfArea::BlankRecord(uint8_t* rec) const {
  std::memset(rec, ' ', hdr_.record_len);
  for (const auto& f : hdr_.fields) {
    uint8_t* p = rec + f.offset;
    switch (f.kind) {
      case FieldKind::kChar:
      case FieldKind::kNumeric:
      case FieldKind::kDate8:
      case FieldKind::kLogical: break;
      case FieldKind::kMemo:
      case FieldKind::kUniMemo:
        if (f.len == 4) std::memset(p, 0, 4);
        break;
      case FieldKind::kUnicode:
        for (uint16_t i = 0; i + 1 < f.len; i += 2) {
          p[i] = ' ';
          p[i + 1] = 0;
        }
        break;
      default: std::memset(p, 0, f.len); break;
    }
  }
  if (hdr_.nullflags_len) {
    std::memset(rec + hdr_.nullflags_offset, 0, hdr_.nullflags_len);
    for (const auto& f : hdr_.fields) {
      if (f.null_bit >= 0) SetNullBit(rec, f.null_bit, true);
      if (f.length_bit >= 0) SetNullBit(rec, f.length_bit, true);
    }
  }
}

DbStatus DbfArea::ReadRecord(uint32_t recno) {
  if (blocks_.Covers(recno)) {
    int os = 0;
    if (!blocks_.Read(*file_, recno, Span(rec_), &os)) return Err(kEgRead, kEdbfRead, os);
  } else if (!shared_ || batch_cached_) {
    if (cache_count_ == 0 || recno < cache_first_ || recno >= cache_first_ + cache_count_) {
      uint32_t per = std::max<uint32_t>(1, static_cast<uint32_t>(kCacheBytes / hdr_.record_len));
      if (batch_block_ && batch_block_ < per) per = batch_block_;
      // A miss just before the cached block is a walk backwards: load the block that ends here.
      uint32_t first = recno;
      if (cache_count_ != 0 && recno + 1 == cache_first_) first = recno >= per ? recno - per + 1 : 1;
      const uint32_t n = std::min<uint32_t>(per, reccount_ - first + 1);
      cache_.resize(static_cast<size_t>(n) * hdr_.record_len);
      auto got = file_->ReadAt(RecordOffset(first), Span(cache_));
      if (!got.ok()) return Err(kEgRead, kEdbfRead, got.os_code());
      cache_first_ = first;
      cache_count_ = static_cast<uint32_t>(*got / hdr_.record_len);
      if (cache_count_ == 0) return Err(kEgRead, kEdbfRead, io::kOsInvalidData);
    }
    std::memcpy(rec_.data(), cache_.data() + static_cast<size_t>(recno - cache_first_) * hdr_.record_len,
                hdr_.record_len);
  } else if (walk_dir_ != 0 && (ahead_.Take(recno, Span(rec_)) || ReadAhead(recno))) {
    ++walk_reads_;
  } else {
    auto got = file_->ReadAt(RecordOffset(recno), Span(rec_));
    if (!got.ok()) return Err(kEgRead, kEdbfRead, got.os_code());
    if (*got != hdr_.record_len) return Err(kEgRead, kEdbfRead, io::kOsInvalidData);
  }
  // An enciphered record ("E" active, "D" deleted) reads as its plain form when the area has
  // the key; without it the stored bytes are the values, and only the flag is mapped.
  if (rec_[0] == 'E' || rec_[0] == 'D') {
    rec_[0] = rec_[0] == 'E' ? kRecordActive : kRecordDeleted;
    if (cipher_) cipher_->Decipher(std::span<uint8_t>(rec_).subspan(1));
  }
  recno_ = recno;
  rec_valid_ = true;
  return DbStatus::Ok();
}

bool DbfArea::ReadAhead(uint32_t recno) {
  Order* o = cur_order_ ? orders_[cur_order_ - 1] : nullptr;
  if (!o || !batch_bag_) return false;
  // The rest of what the batch expects; a walk that goes on beyond it (records a filter
  // hides) reads ahead a few at a time.
  constexpr uint32_t kUnknown = 32, kBeyond = 8, kMost = 64;
  uint32_t want = batch_expected_ == 0 ? kUnknown
                  : walk_reads_ < batch_expected_ ? batch_expected_ - walk_reads_
                                                  : kBeyond;
  // As many as the natural-order cache holds at the most.
  want = std::min({want, kMost, static_cast<uint32_t>(kCacheBytes / hdr_.record_len)});
  if (want < 2) return false;
  uint32_t recnos[kMost];
  recnos[0] = recno;
  size_t n = 1 + o->Upcoming(recno, walk_dir_ > 0, std::span<uint32_t>(recnos + 1, want - 1));
  // Records appended since the count was read are read alone, after the count is read again.
  n = static_cast<size_t>(std::remove_if(recnos + 1, recnos + n, [&](uint32_t r) {
                            return r == 0 || r > reccount_;
                          }) -
                          recnos);
  if (n < 2) return false;
  // A failed read leaves the record to a read of its own, which reports what it meets.
  if (!ahead_.Load(*file_, RecordOffset(1), hdr_.record_len, std::span<const uint32_t>(recnos, n)))
    return false;
  return ahead_.Take(recno, Span(rec_));
}

DbStatus DbfArea::GoTo(uint32_t recno) {
  RILO_DB_RETURN_IF_ERROR(GoToRaw(recno));
  // A goto is a move like any other: related child areas follow it.
  if (Relations().empty()) return DbStatus::Ok();
  return SyncChildren();
}

DbStatus DbfArea::GoToRaw(uint32_t recno) {
  RILO_DB_RETURN_IF_ERROR(GoCold());
  if (shared_ && (recno == 0 || recno > reccount_)) RILO_DB_RETURN_IF_ERROR(RefreshCount());
  found_ = false;
  if (recno >= 1 && recno <= reccount_) {
    DbStatus st = ReadRecord(recno);
    if (st.ok()) {
      SetPosition(false, false);
      return DbStatus::Ok();
    }
    if (!shared_) return st;
    RILO_DB_RETURN_IF_ERROR(RefreshCount());  // the table shrank under us: phantom record
  }
  recno_ = reccount_ + 1;
  BlankRecord(rec_.data());
  rec_valid_ = true;
  SetPosition(true, true);
  return DbStatus::Ok();
}

DbStatus DbfArea::MoveTo(Result<uint32_t> r) {
  if (!r.ok()) return r.take_status();
  return GoToRaw(*r);
}

DbStatus DbfArea::GoTop() {
  if (cur_order_ == 0) {
    RILO_DB_RETURN_IF_ERROR(GoToRaw(1));
  } else {
    Order* o = orders_[cur_order_ - 1];
    Result<uint32_t> r = uint32_t{0};
    RILO_DB_RETURN_IF_ERROR(WithCurrentOrderRead([&] {
      r = o->First();
      return DbStatus::Ok();
    }));
    RILO_DB_RETURN_IF_ERROR(MoveTo(std::move(r)));
  }
  RILO_DB_RETURN_IF_ERROR(SkipFilter(1));
  return SyncChildren();
}

DbStatus DbfArea::GoBottom() {
  if (cur_order_ == 0) {
    if (shared_) RILO_DB_RETURN_IF_ERROR(RefreshCount());
    RILO_DB_RETURN_IF_ERROR(GoToRaw(reccount_));
  } else {
    Order* o = orders_[cur_order_ - 1];
    Result<uint32_t> r = uint32_t{0};
    RILO_DB_RETURN_IF_ERROR(WithCurrentOrderRead([&] {
      r = o->Last();
      return DbStatus::Ok();
    }));
    RILO_DB_RETURN_IF_ERROR(MoveTo(std::move(r)));
  }
  RILO_DB_RETURN_IF_ERROR(SkipFilter(-1));
  return SyncChildren();
}

DbStatus DbfArea::SkipRaw(int dir) {
  if (dir == 0) {
    uint32_t r = recno_;
    return GoToRaw(r);
  }
  if (cur_order_ == 0) {
    if (dir > 0) {
      if (eof_) return DbStatus::Ok();
      return GoToRaw(recno_ + 1);
    }
    if (shared_) RILO_DB_RETURN_IF_ERROR(RefreshCount());
    if (recno_ > reccount_) {
      RILO_DB_RETURN_IF_ERROR(GoToRaw(reccount_));
      if (reccount_ == 0) SetPosition(true, true);
      return DbStatus::Ok();
    }
    if (recno_ <= 1) {
      RILO_DB_RETURN_IF_ERROR(GoToRaw(1));
      bof_ = true;
      return DbStatus::Ok();
    }
    return GoToRaw(recno_ - 1);
  }
  Order* o = orders_[cur_order_ - 1];
  Result<uint32_t> r = uint32_t{0};
  bool at_start = false;
  const uint32_t here = recno_;
  // The phantom record has no key: back from it is the last key, forward stays.
  const bool at_eof = eof_ || recno_ > reccount_;
  RILO_DB_RETURN_IF_ERROR(WithCurrentOrderRead([&] {
    if (dir > 0) {
      r = at_eof ? Result<uint32_t>(uint32_t{0}) : o->Next(here);
    } else if (at_eof) {
      r = o->Last();
    } else {
      r = o->Prev(here);
      if (r.ok() && *r == 0) {
        at_start = true;
        r = o->First();
      }
    }
    return DbStatus::Ok();
  }));
  if (dir > 0 && at_eof) return DbStatus::Ok();
  // Inside a batch in key order the record reached is read with those the next steps reach.
  walk_dir_ = batch_bag_ && !blocks_.on() ? dir : 0;
  DbStatus moved = MoveTo(std::move(r));
  walk_dir_ = 0;
  RILO_DB_RETURN_IF_ERROR(std::move(moved));
  if (at_start) bof_ = true;
  return DbStatus::Ok();
}

DbStatus DbfArea::Seek(const Value& key, bool soft_seek, bool find_last) {
  RILO_DB_RETURN_IF_ERROR(GoCold());
  if (cur_order_ == 0) {
    found_ = false;
    return DbStatus::Ok();
  }
  Order* o = orders_[cur_order_ - 1];
  Result<SeekResult> r = SeekResult{};
  RILO_DB_RETURN_IF_ERROR(WithCurrentOrderRead([&] {
    r = o->Seek(key, soft_seek, find_last);
    if (!r.ok() || r->found || !soft_seek || !find_last) return DbStatus::Ok();
    // A soft seek for the last of a missing key stops on the key before where it would be.
    Result<uint32_t> before = uint32_t{0};
    if (r->recno == 0) {
      before = o->Last();
    } else {
      RILO_DB_RETURN_IF_ERROR(GoToRaw(r->recno));
      before = o->Prev(r->recno);
    }
    if (!before.ok()) return before.take_status();
    if (*before != 0) r = SeekResult{*before, false};
    return DbStatus::Ok();
  }));
  if (!r.ok()) return r.take_status();
  const SeekResult sr = *r;
  RILO_DB_RETURN_IF_ERROR(GoToRaw(sr.recno));
  bool found = sr.found && !eof_;
  if (!eof_) {
    auto vis = Visible();
    if (!vis.ok()) return vis.take_status();
    if (!*vis) {
      // A hidden record: the seek goes on to the next visible one, found when its key still
      // matches.
      RILO_DB_RETURN_IF_ERROR(SkipFilter(find_last ? -1 : 1));
      found = false;
      if (sr.found && !eof_ && !bof_) {
        Result<bool> same = false;
        RILO_DB_RETURN_IF_ERROR(WithCurrentOrderRead([&] {
          same = o->KeyMatches(key);
          return DbStatus::Ok();
        }));
        if (!same.ok()) return same.take_status();
        found = *same;
      }
    }
  }
  if (!found && !soft_seek && !eof_) RILO_DB_RETURN_IF_ERROR(GoToRaw(0));
  // At end of file after a seek BOF is clear; NTX and NSX keep it on an empty table.
  if (eof_) bof_ = driver_->index_format != "cdx" && reccount_ == 0;
  found_ = found;
  return SyncChildren();
}

// ---------------------------------------------------------------- writes

DbStatus DbfArea::CanWrite() const {
  if (read_only_) return ReadOnlyErr();
  if (shared_ && !file_locked_ && !IsLocked(recno_)) return Err(kEgUnlocked, kEdbfUnlocked);
  return DbStatus::Ok();
}

DbStatus DbfArea::MarkHot() {
  RILO_DB_RETURN_IF_ERROR(RefuseInRead());
  stored_ = false;  // the buffer is about to differ from the file
  if (hot_) return DbStatus::Ok();
  RILO_DB_RETURN_IF_ERROR(CanWrite());
  RILO_DB_RETURN_IF_ERROR(AskWriteRules(recno_));
  // The old keys are evaluated from the record alone: taking them needs no index lock (the
  // write lock comes with GoCold, which changes the keys).
  for (auto& b : bags_) {
    for (size_t i = 0; i < b->OrderCount(); ++i) RILO_DB_RETURN_IF_ERROR(b->OrderAt(i)->CaptureKey(recno_));
  }
  hot_ = true;
  return DbStatus::Ok();
}

DbStatus DbfArea::WriteRecord() {
  const uint8_t* stored = rec_.data();
  if (cipher_) {
    // With a key every record is written enciphered and flagged "E" or "D".
    sealed_ = rec_;
    sealed_[0] = rec_[0] == kRecordDeleted ? 'D' : 'E';
    cipher_->Encipher(std::span<uint8_t>(sealed_).subspan(1));
    stored = sealed_.data();
  }
  const std::span<const uint8_t> out(stored, rec_.size());
  if (auto s = file_->WriteAt(RecordOffset(recno_), out); !s.ok()) return Err(kEgWrite, kEdbfWrite, s.os_code());
  if (cache_count_ && recno_ >= cache_first_ && recno_ < cache_first_ + cache_count_) {
    std::memcpy(cache_.data() + static_cast<size_t>(recno_ - cache_first_) * hdr_.record_len, stored,
                hdr_.record_len);
  }
  blocks_.Written(recno_, out);
  ahead_.Written(recno_, out);
  return DbStatus::Ok();
}

DbStatus DbfArea::GoCold() {
  if (!hot_) return DbStatus::Ok();
  // UPDATE cannot refuse: the change is already in the record buffer.
  if (trigger_.Active()) (void)trigger_.Fire(TriggerEvent::kUpdate, AreaNumber());
  // The append wrote the new record with its row version already: its first write-out keeps
  // that number, so one append advances the counter once.
  // A fresh append that nothing changed since its write is on file already, unless a
  // modification time must be stamped again.
  if (!stored_ || hdr_.has_modtime) {
    RILO_DB_RETURN_IF_ERROR(StampAutoFields(!appended_));
    RILO_DB_RETURN_IF_ERROR(WriteRecord());
  }
  const bool appended = appended_;
  hot_ = false;
  appended_ = false;
  stored_ = false;
  if (!orders_.empty()) {
    const uint32_t r = recno_;
    // The new keys come from the record alone: they are evaluated before the write locks.
    for (auto& b : bags_) {
      for (size_t i = 0; i < b->OrderCount(); ++i) RILO_DB_RETURN_IF_ERROR(b->OrderAt(i)->PrepareKey(r));
    }
    RILO_DB_RETURN_IF_ERROR(ForEachOrderLocked(true, [&](Order* o) { return o->UpdateKey(r, appended); }));
  }
  return DbStatus::Ok();
}

DbStatus DbfArea::Flush() {
  RILO_DB_RETURN_IF_ERROR(GoCold());
  for (auto& b : bags_) RILO_DB_RETURN_IF_ERROR(b->Flush());
  // The data reach the operating system with every write; a commit forces them to the disk
  // only under SET HARDCOMMIT, as the established drivers do.
  const Value hard = Thread().sets.Get(kSetHardCommit);
  if (!read_only_ && hard.IsLogical() && hard.AsLogical()) (void)file_->Sync();
  return DbStatus::Ok();
}

DbStatus DbfArea::PutValue(uint16_t i, const Value& v) {
  if (i >= hdr_.fields.size()) return Err(kEgArg, kEdbfDataType);
  if (trigger_.Active()) {
    // PUT may refuse the value or store another one.
    Value put = v;
    if (!trigger_.Fire(TriggerEvent::kPut, AreaNumber(), static_cast<uint16_t>(i + 1), &put))
      return Cancelled(TriggerEvent::kPut);
    return StoreValue(i, put);
  }
  return StoreValue(i, v);
}

DbStatus DbfArea::StoreValue(uint16_t i, const Value& v) {
  if (eof_) return DbStatus::Ok();  // the phantom record takes no values
  RILO_DB_RETURN_IF_ERROR(MarkHot());
  return EncodeField(hdr_.fields[i], rec_.data(), v);
}

DbStatus DbfArea::GetValue(uint16_t i, Value* out) {
  if (i >= hdr_.fields.size()) return Err(kEgArg, kEdbfDataType);
  RILO_DB_RETURN_IF_ERROR(DecodeField(hdr_.fields[i], rec_.data(), out));
  // GET sees the value read and may replace it, or refuse the read.
  if (trigger_.Active() && !trigger_.Fire(TriggerEvent::kGet, AreaNumber(), static_cast<uint16_t>(i + 1), out))
    return Cancelled(TriggerEvent::kGet);
  return DbStatus::Ok();
}

Result<bool> DbfArea::IsNull(uint16_t i) {
  if (i >= hdr_.fields.size()) return Err(kEgArg, kEdbfDataType);
  const int bit = hdr_.fields[i].null_bit;
  return bit >= 0 && NullBit(bit);
}

DbStatus DbfArea::Delete() {
  if (trigger_.Active() && !trigger_.Fire(TriggerEvent::kDelete, AreaNumber())) return Cancelled(TriggerEvent::kDelete);
  if (eof_) return DbStatus::Ok();
  RILO_DB_RETURN_IF_ERROR(MarkHot());
  rec_[0] = kRecordDeleted;
  return DbStatus::Ok();
}

DbStatus DbfArea::Recall() {
  if (trigger_.Active() && !trigger_.Fire(TriggerEvent::kRecall, AreaNumber())) return Cancelled(TriggerEvent::kRecall);
  if (eof_) return DbStatus::Ok();
  RILO_DB_RETURN_IF_ERROR(MarkHot());
  rec_[0] = kRecordActive;
  return DbStatus::Ok();
}

Result<bool> DbfArea::Deleted() { return !eof_ && (rec_[0] == kRecordDeleted || rec_[0] == 'D'); }

Result<std::span<const uint8_t>> DbfArea::RecordBytes() { return std::span<const uint8_t>(rec_); }

DbStatus DbfArea::PutRecordBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != rec_.size()) return Err(kEgDataWidth, kEdbfDataWidth);
  if (eof_) return DbStatus::Ok();
  RILO_DB_RETURN_IF_ERROR(MarkHot());
  std::memcpy(rec_.data(), bytes.data(), bytes.size());
  return DbStatus::Ok();
}

Result<uint64_t> DbfArea::NextCounter(const DbfField& f, bool advance) {
  // The counter lives in the descriptor; read it from the file so that other
  // openers' increments are seen (callers hold the header lock when shared).
  uint8_t d[kDescriptorSize];
  const uint64_t off = kHeaderSize + static_cast<uint64_t>(f.descriptor) * kDescriptorSize;
  auto got = file_->ReadAt(off, d);
  if (!got.ok() || *got != kDescriptorSize) return Err(kEgRead, kEdbfRead, got.os_code());
  uint64_t value;
  if (f.type == '^') {
    value = Le64(d + 24) + 1;
    if (advance) PutLe64(d + 24, value);
  } else if (f.long_counter()) {
    value = Le64(d + 24);
    if (advance) PutLe64(d + 24, value + (d[23] ? d[23] : 1));
  } else {
    value = Le32(d + 19);
    if (advance) PutLe32(d + 19, static_cast<uint32_t>(value + (d[23] ? d[23] : 1)));
  }
  if (advance && !read_only_) {
    if (auto s = file_->WriteAt(off, d); !s.ok()) return Err(kEgWrite, kEdbfWrite, s.os_code());
  }
  return value;
}

DbStatus DbfArea::StampAutoFields(bool take_rowver) {
  const bool rowver = hdr_.has_rowver && take_rowver;
  if ((!hdr_.has_modtime && !rowver) || trans_rec_) return DbStatus::Ok();
  if (rowver && shared_ && !file_locked_) RILO_DB_RETURN_IF_ERROR(LockHeader());
  DbStatus st;
  for (const auto& f : hdr_.fields) {
    if (f.type == '=') {
      std::time_t now = std::time(nullptr);
      std::tm tm;
      localtime_r(&now, &tm);
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      const int32_t jd = JulianFromYmd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      const int32_t ms = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000 + static_cast<int32_t>(ts.tv_nsec / 1000000);
      PutLe32(rec_.data() + f.offset, static_cast<uint32_t>(jd));
      PutLe32(rec_.data() + f.offset + 4, static_cast<uint32_t>(ms));
    } else if (f.type == '^' && rowver) {
      auto v = NextCounter(f, true);
      if (!v.ok()) {
        st = v.take_status();
        break;
      }
      PutLe64(rec_.data() + f.offset, *v);
    }
  }
  if (rowver && shared_ && !file_locked_) UnlockHeader();
  return st;
}

DbStatus DbfArea::Append(bool unlock_others) { return AppendRecord(unlock_others, nullptr); }

DbStatus DbfArea::AppendFilled(bool unlock_others, const std::function<void()>& fill) {
  return AppendRecord(unlock_others, &fill);
}

DbStatus DbfArea::AppendRecord(bool unlock_others, const std::function<void()>* fill) {
  RILO_DB_RETURN_IF_ERROR(RefuseInRead());
  WriteRules* rules = ThreadWriteRules();
  if (rules && !rules->MayAppend(*this)) return Err(kEgAppendLock, kEdbfAppendLock, 0, kCanDefault);
  if (trigger_.Active() && !trigger_.Fire(TriggerEvent::kAppend, AreaNumber())) return Cancelled(TriggerEvent::kAppend);
  RILO_DB_RETURN_IF_ERROR(GoCold());
  if (read_only_) return ReadOnlyErr();
  // A table trigger sees the values put as after any append: outside the header lock, which
  // its own code might want (then the record is written twice, blank first).
  const std::function<void()>* early = trigger_.Active() ? nullptr : fill;
  if (shared_) RILO_DB_RETURN_IF_ERROR(LockHeader());
  std::exception_ptr broke;  // what fill threw, thrown again once the header lock is released
  DbStatus st = [&]() -> DbStatus {
    if (shared_) RILO_DB_RETURN_IF_ERROR(RefreshCount());
    const uint32_t recno = reccount_ + 1;
    if (shared_ && !file_locked_ && !IsLocked(recno)) {
      if (unlock_others) {
        for (uint32_t r : std::vector<uint32_t>(locks_)) RILO_DB_RETURN_IF_ERROR(UnlockRecord(r));
      }
      const LockRange lr = RecordLock(Geometry(), recno);
      if (!file_->Lock(lr.off, lr.len, io::LockKind::kExclusive, false).ok()) {
        return Err(kEgAppendLock, kEdbfAppendLock, 0, kCanDefault);
      }
      locks_.insert(std::upper_bound(locks_.begin(), locks_.end(), recno), recno);
    }
    BlankRecord(rec_.data());
    for (const auto& f : hdr_.fields) {
      if (!f.autoinc() || f.type == '^' || trans_rec_) continue;
      auto v = NextCounter(f, true);
      if (!v.ok()) return v.take_status();
      uint8_t* p = rec_.data() + f.offset;
      if (f.kind == FieldKind::kInteger) {
        uint64_t scaled = *v;
        for (int k = 0; k < f.dec; ++k) scaled *= 10;
        for (uint16_t b = 0; b < f.len; ++b) p[b] = static_cast<uint8_t>(scaled >> (8 * b));
      } else if (f.kind == FieldKind::kDouble) {
        double d = static_cast<double>(*v);
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        PutLe64(p, bits);
      } else if (f.kind == FieldKind::kNumeric) {
        std::string s = std::to_string(*v);
        if (s.size() <= f.len) {
          std::memset(p, ' ', f.len);
          std::memcpy(p + f.len - s.size(), s.data(), s.size());
        }
      }
    }
    recno_ = recno;
    reccount_ = recno;
    InvalidateCache();
    RILO_DB_RETURN_IF_ERROR(StampAutoFields(true));
    // From here the new record is the area's current one, hot (it has no key yet: the orders
    // capture nothing) and locked; fill puts its values before the one write.
    rec_valid_ = true;
    SetPosition(false, false);
    found_ = false;
    hot_ = true;
    appended_ = true;
    if (early) {
      try {
        (*early)();
      } catch (...) {
        broke = std::current_exception();
      }
    }
    RILO_DB_RETURN_IF_ERROR(WriteRecord());
    stored_ = true;
    header_dirty_ = true;
    // The count reaches the file with the append, also on an exclusive table: other programs,
    // and an open after a crash, count the record (the end-of-file mark waits for the close).
    // The header lock held since the count was read keeps it the file's.
    RILO_DB_RETURN_IF_ERROR(WriteHeader(false, true));
    return DbStatus::Ok();
  }();
  if (shared_) UnlockHeader();
  if (!st.ok()) {
    // Nothing reached the file (or not all of it): there is no new record to write out later.
    hot_ = false;
    appended_ = false;
    stored_ = false;
  } else if (rules) {
    rules->Appended(*this, recno_);
  }
  if (broke) std::rethrow_exception(broke);
  if (st.ok() && fill && !early) (*fill)();
  return st;
}

DbStatus DbfArea::WriteHeader(bool eof_mark, bool count_known) {
  if (read_only_) return DbStatus::Ok();
  const bool lock = shared_ && !file_locked_;
  if (lock) RILO_DB_RETURN_IF_ERROR(LockHeader());
  DbStatus st = [&]() -> DbStatus {
    if (shared_ && !count_known) RILO_DB_RETURN_IF_ERROR(RefreshCount());
    uint8_t h[kHeaderSize];
    std::memcpy(h, hdr_.raw, kHeaderSize);
    h[0] = VersionByte(hdr_);
    StampDate(h, hdr_.vfp);
    PutLe32(h + 4, reccount_);
    PutLe16(h + 8, hdr_.header_len);
    PutLe16(h + 10, hdr_.record_len);
    h[28] = static_cast<uint8_t>((hdr_.production ? 0x01 : 0) | (hdr_.vfp && memo_ ? 0x02 : 0));
    if (auto s = file_->WriteAt(0, h); !s.ok()) return Err(kEgWrite, kEdbfWrite, s.os_code());
    std::memcpy(hdr_.raw, h, kHeaderSize);
    if (eof_mark) {
      const uint64_t end = RecordOffset(reccount_ + 1);
      const uint8_t mark = kEofMark;
      if (auto s = file_->WriteAt(end, std::span<const uint8_t>(&mark, 1)); !s.ok())
        return Err(kEgWrite, kEdbfWrite, s.os_code());
      if (auto s = file_->Truncate(end + 1); !s.ok()) return Err(kEgWrite, kEdbfWrite, s.os_code());
    }
    return DbStatus::Ok();
  }();
  if (lock) UnlockHeader();
  return st;
}

// ---------------------------------------------------------------- area

DbStatus DbfArea::Close() {
  if (closed_) return DbStatus::Ok();
  // PRECLOSE is reported but cannot keep the area open: whoever closes it (the area table, the
  // server's registry) releases it whatever the answer.
  if (trigger_.Active()) (void)trigger_.Fire(TriggerEvent::kPreClose, AreaNumber());
  DbStatus st = GoCold();
  if (st.ok() && header_dirty_) st = WriteHeader(true);
  header_dirty_ = false;
  (void)UnlockAll();
  for (auto& b : bags_) {
    DbStatus bs = b->Close();
    if (st.ok() && !bs.ok()) st = bs;
  }
  std::vector<std::string> files;
  if (temporary_) {
    files.push_back(file_name_);
    if (memo_) files.emplace_back(memo_->file_name());
    for (auto& b : bags_) files.emplace_back(b->FileName());
  }
  bags_.clear();
  orders_.clear();
  cur_order_ = 0;
  memo_.reset();
  file_.reset();
  closed_ = true;
  for (const auto& f : files) (void)io::FileSystemFor(f).Remove(f);
  ClearRelations();
  ClearFilter();
  if (trigger_.Active()) (void)trigger_.Fire(TriggerEvent::kPostClose, AreaNumber());
  trigger_.Enable(false);
  return st;
}

DbStatus DbfArea::Pack() {
  RILO_DB_RETURN_IF_ERROR(RefuseInRead());
  RILO_DB_RETURN_IF_ERROR(AskWriteRules(0));
  if (trigger_.Active() && !trigger_.Fire(TriggerEvent::kPack, AreaNumber())) return Cancelled(TriggerEvent::kPack);
  RILO_DB_RETURN_IF_ERROR(GoCold());
  if (shared_) return Err(kEgShared, kEdbfShared);
  if (read_only_) return ReadOnlyErr();
  uint32_t out = 0;
  std::vector<uint8_t> buf(hdr_.record_len);
  for (uint32_t r = 1; r <= reccount_; ++r) {
    auto got = file_->ReadAt(RecordOffset(r), Span(buf));
    if (!got.ok() || *got != buf.size()) return Err(kEgRead, kEdbfRead, got.os_code());
    if (buf[0] == kRecordDeleted || buf[0] == 'D') continue;
    ++out;
    if (out != r) {
      if (auto s = file_->WriteAt(RecordOffset(out), buf); !s.ok()) return Err(kEgWrite, kEdbfWrite, s.os_code());
    }
  }
  reccount_ = out;
  InvalidateCache();
  RILO_DB_RETURN_IF_ERROR(WriteHeader(true));
  header_dirty_ = false;
  if (!bags_.empty()) RILO_DB_RETURN_IF_ERROR(Reindex());
  return GoTop();
}

DbStatus DbfArea::WriteDescriptor(const DbfField& f) {
  uint8_t d[kDescriptorSize];
  const uint64_t off = kHeaderSize + static_cast<uint64_t>(f.descriptor) * kDescriptorSize;
  auto got = file_->ReadAt(off, d);
  if (!got.ok() || *got != kDescriptorSize) return Err(kEgRead, kEdbfRead, got.os_code());
  if (f.type == '^') {
    PutLe64(d + 24, 0);
  } else if (f.long_counter()) {
    PutLe64(d + 24, 1);
  } else {
    PutLe32(d + 19, 1);
  }
  if (auto s = file_->WriteAt(off, d); !s.ok()) return Err(kEgWrite, kEdbfWrite, s.os_code());
  return DbStatus::Ok();
}

DbStatus DbfArea::Zap() {
  RILO_DB_RETURN_IF_ERROR(RefuseInRead());
  RILO_DB_RETURN_IF_ERROR(AskWriteRules(0));
  if (trigger_.Active() && !trigger_.Fire(TriggerEvent::kZap, AreaNumber())) return Cancelled(TriggerEvent::kZap);
  RILO_DB_RETURN_IF_ERROR(GoCold());
  if (shared_) return Err(kEgShared, kEdbfShared);
  if (read_only_) return ReadOnlyErr();
  reccount_ = 0;
  InvalidateCache();
  for (const auto& f : hdr_.fields)
    if (f.autoinc() || f.type == '^') RILO_DB_RETURN_IF_ERROR(WriteDescriptor(f));
  RILO_DB_RETURN_IF_ERROR(WriteHeader(true));
  header_dirty_ = false;
  if (memo_) RILO_DB_RETURN_IF_ERROR(memo_->Zap());
  for (auto& b : bags_) RILO_DB_RETURN_IF_ERROR(b->Zap());
  return GoTop();
}

TableInfo DbfArea::Info() const {
  TableInfo t;
  t.file = file_name_;
  if (memo_) {
    t.memo_file = std::string(memo_->file_name());
    t.memo_block_size = memo_->block_size();
    t.memo_type = hdr_.memo_type;
    const size_t dot = t.memo_file.find_last_of('.');
    const size_t slash = t.memo_file.find_last_of("/\\");
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
      t.memo_ext = t.memo_file.substr(dot);
  } else {
    t.memo_type = driver_->memo_type;
    t.memo_block_size = NewMemoBlockSize(*driver_, t.memo_type, 0);
    t.memo_ext = std::string(memo::MemoExtension(t.memo_type));
  }
  t.header_len = hdr_.header_len;
  t.record_len = hdr_.record_len;
  t.version = hdr_.raw[0];
  const int y = hdr_.raw[1];
  t.last_update_y = y > 99 ? 1900 + y : (y < 50 ? 2000 + y : 1900 + y);
  t.last_update_m = hdr_.raw[2];
  t.last_update_d = hdr_.raw[3];
  t.shared = shared_;
  t.read_only = read_only_;
  t.production = hdr_.production;
  t.lock_scheme = scheme_;
  t.lock_offset = HeaderLock(Geometry()).off;
  t.codepage = codepage_;
  t.temporary = temporary_;
  t.vfp = hdr_.vfp;
  return t;
}

// ---------------------------------------------------------------- orders

OrderBag* DbfArea::BagOfOrder(size_t n) const {
  size_t first = 1;
  for (const auto& b : bags_) {
    const size_t count = b->OrderCount();
    if (n >= first && n < first + count) return b.get();
    first += count;
  }
  return nullptr;
}

// Reads of the current order lock its bag only: the other bags are not looked at.
template <class Fn>
DbStatus DbfArea::WithCurrentOrderRead(Fn fn) {
  OrderBag* bag = BagOfOrder(cur_order_);
  if (!bag) return fn();
  RILO_DB_RETURN_IF_ERROR(bag->LockRead());
  DbStatus st = fn();
  DbStatus un = bag->UnlockRead();
  return st.ok() ? un : st;
}

DbStatus DbfArea::BeginReadBatch(uint32_t expected_reads) {
  if (batch_depth_++ > 0 || !shared_) return DbStatus::Ok();
  batch_bag_ = BagOfOrder(cur_order_);
  if (batch_bag_) {
    DbStatus st = batch_bag_->LockRead();
    if (!st.ok()) {
      batch_bag_ = nullptr;
      --batch_depth_;
      return st;
    }
  }
  // Natural order reads forward through the block cache for the batch, as many records at a
  // time as the batch expects and the one it starts from, but 4 KiB at least (a read of that
  // costs hardly more than a read of one record); an order reads the table in blocks when
  // that is cheaper.
  batch_cached_ = cur_order_ == 0;
  batch_expected_ = expected_reads;
  walk_reads_ = 0;
  ahead_.Drop();
  batch_block_ = expected_reads
                     ? std::max<uint32_t>(expected_reads + 1, 4096 / std::max<uint16_t>(hdr_.record_len, 1))
                     : 0;
  InvalidateCache();
  if (!batch_cached_)
    blocks_.Start(reccount_, hdr_.record_len, RecordOffset(1),
                  BlockRecordsFor(reccount_, hdr_.record_len, expected_reads));
  return DbStatus::Ok();
}

void DbfArea::EndReadBatch() noexcept {
  if (batch_depth_ == 0 || --batch_depth_ > 0) return;
  if (batch_bag_) (void)batch_bag_->UnlockRead();
  batch_bag_ = nullptr;
  if (batch_cached_) InvalidateCache();  // later reads of a shared table see the file again
  batch_cached_ = false;
  batch_block_ = 0;
  blocks_.Stop();
  ahead_.Drop();
}

template <class Fn>
DbStatus DbfArea::ForEachOrderLocked(bool write, Fn fn) {
  for (auto& b : bags_) {
    RILO_DB_RETURN_IF_ERROR(write ? b->LockWrite() : b->LockRead());
    DbStatus st;
    for (size_t i = 0; i < b->OrderCount() && st.ok(); ++i) st = fn(b->OrderAt(i));
    DbStatus un = write ? b->UnlockWrite() : b->UnlockRead();
    if (!st.ok()) return st;
    if (!un.ok()) return un;
  }
  return DbStatus::Ok();
}

size_t DbfArea::FindOrder(std::string_view tag) const {
  for (size_t i = 0; i < orders_.size(); ++i) {
    const std::string& t = orders_[i]->Desc().tag;
    if (t.size() != tag.size()) continue;
    bool same = true;
    for (size_t k = 0; k < t.size() && same; ++k) {
      char a = t[k], b = tag[k];
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
      same = a == b;
    }
    if (same) return i + 1;
  }
  return 0;
}

DbStatus DbfArea::SetOrder(size_t n) {
  RILO_DB_RETURN_IF_ERROR(GoCold());
  if (n > orders_.size()) return Err(kEgNoOrder, kEdbfInvalidOrder);
  cur_order_ = n;
  return DbStatus::Ok();
}

static OrderContext MakeContext(WorkArea* area, bool shared, bool ro, LockScheme scheme, const std::string& cp,
                                const std::string& driver) {
  OrderContext ctx;
  ctx.area = area;
  ctx.shared = shared;
  ctx.read_only = ro;
  ctx.lock_scheme = scheme;
  ctx.codepage = cp;
  ctx.driver = driver;
  return ctx;
}

DbStatus DbfArea::OrderListAdd(std::string_view bag_file) {
  RILO_DB_RETURN_IF_ERROR(GoCold());
  const IndexFormat* fmt = driver_->index_format.empty() ? nullptr : FindIndexFormat(driver_->index_format);
  if (!fmt || !fmt->open) return Err(kEgUnsupported, kEdbfUnsupported);
  const std::string file = WithDefaultExtension(bag_file, fmt->extension);
  for (auto& b : bags_)
    if (b->FileName() == file) return DbStatus::Ok();
  auto bag = fmt->open(MakeContext(this, shared_, read_only_, scheme_, codepage_, driver_->name), file, !shared_);
  if (!bag.ok()) return bag.take_status();
  const bool had_focus = cur_order_ != 0;
  for (size_t i = 0; i < (*bag)->OrderCount(); ++i) orders_.push_back((*bag)->OrderAt(i));
  bags_.push_back(std::move(*bag));
  if (!had_focus && !orders_.empty()) cur_order_ = 1;
  return DbStatus::Ok();
}

DbStatus DbfArea::OrderListClear() {
  RILO_DB_RETURN_IF_ERROR(GoCold());
  DbStatus st;
  for (auto& b : bags_) {
    DbStatus bs = b->Close();
    if (st.ok() && !bs.ok()) st = bs;
  }
  bags_.clear();
  orders_.clear();
  cur_order_ = 0;
  return st;
}

DbStatus DbfArea::OrderCreate(const OrderCreateInfo& info) {
  RILO_DB_RETURN_IF_ERROR(RefuseInRead());
  RILO_DB_RETURN_IF_ERROR(GoCold());
  const IndexFormat* fmt = driver_->index_format.empty() ? nullptr : FindIndexFormat(driver_->index_format);
  if (!fmt || !fmt->create) return Err(kEgUnsupported, kEdbfUnsupported);
  OrderCreateInfo ci = info;
  if (ci.bag_file.empty()) ci.bag_file = BaseName(file_name_);
  ci.bag_file = WithDefaultExtension(ci.bag_file, fmt->extension);
  if (!ci.additive) {
    // Without ADDITIVE the other bags close first, as INDEX ON closes them; the production bag
    // and the bag being built stay open.
    const std::string production = BaseName(file_name_) + std::string(fmt->extension);
    const bool keep_production = StructuralOrders(*driver_);
    Order* focus = cur_order_ != 0 ? orders_[cur_order_ - 1] : nullptr;
    for (size_t i = bags_.size(); i-- > 0;) {
      const std::string name(bags_[i]->FileName());
      if (name == ci.bag_file || (keep_production && name == production)) continue;
      (void)bags_[i]->Close();
      bags_.erase(bags_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    RelistOrders(focus);
  }
  OrderBag* bag = nullptr;
  for (auto& b : bags_)
    if (b->FileName() == ci.bag_file) bag = b.get();
  if (bag && !fmt->multi_tag) {
    // a single-order file is re-created: drop the open one first
    for (size_t i = 0; i < bags_.size(); ++i) {
      if (bags_[i].get() != bag) continue;
      (void)bag->Close();
      bags_.erase(bags_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    bag = nullptr;
    // The closed bag's order may have been the controlling one, which a build
    // walking the current order reads: keep only live orders.
    Order* focus = cur_order_ != 0 ? orders_[cur_order_ - 1] : nullptr;
    RelistOrders(focus);
  }
  if (!bag) {
    auto nb = fmt->create(MakeContext(this, shared_, read_only_, scheme_, codepage_, driver_->name), ci);
    if (!nb.ok()) return nb.take_status();
    bags_.push_back(std::move(*nb));
    bag = bags_.back().get();
  }
  auto o = bag->CreateOrder(ci);
  if (!o.ok()) {
    // The bag may have dropped orders (a replaced tag, the failed one): list what is left.
    Order* focus = cur_order_ != 0 ? orders_[cur_order_ - 1] : nullptr;
    RelistOrders(focus);
    return o.take_status();
  }
  orders_.clear();
  for (auto& b : bags_)
    for (size_t i = 0; i < b->OrderCount(); ++i) orders_.push_back(b->OrderAt(i));
  cur_order_ = 0;
  for (size_t i = 0; i < orders_.size(); ++i)
    if (orders_[i] == *o) cur_order_ = i + 1;
  if (StructuralOrders(*driver_) && ci.bag_file == BaseName(file_name_) + std::string(fmt->extension) && !hdr_.production) {
    hdr_.production = true;
    RILO_DB_RETURN_IF_ERROR(WriteHeader(false));
  }
  return GoTop();
}

DbStatus DbfArea::OrderDestroy(std::string_view tag) {
  RILO_DB_RETURN_IF_ERROR(RefuseInRead());
  const size_t n = FindOrder(tag);
  if (n == 0) return Err(kEgNoOrder, kEdbfInvalidOrder);
  Order* o = orders_[n - 1];
  for (auto& b : bags_) {
    for (size_t i = 0; i < b->OrderCount(); ++i) {
      if (b->OrderAt(i) != o) continue;
      RILO_DB_RETURN_IF_ERROR(b->DeleteOrder(tag));
      orders_.clear();
      for (auto& bb : bags_)
        for (size_t k = 0; k < bb->OrderCount(); ++k) orders_.push_back(bb->OrderAt(k));
      cur_order_ = 0;
      return DbStatus::Ok();
    }
  }
  return Err(kEgNoOrder, kEdbfInvalidOrder);
}

DbStatus DbfArea::Reindex() {
  RILO_DB_RETURN_IF_ERROR(RefuseInRead());
  RILO_DB_RETURN_IF_ERROR(GoCold());
  for (auto& b : bags_) RILO_DB_RETURN_IF_ERROR(b->Reindex());
  return GoTop();
}

void DbfArea::RelistOrders(Order* focus) {
  orders_.clear();
  cur_order_ = 0;
  for (auto& b : bags_)
    for (size_t k = 0; k < b->OrderCount(); ++k) {
      orders_.push_back(b->OrderAt(k));
      if (orders_.back() == focus) cur_order_ = orders_.size();
    }
}

DbStatus DbfArea::UseOrder(size_t n, bool write, const std::function<DbStatus(Order&)>& fn) {
  Order* o = OrderAt(n);
  if (!o) return Err(kEgNoOrder, kEdbfInvalidOrder);
  RILO_DB_RETURN_IF_ERROR(GoCold());
  for (auto& b : bags_) {
    bool here = false;
    for (size_t i = 0; i < b->OrderCount() && !here; ++i) here = b->OrderAt(i) == o;
    if (!here) continue;
    RILO_DB_RETURN_IF_ERROR(write ? b->LockWrite() : b->LockRead());
    DbStatus st = fn(*o);
    DbStatus un = write ? b->UnlockWrite() : b->UnlockRead();
    return st.ok() ? un : st;
  }
  return Err(kEgNoOrder, kEdbfInvalidOrder);
}

// The file name without directory and extension, upper case.
static std::string BagStem(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  std::string out(name);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

DbStatus DbfArea::OrderListDelete(std::string_view bag) {
  RILO_DB_RETURN_IF_ERROR(GoCold());
  const std::string want = BagStem(bag);
  Order* focus = cur_order_ != 0 ? orders_[cur_order_ - 1] : nullptr;
  bool closed = false;
  DbStatus st;
  for (size_t i = 0; i < bags_.size();) {
    if (want.empty() || BagStem(bags_[i]->FileName()) != want) {
      ++i;
      continue;
    }
    for (size_t k = 0; k < bags_[i]->OrderCount(); ++k)
      if (bags_[i]->OrderAt(k) == focus) focus = nullptr;
    DbStatus bs = bags_[i]->Close();
    if (st.ok() && !bs.ok()) st = bs;
    bags_.erase(bags_.begin() + static_cast<std::ptrdiff_t>(i));
    closed = true;
  }
  if (!closed) return Err(kEgNoOrder, kEdbfInvalidOrder);
  RelistOrders(focus);
  return st;
}

// ---------------------------------------------------------------- locks

LockGeometry DbfArea::Geometry() const {
  LockGeometry g;
  g.scheme = scheme_;
  g.header_len = hdr_.header_len;
  g.record_len = hdr_.record_len;
  g.production = hdr_.production;
  return g;
}

DbStatus DbfArea::LockHeader() {
  if (header_lock_depth_++ > 0) return DbStatus::Ok();
  const LockRange r = HeaderLock(Geometry());
  if (auto s = file_->Lock(r.off, r.len, io::LockKind::kExclusive, true); !s.ok()) {
    header_lock_depth_ = 0;
    return Err(kEgLock, kEdbfLock, s.os_code());
  }
  return DbStatus::Ok();
}

void DbfArea::UnlockHeader() {
  if (header_lock_depth_ == 0 || --header_lock_depth_ > 0) return;
  const LockRange r = HeaderLock(Geometry());
  (void)file_->Unlock(r.off, r.len);
}

bool DbfArea::IsLocked(uint32_t recno) const {
  if (!shared_ || file_locked_) return true;
  return std::binary_search(locks_.begin(), locks_.end(), recno);
}

Result<bool> DbfArea::LockRecord(uint32_t recno, bool keep_others) {
  if (recno == 0) recno = recno_;
  if (!shared_ || file_locked_) return true;
  if (std::binary_search(locks_.begin(), locks_.end(), recno)) return true;
  RILO_DB_RETURN_IF_ERROR(GoCold());
  if (!keep_others) {
    for (uint32_t r : std::vector<uint32_t>(locks_)) RILO_DB_RETURN_IF_ERROR(UnlockRecord(r));
  }
  const LockRange lr = RecordLock(Geometry(), recno);
  if (!file_->Lock(lr.off, lr.len, io::LockKind::kExclusive, false).ok()) return false;
  locks_.insert(std::upper_bound(locks_.begin(), locks_.end(), recno), recno);
  if (recno == recno_) {
    // The record may have changed before we held its lock.  The phantom record is read again
    // as a move to it (both position flags set).
    if (eof_) {
      RILO_DB_RETURN_IF_ERROR(GoToRaw(recno));
    } else {
      RILO_DB_RETURN_IF_ERROR(ReadRecord(recno));
    }
  }
  return true;
}

DbStatus DbfArea::UnlockRecord(uint32_t recno) {
  if (!shared_ || file_locked_) return DbStatus::Ok();
  auto it = std::lower_bound(locks_.begin(), locks_.end(), recno);
  if (it == locks_.end() || *it != recno) return DbStatus::Ok();
  if (recno == recno_) RILO_DB_RETURN_IF_ERROR(GoCold());
  const LockRange lr = RecordLock(Geometry(), recno);
  (void)file_->Unlock(lr.off, lr.len);
  locks_.erase(it);
  return DbStatus::Ok();
}

Result<bool> DbfArea::LockFile() {
  if (!shared_ || file_locked_) {
    file_locked_ = true;
    return true;
  }
  RILO_DB_RETURN_IF_ERROR(GoCold());
  for (uint32_t r : std::vector<uint32_t>(locks_)) RILO_DB_RETURN_IF_ERROR(UnlockRecord(r));
  const LockRange lr = FileLock(Geometry());
  if (!file_->Lock(lr.off, lr.len, io::LockKind::kExclusive, false).ok()) return false;
  file_locked_ = true;
  RILO_DB_RETURN_IF_ERROR(RefreshCount());
  if (!eof_ && recno_ >= 1 && recno_ <= reccount_) RILO_DB_RETURN_IF_ERROR(ReadRecord(recno_));
  return true;
}

DbStatus DbfArea::UnlockAll() {
  if (!file_) return DbStatus::Ok();
  DbStatus st = GoCold();
  if (!shared_) {
    file_locked_ = false;
    return st;
  }
  const LockGeometry g = Geometry();
  for (uint32_t r : locks_) {
    const LockRange lr = RecordLock(g, r);
    (void)file_->Unlock(lr.off, lr.len);
  }
  locks_.clear();
  if (file_locked_) {
    const LockRange lr = FileLock(g);
    (void)file_->Unlock(lr.off, lr.len);
    file_locked_ = false;
  }
  return st;
}

// ---------------------------------------------------------------- registration

void RegisterDbfDrivers() {
  struct Row {
    const char* name;
    MemoType memo;
    LockScheme scheme;
    const char* index;
  };
  static constexpr Row kRows[] = {
      {"DBF", MemoType::kDbt, LockScheme::kClipper, ""},
      {"DBFFPT", MemoType::kFpt, LockScheme::kClipper, ""},
      {"DBFNTX", MemoType::kDbt, LockScheme::kClipper, "ntx"},
      {"DBFCDX", MemoType::kFpt, LockScheme::kVfp, "cdx"},
      {"SIXCDX", MemoType::kFpt, LockScheme::kVfp, "cdx"},
      {"DBFNSX", MemoType::kSmt, LockScheme::kClipper, "nsx"},
  };
  for (const Row& r : kRows) {
    DriverInfo d;
    d.name = r.name;
    d.memo_type = r.memo;
    d.lock_scheme = r.scheme;
    d.index_format = r.index;
    d.open = &DbfArea::Open;
    d.create = &DbfArea::Create;
    RegisterDriver(std::move(d));
  }
}

}  // namespace rilo::runtime::rdd::dbf
