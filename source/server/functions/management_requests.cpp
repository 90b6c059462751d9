/*
 * Answers the 'M' requests through which a client inspects the server, reads logs and closes
 * connections. rilo_Management checks the caller's right, splits the text into fields and uses its
 * second character to pick a builder that returns the whole answer as one string. The list
 * builders start with a zero-filled count, append fields ending in ";" while they walk the slots
 * or tables, and have PutCount overwrite the zeros at the end. Connection slots are walked mostly
 * under the users lock and the table registry under the tables section; where both are held, the
 * users lock is taken first. Closing a connection works under that connection's own critical
 * section instead.
 */
#include "server/functions/management_requests.h"

#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/base/spin_lock.h"
#include "runtime/item/date_format.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/helpers.h"
#include "server/core/net/listener.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"
#include "server/tables/lists.h"
#include "server/tables/table_registry.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/tables_config.h"
#include "server/tables/requests/transaction_requests.h"

namespace rilo::server {
namespace {

// Asked for only when the pass_for_manage option is on; without it rilo_Management serves every
// caller.
constexpr int kManagementRight = 2;


// A decimal number as the handler reads its fields: leading blanks, an optional sign, digits;
// an empty or missing field is 0.
long Num(const char* field) { return field ? std::strtol(field, nullptr, 10) : 0; }
// Num gives 0 for a missing field and for "0" alike, so handlers that must tell "not given" from
// number 0 test this first.
bool Empty(const char* field) { return field == nullptr || *field == '\0'; }

// "start" or "start<max"; has_max tells whether a "<" was given.
struct Range {
  long start = 0;
  long max = 0;
  // Lets each handler put its own default in place of a missing maximum, while an explicit "0<0"
  // stays a maximum of 0.
  bool has_max = false;
};
// strtol stops at the "<", so "5<20" gives start 5 and max 20, "<20" gives start 0, and "5<" gives
// max 0 with has_max set. Negative numbers pass through unchanged; limiting them is left to the
// caller.
Range ParseRange(const char* field) {
  Range r;
  if (field == nullptr) return r;
  r.start = std::strtol(field, nullptr, 10);
  if (const char* lt = std::strchr(field, '<')) {
    r.has_max = true;
    r.max = std::strtol(lt + 1, nullptr, 10);
  }
  return r;
}

// A count of fixed width after "+", keeping the low digits when it does not fit.
void PutCount(std::string& out, size_t at, unsigned long count, int width) {
  // With width 3 the modulus is 1000, so a count of 1234 is written as "234" and the fields behind
  // it keep their place.
  unsigned long mod = 1;
  for (int i = 0; i < width; ++i) mod *= 10;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*lu", width, count % mod);
  // Replaces exactly as many characters as it writes; the caller's prefix must therefore hold that
  // many zeros after the "+".
  out.replace(at, size_t(width), buf);
}

// Declared apart from its definition because GCC does not accept a trailing attribute on a
// function definition. The attribute makes the compiler check the arguments against the format.
void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, so a result of 1024 or more means
  // the text was cut to the 1023 characters in buf. A negative result appends nothing.
  if (n > 0) out.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

// The answer buffer grows in the request's steps, so a long list costs few reallocations.
void Reserve(std::string& out, size_t step, size_t low) {
  // Adds step bytes of capacity only when fewer than low are free. Text longer than low still
  // fits, since the string grows by itself.
  if (out.capacity() - out.size() < low) out.reserve(out.capacity() + step);
}

// Needed because neither a "%s" argument nor a std::string may be built from a null pointer.
const char* OrNull(const char* text) { return text ? text : "(null)"; }

// Decides what counts as a duplicate in the lists: Areas drops repeated file names only when this
// is false, and Orders then compares bag names alone.
bool Lending() { return !rilo_Options().no_save_wa; }

// ---- 00: statistics ----
std::string Statistics() {
  int in_use, peak;
  {
    // The users lock and the tables section are held one after the other, not together, so the two
    // groups of figures may come from slightly different moments.
    base::SpinLockGuard guard(rilo_UsersLock());
    in_use = rilo_UsersInUse();
    peak = rilo_UsersPeak();
  }
  RegistryCounts counts;
  {
    TablesSection tables(rilo_TablesLock());
    counts = rilo_RegistryCounts();
  }
  const TransactionCounts trans = rilo_TransactionCounts();
  std::string out;
  // Clients read the figures by position: the traffic counters go out in the order 1, 3, 2, with 4
  // after the data path, and the constant zeros hold the places of figures that are not supplied.
  Append(out, "+%d;%d;%d;%d;%f;%llu;%llu;%llu;%u;%u;%s;%llu;%d;%lu;%lu;%d;%d;%d;", in_use, peak,
         int(counts.uiTablesOpen), int(counts.uiTablesTop), 0.0,
         static_cast<unsigned long long>(rilo_TrafficCounter(1)),
         static_cast<unsigned long long>(rilo_TrafficCounter(3)),
         static_cast<unsigned long long>(rilo_TrafficCounter(2)), counts.uiIndexCount,
         counts.uiIndexMax, rilo_Options().data_path.c_str(),
         static_cast<unsigned long long>(rilo_TrafficCounter(4)), rilo_CPUCount(),
         static_cast<unsigned long>(trans.requests), static_cast<unsigned long>(trans.applied), 0,
         0, 0);
  return out;
}

// Whether one of the connection's work areas is on that physical file. Requires: tables section.
bool UsesGlobe(USERSTRU* u, const GLOBESTRU* globe) {
  // The callback returns false on a match, which stops the walk; a non-null result thus means that
  // a matching area was found.
  if (u->AreasList == nullptr) return false;
  return rilo_ListWalk(u->AreasList, [&](void* item) {
           auto* a = static_cast<AREASTRU*>(item);
           return !(a->pTStru && a->pTStru->pGlobe == globe);
         }) != nullptr;
}

// ---- 01: connections ----
std::string Connections(const char* f2, const char* f3) {
  const GLOBESTRU* globe = nullptr;
  bool all = Empty(f2) || Num(f2) < 0;
  // Keeps "this table number is not in use", which lists nobody, apart from a null globe, which
  // means no filter.
  bool none = false;
  if (!all) {
    // Held just for the lookup. Afterwards globe serves only as a value to compare with and is not
    // dereferenced.
    TablesSection tables(rilo_TablesLock());
    const long index = Num(f2);
    TABLESTRU* t = uint32_t(index) < rilo_RegistryCounts().uiTablesTop
                       ? rilo_TableAt(uint32_t(index))
                       : nullptr;
    if (t == nullptr || t->szTable == nullptr) none = true;
    else globe = t->pGlobe;
  }
  Range r = ParseRange(f3);
  if (r.start < 0) r.start = 0;
  if (!r.has_max) r.max = 65535;
  std::string out = "+000;";
  out.reserve(23142);
  unsigned long written = 0;
  if (!none && r.max > 0) {
    const uint64_t now = rilo_MilliSec();
    // Counts occupied slots, those skipped by start or by the table filter included. Start 2
    // therefore passes over the first two connections even if neither uses the table.
    long seen = 0;
    const int capacity = rilo_UsersCapacity();
    for (int i = 0; i < capacity && long(written) < r.max; ++i) {
      // Done before the spin lock is taken, so that the buffer usually grows while nobody is
      // spinning on it.
      Reserve(out, 23142, 552);
      // The users lock for this slot alone; the tables section after it for the area test.
      base::SpinLockGuard guard(rilo_UsersLock());
      // Once every occupied slot has been seen, the rest of the array must be free and the scan
      // can end.
      if (seen >= rilo_UsersInUse()) break;
      USERSTRU* u = rilo_UserAt(i);
      if (u->iUserStru == 0) continue;
      if (seen++ < r.start) continue;
      if (globe) {
        TablesSection tables(rilo_TablesLock());
        if (!UsesGlobe(u, globe)) continue;
      }
      char last[64];
      size_t n = 0;
      // A ";" inside the command would read as a field separator, so it becomes ":". At most 63
      // characters are copied, leaving room for the terminator.
      for (; n < 63 && u->szLastCmd[n]; ++n) last[n] = u->szLastCmd[n] == ';' ? ':' : u->szLastCmd[n];
      last[n] = '\0';
      if (n == 0) std::strcpy(last, "?");
      const uint64_t act = u->llLastAct.load(std::memory_order_relaxed);
      // now was read before the loop, so a connection active since then can have a later time; the
      // unsigned difference would wrap, hence 0. With now 12500 and act 10000 the idle time is 2
      // seconds.
      const long idle = act && now > act ? long((now - act) / 1000) : 0;
      // iUserStru is the slot number plus one, 0 marking a free slot. The number sent here is the
      // one request 09 takes to close the connection.
      Append(out, "%d;%s;%s;%s;%ld;%s;%d;%s;%d;", u->iUserStru - 1, OrNull(u->szAddr),
             OrNull(u->szNetname), u->szExename[0] ? u->szExename : "(null)", idle, last,
             rilo_DriverCode(u->szDriver), OrNull(u->szUsername), u->iPort);
      ++written;
    }
  }
  PutCount(out, 1, written, 3);
  return out;
}

// ---- 02: work areas or tables ----
std::string Areas(const char* f2, const char* f3) {
  const long id = Num(f2);
  Range r = ParseRange(f3);
  std::string out = "+00000;";
  out.reserve(14616);
  unsigned long written = 0;
  // A missing, negative or too large connection number selects the list of all open tables instead
  // of one connection's work areas.
  if (!Empty(f2) && id >= 0 && id < rilo_UsersCapacity()) {
    // Same nesting as in Connections, users lock outside and tables section inside; taking them
    // the other way round could deadlock.
    base::SpinLockGuard guard(rilo_UsersLock());
    TablesSection tables(rilo_TablesLock());
    USERSTRU* u = rilo_UserAt(int(id));
    const uint32_t open = rilo_RegistryCounts().uiTablesOpen;
    if (u && u->iUserStru && u->AreasList && open) {
      long pos = 0;
      rilo_ListWalk(u->AreasList, [&](void* item) {
        auto* a = static_cast<AREASTRU*>(item);
        TABLESTRU* t = a->pTStru;
        if (t == nullptr || t->szTable == nullptr) return true;
        // Skipped areas are counted too, so the number sent is the area's position in the whole
        // list, whatever start was asked for.
        if (pos++ < r.start) return true;
        Reserve(out, 14616, 349);
        Append(out, "%ld;%s;%lu;%s%s;%c;%s;%d;", pos - 1, t->szTable,
               static_cast<unsigned long>(a->ulClientArea), a == u->pAStru ? "*" : "", a->szAlias,
               t->bShared ? 'T' : 'F', OrNull(t->szDriver), t->pGlobe ? t->pGlobe->iMemoType : 0);
        return ++written <= open;
      });
    }
  } else {
    TablesSection tables(rilo_TablesLock());
    const RegistryCounts counts = rilo_RegistryCounts();
    long max = r.has_max ? r.max : long(rilo_Options().tables_max);
    // With 5 tables open and "0<2" this gives 2 + 1 = 3; without a maximum the tables_max option
    // takes its place.
    const unsigned long limit = (long(counts.uiTablesOpen) < max ? counts.uiTablesOpen : max) + 1;
    long pos = 0;
    for (uint32_t i = 0; i < counts.uiTablesTop && written < limit; ++i) {
      TABLESTRU* t = rilo_TableAt(i);
      if (t == nullptr || t->szTable == nullptr) continue;
      if (pos++ < r.start) continue;
      if (!Lending()) {
        // Each file once: the name already listed stands right after a ";".
        const std::string key = std::string(";") + t->szTable + ";";
        // The position was already advanced above, so leaving out a repeated name leaves a gap in
        // the numbers sent.
        if (out.find(key) != std::string::npos) continue;
      }
      Reserve(out, 14616, 349);
      Append(out, "%ld;%s;0;;%c;%s;%d;", pos - 1, t->szTable, t->bShared ? 'T' : 'F',
             OrNull(t->szDriver), t->pGlobe ? t->pGlobe->iMemoType : 0);
      ++written;
    }
  }
  // An empty list is answered with three zeros, not the five of a filled one.
  if (written == 0) return "+000;";
  PutCount(out, 1, written, 5);
  return out;
}

// ---- 03: clock ----
std::string Clock() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm lt {};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &lt);
  // struct tm counts years from 1900 and months from 0, hence the two corrections.
  const int64_t day =
      runtime::item::JulianFromYmd(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  // The integer division drops the microseconds before formatting. Without it 23:59:59.9996 would
  // round up to 86400.000, a time outside the day; now it prints as 86399.999.
  const double since_midnight =
      lt.tm_hour * 3600.0 + lt.tm_min * 60.0 + lt.tm_sec + double(tv.tv_usec / 1000) / 1000.0;
  const uint64_t start = rilo_Options().start_seconds;
  const uint64_t now = uint64_t(tv.tv_sec);
  std::string out;
  // The running time is 0 when no start was recorded or the clock now stands before it, where the
  // unsigned difference would wrap.
  Append(out, "+%lu;%9.3f;%lu;", static_cast<unsigned long>(day), since_midnight,
         static_cast<unsigned long>(start && now > start ? now - start : 0));
  return out;
}

// ---- 04: record locks ----
std::string RecordLocks(const char* f2, const char* f3, const char* f4) {
  // Any given number below the peak, negatives included, gets the empty list; locks are listed
  // only when the field is empty or holds at least the peak.
  if (!Empty(f2) && Num(f2) < rilo_UsersPeak()) return "+000;";
  Range r = ParseRange(f4);
  long max = r.has_max ? r.max : 999;
  if (max <= 0) max = 1;
  // Keeps the table count within the three digits PutCount has here.
  if (max > 999) max = 999;
  const bool named = !Empty(f3);
  std::string out = "+000;";
  out.reserve(306);
  unsigned long tables_listed = 0;
  // Runs on across all tables listed, so many locks in one table leave less room for those of the
  // next.
  long numbers = 0;
  TablesSection tables(rilo_TablesLock());
  const RegistryCounts counts = rilo_RegistryCounts();
  uint32_t first = 0;
  uint32_t hash = 0;
  if (named) {
    hash = rilo_TablesNameHash(f3);
    for (; first < counts.uiTablesTop; ++first) {
      TABLESTRU* t = rilo_TableAt(first);
      // The hash rules out most tables cheaply; strcmp decides, as different names can share a
      // hash. The name must match in full, case included.
      if (t && t->szTable && t->ulNameHash == hash && std::strcmp(t->szTable, f3) == 0) break;
    }
    if (first >= counts.uiTablesTop) return "+000;";
  }
  for (uint32_t i = first; i < counts.uiTablesTop; ++i) {
    TABLESTRU* t = rilo_TableAt(i);
    if (t == nullptr || t->szTable == nullptr) continue;
    if (named && !(t->ulNameHash == hash && std::strcmp(t->szTable, f3) == 0)) continue;
    if (long(tables_listed) >= max) break;
    Reserve(out, 6426, 307);
    out += t->szTable;
    out += ';';
    // The locks list has a lock of its own, held inside the tables section while the numbers are
    // read.
    rilo_ListLock(&t->LocksList);
    bool first_number = true;
    rilo_ListForEachNumber(&t->LocksList, [&](uint32_t n) {
      Reserve(out, 6426, 307);
      if (!first_number) out += ',';
      first_number = false;
      out += std::to_string(n);
      return numbers++ <= max;
    });
    rilo_ListUnlock(&t->LocksList);
    // A table with records 3 and 17 locked reads "name;3,17;", one without locks "name;;", so each
    // table always takes two fields.
    out += ';';
    ++tables_listed;
    // One shared table serves every connection: list it once.
    if (rilo_IsLentTable(t->bMemIO != 0)) break;
  }
  if (tables_listed == 0) return "+000;";
  PutCount(out, 1, tables_listed, 3);
  return out;
}

// ---- 05: disk and memory ----
std::string DiskAndMemory() {
  const AppOptions& o = rilo_Options();
  unsigned long free_bytes = 0;
  struct statvfs vfs {};
  if (statvfs(o.data_path.empty() ? "." : o.data_path.c_str(), &vfs) == 0)
    free_bytes = static_cast<unsigned long>(uint32_t(uint64_t(vfs.f_bavail) * vfs.f_frsize));
  unsigned long free_kib = 0;
  struct sysinfo si {};
  // freeram is counted in units of mem_unit bytes, so it is multiplied out before the division to
  // KiB.
  if (sysinfo(&si) == 0) free_kib = static_cast<unsigned long>(uint64_t(si.freeram) * si.mem_unit / 1024);
  // Gives 1 to 4: no_save_wa adds 2 and share adds 1, so both together give 4.
  const int mode = (o.no_save_wa ? 3 : 1) + (o.share ? 1 : 0);
  // The runtime keeps no allocation statistics: its four statistics figures are 0.
  std::string out;
  Append(out, "+%lu;%s;%d;%lu;%d;%lu;%lu;%lu;%lu;", free_bytes, o.data_path.c_str(),
         rilo_CPUCount(), free_kib, mode, 0ul, 0ul, 0ul, 0ul);
  return out;
}

// ---- 06: orders ----
std::string Orders(const char* f2, const char* f3, const char* f4) {
  const long id = Empty(f2) ? -1 : Num(f2);
  const bool pattern = !Empty(f3);
  Range r = ParseRange(f4);
  long max = r.has_max ? r.max : 999;
  std::string out = "+000000;";
  out.reserve(23142);
  unsigned long written = 0;
  long number = 0;
  TablesSection tables(rilo_TablesLock());
  if (id >= 0 && id < rilo_UsersCapacity()) {
    USERSTRU* u = rilo_UserAt(int(id));
    if (u && u->iUserStru && u->AreasList) {
      // Null when the connection has no current area or no current order; then no entry gets the
      // "*".
      const INDEXSTRU* current =
          u->pAStru && u->pAStru->pTagCurrent ? u->pAStru->pTagCurrent->pIndex : nullptr;
      bool done = false;
      rilo_ListWalk(u->AreasList, [&](void* item) {
        auto* a = static_cast<AREASTRU*>(item);
        TABLESTRU* t = a->pTStru;
        if (t == nullptr || t->szTable == nullptr) return true;
        if (pattern && std::strstr(t->szTable, f3) == nullptr) return true;
        for (ORDERSTRU* o = a->pOrdersList; o && !done; o = o->pNext) {
          INDEXSTRU* x = o->pIndex;
          if (x == nullptr || x->szBagName == nullptr) continue;
          // Starts with ";" because the entry's number is put directly before it. The same text
          // also serves as the search key for duplicates below.
          std::string text = std::string(";") + x->szBagName + ";" + (x == current ? "*" : "") +
                             OrNull(x->szTagName) + ";";
          const long n = number++;
          if (n < r.start) continue;
          if (pattern && out.find(text) != std::string::npos) continue;
          Reserve(out, 23142, 552);
          // After the key expression ">" tells that a top scope is set and "<" that a bottom scope
          // is.
          Append(out, "%ld%s%s%s%s;", n, text.c_str(), OrNull(x->szKey),
                 o->itmScopeTop ? ">" : "", o->itmScopeBottom ? "<" : "");
          if (long(++written) > max) done = true;
        }
        // With a name given, the walk ends at the first area whose table name contains it;
        // otherwise it goes on through all areas.
        return !done && !pattern;
      });
    }
  } else {
    const RegistryCounts counts = rilo_RegistryCounts();
    // Without a maximum, or with 999 itself, the number of open indexes becomes the bound.
    if (max == 999) max = long(counts.uiIndexCount);
    uint32_t first = 0;
    bool any = true;
    if (pattern) {
      for (; first < counts.uiTablesTop; ++first) {
        TABLESTRU* t = rilo_TableAt(first);
        // Here the name must match in full, while the branch for one connection accepts any part
        // of it. An unknown name leaves any false and the list empty.
        if (t && t->szTable && std::strcmp(t->szTable, f3) == 0) break;
      }
      any = first < counts.uiTablesTop;
    }
    bool done = false;
    for (uint32_t i = first; any && !done && i < counts.uiTablesTop; ++i) {
      TABLESTRU* t = rilo_TableAt(i);
      if (t == nullptr || t->szTable == nullptr) continue;
      if (pattern && std::strstr(t->szTable, f3) == nullptr) continue;
      if (t->uiIndexes == 0 && rilo_ListIsEmpty(&t->IndexList)) {
        if (pattern || i == first) break;
        continue;
      }
      rilo_ListWalk(&t->IndexList, [&](void* item) {
        auto* x = static_cast<INDEXSTRU*>(item);
        const char* bag = OrNull(x->szBagName);
        if (!pattern) {
          const std::string key = Lending() ? std::string(";") + bag + ";" +
                                                  OrNull(x->szTagName) + ";"
                                            : std::string(";") + bag + ";";
          // Returns before number is advanced, so duplicates take no number here.
          if (out.find(key) != std::string::npos) return true;
        }
        const long n = number++;
        if (n < r.start) return true;
        Reserve(out, 23142, 552);
        // Numbers are relative to start: with start 5, the sixth index found is sent as 0.
        Append(out, "%ld;%s;%s;%s;", n - r.start, bag, OrNull(x->szTagName), OrNull(x->szKey));
        if (long(++written) > max) done = true;
        return !done;
      });
      if (pattern) break;
    }
  }
  PutCount(out, 1, written, 6);
  return out;
}

// ---- 07: log text ----
// The log is chosen by connection number only; anything but a decimal number is refused, so a
// client cannot name a file, let alone one outside the log directory.
bool PlainNumber(const char* field) {
  // An empty field passes because Num reads it as 0. A lone sign is refused; digits too many for
  // an int pass and are clamped by rilo_Management.
  if (Empty(field)) return true;
  const char* p = field;
  if (*p == '-' || *p == '+') ++p;
  if (*p == '\0') return false;
  for (; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// ---- 09: closing connections ----
// Closes one other connection. Takes its critical section; the main socket is only shut down
// (its own thread closes it when it ends), and what the connection's thread owns (codec, work
// areas) is left to that thread.
void CloseOne(USERSTRU* u) {
  std::recursive_mutex* cs = u->critSect;
  if (cs == nullptr) return;
  // CloseConnections may already hold this mutex when it closes by number, so it has to be
  // recursive.
  std::lock_guard<std::recursive_mutex> guard(*cs);
  // A slot gathered by address may have been freed before its turn came.
  if (u->iUserStru == 0) return;
  if (u->hSocket >= 0) {
    // Sent before any shutdown, since a socket shut down in both directions can send nothing more.
    if (u->hSocketErr >= 0) rilo_SendAnswer2(u, "-1", 0, kCodeClosedByManagement);
    if (shutdown(u->hSocket, SHUT_RDWR) != 0 && u->hSocketErr >= 0)
      shutdown(u->hSocketErr, SHUT_RDWR);
  }
  // Set even without a main socket; in that case the flag is the only sign to the connection that
  // it should end.
  u->bCloseConnection = 1;
}

std::string CloseConnections(USERSTRU* caller, const char* field) {
  // Without a caller this is -1, which matches no slot, so no connection is exempt.
  const int own = caller ? caller->iUserStru - 1 : -1;
  if (std::strchr(field, '.') != nullptr) {
    // By address: gather the slots under the users lock, close each outside it.
    std::vector<int> slots;
    {
      // CloseOne waits for a mutex and may send on a socket; doing that under a spin lock would
      // keep other threads spinning.
      base::SpinLockGuard guard(rilo_UsersLock());
      const int in_use = rilo_UsersInUse();
      for (int i = 0; i < rilo_UsersCapacity() && int(slots.size()) < in_use; ++i) {
        USERSTRU* u = rilo_UserAt(i);
        if (u->iUserStru == 0 || i == own || u->hSocket < 0 || u->szAddr == nullptr) continue;
        if (std::strcmp(u->szAddr, field) == 0) slots.push_back(i);
      }
    }
    int last = -1;
    for (int i : slots) {
      CloseOne(rilo_UserAt(i));
      last = i;
    }
    if (rilo_DebugLevel() > 0)
      rilo_WriteLog(-1, "DEBUG connection %d closed by management", last + 1);
    // Names the last slot handled, or -1 when no connection had that address.
    return "++++;" + std::to_string(last) + ";";
  }
  const long id = Num(field);
  // The caller's own connection is refused, as closing it would cut off the answer to this
  // request.
  if (id < 0 || id >= rilo_UsersCapacity() || id == own) return std::string(kAnsAccess);
  USERSTRU* u = rilo_UserAt(int(id));
  std::string shown;
  {
    std::recursive_mutex* cs = u->critSect;
    if (cs == nullptr) return std::string(kAnsAccess);
    std::lock_guard<std::recursive_mutex> guard(*cs);
    if (u->iUserStru == 0) return std::string(kAnsAccess);
    // The description is built before CloseOne and under the same critical section, so that it
    // shows the connection as it was when closed.
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s:%d %s %s",
                  u->hSocket < 0 ? "RPC.thread" : (u->szAddr ? u->szAddr : "0"), u->iPort,
                  u->szNetname ? u->szNetname : "?", u->szExename[0] ? u->szExename : "?");
    shown = buf;
    CloseOne(u);
  }
  if (rilo_DebugLevel() > 0)
    rilo_WriteLog(-1, "DEBUG connection %d closed by management (%s)", int(id) + 1,
                  shown.c_str());
  return "++++;" + std::to_string(id) + ";";
}

}  // namespace

// Names are compared exactly, case included; whatever is not in the table, an empty name too, gets
// 9.
int rilo_DriverCode(std::string_view driver) noexcept {
  static constexpr struct {
    std::string_view name;
    int code;
  } kCodes[] = {{"DBFCDX", 0},    {"DBFNTX", 1},    {"DBFNSX", 2},    {"DBFFPT", 3},
                {"SIXCDX", 4},    {"BMDBFCDX", 10}, {"BMDBFNTX", 11}, {"BMDBFNSX", 12}};
  for (const auto& c : kCodes)
    if (c.name == driver) return c.code;
  return 9;
}

void rilo_Management(USERSTRU* user, char* text) {
  if (rilo_Options().pass_for_manage && !rilo_HasRight(user, kManagementRight))
    return rilo_SendAnswer(user, kAnsAccess);
  // Fields the request does not have stay null; the handlers take null as not given.
  char *f2 = nullptr, *f3 = nullptr, *f4 = nullptr;
  const int fields = rilo_SplitRequest(text, {&f2, &f3, &f4});
  // A wrong first character is answered like a missing right, while a wrong second one counts as a
  // bad parameter.
  if (fields == 0 || text[0] != '0') return rilo_SendAnswer(user, kAnsAccess);
  if (!std::isdigit(static_cast<unsigned char>(text[1]))) return rilo_SendAnswer(user, kAnsBadParams);
  std::string answer;
  switch (text[1]) {
    case '0': answer = Statistics(); break;
    case '1': answer = Connections(f2, f3); break;
    case '2': answer = Areas(f2, f3); break;
    case '3': answer = Clock(); break;
    case '4': answer = RecordLocks(f2, f3, f4); break;
    case '5': answer = DiskAndMemory(); break;
    case '6': answer = Orders(f2, f3, f4); break;
    case '7': {
      if (!PlainNumber(f2) || !PlainNumber(f3)) return rilo_SendAnswer(user, kAnsBadParams);
      // Numbers beyond an int ask for the whole log and for no connection's log.
      const long lines = std::clamp<long>(Num(f3), 0, INT_MAX);
      // An empty field means log 0, and each negative number becomes -1.
      const long id = Empty(f2) ? 0 : Num(f2);
      answer = rilo_ReadLog(id < 0 ? -1 : int(std::min<long>(id, INT_MAX)), int(lines));
      // Runs after the text was read, so the answer still holds it. The log deleted is the
      // caller's own, whichever number was asked for.
      if (f4 && f4[0] == 'T' && user->iUserStru > 0) rilo_DeleteUserLog(user->iUserStru);
      break;
    }
    // Tells the caller its own slot number, in the numbering of requests 01 and 09.
    case '8': answer = "++++;" + std::to_string(user->iUserStru - 1) + ";"; break;
    case '9':
      // Closing needs an explicit target: an empty field would otherwise read as connection 0.
      if (fields != 2 || Empty(f2)) return rilo_SendAnswer(user, kAnsAccess);
      answer = CloseConnections(user, f2);
      break;
    default: return rilo_SendAnswer(user, kAnsBadParams);
  }
  rilo_SendAnswer(user, answer);
}

void rilo_InstallManagementRequests() {
  // Makes repeated calls harmless to the handler table. It is a plain bool, so calls must not
  // overlap.
  static bool installed = false;
  if (installed) return;
  installed = true;
  rilo_SetCmdHandler('M', &rilo_Management);
}

}  // namespace rilo::server
