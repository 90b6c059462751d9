// The workloads over loopback: one client connection per worker, working on its table through
// the client library's table API (moves, skips with read-ahead, seeks, locks). What that API
// does not offer is sent as the request texts of requests.h: ping, the read-ahead count,
// appends that release the record locks first, and transactions. Lock + update + unlock is two
// round trips, as a program writes it with the combined requests: the lock answers the record,
// and one request updates, commits and unlocks it.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/table.h"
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

bool WantsIdOrder(Kind k) { return k == Kind::kIndex || k == Kind::kSeek || k == Kind::kMixed; }

class RemoteWorker : public Worker {
 public:
  RemoteWorker(const client::Options& o, const Workload& w, int index, int count)
      : options_(o), w_(w), index_(index), count_(count) {}

  bool Setup() override {
    if (!ConnectAndLogin()) return false;
    if (w_.kind == Kind::kPing) return true;
    if (!t_.Open(TableOf(w_.kind))) return TableFailed("open");
    area_ = t_.area_id();
    if (WantsIdOrder(w_.kind) && !t_.SetOrder("ID")) return TableFailed("order");
    if (w_.read_ahead > 0) {
      if (!Expect(SetReadAhead(area_, w_.read_ahead), "+")) return false;
      t_.SetReadAhead(true);
    }
    return true;
  }

  int64_t Step() override {
    ++k_;
    switch (w_.kind) {
      case Kind::kEcho:  // these two run on their own worker (echo.h)
      case Kind::kEchoSpin:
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
  bool TableFailed(const char* what) {
    const client::ClientError& e = t_.error();
    return Fail(std::string(what) + ": " + (e.answer.empty() ? e.description : e.answer));
  }
  // Sends one request; true when the answer starts with prefix.
  bool Expect(const std::string& request, const char* prefix) {
    auto a = c_.Request(request);
    if (a && a->rfind(prefix, 0) == 0) return true;
    return Fail(request.substr(0, 2) + " answered " + a.value_or("nothing: " + c_.error()).substr(0, 60));
  }

  // One skip answer's worth of a walk: the top when the walk starts (again), else as many
  // skips as one answer carries (the first asks the server, the others take its read-ahead).
  int64_t Walk() {
    if (at_top_) {
      if (!t_.GoTop()) return TableFailed("top"), -1;
      at_top_ = t_.eof();
      return t_.eof() ? 0 : 1;
    }
    int64_t n = 0;
    for (int i = 0; i < w_.read_ahead; ++i) {
      if (!t_.Skip(1)) return TableFailed("skip"), -1;
      if (t_.eof()) {  // end of file: the next step starts at the top again
        at_top_ = true;
        break;
      }
      ++n;
    }
    return n;
  }

  int64_t SeekOne() {
    return t_.Seek(std::to_string(SeekKey(index_, k_))) ? 1 : (TableFailed("seek"), -1);
  }

  // 1 when done, 0 when the lock was refused (the record is another connection's).
  int64_t LockUpdateUnlock(uint32_t recno, int timeout_ms) {
    if (!t_.LockRecord(recno, timeout_ms)) {
      if (t_.error().code == client::ServerCode::kNotNow) return 0;
      return TableFailed("lock"), -1;
    }
    // One request updates, commits and unlocks (the lock's answer made the record current).
    if (!t_.UpdateUnlock({{"AMT", client::WriteValue::NumberText(AmountText(k_))}}))
      return TableFailed("update"), -1;
    return 1;
  }

  client::Options options_;
  Workload w_;
  int index_, count_;
  client::Connection c_;
  client::Table t_{c_};
  uint32_t area_ = 0;
  bool at_top_ = true;
  uint64_t k_ = 0;
  std::string error_;
};

}  // namespace

std::unique_ptr<Worker> MakeRemoteWorker(const client::Options& options, const Workload& w,
                                         int index, int count) {
  return std::make_unique<RemoteWorker>(options, w, index, count);
}

}  // namespace rilo::bench
