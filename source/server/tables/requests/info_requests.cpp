#include "server/tables/requests/info_requests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/blowfish.h"
#include "common/wire_keys.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/order_bag.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/net/net_settings.h"
#include "server/core/options.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/lists.h"
#include "server/tables/orders/order_faults.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/table_steps.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

// dbinfo codes served (the runtime's DBI_ numbers; 1003 and 1004 are the server's own).
enum DbInfoCode : uint16_t {
  kDbiGetLockArray = 8,
  kDbiLockCount = 31,
  kDbiPassword = 131,
  kDbiIsEncrypted = 132,
  kDbiTrigger = 138,
  kDbiEncrypt = 140,
  kDbiDecrypt = 141,
  kDbiLockTest = 146,
  kDbiTransRec = 148,
  kDbsBlobLen = 202,
  kDbsCounterInfo = 1003,
  kDbsStepInfo = 1004,
  kDbiOrderCheck = 1005,
};

// rddinfo codes served (the runtime's RDDI_ numbers; 110 to 114 are the server's own).
enum RddInfoCode : uint32_t {
  kRddiMemoExt = 6,
  kRddiTrigger = 19,
  kRddiAutoLock = 20,
  kRddiStructOrd = 21,
  kRddiOptimize = 24,
  kRddiForceOpt = 25,
  kRddiAutoOpen = 26,
  kRddiAutoOrder = 27,
  kRddiMultiTag = 29,
  kRddiDebugLevel = 110,
  kRddiLockWait = 111,
  kRddiDbEval = 113,
  kRddiDbEvalTimeout = 114,
};

constexpr uint32_t kMinEvalTimeoutMs = 10;

void Send(USERSTRU* user, std::string_view answer) {
  if (!user->bUdfRunning) rilo_SendAnswer(user, answer);
}

std::string NumberAnswer(long long n) { return "+" + std::to_string(n) + ";"; }
std::string_view FlagAnswer(bool on) { return on ? kAnsTrue : kAnsFalse; }

// ---- dbinfo ----

// The values after the code: up to two ";"-ended fields.
struct DbInfoArgs {
  uint16_t code = 0;
  bool has_value = false;
  std::string_view value;
  std::string_view second;
};

// A lent table's locks of this connection are its AREASTRU's list (which belongs to the
// connection and changes only on its own thread); a table of the own-area mode is this
// connection's own work area, whose driver holds exactly this connection's locks.
void LockArray(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa, bool list) {
  uint32_t count = 0;
  std::string numbers;
  auto add = [&](uint32_t recno) {
    ++count;
    if (list) {
      numbers += std::to_string(recno);
      numbers.push_back(';');
    }
    return true;
  };
  if (rilo_AreaIsLent(area)) {
    rilo_ListForEachNumber(&area->LocksList, add);
  } else {
    for (uint32_t recno : wa->LockList()) add(recno);
  }
  Send(user, NumberAnswer(count) + numbers);
}

// The password of a request: deciphered under the connection key. The hex is overwritten in the
// request buffer at once, so that no log or list of the request shows it.
std::optional<std::string> TakePassword(const USERSTRU* user, std::string_view hex) {
  std::optional<std::string> plain;
  if (auto key = rilo_SessionKey(user->cryptSalt)) {
    common::Blowfish bf(std::span(reinterpret_cast<const uint8_t*>(key->data()), key->size()));
    common::WipeBytes(key->data(), key->size());
    plain = common::DecryptFromHex(bf, hex);
  }
  std::memset(const_cast<char*>(hex.data()), '*', hex.size());
  return plain;
}

bool Encrypted(rdd::WorkArea* wa) {
  auto* dbf = dynamic_cast<rdd::dbf::DbfArea*>(wa);
  return dbf && dbf->Encrypted();
}

bool HasMemoFile(rdd::WorkArea* wa) {
  auto* dbf = dynamic_cast<rdd::dbf::DbfArea*>(wa);
  return dbf ? dbf->Memo() != nullptr : !wa->Info().memo_file.empty();
}

// 131, 140 and 141: the table's key, and its encryption or decryption with the password. The
// key belongs to the table's work area, so on a lent table it acts for every connection.
void Password(USERSTRU* user, rdd::WorkArea* wa, const DbInfoArgs& a) {
  const bool encrypted = Encrypted(wa);
  std::optional<std::string> plain;
  if (a.has_value && !a.value.empty()) plain = TakePassword(user, a.value);
  auto wipe = [&] {
    if (plain) common::WipeBytes(plain->data(), plain->size());
  };
  auto* dbf = dynamic_cast<rdd::dbf::DbfArea*>(wa);
  if (!dbf || HasMemoFile(wa) || (a.code == kDbiDecrypt && !encrypted) ||
      (a.code == kDbiEncrypt && encrypted) || !a.has_value || a.value.empty()) {
    wipe();
    return Send(user, kAnsBadParams);
  }
  if (!plain || plain->empty()) {
    wipe();
    return Send(user, kAnsUnknown);
  }
  bool done = true;
  if (a.code == kDbiPassword) {
    (void)dbf->SetPassword(*plain);
  } else {
    auto r = a.code == kDbiEncrypt ? dbf->Encrypt(*plain) : dbf->Decrypt(*plain);
    done = r.ok() && *r;
  }
  wipe();
  Send(user, done ? kAnsDone : kAnsUnknown);
}

// 138: the table's trigger (the TRIGGER setting, when set, is not changed here). The trigger
// belongs to the table's work area, so on a lent table it acts for every connection. The name
// resolves as in client text: a function refused to clients (files, closing areas, process
// state) is never installed.
void Trigger(USERSTRU* user, rdd::WorkArea* wa, TABLESTRU* table, const DbInfoArgs& a) {
  if (!rilo_Options().trigger.empty() || !a.has_value || a.value.empty() || !table)
    return Send(user, kAnsNotNow);
  rdd::TableTrigger& trigger = wa->Trigger();
  if (a.value[0] == '.') {
    trigger.Enable(a.value == ".T");
    return Send(user, kAnsDone);
  }
  if (a.value.size() >= sizeof table->szTrigger || !trigger.Install(a.value, runtime::CompileContext::kClient))
    return Send(user, kAnsNotNow);
  std::snprintf(table->szTrigger, sizeof table->szTrigger, "%.*s", static_cast<int>(a.value.size()),
                a.value.data());
  Send(user, kAnsDone);
}

// 202: the stored length of a memo field's value (field numbers are 1-based).
void BlobLength(USERSTRU* user, rdd::WorkArea* wa, const DbInfoArgs& a) {
  uint32_t field = 0;
  if (!a.has_value || !rilo_ParseDecimal(a.value, &field) || field == 0 || field > wa->FieldCount())
    return Send(user, kAnsNotNow);
  const char type = wa->Field(static_cast<uint16_t>(field - 1)).type;
  if (type != 'M' && type != 'P' && type != 'W' && type != 'G') return Send(user, kAnsNotNow);
  runtime::Value v;
  if (!wa->GetValue(static_cast<uint16_t>(field - 1), &v).ok() || !v.IsString())
    return Send(user, kAnsNotNow);
  Send(user, NumberAnswer(static_cast<long long>(v.Str().size())));
}

rdd::dbf::DbfArea* DbfOf(rdd::WorkArea* wa) { return dynamic_cast<rdd::dbf::DbfArea*>(wa); }

// 146: the driver's lock test of a record (an empty value or 0: of the file).
void LockTest(USERSTRU* user, rdd::WorkArea* wa, const DbInfoArgs& a) {
  if (!a.has_value) return Send(user, kAnsBadParams);
  uint32_t recno = 0;
  if (!a.value.empty() && !rilo_ParseDecimal(a.value, &recno)) return Send(user, kAnsUnknown);
  rdd::dbf::DbfArea* dbf = DbfOf(wa);
  if (!dbf) return Send(user, kAnsUnknown);
  auto r = dbf->LockTest(recno);
  if (!r.ok()) return Send(user, kAnsUnknown);
  Send(user, NumberAnswer(*r));
}

// 148: the copy flag of the table's work area, ".T" or ".F".
void TransRec(USERSTRU* user, rdd::WorkArea* wa, const DbInfoArgs& a) {
  if (!a.has_value) return Send(user, kAnsBadParams);
  rdd::dbf::DbfArea* dbf = DbfOf(wa);
  if (!dbf || (a.value != ".T" && a.value != ".F")) return Send(user, kAnsNotNow);
  (void)dbf->SetTransRec(a.value == ".T");
  Send(user, kAnsDone);
}

// 1003 and 1004: the counter and the step of an autoincrement field (1-based number); a second
// value sets them.
void CounterInfo(USERSTRU* user, rdd::WorkArea* wa, const DbInfoArgs& a) {
  if (!a.has_value) return Send(user, kAnsBadParams);
  uint32_t field = 0;
  rdd::dbf::DbfArea* dbf = DbfOf(wa);
  if (!dbf || !rilo_ParseDecimal(a.value, &field) || field == 0 || field > wa->FieldCount())
    return Send(user, kAnsNotNow);
  std::optional<int64_t> set;
  if (!a.second.empty()) {
    const std::string text(a.second);
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) return Send(user, kAnsNotNow);
    set = v;
  }
  using Part = rdd::dbf::DbfArea::CounterPart;
  auto r = dbf->FieldCounter(static_cast<uint16_t>(field - 1),
                             a.code == kDbsCounterInfo ? Part::kCounter : Part::kStep, set);
  if (!r.ok()) return Send(user, kAnsNotNow);
  Send(user, NumberAnswer(*r));
}

}  // namespace

void rilo_DbInfo(USERSTRU* user, char* text) {
  std::string_view request = rilo_RequestText(user, text);
  if (request.empty() && text) request = text;
  const size_t semi = request.find(';');
  if (semi == std::string_view::npos) return Send(user, kAnsFailed);
  rdd::WorkArea* wa = rdd::AreaTable::ForThread().CurrentArea();
  AREASTRU* area = user->pAStru;
  if (!wa || !area) return Send(user, kAnsBadParams);
  DbInfoArgs a;
  uint32_t code = 0;
  (void)rilo_ParseDecimal(request.substr(0, semi), &code);
  a.code = static_cast<uint16_t>(code);
  std::string_view rest = request.substr(semi + 1);
  std::string_view values[2];
  const int n = rilo_TableFields(rest, values, 2);
  a.has_value = n > 0;
  a.value = values[0];
  a.second = n > 1 ? values[1] : std::string_view();
  const bool changes = a.code == kDbiPassword || a.code == kDbiEncrypt ||
                       a.code == kDbiDecrypt || a.code == kDbiTrigger;
  if (changes && !rilo_MayWriteData(user)) return Send(user, kAnsAccess);
  switch (a.code) {
    case kDbiGetLockArray:
      return LockArray(user, area, wa, true);
    case kDbiLockCount:
      return LockArray(user, area, wa, false);
    case kDbiPassword:
    case kDbiEncrypt:
    case kDbiDecrypt:
      return Password(user, wa, a);
    case kDbiIsEncrypted:
      return Send(user, Encrypted(wa) ? kAnsDone : kAnsUnknown);
    case kDbiTrigger:
      return Trigger(user, wa, area->pTStru, a);
    case kDbiLockTest:
      return LockTest(user, wa, a);
    case kDbiTransRec:
      return TransRec(user, wa, a);
    case kDbsBlobLen:
      return BlobLength(user, wa, a);
    case kDbsCounterInfo:
    case kDbsStepInfo:
      return CounterInfo(user, wa, a);
    case kDbiOrderCheck:
      return Send(user, rilo_OrderCheckAnswer(area, wa));
    default:
      return Send(user, kAnsNotNow);
  }
}

namespace {

// ---- rddinfo ----

struct RddArgs {
  const rdd::DriverInfo* driver = nullptr;
  uint32_t code = 0;
  std::string_view value;  // empty when none was sent
};

// A logical new value: only from a one-character field.
std::optional<bool> NewFlag(const RddArgs& a) {
  if (a.value.size() != 1) return std::nullopt;
  return a.value[0] == 'T';
}

// A numeric new value: from any non-empty field (its leading decimal number).
std::optional<long long> NewNumber(const RddArgs& a) {
  if (a.value.empty()) return std::nullopt;
  const std::string text(a.value);
  return std::strtoll(text.c_str(), nullptr, 10);
}

void SetSwitch(USERSTRU* user, int which, const RddArgs& a) {
  runtime::SetTable& sets = runtime::Thread().sets;
  const bool before = sets.Get(which).AsLogical();
  if (auto v = NewFlag(a)) sets.Set(which, runtime::Value::Logical(*v));
  Send(user, FlagAnswer(before));
}

const rdd::IndexFormat* FormatOf(const rdd::DriverInfo* d) {
  return d->index_format.empty() ? nullptr : rdd::FindIndexFormat(d->index_format);
}

}  // namespace

void rilo_RddInfo(USERSTRU* user, char* text) {
  std::string_view request = rilo_RequestText(user, text);
  if (request.empty() && text) request = text;
  std::string_view f[3];
  const int n = rilo_TableFields(request, f, 3);
  RddArgs a;
  if (n < 2 || f[0].empty() || !rilo_ParseDecimal(f[1], &a.code) || a.code == 0)
    return Send(user, kAnsBadParams);
  if (n > 2) {
    a.value = f[2];
  } else {
    // The value may come without its ";".
    const size_t end = request.find(';', request.find(';') + 1);
    std::string_view tail = request.substr(end + 1);
    while (!tail.empty() && tail.back() == '\0') tail.remove_suffix(1);
    a.value = tail;
  }
  a.driver = rdd::FindDriver(f[0]);
  if (!a.driver) return Send(user, kAnsUnknown);
  switch (a.code) {
    case kRddiMemoExt: {
      // The extension this connection's opens and creates give the driver's memo files; a
      // table made with another one is found again only under it.
      std::string before = rdd::DriverMemoExt(*a.driver);
      if (before.empty()) before = std::string(rdd::MemoTypeExtension(a.driver->memo_type));
      if (!a.value.empty()) {
        if (a.value[0] != '.' || a.value.find_first_of("/\\") != std::string_view::npos)
          return Send(user, kAnsBadParams);
        (void)rdd::SetDriverMemoExt(*a.driver, a.value);
      }
      return Send(user, "+" + before);
    }
    case kRddiTrigger:
      return Send(user, "+" + rilo_Options().trigger);
    case kRddiAutoLock: {
      const bool before = (user->uiFlags & 1u) != 0;
      if (auto v = NewFlag(a)) user->uiFlags = *v ? (user->uiFlags | 1u) : (user->uiFlags & ~1u);
      return Send(user, FlagAnswer(before));
    }
    case kRddiStructOrd: {
      // A driver-wide switch: it acts for every connection that opens tables of the driver.
      const bool before = rdd::StructuralOrders(*a.driver);
      if (auto v = NewFlag(a)) (void)rdd::SetStructuralOrders(*a.driver, *v);
      return Send(user, FlagAnswer(before));
    }
    case kRddiOptimize:
      return SetSwitch(user, runtime::kSetOptimize, a);
    case kRddiForceOpt:
      return SetSwitch(user, runtime::kSetForceOpt, a);
    case kRddiAutoOpen:
      return SetSwitch(user, runtime::kSetAutOpen, a);
    case kRddiAutoOrder: {
      runtime::SetTable& sets = runtime::Thread().sets;
      const runtime::Value before = sets.Get(runtime::kSetAutOrder);
      if (auto v = NewNumber(a)) sets.Set(runtime::kSetAutOrder, runtime::Value::Integer(*v));
      return Send(user,
                  NumberAnswer(before.IsNumeric() ? static_cast<long long>(before.AsNumber()) : 0));
    }
    case kRddiMultiTag: {
      const rdd::IndexFormat* fmt = FormatOf(a.driver);
      return Send(user, FlagAnswer(fmt && fmt->multi_tag));
    }
    case kRddiDebugLevel: {
      const int before = rilo_DebugLevel();
      if (auto v = NewNumber(a)) rilo_SetDebugLevel(static_cast<int>(*v));
      return Send(user, NumberAnswer(before));
    }
    case kRddiLockWait: {
      const int before = user->iLockTimeOut;
      if (auto v = NewNumber(a)) user->iLockTimeOut = static_cast<int32_t>(*v);
      return Send(user, NumberAnswer(before));
    }
    case kRddiDbEval: {
      const bool before = user->bDbEvalAllowed != 0;
      if (auto v = NewFlag(a)) user->bDbEvalAllowed = *v ? 1 : 0;
      return Send(user, FlagAnswer(before));
    }
    case kRddiDbEvalTimeout: {
      const uint32_t before = user->ulDbEvalTimeout;
      if (auto v = NewNumber(a)) {
        const uint32_t ms = static_cast<uint32_t>(*v);
        user->ulDbEvalTimeout = ms < kMinEvalTimeoutMs ? kMinEvalTimeoutMs : ms;
      }
      return Send(user, NumberAnswer(before));
    }
    default:
      return Send(user, kAnsFailed);
  }
}

}  // namespace rilo::server
