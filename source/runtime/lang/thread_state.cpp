/*
 * Keeps one settings state per thread, built the first time the thread asks for it. A single table
 * of defaults fills the numbered SETs and also decides which value types a later change may have.
 * Set checks and converts a value, stores it in values_, and then Refresh copies the SETs that
 * have a typed member into it, so the inline getters never touch a Value. Choosing a codepage
 * additionally repoints the thread's case and collation tables, which live in thread-local
 * storage, so a child thread that copies its parent's settings has to select the codepage again
 * for itself.
 */
#include "runtime/lang/thread_state.h"

#include <cctype>
#include <string>

namespace rilo::runtime {

namespace {
// Decides both how a default is built and what Set accepts later. kNone appears in no table row;
// it is the answer for a number the table lacks.
enum class Kind : uint8_t { kNone, kLogical, kNumber, kString, kStringOrNil };

// Logical and string rows use text, number rows use number, and kStringOrNil rows use neither,
// since they start as NIL.
struct SetDefault {
  int n;
  Kind kind;
  const char* text;  // string default, or "T"/"F" for logicals
  int number;
};

// The defaults observed on Linux.
constexpr SetDefault kDefaults[] = {
    {kSetExact, Kind::kLogical, "F", 0},
    {kSetFixed, Kind::kLogical, "F", 0},
    {kSetDecimals, Kind::kNumber, nullptr, 2},
    {kSetDateFormat, Kind::kString, "mm/dd/yy", 0},
    {kSetEpoch, Kind::kNumber, nullptr, 1900},
    {kSetPath, Kind::kString, "", 0},
    {kSetDefault, Kind::kString, "", 0},
    {kSetExclusive, Kind::kLogical, "T", 0},
    {kSetSoftSeek, Kind::kLogical, "F", 0},
    {kSetUnique, Kind::kLogical, "F", 0},
    {kSetDeleted, Kind::kLogical, "F", 0},
    {kSetCancel, Kind::kLogical, "T", 0},
    {kSetDebug, Kind::kLogical, "F", 0},
    {kSetTypeahead, Kind::kNumber, nullptr, 50},
    {kSetColor, Kind::kString, "W/N,N/W,N/N,N/N,N/W", 0},
    {kSetCursor, Kind::kNumber, nullptr, 1},
    {kSetConsole, Kind::kLogical, "T", 0},
    {kSetAlternate, Kind::kLogical, "F", 0},
    {kSetAltFile, Kind::kString, "", 0},
    {kSetDevice, Kind::kString, "SCREEN", 0},
    {kSetExtra, Kind::kLogical, "F", 0},
    {kSetExtraFile, Kind::kString, "", 0},
    {kSetPrinter, Kind::kLogical, "F", 0},
    {kSetPrintFile, Kind::kString, "|lpr", 0},
    {kSetMargin, Kind::kNumber, nullptr, 0},
    {kSetBell, Kind::kLogical, "F", 0},
    {kSetConfirm, Kind::kLogical, "F", 0},
    {kSetEscape, Kind::kLogical, "T", 0},
    {kSetInsert, Kind::kLogical, "F", 0},
    {kSetExit, Kind::kLogical, "F", 0},
    {kSetIntensity, Kind::kLogical, "T", 0},
    {kSetScoreboard, Kind::kLogical, "T", 0},
    {kSetDelimiters, Kind::kLogical, "F", 0},
    {kSetDelimChars, Kind::kString, "::", 0},
    {kSetWrap, Kind::kLogical, "F", 0},
    {kSetMessage, Kind::kNumber, nullptr, 0},
    {kSetMCenter, Kind::kLogical, "F", 0},
    {kSetScrollBreak, Kind::kLogical, "T", 0},
    {kSetEventMask, Kind::kNumber, nullptr, 128},
    {kSetVideoMode, Kind::kNumber, nullptr, 0},
    {kSetMBlockSize, Kind::kNumber, nullptr, 64},
    {kSetMFileExt, Kind::kString, "", 0},
    {kSetStrictRead, Kind::kLogical, "F", 0},
    {kSetOptimize, Kind::kLogical, "T", 0},
    {kSetAutOpen, Kind::kLogical, "T", 0},
    {kSetAutOrder, Kind::kNumber, nullptr, 0},
    {kSetAutoShare, Kind::kNumber, nullptr, 0},
    {kSetLanguage, Kind::kString, "en", 0},
    {kSetIdleRepeat, Kind::kLogical, "T", 0},
    {kSetFileCase, Kind::kNumber, nullptr, 0},
    {kSetDirCase, Kind::kNumber, nullptr, 0},
    {kSetDirSeparator, Kind::kString, "/", 0},
    {kSetEof, Kind::kLogical, "T", 0},
    {kSetHardCommit, Kind::kLogical, "T", 0},
    {kSetForceOpt, Kind::kLogical, "F", 0},
    {kSetDbfLockScheme, Kind::kNumber, nullptr, 0},
    {kSetDefExtensions, Kind::kLogical, "T", 0},
    {kSetEol, Kind::kString, "\n", 0},
    {kSetTrimFileName, Kind::kLogical, "F", 0},
    {kSetHbOutLog, Kind::kString, "hb_out.log", 0},
    {kSetHbOutLogInfo, Kind::kString, "", 0},
    {kSetCodepage, Kind::kString, "EN", 0},
    {kSetOsCodepage, Kind::kStringOrNil, nullptr, 0},
    {kSetTimeFormat, Kind::kString, "hh:mm:ss.fff", 0},
    {kSetDbCodepage, Kind::kStringOrNil, nullptr, 0},
};

// Doubles as the bounds check for Set: a number outside the table gives kNone, and Set then
// returns before it indexes values_. A new row must therefore keep its number within 1..kMaxSet.
Kind KindOf(int n) {
  for (const auto& d : kDefaults)
    if (d.n == n) return d.kind;
  return Kind::kNone;
}

// Only s is upper-cased, so p must be given in capitals. Text after the prefix is ignored: "off "
// matches "OFF", while "o" is too short for "ON".
bool StartsWithNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}
}  // namespace

// Writes values_ directly. Going through Set would call Thread() for the codepage row while the
// thread's own state, which contains this table, is still being constructed.
SetTable::SetTable() {
  for (const auto& d : kDefaults) {
    switch (d.kind) {
      case Kind::kLogical:
        values_[d.n] = Value::Logical(d.text[0] == 'T');
        break;
      case Kind::kNumber:
        values_[d.n] = Value::Integer(d.number);
        break;
      case Kind::kString:
        values_[d.n] = Value::String(d.text);
        break;
      // kStringOrNil rows have a null text, so the element stays the NIL it was created as.
      default:
        break;
    }
  }
  // Derives the typed members from the table, so a changed default needs no matching edit in the
  // member initialisers.
  for (const auto& d : kDefaults) Refresh(d.n);
}

Value SetTable::Get(int n) const {
  // Numbers in the gap 48..99 pass this test and give NIL, because nothing ever stores to those
  // elements.
  if (n < 1 || n > kMaxSet) return Value();
  return values_[n];
}

Value SetTable::Set(int n, const Value& v) {
  Value old = Get(n);
  Kind kind = KindOf(n);
  Value nv;
  switch (kind) {
    case Kind::kNone:
      return old;
    case Kind::kLogical:
      if (v.IsLogical()) {
        nv = v;
      } else if (v.IsString() && StartsWithNoCase(v.Str(), "ON")) {
        nv = Value::Logical(true);
      } else if (v.IsString() && StartsWithNoCase(v.Str(), "OFF")) {
        nv = Value::Logical(false);
      } else {
        return old;
      }
      break;
    case Kind::kNumber:
      if (!v.IsNumeric()) return old;
      // The cast drops the fraction toward zero: 2.9 is stored as 2 and -2.9 as -2.
      nv = Value::Integer(static_cast<int64_t>(v.AsNumber()));
      break;
    case Kind::kString:
      if (!v.IsString()) return old;
      if (n == kSetCodepage) {
        // Selecting a codepage by id; an unknown id leaves the codepage as it is.
        const cdp::Codepage* cp = cdp::FindCodepage(v.Str());
        if (!cp) return old;
        nv = Value::String(cp->id);
        // Only the calling thread's live table switches the codepage; a separate SetTable just
        // records the id.
        if (this == &Thread().sets) SelectCodepage(*cp);
        break;
      }
      nv = Value::String(v.Str());
      break;
    case Kind::kStringOrNil:
      if (!v.IsString() && !v.IsNil()) return old;
      nv = v.IsNil() ? Value() : Value::String(v.Str());
      break;
  }
  values_[n] = std::move(nv);
  if (n == kSetDateFormat) {
    // The CENTURY flag follows the first run of Y letters.
    std::string_view f = values_[n].Str();
    size_t p = f.find_first_of("yY");
    size_t run = 0;
    while (p != std::string_view::npos && p + run < f.size() &&
           (f[p + run] == 'y' || f[p + run] == 'Y'))
      ++run;
    // "yyyy-mm-dd" has a run of 4 and turns the flag on; "mm/dd/yy" has 2 and turns it off, as
    // does a format without any Y.
    century_ = run >= 4;
  }
  Refresh(n);
  return old;
}

// Turning it on makes "mm/dd/yy" into "MM/DD/YYYY"; turning it off makes "dd.mm.yyyy" into
// "DD.MM.YY". A format without a Y is only upper-cased, though the flag still changes.
void SetTable::SetCentury(bool on) {
  century_ = on;
  std::string f(date_format_);
  size_t p = f.find_first_of("yY");
  if (p != std::string::npos) {
    size_t e = p;
    while (e < f.size() && (f[e] == 'y' || f[e] == 'Y')) ++e;
    f.replace(p, e - p, on ? "YYYY" : "YY");
  }
  for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Stored without Set, which would work out century_ again from the format and clear it when
  // there is no Y.
  values_[kSetDateFormat] = Value::String(f);
  Refresh(kSetDateFormat);
}

// Must follow each write to values_, or the getters keep answering with the previous value. A SET
// that gains a typed member needs a case here. Refreshing a format also invalidates views handed
// out earlier by date_format() or time_format().
void SetTable::Refresh(int n) {
  const Value& v = values_[n];
  switch (n) {
    case kSetExact:
      exact_ = v.AsLogical();
      break;
    case kSetFixed:
      fixed_ = v.AsLogical();
      break;
    case kSetDecimals:
      decimals_ = static_cast<int>(v.AsInteger());
      break;
    case kSetEpoch:
      epoch_ = static_cast<int>(v.AsInteger());
      break;
    case kSetDeleted:
      deleted_ = v.AsLogical();
      break;
    case kSetSoftSeek:
      softseek_ = v.AsLogical();
      break;
    case kSetOptimize:
      optimize_ = v.AsLogical();
      break;
    case kSetForceOpt:
      force_opt_ = v.AsLogical();
      break;
    case kSetDateFormat:
      date_format_ = std::string(v.Str());
      break;
    case kSetTimeFormat:
      time_format_ = std::string(v.Str());
      break;
    default:
      break;
  }
}

// Meant to run on the child thread, since SelectCodepage acts on the caller's state. No lock is
// taken, so the parent must not change its settings during the copy. The typed members travel with
// sets and need no Refresh.
void ThreadState::CopySettingsFrom(const ThreadState& parent) {
  sets = parent.sets;
  codepage = parent.codepage;
  cdp = parent.cdp;
  // The parent's CodepageOps live in the parent thread; the child gets its own.
  if (cdp && this == &Thread()) SelectCodepage(*cdp);
  error_handler = parent.error_handler;
  error_context = parent.error_context;
  error_block = parent.error_block;
}

namespace detail {
thread_local ThreadState* g_thread_state = nullptr;

// Reached through Thread() while the pointer is still null; later calls read the pointer directly.
// The pointer is set only after construction, so code run by the ThreadState constructor must not
// call Thread().
ThreadState& CreateThreadState() noexcept {
  thread_local ThreadState state;
  g_thread_state = &state;
  return state;
}
}  // namespace detail

// The thread has one ops object, overwritten on each selection, so a CodepageOps pointer kept from
// before sees the new tables. cp itself is borrowed and must outlive its use by the thread.
void SelectCodepage(const cdp::Codepage& cp) {
  thread_local CodepageOps ops;
  thread_local std::string id;
  id = std::string(cp.id);
  // Taken after the assignment to id, which may move the characters; id is thread_local so that
  // this pointer stays valid after the return.
  ops.id = id.c_str();
  ops.upper = cp.upper;
  ops.lower = cp.lower;
  ops.weight = cp.weight;
  ThreadState& t = Thread();
  t.codepage = &ops;
  t.cdp = &cp;
}

void RaiseWriteInRead(std::string_view operation) {
  // The flags allow no recovery, so RaiseError never returns here.
  RaiseError(MakeError(kEgReadOnly, kSubWriteInRead, "BASE", operation, 0));
  // A [[noreturn]] function may not return, so this path ends in Break as well.
  Break(Value());
}

// Prefers the table pointer, then looks up the id for a state that has codepage set but no cdp. A
// thread that has selected nothing has both null and gets the default.
const cdp::Codepage& CurrentCodepage() noexcept {
  ThreadState& t = Thread();
  if (t.cdp) return *t.cdp;
  if (t.codepage && t.codepage->id) {
    if (const cdp::Codepage* cp = cdp::FindCodepage(t.codepage->id)) return *cp;
  }
  return cdp::DefaultCodepage();
}

}  // namespace rilo::runtime
