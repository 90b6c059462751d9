/*
 * Builds the text answers that describe a table's orders and its file facts, as fields that each
 * end in a semicolon. The order listing asks an OrderSource for its orders from 1 up, and each one
 * passes through TakeOrder, which enters the index in the table's list and, when the bag filter or
 * the production rule admits it, adds an order to the area's own list. The table's index list is
 * changed under the tables section, while the answer text is put together outside it. The listing
 * also sets the area's current tag, and falls back to natural order when the controlling order
 * cannot be matched.
 */
#include "server/tables/orders/order_list.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "server/tables/paths/server_path.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"

namespace rilo::server {

namespace {

char Upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool EqualNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// The copy is malloc memory that belongs to the structure it is stored in. Running out of memory
// aborts, so callers need no null check.
char* CopyText(std::string_view text) noexcept {
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (!p) std::abort();
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// The path without a drive "X:" and cut at its last ".".
std::string_view Stem(std::string_view path) noexcept {
  if (path.size() >= 2 && path[1] == ':') path.remove_prefix(2);
  size_t dot = path.find_last_of('.');
  return dot == std::string_view::npos ? path : path.substr(0, dot);
}

// The callback returns false to stop the walk at the match. Entries without a tag name are passed
// over, and the whole tag is compared, not just its first 10 characters.
INDEXSTRU* FindIndex(TABLESTRU* table, std::string_view tag) noexcept {
  return static_cast<INDEXSTRU*>(rilo_ListWalk(&table->IndexList, [&](void* item) {
    auto* index = static_cast<INDEXSTRU*>(item);
    return !(index->szTagName && EqualNoCase(index->szTagName, tag));
  }));
}

ORDERSTRU* FindOrder(AREASTRU* area, const INDEXSTRU* index) noexcept {
  for (ORDERSTRU* o = area->pOrdersList; o; o = o->pNext)
    if (o->pIndex == index) return o;
  return nullptr;
}

// AppendOrder keeps only 10 characters of a tag, so the searched tag is cut the same way:
// "customer_name" finds the order stored as "CUSTOMER_N".
ORDERSTRU* FindOrderByTag(AREASTRU* area, std::string_view tag) noexcept {
  for (ORDERSTRU* o = area->pOrdersList; o; o = o->pNext)
    if (EqualNoCase(o->szTagName, tag.substr(0, 10))) return o;
  return nullptr;
}

void AppendOrder(AREASTRU* area, INDEXSTRU* index, std::string_view tag) noexcept {
  auto* order = static_cast<ORDERSTRU*>(std::calloc(1, sizeof(ORDERSTRU)));
  if (!order) std::abort();
  order->pIndex = index;
  size_t n = tag.size() < 10 ? tag.size() : 10;
  for (size_t i = 0; i < n; ++i) order->szTagName[i] = Upper(tag[i]);
  // Adding at the tail keeps the area's orders in the sequence in which the driver listed them;
  // the zeroed pNext ends the list.
  ORDERSTRU** tail = &area->pOrdersList;
  while (*tail) tail = &(*tail)->pNext;
  *tail = order;
}

void AppendField(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back(';');
}

void AppendNumber(std::string& out, long long n) { AppendField(out, std::to_string(n)); }

// Step 3.4 to 3.8 for one order under the tables section: whether the connection takes it.
bool TakeOrder(AREASTRU* area, std::string_view bag_filter, const OrderFacts& f,
               bool opens_production, bool* production) {
  // Held until the return, so that the search, the new entry and the uiAreas count are one step;
  // otherwise two connections could both miss the same tag and enter it twice.
  TablesSection section(rilo_TablesLock());
  TABLESTRU* table = area->pTStru;
  INDEXSTRU* index = FindIndex(table, f.tag);
  // The area already has this order, so it is reported again without raising uiAreas a second
  // time.
  if (index && FindOrder(area, index)) {
    *production = index->bProduction != 0;
    return true;
  }
  // The entry is made before the filter is applied, because the test below needs its bag name and
  // production flag. A refused order therefore leaves its entry in the list, with uiAreas not
  // raised.
  if (!index) {
    index = rilo_AddIndex(table);
    index->bShared = f.shared ? 1 : 0;
    index->szFullPath = CopyText(f.full_path);
    char table_path[kPathBuf];
    int n = rilo_MakeServerPath(table->szTable ? table->szTable : "", table_path);
    index->bProduction = (n > 0 && rilo_IsProductionBag(table_path, f.full_path)) ? 1 : 0;
    index->szBagName = CopyText(rilo_BagNameOf(f.full_path));
    index->bCompound = f.compound ? 1 : 0;
    index->cKeyType = f.key_type;
    index->szTagName = CopyText(f.tag);
    index->szKey = CopyText(f.key);
  }
  const bool lower = rilo_TablesConfig().lower_path;
  const std::string_view bag = index->szBagName;
  // An order is taken when it is in the production bag and the driver opens that bag by itself,
  // when the filter starts with '*', or when the filter equals the stored bag name, ignoring case
  // under lower_path.
  const bool take = (index->bProduction && opens_production) ||
                    (!bag_filter.empty() && bag_filter[0] == '*') ||
                    (lower ? EqualNoCase(bag_filter, bag) : bag_filter == bag);
  if (!take) return false;
  ++index->uiAreas;
  index->bCompound = f.compound ? 1 : 0;
  AppendOrder(area, index, f.tag);
  *production = index->bProduction != 0;
  return true;
}

}  // namespace

// Memory names stay whole. With the data path "/data", the file "/data/sales/cust.cdx" becomes
// "sales/cust.cdx"; a path outside it comes back unchanged.
std::string rilo_BagNameOf(std::string_view full_path) {
  if (rilo_IsMemName(full_path)) return std::string(full_path);
  const std::string& data = rilo_TablesConfig().data_path;
  if (!data.empty() && full_path.substr(0, data.size()) == data) {
    full_path.remove_prefix(data.size());
    if (!full_path.empty() && (full_path[0] == '/' || full_path[0] == '\\'))
      full_path.remove_prefix(1);
  }
  return std::string(full_path);
}

// Drive and extension do not count: "C:/data/cust.dbf" and "/data/cust.cdx" both reduce to
// "/data/cust" and match. An empty stem matches nothing.
bool rilo_IsProductionBag(std::string_view table_path, std::string_view bag_path) {
  std::string_view a = Stem(table_path), b = Stem(bag_path);
  if (a.empty() || b.empty()) return false;
  return rilo_TablesConfig().lower_path ? EqualNoCase(a, b) : a == b;
}

std::string rilo_IndexesInfo(int slot, AREASTRU* area, std::string_view bag_filter,
                             OrderSource& src) {
  const size_t total = src.OrderCount();
  if (total == 0) return "0;";
  const size_t controlling = src.ControllingOrder();
  area->pTagCurrent = nullptr;
  const bool opens_production = src.DriverOpensProductionBag();
  // The log calls need a terminated string, which a string_view does not promise.
  const std::string filter_text(bag_filter);
  std::set<std::string> listed;
  std::string entries;
  size_t count = 0;
  for (size_t i = 1; i <= total; ++i) {
    OrderFacts f = src.Facts(i);
    // An order without a key ends the listing, so later ones are not looked at.
    if (f.key.empty()) break;
    if (f.tag.empty()) {
      rilo_TablesLog(slot, "ERROR rilo_IndexesInfo() TAGname is missing for %s",
                     filter_text.c_str());
      break;
    }
    // Only the first order of a tag is listed, since areas and tables find their orders by tag.
    if (!listed.insert(f.tag).second) {
      rilo_TablesLog(slot, "ERROR rilo_IndexesInfo() double TAGname %.10s (%u of %u) appear in %s",
                     f.tag.c_str(), static_cast<unsigned>(i), static_cast<unsigned>(total),
                     f.bag.c_str());
      continue;
    }
    bool production = false;
    if (!TakeOrder(area, bag_filter, f, opens_production, &production)) continue;
    // The flag has no semicolon of its own; it is joined to the bag name, as in "*cust.cdx;NAME;".
    entries.push_back(production ? '*' : ' ');
    AppendField(entries, rilo_BagNameOf(f.full_path));
    AppendField(entries, f.tag);
    AppendField(entries, f.key);
    AppendField(entries, f.condition);
    AppendField(entries, std::string_view(&f.key_type, 1));
    AppendNumber(entries, f.key_size);
    AppendField(entries, f.descending ? "T" : "F");
    AppendField(entries, f.unique ? "T" : "F");
    AppendField(entries, f.custom ? "T" : "F");
    ++count;
    if (i == controlling) area->pTagCurrent = FindOrderByTag(area, f.tag);
  }
  if (count < total && rilo_TablesDebugLevel() > 10) {
    rilo_TablesLog(slot, "DEBUG rilo_IndexesInfo() global ordcount %d versus %d",
                   static_cast<int>(total), static_cast<int>(count));
  }
  if (count == 0) return "0;";
  size_t reported = controlling;
  // The controlling number is a driver position. With 3 orders, one skipped as a duplicate and
  // order 3 controlling, count is 2, so 0 is reported and the driver is switched to natural order
  // to agree with the answer.
  if (controlling > 0 && (controlling > count || !area->pTagCurrent)) {
    rilo_TablesLog(slot, "ERROR rilo_IndexesInfo() corrected active order %d to 0",
                   static_cast<int>(controlling));
    const GLOBESTRU* g = area->pTStru ? area->pTStru->pGlobe : nullptr;
    rilo_TablesLog(0, "ERROR index order: %s for %s possible contain duplicate TAGs",
                   filter_text.c_str(), g && g->szTable ? g->szTable : "");
    reported = 0;
    src.SelectNaturalOrder();
    area->pTagCurrent = nullptr;
  }
  std::string out;
  out.reserve(entries.size() + 24);
  AppendNumber(out, count);
  AppendNumber(out, reported);
  out.append(entries);
  return out;
}

// Without a memo extension the bag extension fills that field too, so the number of fields stays
// the same. A lock scheme of 0 or below is sent as 1.
std::string rilo_TableInfo(const TableFacts& f) {
  std::string out;
  AppendField(out, f.bag_ext);
  AppendField(out, f.has_memo_ext ? std::string_view(f.memo_ext) : std::string_view(f.bag_ext));
  AppendNumber(out, f.memo_type);
  AppendNumber(out, f.memo_version);
  AppendNumber(out, f.memo_block_size);
  AppendNumber(out, f.lock_scheme <= 0 ? 1 : f.lock_scheme);
  return out;
}

}  // namespace rilo::server
