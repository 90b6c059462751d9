// The navigation transcripts of the established runtime replayed over the wire: the shipped
// server runs on a loopback port with an empty data directory, and a client performs every step
// as a client program would, one request per xBase call (create "N", open "O", append "a",
// delete and recall "u", goto and skip "g" "s", seek "e", order "o", scope "d", order
// information "c", locks "l" "k", lock list "b", filter "i"). The record number, Bof, Eof,
// Found and return value after each step must match the recording, in the own-area mode and in
// the lending mode with SHARE_TABLES off and on.
//
// The client keeps what a client keeps itself: its position as the last record answer gave it,
// its SET DELETED (sent as the flags byte), the order list of the open and create answers, and
// the scope values it set (the server answers scope requests with "++++").
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "order_list_text.h"
#include "support/nav_transcript.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

using test::Json;
using test::Observed;

// The key text a client sends for a value: the string, the number's shortest decimal text,
// DTOS of a date, "T" or "F".
std::string KeyText(const Json& v) {
  switch (v.kind) {
    case Json::Kind::kString:
      return v.str;
    case Json::Kind::kBool:
      return v.b ? "T" : "F";
    case Json::Kind::kNumber: {
      char buf[64];
      if (v.num == std::floor(v.num) && std::fabs(v.num) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v.num);
      } else {
        std::snprintf(buf, sizeof buf, "%.15g", v.num);
      }
      return buf;
    }
    case Json::Kind::kObject:
      return v["date"].str;
    default:
      return "";
  }
}

std::string Flags(bool deleted) { return std::string(1, deleted ? '\x01' : '\x00'); }

// What the client knows of its position.
struct Position {
  uint32_t recno = 0;
  bool bof = true, eof = true, found = false, deleted = false;
};

class WireReplayer {
 public:
  WireReplayer(client::Connection& c, std::string driver) : c_(c), driver_(std::move(driver)) {}

  Observed Perform(const Json& step) {
    Observed o;
    std::string error;
    o.has_ret = Run(step, &o.ret, &error);
    if (!error.empty()) {
      o.has_ret = true;
      o.ret = "ERR " + error;
    }
    const Position& p = id_ ? pos_ : Position{};
    o.recno = p.recno;
    o.bof = p.bof;
    o.eof = p.eof;
    o.found = p.found;
    return o;
  }

 private:
  std::string Id() const { return std::to_string(id_); }
  std::string Ask(const std::string& req) { return c_.Request(req).value_or("(no answer)"); }

  // Takes the position from the first encoded record at p of an answer.
  bool TakeRecord(const std::string& a, size_t p) {
    auto recs = RecordsFrom(a, p);
    if (recs.empty()) return false;
    const WireRecord& r = recs[0];
    pos_.recno = r.recno;
    pos_.bof = r.flags & 0x01;
    pos_.eof = r.flags & 0x02;
    pos_.deleted = r.flags & 0x08;
    pos_.found = r.flags & 0x10;
    return true;
  }
  // A request answered with "+" and one or more records; false (and *error) otherwise.
  bool Move(const std::string& req, std::string* error) {
    const std::string a = Ask(req);
    if (a.empty() || a[0] != '+' || !TakeRecord(a, 1)) {
      *error = req.substr(0, 1) + " answered " + a.substr(0, 40);
      return false;
    }
    return true;
  }
  void ReadOrderList(const std::string& a, size_t& p) {
    int controlling = 0;
    orders_.clear();
    ParseOrderList(a, p, &controlling, &orders_);
    current_ = controlling > 0 && controlling <= static_cast<int>(orders_.size())
                   ? orders_[controlling - 1].tag
                   : "";
  }
  std::string OrderFunc(const std::string& code, const std::string& name, uint32_t first,
                        int64_t second = 0) {
    return "o;" + Id() + ";" + code + ";" + name + ";" + std::to_string(first) + ";" +
           Flags(deleted_) + ";" + std::to_string(second) + ";";
  }
  static std::string Upper(std::string s) {
    for (char& ch : s)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return s;
  }
  // The scope values the client set on a tag ("U" for none).
  std::array<std::string, 2>& Scopes(const std::string& tag) {
    return scopes_.try_emplace(Upper(tag), std::array<std::string, 2>{"U", "U"}).first->second;
  }
  // The append values of one record; QTY is sent with the decimals of its field.
  std::string FieldValues(const Json& r) const {
    std::string v;
    auto put = [&](int n, const std::string& bytes) {
      v += Byte(n) + Byte(static_cast<int>(bytes.size())) + bytes;
    };
    put(1, r["CODE"].str);
    char qty[32];
    std::snprintf(qty, sizeof qty, "%.*f", qty_decimals_, r["QTY"].num);
    put(2, qty);
    const std::string day = r["DAY"].str.empty() ? std::string(8, ' ') : r["DAY"].str;
    v += Byte(3) + day;
    v += Byte(4) + std::string(r["FLAG"].b ? "T" : "F");
    return v;
  }

  // Performs one step; true when it has a return value (tagged text in *ret).
  bool Run(const Json& s, std::string* ret, std::string* error) {
    const std::string& op = s["op"].str;
    if (op == "create") {
      std::string req = "N;" + s["table"].str + ";;" + driver_ + ";0;;0;" +
                        std::to_string(s["fields"].size()) + ";";
      for (const Json& f : s["fields"].arr) {
        if (f["name"].str == "QTY") qty_decimals_ = static_cast<int>(f["dec"].Int());
        req += f["name"].str + ";" + f["type"].str + ";" + std::to_string(f["len"].Int()) + ";" +
               std::to_string(f["dec"].Int()) + ";";
      }
      req += ";1;;;";
      const std::string a = Ask(req);
      if (a.empty() || a[0] != '+') {
        *error = "create answered " + a;
        return false;
      }
      const std::string closed = Ask("C;" + std::to_string(std::stoul(a.substr(1))) + ";");
      if (closed != "++++") *error = "close after create answered " + closed;
      return false;
    }
    if (op == "open") {
      const std::string a = Ask("O;" + s["table"].str + ";;TF;;" + driver_ + ";1;");
      if (a.empty() || a[0] != '+') {
        *error = "open answered " + a;
        return false;
      }
      size_t p = 1;
      id_ = static_cast<uint32_t>(std::stoul(NextField(a, p)));
      NextField(a, p);  // driver flag
      for (int i = 0; i < 7; ++i) NextField(a, p);  // table information, last update
      const int fields = std::stoi(NextField(a, p));
      for (int i = 0; i < 4 * fields; ++i) NextField(a, p);
      ReadOrderList(a, p);
      if (!TakeRecord(a, p)) *error = "open answer without a record";
      scopes_.clear();
      flocked_ = false;
      return false;
    }
    if (op == "close") {
      const std::string a = Ask("C;" + Id() + ";");
      if (a != "++++") *error = "close answered " + a;
      id_ = 0;
      return false;
    }
    if (op == "append") {
      for (const Json& r : s["records"].arr) {
        const std::string req = "a;" + Id() + ";01;4;" + (r["deleted"].b ? "1" : "0") + ";" +
                                FieldValues(r);
        if (!Move(req, error)) return false;
      }
      return false;
    }
    if (op == "commit") {
      const std::string a = Ask("f;" + Id() + ";");
      if (a.empty() || a[0] != '+') *error = "flush answered " + a;
      return false;
    }
    if (op == "unlock") {
      const std::string a = Ask("k;" + Id() + ";f;");
      if (a.empty() || a[0] != '+') *error = "unlock answered " + a;
      flocked_ = false;
      return false;
    }
    if (op == "gotop" || op == "gobottom") {
      Move("g;" + Id() + ";" + (op == "gotop" ? "-1;" : "-2;") + Flags(deleted_), error);
      return false;
    }
    if (op == "goto") {
      // dbGoto takes the integer part; nothing below 1 names a record.
      const double rec = std::trunc(s["rec"].num);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", rec < 1 ? 0.0 : rec);
      Move("g;" + Id() + ";" + buf + ";", error);
      return false;
    }
    if (op == "skip") {
      const long long n = static_cast<long long>(std::trunc(s["n"].num));
      Move("s;" + Id() + ";" + std::to_string(n) + ";" + std::to_string(pos_.recno) + ";" +
               Flags(deleted_) + ";T",
           error);
      return false;
    }
    if (op == "set") {
      deleted_ = s["value"].b;
      return false;
    }
    if (op == "index") {
      auto b = [](bool v) { return std::string(v ? "T" : "F"); };
      const std::string req = "B;" + Id() + ";" + s["bag"].str + ";" + s["tag"].str + ";" +
                              s["key"].str + ";" + b(s["unique"].b) + ";" +
                              (s["for"].IsString() ? s["for"].str : "") + ";;F;0;0;0;F;" +
                              b(s["descend"].b) +
                              ";F;" + b(s["additive"].b) + ";FFF;";
      const std::string a = Ask(req);
      if (a.empty() || a[0] != '+') {
        *error = "create index answered " + a.substr(0, 60);
        return false;
      }
      size_t p = 1;
      ReadOrderList(a, p);
      if (!TakeRecord(a, p)) *error = "create index answer without a record";
      scopes_.erase(Upper(s["tag"].str));  // a re-created tag starts without scopes
      return false;
    }
    if (op == "getorder") {
      *ret = "C:" + current_;
      return true;
    }
    if (op == "setorder") {
      *ret = "C:" + current_;
      const Json& want = s["order"];
      std::string name;
      if (want.kind == Json::Kind::kNumber) {
        const int n = static_cast<int>(want.num);
        if (n >= 1 && n <= static_cast<int>(orders_.size())) name = orders_[n - 1].tag;
      } else {
        name = want.str;
      }
      if (!Move(OrderFunc("11", name, pos_.recno), error)) return true;
      current_.clear();
      for (const auto& o : orders_)
        if (!name.empty() && Upper(o.tag) == Upper(name)) current_ = o.tag;
      return true;
    }
    if (op == "seek") {
      const std::string key = KeyText(s["key"]);
      uint8_t flags = deleted_ ? 0x01 : 0x00;
      if (s["soft"].b) flags |= 0x10;
      if (s["last"].b) flags |= 0x20;
      const std::string req = "e;" + Id() + ";" + Byte(flags) + " " +
                              Byte(static_cast<int>(key.size())) + key;
      if (Move(req, error)) *ret = pos_.found ? "L:T" : "L:F";
      return true;
    }
    if (op == "scope" || op == "scopeclear") {
      const std::string& which = s["which"].str;
      auto& kept = Scopes(current_);
      int code;
      std::string key;
      if (op == "scope") {
        code = which == "top" ? 39 : which == "bottom" ? 40 : 109;
        key = KeyText(s["value"]);
      } else {
        code = which == "top" ? 41 : which == "bottom" ? 42 : 110;
      }
      const std::string a = Ask("d;" + Id() + ";" + std::to_string(code) + ";" + current_ + ";" +
                                Byte(static_cast<int>(key.size())) + key);
      if (a != "++++") *error = "scope answered " + a;
      if (which == "both") {
        *ret = "U";
        kept[0] = kept[1] = op == "scope" ? test::JsonText(s["value"]) : "U";
      } else {
        std::string& slot = kept[which == "top" ? 0 : 1];
        *ret = slot;
        slot = op == "scope" ? test::JsonText(s["value"]) : "U";
      }
      return true;
    }
    if (op == "getscope") {
      *ret = Scopes(current_)[s["which"].str == "top" ? 0 : 1];
      return true;
    }
    if (op == "setdescend" || op == "getdescend") {
      std::string req = "c;" + Id() + ";12;" + current_ + ";";
      if (op == "setdescend") req += std::string(s["value"].b ? "T" : "F") + ";";
      const std::string a = Ask(req);
      if (a == "+T;" || a == "+F;") {
        *ret = a == "+T;" ? "L:T" : "L:F";
      } else {
        *error = "dborderinfo answered " + a;
      }
      return true;
    }
    if (op == "skipunique") {
      const int64_t n = s["n"].num < 0 ? -1 : 1;
      const std::string a = Ask(OrderFunc("06", "", pos_.recno, n));
      if (!a.empty() && a[0] == '+') {
        TakeRecord(a, 1);
        *ret = "L:T";
      } else if (a == "-101") {
        *ret = "L:F";
      } else {
        *error = "skip unique answered " + a;
      }
      return true;
    }
    if (op == "keyno" || op == "keycount") {
      const std::string a =
          Ask(op == "keyno" ? OrderFunc("02", "", pos_.recno) : OrderFunc("01", "", 0));
      if (a.size() > 2 && a[0] == '+') {
        *ret = test::NumberText(std::stod(a.substr(1)));
      } else {
        *error = op + " answered " + a;
      }
      return true;
    }
    if (op == "filter" || op == "clearfilter") {
      const std::string expr = op == "filter" ? s["expr"].str : "";
      const std::string a = Ask("i;" + Id() + ";F;" + expr);
      if (a != "++++") *error = "filter answered " + a;
      return false;
    }
    if (op == "flock") {
      // FLock() releases the area's record locks first; the server grants no file lock while
      // any are registered.
      Ask("k;" + Id() + ";f;");
      const std::string a = Ask("l;" + Id() + ";f;" + std::to_string(pos_.recno) + ";");
      if (!a.empty() && a[0] == '+') {
        flocked_ = true;
        if (a != "++++") TakeRecord(a, 1);
        *ret = "L:T";
      } else {
        *ret = "L:F";
      }
      return true;
    }
    if (op == "rlock") {
      const bool of_current = !s.Has("rec");
      const double rec = of_current ? pos_.recno : std::trunc(s["rec"].num);
      if (of_current) {
        // dbRLock() of the current record releases every other lock first.
        Ask("k;" + Id() + ";f;");
        flocked_ = false;
      } else if (rec < 1 || flocked_) {
        // Record 0 names no record; under the file lock every record is locked already.
        *ret = "L:T";
        return true;
      }
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", rec);
      const std::string a = Ask("l;" + Id() + ";r;" + buf + ";");
      const bool granted = !a.empty() && a[0] == '+';
      // dbRLock( n ) does not move the client.
      if (granted && of_current) TakeRecord(a, 1);
      *ret = granted ? "L:T" : "L:F";
      return true;
    }
    if (op == "unlockrec") {
      const std::string a = Ask("k;" + Id() + ";r;" + std::to_string(s["rec"].Int()) + ";");
      if (a.empty() || a[0] != '+') *error = "record unlock answered " + a;
      *ret = "U";
      return true;
    }
    if (op == "locklist") {
      const std::string a = Ask("b;" + Id() + ";8;");
      if (a.empty() || a[0] != '+') {
        *error = "lock list answered " + a;
        return true;
      }
      size_t p = 1;
      const int n = std::stoi(NextField(a, p));
      std::string out = "A[";
      for (int i = 0; i < n; ++i) out += (i ? "," : "") + test::NumberText(std::stod(NextField(a, p)));
      *ret = out + "]";
      return true;
    }
    if (op == "delete" || op == "recall") {
      const std::string a = Ask("u;" + Id() + ";" + std::to_string(pos_.recno) + ";0;" +
                                (op == "delete" ? "1" : "2") + ";");
      if (a != "++++") {
        *error = op + " answered " + a;
      } else {
        pos_.deleted = op == "delete";
      }
      return false;
    }
    if (op == "deleted") {
      *ret = pos_.deleted ? "L:T" : "L:F";
      return true;
    }
    *error = "op " + op + " unknown to the replayer";
    return false;
  }

  client::Connection& c_;
  std::string driver_;
  uint32_t id_ = 0;
  Position pos_;
  bool deleted_ = false;  // the client's SET DELETED
  bool flocked_ = false;
  int qty_decimals_ = 2;
  std::vector<OrderEntry> orders_;
  std::string current_;  // the current order's tag, "" for natural order
  std::map<std::string, std::array<std::string, 2>> scopes_;  // tag -> top and bottom as tagged texts
};

using Param = std::tuple<Mode, const char*>;

class NavigationTranscriptWire : public ::testing::TestWithParam<Param> {};

// Replays a transcript through a server of the test's mode; answers the differing steps.
std::vector<std::string> ReplayOverTheWire(const Json& transcript, const Mode& mode) {
  std::map<std::string, std::string> ini = mode.ini;
  ini.emplace("CACHE_RECORDS", "10");
  TableServer server(ini, {});
  if (!server.running()) return {"the server did not start"};
  auto c = std::make_unique<client::Connection>();
  if (!c->Connect(server.Options())) return {"no connection: " + c->error()};
  // SET DATE ANSI with the century, EPOCH 1950, as the recording ran.
  client::LoginRequest login;
  login.settings = "FFT0";
  login.tail = "YYYY.MM.DD;1950;;";
  auto answer = c->Login(login);
  if (!answer || answer->rfind("+", 0) != 0) return {"login answered " + answer.value_or("(none)")};
  WireReplayer replayer(*c, transcript["driver"].str);
  return test::ReplayTranscript(transcript, [&](const Json& step) { return replayer.Perform(step); });
}

TEST_P(NavigationTranscriptWire, EveryStepMatchesOverTheWire) {
  const char* driver = std::get<1>(GetParam());
  const Json transcript = test::LoadJsonFile(test::TranscriptPath(driver));
  ASSERT_EQ(transcript["steps"].size(), 535u) << "transcript missing: " << test::TranscriptPath(driver);
  const auto diffs = ReplayOverTheWire(transcript, std::get<0>(GetParam()));
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " steps differ:\n" << test::JoinLines(diffs);
}

// Step kinds the transcripts do not hold, against the drivers' rules.
TEST_P(NavigationTranscriptWire, RuleStepsMatchOverTheWire) {
  const Json steps = test::RuleSteps(std::get<1>(GetParam()));
  ASSERT_GT(steps["steps"].size(), 80u);
  const auto diffs = ReplayOverTheWire(steps, std::get<0>(GetParam()));
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " steps differ:\n" << test::JoinLines(diffs);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, NavigationTranscriptWire,
    ::testing::Combine(::testing::ValuesIn(AreaModes()), ::testing::Values("DBFCDX", "DBFNTX", "DBFNSX")),
    [](const ::testing::TestParamInfo<Param>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    });

}  // namespace
}  // namespace rilo::testing
