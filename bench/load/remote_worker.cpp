// The workloads over loopback: one client connection per worker, speaking the texts of
// requests.h.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/record_decoder.h"
#include "requests.h"
#include "workloads.h"

namespace rilo::bench {
namespace {

const char* TableOf(Kind k) {
  switch (k) {
    case Kind::kNatural: return "plain";
    case Kind::kIndex:
    case Kind::kSeek: return "big";
    case Kind::kAppend:
    case Kind::kAppendTrans: return "app";
    default: return "upd";
  }
}

class RemoteWorker : public Worker {
 public:
  RemoteWorker(const client::Options& o, const Workload& w, int index, int count)
      : options_(o), w_(w), index_(index), count_(count) {}

  bool Setup() override {
    if (!ConnectAndLogin()) return false;
    if (w_.kind == Kind::kPing) return true;
    auto open = c_.Request(Open(TableOf(w_.kind)));
    if (!open || open->rfind("+", 0) != 0) return Fail("open: " + open.value_or(c_.error()));
    area_ = uint32_t(std::atoi(open->c_str() + 1));
    if (w_.read_ahead > 0 && !Expect(SetReadAhead(area_, w_.read_ahead), "+")) return false;
    return true;
  }

  int64_t Step() override {
    ++k_;
    switch (w_.kind) {
      case Kind::kPing: return Expect(Ping(), "+") ? 1 : -1;
      case Kind::kNatural:
      case Kind::kIndex: return Walk();
      case Kind::kSeek: return SeekOne();
      case Kind::kLockDistinct: return LockUpdateUnlock(DistinctRecord(index_, count_, k_), 0);
      case Kind::kLockSame: return LockUpdateUnlock(1, 2000);
      case Kind::kAppend: return Expect(Append(area_, k_), "+") ? 1 : -1;
      case Kind::kAppendTrans:
        return Expect(AppendTransaction(area_, k_, kTransAppends), "++++") ? kTransAppends : -1;
      case Kind::kMixed:
        return k_ % 5 == 4 ? LockUpdateUnlock(DistinctRecord(index_, count_, k_), 0) : SeekOne();
    }
    return -1;
  }

  std::string Error() const override { return error_; }

 private:
  // Many connections come at once and the listener's backlog is short: a connection that gets
  // no greeting is tried again.
  bool ConnectAndLogin() {
    for (int attempt = 0;; ++attempt) {
      if (c_.Connect(options_)) break;
      if (attempt == 20) return Fail("connect: " + c_.error());
      c_.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    client::LoginRequest login;
    login.settings = kLoginSettings;
    login.program = "bench_load";
    auto a = c_.Login(login);
    if (!a || a->rfind("+", 0) != 0) return Fail("login: " + a.value_or(c_.error()));
    return true;
  }

  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // Sends one request; true when the answer starts with prefix.
  bool Expect(const std::string& request, const char* prefix) {
    auto a = c_.Request(request);
    if (a && a->rfind(prefix, 0) == 0) return true;
    return Fail(request.substr(0, 2) + " answered " + a.value_or("nothing: " + c_.error()).substr(0, 60));
  }

  // One request of a walk: the top when the walk starts (again), else a skip with read-ahead.
  int64_t Walk() {
    auto a = c_.Request(at_ == 0 ? GoTop(area_) : SkipAhead(area_, at_));
    if (!a || a->empty() || (*a)[0] != '+') return Fail("walk answered " + a.value_or(c_.error())), -1;
    auto records = client::DecodeRecords(*a, 1);
    if (records.empty()) return Fail("walk answered no record"), -1;
    int64_t n = 0;
    for (const auto& r : records) {
      if (r.eof()) {  // end of file: the next step starts at the top again
        at_ = 0;
        return n;
      }
      at_ = r.recno;
      ++n;
    }
    return n;
  }

  int64_t SeekOne() {
    return Expect(Seek(area_, std::to_string(SeekKey(index_, k_))), "+") ? 1 : -1;
  }

  // 1 when done, 0 when the lock was refused (the record is another connection's).
  int64_t LockUpdateUnlock(uint32_t recno, int timeout_ms) {
    auto a = c_.Request(LockRecord(area_, recno, timeout_ms));
    if (!a) return Fail("lock: " + c_.error()), -1;
    if (a->rfind("-004", 0) == 0) return 0;
    if (a->rfind("+", 0) != 0) return Fail("lock answered " + *a), -1;
    if (!Expect(UpdateAmount(area_, recno, k_), "++++")) return -1;
    if (!Expect(UnlockRecord(area_, recno), "++++")) return -1;
    return 1;
  }

  client::Options options_;
  Workload w_;
  int index_, count_;
  client::Connection c_;
  uint32_t area_ = 0;
  uint32_t at_ = 0;  // the record the walk stands on; 0 = start at the top
  uint64_t k_ = 0;
  std::string error_;
};

}  // namespace

std::unique_ptr<Worker> MakeRemoteWorker(const client::Options& options, const Workload& w,
                                         int index, int count) {
  return std::make_unique<RemoteWorker>(options, w, index, count);
}

}  // namespace rilo::bench
