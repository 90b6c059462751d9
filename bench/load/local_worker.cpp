// The workloads in-process: each worker opens the tables shared on a work area of its own, as
// a local program does, and does the work of one request per step with the runtime's drivers.
// These figures are the limit the server's answers are compared with.
#include <functional>
#include <string>
#include <thread>

#include "runtime/lang/thread_state.h"
#include "runtime/rdd/driver_registry.h"
#include "workloads.h"

namespace rilo::bench {
namespace {

namespace rdd = runtime::rdd;
using runtime::Value;

constexpr uint16_t kIdField = 0, kAmountField = 3;

class LocalWorker : public Worker {
 public:
  LocalWorker(std::filesystem::path dir, const Workload& w, int index, int count)
      : dir_(std::move(dir)), w_(w), index_(index), count_(count) {}
  ~LocalWorker() override {
    if (a_) (void)a_->Close();
  }

  bool Setup() override {
    if (w_.kind == Kind::kPing) return true;
    // As the server runs its threads: no sync on commit unless HARDCOMMIT is set.
    runtime::Thread().sets.Set(runtime::kSetHardCommit, Value::Logical(false));
    const char* table = w_.kind == Kind::kNatural ? "plain"
                        : (w_.kind == Kind::kIndex || w_.kind == Kind::kSeek) ? "big"
                        : (w_.kind == Kind::kAppend || w_.kind == Kind::kAppendTrans) ? "app"
                                                                                        : "upd";
    rdd::OpenInfo oi;
    oi.file = (dir_ / (std::string(table) + ".dbf")).string();
    oi.shared = true;
    auto opened = rdd::OpenTable("DBFCDX", oi);
    if (!opened.ok()) return Fail("open " + oi.file, opened.status());
    a_ = std::move(*opened);
    if (w_.kind == Kind::kIndex || w_.kind == Kind::kSeek || w_.kind == Kind::kMixed) {
      const size_t n = a_->FindOrder("ID");
      if (n == 0) return Fail("no ID order", rdd::DbStatus::Ok());
      if (auto s = a_->SetOrder(n); !s.ok()) return Fail("order", s);
    }
    return true;
  }

  int64_t Step() override {
    ++k_;
    switch (w_.kind) {
      case Kind::kEcho:
      case Kind::kEchoSpin:
      case Kind::kPing: return 1;
      case Kind::kNatural:
      case Kind::kIndex: return Walk();
      case Kind::kSeek: return SeekOne();
      case Kind::kLockDistinct: return LockUpdateUnlock(DistinctRecord(index_, count_, k_));
      case Kind::kLockSame: return LockUpdateUnlock(1);
      case Kind::kAppend: return AppendOne(true) && Cold() ? 1 : -1;
      case Kind::kAppendTrans: {
        for (int i = 0; i < kTransAppends; ++i)
          if (!AppendOne(false)) return -1;
        if (auto s = a_->Flush(); !s.ok()) return Fail("flush", s), -1;
        if (auto s = a_->UnlockAll(); !s.ok()) return Fail("unlock", s), -1;
        return kTransAppends;
      }
      case Kind::kMixed:
        return k_ % 5 == 4 ? LockUpdateUnlock(DistinctRecord(index_, count_, k_)) : SeekOne();
    }
    return -1;
  }

  std::string Error() const override { return error_; }

 private:
  bool Fail(const std::string& what, const rdd::DbStatus& s) {
    error_ = what + " failed (" + std::to_string(s.gen_code()) + "/" +
             std::to_string(s.sub_code()) + " os " + std::to_string(s.os_code()) + ")";
    return false;
  }
  Value Amount() const { return Value::Double(double(AmountCents(k_)) / 100.0, 9, 2); }
  bool Cold() {
    if (auto s = a_->GoCold(); !s.ok()) return Fail("write", s);
    return true;
  }

  // Every field of the current record, as a program that shows the record reads it (the
  // server encodes every field of each record it sends).
  bool ReadFields() {
    const uint16_t n = a_->FieldCount();
    for (uint16_t i = 0; i < n; ++i) {
      if (auto s = a_->GetValue(i, &value_); !s.ok()) return Fail("read", s);
      sink_ += value_.IsString() ? value_.StrLen() : 1;
    }
    return true;
  }

  // One skip answer's worth of records: the same batch the server reads for one request.
  int64_t Walk() {
    if (auto s = a_->BeginReadBatch(uint32_t(w_.read_ahead)); !s.ok()) return Fail("batch", s), -1;
    int64_t n = 0;
    bool ok = true;
    for (int i = 0; i < w_.read_ahead; ++i) {
      rdd::DbStatus s = at_top_ ? a_->GoTop() : a_->Skip(1);
      at_top_ = false;
      if (!s.ok()) {
        ok = Fail("skip", s);
        break;
      }
      if (a_->Eof()) {
        at_top_ = true;
        break;
      }
      if (!ReadFields()) {
        ok = false;
        break;
      }
      ++n;
    }
    a_->EndReadBatch();
    return ok ? n : -1;
  }

  int64_t SeekOne() {
    if (auto s = a_->Seek(Value::Integer(SeekKey(index_, k_)), false, false); !s.ok())
      return Fail("seek", s), -1;
    return ReadFields() ? 1 : -1;
  }

  int64_t LockUpdateUnlock(uint32_t recno) {
    auto locked = a_->LockRecord(recno, true);
    if (!locked.ok()) return Fail("lock", locked.status()), -1;
    if (!*locked) {
      std::this_thread::yield();
      return 0;
    }
    if (auto s = a_->GoTo(recno); !s.ok()) return Fail("goto", s), -1;
    if (auto s = a_->PutValue(kAmountField, Amount()); !s.ok()) return Fail("put", s), -1;
    if (!Cold()) return -1;
    if (auto s = a_->UnlockRecord(recno); !s.ok()) return Fail("unlock", s), -1;
    return 1;
  }

  // As the server appends: the values go into the new record before its first write.
  bool AppendOne(bool unlock_others) {
    rdd::DbStatus put;
    auto fill = [&] {
      put = a_->PutValue(kIdField, Value::Integer(int64_t(k_ % 999999), 6));
      if (put.ok()) put = a_->PutValue(kAmountField, Amount());
    };
    const std::function<void()> fill_ref = std::ref(fill);
    if (auto s = a_->AppendFilled(unlock_others, fill_ref); !s.ok()) return Fail("append", s);
    if (!put.ok()) return Fail("put", put);
    return true;
  }

  std::filesystem::path dir_;
  Workload w_;
  int index_, count_;
  std::unique_ptr<rdd::WorkArea> a_;
  bool at_top_ = true;
  uint64_t k_ = 0;
  uint64_t sink_ = 0;
  Value value_;
  std::string error_;
};

}  // namespace

std::unique_ptr<Worker> MakeLocalWorker(const std::filesystem::path& dir, const Workload& w,
                                        int index, int count) {
  return std::make_unique<LocalWorker>(dir, w, index, count);
}

}  // namespace rilo::bench
