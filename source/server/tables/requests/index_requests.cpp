#include "server/tables/requests/index_requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/expr_node.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/driver_registry.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/error_handler.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/orders/order_list.h"
#include "server/tables/orders/order_scopes.h"
#include "server/tables/records/record_encoding.h"
#include "server/tables/paths/server_path.h"
#include "server/tables/table_journal.h"
#include "server/tables/table_registry.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_plugin.h"
#include "server/tables/areas/work_area_view.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

// ---- small text helpers ----

char Upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The last path component of a name ("/" separated).
std::string_view LastComponent(std::string_view name) noexcept {
  size_t slash = name.find_last_of('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The extension of the last component, with its ".", or "".
std::string_view ExtensionOf(std::string_view name) noexcept {
  std::string_view last = LastComponent(name);
  size_t dot = last.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

bool IsRegularFile(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// ---- the request ----

constexpr size_t kMaxIndexFields = 18;

// The ";"-ended fields of a request; a field that is not there reads as empty.
struct RequestFields {
  std::string_view f[kMaxIndexFields];
  size_t n = 0;
  std::string_view operator[](size_t i) const noexcept { return i < n ? f[i] : std::string_view(); }
};

RequestFields SplitFields(std::string_view text) {
  RequestFields out;
  size_t start = 0;
  while (out.n < kMaxIndexFields) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) break;
    out.f[out.n++] = text.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

// A decimal number filling the whole field; an empty field is 0.
bool ParseNumber(std::string_view s, uint64_t* out) noexcept {
  *out = 0;
  if (s.empty()) return true;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseAreaId(std::string_view s, uint32_t* out) noexcept {
  uint64_t n;
  if (s.empty() || !ParseNumber(s, &n) || n == 0 || n > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

bool Flag(std::string_view s) noexcept { return !s.empty() && s[0] == 'T'; }

// The text the handler was given, bounded by the bytes received (a server-side caller passes
// its own NUL-terminated text).
std::string_view RequestOf(const USERSTRU* user, const char* text) {
  std::string_view request = rilo_RequestText(user, text);
  if (request.empty() && text) request = text;
  return request;
}

// ---- names and paths ----

// A bag as the server opens it: its full path and its name relative to the data directory,
// which is what INDEXSTRU::szBagName holds.
struct BagPath {
  std::string relative;
  char full[kPathBuf] = {};
  bool mem = false;
};

// The bag extension of a table's driver (".cdx"), "" when it has none.
std::string DriverBagExt(const TABLESTRU* table) {
  std::string ext;
  if (table && table->szDriver) rilo_DriverExt(table->szDriver, DriverExtKind::kBag, &ext);
  return ext;
}

// Maps a client's bag name for the table: "\" becomes "/", one leading separator is dropped,
// a bare name is looked for beside the table, LOWER_PATH lower-cases, a name without an
// extension gets the driver's. False for a name that is empty, too long, holds a ".." component
// or resolves outside the data directory.
bool ResolveBag(std::string_view name, const TABLESTRU* table, BagPath* out) {
  const TablesConfig& cfg = rilo_TablesConfig();
  std::string n(name);
  for (char& c : n)
    if (c == '\\') c = '/';
  if (!n.empty() && n[0] == '/') n.erase(0, 1);
  if (n.empty() || n.find('\0') != std::string::npos) return false;
  out->mem = rilo_IsMemName(n);
  std::string rel;
  if (out->mem || n.find('/') != std::string::npos) {
    rel = n;
  } else {
    std::string_view tname = table && table->szTable ? table->szTable : "";
    size_t slash = tname.find_last_of('/');
    if (slash != std::string_view::npos) rel.assign(tname.substr(0, slash + 1));
    rel += n;
  }
  if (cfg.lower_path && !out->mem)
    for (char& c : rel) c = Lower(c);
  if (ExtensionOf(rel).empty()) {
    std::string ext = DriverBagExt(table);
    if (cfg.lower_path)
      for (char& c : ext) c = Lower(c);
    rel += ext;
  }
  if (rel.size() >= kPathBuf) return false;
  if (rilo_MakeServerPath(rel, out->full) <= 0) return false;
  out->relative = out->mem ? std::string(out->full) : rilo_BagNameOf(out->full);
  return true;
}

// One directory of the thread's SET DEFAULT or SET PATH taken relative to the data directory
// ("" for the data directory itself); nullopt for a directory outside it.
std::optional<std::string> DirBelowData(std::string_view dir) {
  const std::string& data = rilo_TablesConfig().data_path;
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  if (dir.empty()) return std::nullopt;
  if (dir[0] != '/') return std::string(dir);
  if (data.empty() || dir.compare(0, data.size(), data) != 0) return std::nullopt;
  dir.remove_prefix(data.size());
  if (!dir.empty() && dir[0] != '/') return std::nullopt;
  while (!dir.empty() && dir[0] == '/') dir.remove_prefix(1);
  return std::string(dir);
}

// Puts the bag into the directory dir (below the data directory). False when the mapped name
// is refused.
bool MoveBagInto(const std::string& dir, BagPath* bag) {
  char path[kPathBuf];
  const std::string name = dir.empty() ? bag->relative : dir + "/" + bag->relative;
  if (rilo_MakeServerPath(name, path) <= 0) return false;
  std::memcpy(bag->full, path, sizeof path);
  bag->relative = rilo_BagNameOf(path);
  return true;
}

std::string ThreadSetText(int which) {
  Value v = runtime::Thread().sets.Get(which);
  return v.IsString() ? std::string(v.Str()) : std::string();
}

// A bare bag name that is not in the data directory is looked for along SET DEFAULT and SET
// PATH, every candidate mapped again under the data directory.
void FindBagAlongPath(BagPath* bag) {
  if (bag->mem || bag->relative.find('/') != std::string::npos || IsRegularFile(bag->full)) return;
  const std::string dirs =
      ThreadSetText(runtime::kSetDefault) + ";" + ThreadSetText(runtime::kSetPath);
  size_t pos = 0;
  while (pos < dirs.size()) {
    size_t end = dirs.find_first_of(";,", pos);
    if (end == std::string::npos) end = dirs.size();
    std::optional<std::string> dir = DirBelowData(std::string_view(dirs).substr(pos, end - pos));
    pos = end + 1;
    if (!dir || dir->empty()) continue;
    BagPath candidate = *bag;
    if (MoveBagInto(*dir, &candidate) && IsRegularFile(candidate.full)) {
      *bag = candidate;
      return;
    }
  }
}

// ---- answers and the error frame ----

void Answer(USERSTRU* user, std::string_view text) {
  if (!user->bUdfRunning) rilo_SendAnswer(user, text);
}

// code followed by the stored runtime error text, or by fallback, a tab and the bag name.
void AnswerStoredOr(USERSTRU* user, std::string_view code, std::string_view fallback,
                    std::string_view bag, std::string_view tail = {}) {
  if (user->bUdfRunning) return;
  if (user->iHbError && user->szHbError) return rilo_SendError(user, code);
  std::string a(code);
  a += fallback;
  a.push_back('\t');
  a += bag;
  a += tail;
  rilo_SendAnswer(user, a);
}

// A failed driver step raised as the runtime error it stands for (inside an error frame).
// True when the step succeeded.
bool Check(const rdd::DbStatus& st) {
  if (st.ok()) return true;
  (void)rdd::RaiseDbError(st);
  return false;
}

// ---- orders ----

std::vector<rdd::Order*> OpenOrders(rdd::WorkArea* wa) {
  std::vector<rdd::Order*> out;
  for (size_t i = 1; i <= wa->OrderCount(); ++i) out.push_back(wa->OrderAt(i));
  return out;
}

// The order facts of a work area with the bag files the server knows. The work area names an
// order's bag only by its base name, so the full path comes from what the server opened: the
// bag this request added, or the INDEXSTRU of an order the table listed (remembered when the
// request began, before a create drops the connection's orders). Orders the table never listed
// (the production bag) are as the work area reports them.
class KnownBagOrders final : public OrderSource {
 public:
  KnownBagOrders(WorkAreaView& view, TABLESTRU* table) : view_(view), table_(table) {
    for (rdd::Order* o : OpenOrders(view_.area())) {
      Known k{o, o->Desc().tag, o->Desc().bag, {}, false, false};
      k.listed = FromTable(k.tag, &k.path, &k.shared);
      before_.push_back(std::move(k));
    }
  }

  // Every order open now that was not open when the request began belongs to the bag at
  // full_path. When none is new the work area had the bag open already (a lent area keeps the
  // bags of connections that left): its orders are the unlisted ones named after the bag.
  void AddedBag(const char* full_path, bool shared) {
    for (rdd::Order* o : OpenOrders(view_.area())) {
      bool old = false;
      for (const Known& k : before_) old = old || k.Is(*o);
      if (!old) added_.push_back({o, o->Desc().tag, o->Desc().bag, full_path, shared, true});
    }
    if (!added_.empty()) return;
    std::string_view base = LastComponent(full_path);
    base = base.substr(0, base.find_last_of('.'));
    for (Known& k : before_) {
      // A single-order bag names its order after its file, cut to 10 characters.
      const std::string_view bag = k.bag;
      const bool same = rilo_SameTag(bag, base) || (bag.size() == 10 && base.size() > 10 &&
                                                    rilo_SameTag(bag, base.substr(0, 10)));
      if (!k.listed && same) {
        k.path = full_path;
        k.shared = shared;
        k.listed = true;
      }
    }
  }

  size_t OrderCount() override { return view_.OrderCount(); }
  size_t ControllingOrder() override { return view_.ControllingOrder(); }
  void SelectNaturalOrder() override { view_.SelectNaturalOrder(); }
  bool DriverOpensProductionBag() override { return view_.DriverOpensProductionBag(); }

  OrderFacts Facts(size_t n) override {
    OrderFacts f = view_.Facts(n);
    rdd::Order* o = view_.area()->OrderAt(n);
    for (const std::vector<Known>* list : {&added_, &before_}) {
      for (const Known& k : *list) {
        if (!o || !k.Is(*o) || !k.listed) continue;
        f.full_path = k.path;
        f.shared = k.shared;
        return f;
      }
    }
    (void)FromTable(f.tag, &f.full_path, &f.shared);
    return f;
  }

 private:
  // An order as it was seen. The driver's work may free orders (a tag made again replaces the
  // old one), so the address only identifies, together with the names, and is never followed.
  struct Known {
    const rdd::Order* order;
    std::string tag;
    std::string bag;
    std::string path;
    bool shared;
    bool listed;  // the path is known
    bool Is(const rdd::Order& o) const {
      return &o == order && o.Desc().tag == tag && o.Desc().bag == bag;
    }
  };

  // The bag path and sharing of the table's INDEXSTRU for tag; false when it has none.
  bool FromTable(std::string_view tag, std::string* path, bool* shared) {
    TablesSection section(rilo_TablesLock());
    bool found = false;
    rilo_ListWalk(&table_->IndexList, [&](void* item) {
      auto* index = static_cast<INDEXSTRU*>(item);
      if (!index->szTagName || !index->szFullPath || !rilo_SameTag(index->szTagName, tag))
        return true;
      *path = index->szFullPath;
      *shared = index->bShared != 0;
      found = true;
      return false;
    });
    return found;
  }

  WorkAreaView& view_;
  TABLESTRU* table_;
  std::vector<Known> before_;
  std::vector<Known> added_;
};

// "+", the order list and the encoded current record. With the record required, a record that
// cannot be encoded makes the answer "-003"; otherwise the answer ends after the order list.
std::string OrdersAnswer(USERSTRU* user, AREASTRU* area, WorkAreaView& view,
                         const std::string& orders, bool record_required, bool* ok) {
  std::string out;
  out.reserve(orders.size() + rilo_EncodeBound(view.RecordLength(), view.FieldCount()) + 1);
  out.push_back('+');
  out += orders;
  *ok = rilo_EncodeRecord(rilo_EncodeContextOf(user, area), view, out) > 0;
  if (!*ok && record_required) return std::string(kAnsFailed);
  return out;
}

// Frees a connection's order node (with its scope values); an INDEXSTRU that nobody counts
// any more goes with it.
void ReleaseOrderNode(TABLESTRU* table, ORDERSTRU* order) {
  if (order->pIndex && order->pIndex->uiAreas == 0) order->pIndex->uiAreas = 1;
  rilo_ReleaseOrder(table, order);
}

}  // namespace

// ---------------------------------------------------------------- open index

void rilo_OpenIndex(USERSTRU* user, char* text) {
  rilo_TablesAttach();
  user->bHandlerDone = 0;
  if (rilo_BackupRefused(user)) return Answer(user, kAnsBackupLocked);
  const RequestFields f = SplitFields(RequestOf(user, text));
  uint32_t id = 0;
  if (f.n < 2 || !ParseAreaId(f[0], &id) || f[1].empty()) return Answer(user, kAnsBadParams);
  AREASTRU* area = rilo_FindArea(user, id);
  BagPath bag;
  if (!ResolveBag(f[1], area ? area->pTStru : nullptr, &bag)) return Answer(user, kAnsBadParams);
  FindBagAlongPath(&bag);
  user->iHbError = 0;
  rdd::WorkArea* wa = rilo_SelectArea(user, id);
  if (!wa || !user->pAStru) return AnswerStoredOr(user, kAnsNotNow, ":21-1003-0-0", bag.relative);
  area = user->pAStru;
  TABLESTRU* table = area->pTStru;
  runtime::Thread().neterr = false;
  WorkAreaView view(wa);
  KnownBagOrders orders(view, table);
  // A lent work area may have the bag open already for another connection.
  bool open_already = false;
  std::string focus_tag;
  size_t focus_number = 0;
  if (rilo_AreaIsLent(area)) {
    TablesSection section(rilo_TablesLock());
    size_t position = 0;
    rilo_ListWalk(&table->IndexList, [&](void* item) {
      auto* index = static_cast<INDEXSTRU*>(item);
      ++position;
      if (!index->szBagName || bag.relative != index->szBagName) return true;
      open_already = true;
      return false;
    });
    if (open_already) {
      const bool ntx = table->szDriver && std::strstr(table->szDriver, "NTX");
      if (ntx || area->pOrdersList) {
        const ORDERSTRU* cur = area->pTagCurrent;
        if (cur && cur->pIndex && cur->pIndex->szTagName) {
          focus_tag = cur->pIndex->szTagName;
        } else {
          focus_number = position;
        }
      } else {
        focus_number = 1;
      }
    }
  }
  if (open_already) {
    if (!focus_tag.empty()) {
      (void)rilo_SetOrderFocus(wa, focus_tag);
    } else {
      (void)wa->SetOrder(focus_number);
    }
  } else {
    bool added = false;
    const bool no_error = rilo_ErrorFrame(user, [&] { added = Check(wa->OrderListAdd(bag.full)); });
    if (!no_error || !added) {
      return AnswerStoredOr(user, kAnsNotNow, ":21-1003-0-0", bag.relative);
    }
    orders.AddedBag(bag.full, wa->Info().shared);
  }
  const std::string list = rilo_IndexesInfo(user->iUserStru, area, bag.relative, orders);
  bool ok = false;
  std::string answer = OrdersAnswer(user, area, view, list, true, &ok);
  if (ok) user->bHandlerDone = 1;
  Answer(user, answer);
}

// ---------------------------------------------------------------- create index

namespace {

struct CreateRequest {
  uint32_t area_id = 0;
  std::string_view bag, tag, key, for_text, while_text, use_current;
  bool unique = false, all = false, rest = false, descending = false, custom = false;
  bool additive = false, temporary = false, exclusive = false, use_filter = false;
  uint64_t start = 0, next = 0, record = 0;
};

// Fields 5 and up of the create request; false for a number that is not one.
bool ParseCreateTail(const RequestFields& f, CreateRequest* r) {
  r->unique = Flag(f[4]);
  r->for_text = f[5];
  r->while_text = f[6];
  r->all = Flag(f[7]);
  if (!ParseNumber(f[8], &r->start) || !ParseNumber(f[9], &r->next) ||
      !ParseNumber(f[10], &r->record))
    return false;
  if (r->start > UINT32_MAX || r->record > UINT32_MAX || r->next > INT64_MAX) return false;
  r->rest = Flag(f[11]);
  r->descending = Flag(f[12]);
  r->custom = Flag(f[13]);
  r->additive = Flag(f[14]);
  const std::string_view three = f[15];
  r->temporary = three.size() > 0 && three[0] == 'T';
  r->exclusive = three.size() > 1 && three[1] == 'T';
  r->use_filter = three.size() > 2 && three[2] == 'T';
  r->use_current = f[16];
  return true;
}

// The tag of a new order: the tag field, else the bag's file name up to its first ".", cut to
// 10 characters and upper-cased.
std::string TagNameFor(USERSTRU* user, std::string_view tag_field, const BagPath& bag) {
  std::string tag(tag_field.substr(0, 10));
  if (tag.empty()) {
    std::string_view base = LastComponent(bag.relative);
    if (rilo_IsMemName(base)) base.remove_prefix(4);
    base = base.substr(0, base.find('.'));
    tag.assign(base.substr(0, 10));
    if (rilo_TablesDebugLevel() > 20)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_CreateIndex TagName: %s created from BagName",
                        tag.c_str());
  }
  for (char& c : tag) c = Upper(c);
  return tag;
}

// Compiles a key or FOR text in the client context. The driver compiles these texts again and
// evaluates them outside that context, so a call of a function refused to clients and every
// form that builds code at run time (macros) is refused here as a compile error. Requires an
// error frame: the error is raised through the runtime's error handler.
void CheckClientExpression(USERSTRU* user, std::string_view text) {
  if (text.empty()) return;
  runtime::ErrorPtr error;
  runtime::ExprPtr expr = runtime::CompileExpr(text, runtime::CompileContext::kClient, &error);
  if (!expr) {
    if (error) (void)runtime::RaiseError(error);
    rilo_StoreError(user, 7, 1449, 0, 0, false, "Syntax error &");
    throw runtime::BreakSignal(Value());
  }
  using runtime::detail::NodeKind;
  for (const auto& node : expr->nodes) {
    const NodeKind k = node->kind;
    const bool macro = k == NodeKind::kMacroCall || k == NodeKind::kMacro ||
                       k == NodeKind::kMacroName || k == NodeKind::kTextMacro;
    // In the client context a refused function resolves to none, as an unknown one does.
    const bool refused = k == NodeKind::kCall && !node->fn;
    if (!macro && !refused) continue;
    const std::string what =
        macro ? std::string("Syntax error &") : "Undefined function " + node->name;
    rilo_WriteUserLog(user, -1, "ERROR rilo_CreateIndex refused expression: %.*s",
                      static_cast<int>(text.size()), text.data());
    rilo_StoreError(user, macro ? 7 : 12, macro ? 1449 : 1001, 0, 0, false, what);
    throw runtime::BreakSignal(Value());
  }
}

// Step 10 of a create: the order conditions of the request, in the runtime's order-create
// record. Requires an error frame (FOR and WHILE texts that do not compile break out).
void FillConditions(USERSTRU* user, const CreateRequest& r, bool temporary, bool use_current,
                    rdd::OrderCreateInfo* info) {
  CheckClientExpression(user, r.key);
  const bool any = !r.for_text.empty() || !r.while_text.empty() || r.start || r.next || r.record ||
                   r.all || r.rest || r.descending || r.custom || r.additive || r.exclusive ||
                   r.use_filter || temporary || use_current;
  if (!any) {
    // No condition record: the driver builds a plain order over every record.
    info->additive = false;
    return;
  }
  CheckClientExpression(user, r.for_text);
  info->for_expr = std::string(r.for_text);
  if (!r.while_text.empty()) {
    info->while_expr = std::string(r.while_text);
    info->while_block = rilo_CompileBlock(user, r.while_text);
  }
  info->start_recno = static_cast<uint32_t>(r.start);
  info->record = static_cast<uint32_t>(r.record);
  info->next = static_cast<int64_t>(r.next);
  info->rest = r.rest || info->while_block.IsBlock();
  info->descending = r.descending;
  info->custom = r.custom;
  info->additive = r.additive;
  info->exclusive = r.exclusive;
  info->use_filter = r.use_filter;
  info->temporary = temporary;
  info->use_current = use_current;
  // A record scope (NEXT, RECORD, REST, WHILE, the current order or the filter) replaces ALL.
  const bool scoped = r.next || r.record || use_current || r.use_filter || info->rest;
  info->all = scoped ? false : r.all;
}

// Whether another connection uses the bag, so that it cannot be built now. Requires the tables
// section.
bool BagInUseByOther(const AREASTRU* area, const std::string& relative) {
  const TABLESTRU* table = area->pTStru;
  bool in_use = false;
  if (!rilo_AreaIsLent(area)) {
    const uint32_t top = rilo_RegistryCounts().uiTablesTop;
    for (uint32_t i = 0; i < top && !in_use; ++i) {
      TABLESTRU* other = rilo_TableAt(i);
      if (!other || other == table || !other->szTable || other->ulNameHash != table->ulNameHash ||
          std::strcmp(other->szTable, table->szTable) != 0)
        continue;
      rilo_ListWalk(&other->IndexList, [&](void* item) {
        auto* index = static_cast<INDEXSTRU*>(item);
        in_use = index->bShared && index->szBagName && relative == index->szBagName;
        return !in_use;
      });
    }
    return in_use;
  }
  rilo_ListWalk(const_cast<LISTSTRU*>(&table->IndexList), [&](void* item) {
    auto* index = static_cast<INDEXSTRU*>(item);
    if (!index->szBagName || relative != index->szBagName) return true;
    bool mine = false;
    for (const ORDERSTRU* o = area->pOrdersList; o; o = o->pNext) mine = mine || o->pIndex == index;
    in_use = index->uiAreas > 1 || (index->bShared && !mine);
    return !in_use;
  });
  return in_use;
}

// A unique file name in the system's temporary directory for a private bag; "" on failure.
std::string PrivateBagPath(std::string_view ext) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/riloXXXXXX";
  pattern += ext;
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = ::mkstemps(buf.data(), static_cast<int>(ext.size()));
  if (fd < 0) return {};
  ::close(fd);
  ::unlink(buf.data());
  return std::string(buf.data());
}

// Step 8: the use-current order. False when the named order is not one of the connection's.
bool ApplyUseCurrent(AREASTRU* area, rdd::WorkArea* wa, std::string_view field, bool* use_current) {
  *use_current = false;
  if (field.empty()) return true;
  std::string name(field);
  for (char& c : name) c = Upper(c);
  ORDERSTRU* cur = area->pTagCurrent;
  if (cur && rilo_SameTag(cur->szTagName, name.substr(0, 10))) {
    if (rilo_AreaIsLent(area) && cur->pIndex) (void)rilo_SetOrderFocus(wa, cur->pIndex->szTagName);
  } else {
    ORDERSTRU* found = rilo_FindOrderByTag(area, name);
    area->pTagCurrent = found;
    if (found && (!found->pIndex || rilo_SetOrderFocus(wa, found->pIndex->szTagName) == 0))
      area->pTagCurrent = nullptr;
  }
  if (!area->pTagCurrent) return false;
  *use_current = true;
  return true;
}

// Step 16: the connection's orders are dropped; on a lent table every order that others
// still use is marked to be added again.
void DropConnectionOrders(AREASTRU* area) {
  TablesSection section(rilo_TablesLock());
  TABLESTRU* table = area->pTStru;
  ORDERSTRU* order = area->pOrdersList;
  while (order) {
    ORDERSTRU* next = order->pNext;
    ReleaseOrderNode(table, order);
    order = next;
  }
  area->pOrdersList = nullptr;
  area->pTagCurrent = nullptr;
  if (rilo_AreaIsLent(area)) {
    rilo_ListWalk(&table->IndexList, [](void* item) {
      static_cast<INDEXSTRU*>(item)->bReopen = 1;
      return true;
    });
  }
}

// Step 18: bags that other connections use go back on the lent work area, each once.
void ReopenBags(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa) {
  std::vector<std::pair<std::string, std::string>> bags;  // bag name, full path
  {
    TablesSection section(rilo_TablesLock());
    rilo_ListWalk(&area->pTStru->IndexList, [&](void* item) {
      auto* index = static_cast<INDEXSTRU*>(item);
      if (!index->bReopen) return true;
      index->bReopen = 0;
      if (!index->szBagName || !index->szFullPath) return true;
      for (const auto& b : bags)
        if (b.first == index->szBagName) return true;
      bags.emplace_back(index->szBagName, index->szFullPath);
      return true;
    });
  }
  (void)rilo_ErrorFrame(user, [&] {
    for (const auto& [name, path] : bags) {
      if (rilo_TablesDebugLevel() > 0)
        rilo_WriteUserLog(user, -1, "DEBUG rilo_CreateIndex re-open Tag: %s Bag: %s", name.c_str(),
                          path.c_str());
      (void)Check(wa->OrderListAdd(path));
    }
  });
}

// The tags of the connection's orders that journal records leave out.
std::vector<std::string> NoJournalTags(const AREASTRU* area) {
  TablesSection section(rilo_TablesLock());
  std::vector<std::string> tags;
  for (const ORDERSTRU* o = area->pOrdersList; o; o = o->pNext)
    if (o->pIndex && o->pIndex->bNoJournal && o->pIndex->szTagName)
      tags.emplace_back(o->pIndex->szTagName);
  return tags;
}

void MarkNoJournal(AREASTRU* area, const std::string& tag) {
  TablesSection section(rilo_TablesLock());
  for (ORDERSTRU* o = area->pOrdersList; o; o = o->pNext)
    if (o->pIndex && rilo_SameTag(o->szTagName, std::string_view(tag).substr(0, 10)))
      o->pIndex->bNoJournal = 1;
}

}  // namespace

namespace {

// Steps 2 to 9 of a create: what the request asks for, checked. The refusal to answer, or an
// empty view when the plan stands.
struct CreatePlan {
  CreateRequest r;
  BagPath bag;
  std::string tag;
  std::string driver_ext;
  bool temporary = false;
  bool use_current = false;
};

std::string_view PlanCreate(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa,
                            const RequestFields& f, CreatePlan* p) {
  const TABLESTRU* table = area->pTStru;
  CreateRequest& r = p->r;
  if (f.n < 7) return kAnsBadParams;
  r.bag = f[1];
  r.tag = f[2];
  r.key = f[3];
  if (r.key.empty() || (r.bag.empty() && r.tag.empty())) return kAnsBadParams;
  if (!ParseCreateTail(f, &r)) return kAnsBadParams;
  std::string bag_name(r.bag);
  if (bag_name.empty()) {
    // The table's production bag: the table's name without its extension.
    bag_name = table->szTable ? table->szTable : "";
    const size_t dot = bag_name.find_last_of('.');
    if (dot != std::string::npos && dot > bag_name.find_last_of('/') + 1) bag_name.resize(dot);
    if (bag_name.empty()) return kAnsBadParams;
  }
  if (!ResolveBag(bag_name, table, &p->bag)) return kAnsBadParams;
  p->driver_ext = DriverBagExt(table);
  if (!rilo_Options().any_ext && !rilo_SameTag(ExtensionOf(p->bag.relative), p->driver_ext))
    return kAnsBadParams;
  p->tag = TagNameFor(user, r.tag, p->bag);
  if (!p->bag.mem && p->bag.relative.find('/') == std::string::npos) {
    std::optional<std::string> dir = DirBelowData(ThreadSetText(runtime::kSetDefault));
    if (dir && !dir->empty() && !MoveBagInto(*dir, &p->bag)) return kAnsBadParams;
  }
  p->temporary = (rilo_TablesConfig().own_areas && r.temporary) || table->bTemporary;
  if (!ApplyUseCurrent(area, wa, r.use_current, &p->use_current)) return kAnsBadParams;
  if (p->bag.full[0] == '\0' && p->tag.empty()) return kAnsBadParams;
  return {};
}

// Steps 15 to 18 after the order was built: journal and audit, the connection's order list
// rebuilt from every order of the work area, the bags of others added again to a lent area, the
// journal exclusions. The order-list text. Requires: held is the tables section when the
// create held it; it is let go once the list is rebuilt.
std::string FinishCreate(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa,
                         std::string_view request, const CreatePlan& p, bool private_bag,
                         KnownBagOrders& orders, std::unique_lock<std::recursive_mutex>& held) {
  TABLESTRU* table = area->pTStru;
  if (!p.temporary && !table->bMemIO) {
    // The request's own text after "B;", so that a replay builds the same order.
    if (rilo_ActionProtocolOn())
      (void)rilo_ActionProtocol(user, area, kActIndex, request.data(),
                                static_cast<uint32_t>(request.size()));
    if (rilo_AuditOn()) rilo_AuditAction(user, area, wa, kActIndex, p.r.key);
  }
  // The rebuilt list may give orders new INDEXSTRU records: their journal exclusion is kept.
  std::vector<std::string> no_journal = NoJournalTags(area);
  DropConnectionOrders(area);
  std::string list = rilo_IndexesInfo(user->iUserStru, area, "*", orders);
  if (held.owns_lock()) held.unlock();
  if (rilo_AreaIsLent(area)) {
    user->iHbError = 0;
    ReopenBags(user, area, wa);
  }
  if (user->iHbError == 0 && (private_bag || table->bMemIO)) no_journal.push_back(p.tag);
  for (const std::string& t : no_journal) MarkNoJournal(area, t);
  return list;
}

}  // namespace

void rilo_CreateIndex(USERSTRU* user, char* text) {
  rilo_TablesAttach();
  user->bHandlerDone = 0;
  if (rilo_BackupRefused(user)) return Answer(user, kAnsBackupLocked);
  const std::string_view request = RequestOf(user, text);
  const RequestFields f = SplitFields(request);
  CreatePlan p;
  if (f.n < 1 || !ParseAreaId(f[0], &p.r.area_id)) return Answer(user, kAnsBadParams);
  user->iHbError = 0;
  rdd::WorkArea* wa = rilo_SelectArea(user, p.r.area_id);
  if (!wa || !user->pAStru) return Answer(user, kAnsFailed);
  AREASTRU* area = user->pAStru;
  TABLESTRU* table = area->pTStru;
  if (std::string_view refusal = PlanCreate(user, area, wa, f, &p); !refusal.empty())
    return Answer(user, refusal);
  // An order in a bag others use changes its file; a private bag (temporary, exclusive) does
  // not.
  if (!p.temporary && !p.r.exclusive && !rilo_MayWriteData(user)) return Answer(user, kAnsAccess);
  const CreateRequest& r = p.r;
  BagPath& bag = p.bag;

  rdd::OrderCreateInfo info;
  runtime::Thread().neterr = false;
  if (!rilo_ErrorFrame(user, [&] { FillConditions(user, r, p.temporary, p.use_current, &info); }))
    return AnswerStoredOr(user, kAnsNoIndex, ":21-1006-0-0", bag.relative);
  const bool private_bag = p.temporary || r.exclusive;
  // On a shared table the tables section is held from the in-use test until the connection's
  // order list is rebuilt, so that no other connection adds or drops orders of the table
  // meanwhile. It is let go before any answer is sent.
  std::unique_lock<std::recursive_mutex> held(rilo_TablesLock(), std::defer_lock);
  auto release = [&] {
    if (held.owns_lock()) held.unlock();
  };
  if (private_bag) {
    const std::string path = PrivateBagPath(p.driver_ext);
    if (path.empty() || path.size() >= kPathBuf) return Answer(user, kAnsFailed);
    std::memcpy(bag.full, path.c_str(), path.size() + 1);
    // Nobody can reach a private bag again once its order is gone: it goes with its area.
    info.temporary = true;
    if (rilo_TablesDebugLevel() > 15)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_CreateIndex %s-index: %s",
                        r.exclusive ? "exclusive" : "temporary", bag.full);
  } else {
    if (table->bShared) held.lock();
    bool in_use;
    {
      TablesSection section(rilo_TablesLock());
      in_use = BagInUseByOther(area, bag.relative);
    }
    if (in_use) {
      release();
      if (rilo_TablesDebugLevel() > 0)
        rilo_WriteUserLog(user, -1, "DEBUG rilo_CreateIndex Tag: %s %s", bag.relative.c_str(),
                          "in use by other");
      return AnswerStoredOr(user, kAnsNotNow, ":21-1006-0-0", bag.relative, " in use by other");
    }
  }
  info.bag_file = bag.full;
  info.tag = p.tag;
  info.unique = r.unique;
  info.key_expr = std::string(r.key);
  WorkAreaView view(wa);
  KnownBagOrders orders(view, table);
  bool created = false;
  bool no_error;
  {
    // A build within the connection's order, or over its filter, sees the connection's view: a
    // lent work area carries it only for this step.
    std::optional<FilterScope> view_on;
    if (p.use_current || r.use_filter) view_on.emplace(user, area, wa);
    no_error = rilo_ErrorFrame(user, [&] { created = Check(wa->OrderCreate(info)); });
  }
  if (!no_error || !created) {
    release();
    if (!no_error) return AnswerStoredOr(user, kAnsNoIndex, ":21-1006-0-0", bag.relative);
    return Answer(user, kAnsUnknown);
  }
  orders.AddedBag(bag.full, !private_bag && wa->Info().shared);
  const std::string list = FinishCreate(user, area, wa, request, p, private_bag, orders, held);
  bool ok = false;
  std::string answer = OrdersAnswer(user, area, view, list, false, &ok);
  user->bHandlerDone = 1;
  Answer(user, answer);
}

}  // namespace rilo::server
