// Helpers shared by the standard-function families: argument errors, numeric items as
// NumItem, strings with a size cap, the picture context of the thread, registration lists.
// Owns: nothing.  Threads: the calling thread's state only.  Layer: runtime/lib (lang below).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/cdp/codepage.h"
#include "runtime/item/num_format.h"
#include "runtime/item/value.h"
#include "runtime/lang/error.h"
#include "runtime/lang/function_table.h"
#include "runtime/item/string_limit.h"
#include "runtime/lib/transform.h"

namespace rilo::runtime::lib {

// Largest string a standard function builds (REPLICATE, SPACE, PADR, ...): kMaxStringBytes of
// runtime/item/string_limit.h.

// ---- Errors ----

// BASE/<sub> "Argument error" with the call's arguments, operation = the called name (or `op`),
// substitutable.  Returns the substitute the error handler gave.
Value ArgError(const CallArgs& args, int sub_code, std::string_view op = {});
// BASE error of another generic code with the call's arguments (zero divisor, overflow).
Value BaseError(const CallArgs& args, int gen_code, int sub_code, std::string_view op);
// A string result of `n` bytes is acceptable, or raises BASE/<sub> "String overflow".
bool StringFits(const CallArgs& args, size_t n, int sub_code, Value* substitute);

// ---- Numbers ----

item::NumItem ToNum(const Value& v);
Value FromNum(const item::NumItem& n);
// An integer argument (doubles truncated toward zero); `fallback` when not numeric.
int64_t IntArg(const Value& v, int64_t fallback);
// A double with SET DECIMALS decimals and the default width (the result kind of /, SQRT...).
Value DecimalsResult(double d);

// ---- Scans (ASCAN, HB_ASCAN, HB_HSCAN) ----

// [start, start+count) of a 1-based start and a count as 0-based bounds clipped to `size`: a
// start of 0 or none is 1, a negative start scans nothing, a missing or negative count means
// up to the end.
void Range(const Value& start, const Value& count, size_t size, size_t* from, size_t* to);
// The "=" test of a scan: strings by the SET EXACT rules (`exact`), numbers by value, dates by
// day, arrays, hashes and blocks by identity.
bool ScanEqual(const Value& x, const Value& y, bool exact);

// ---- Settings ----

PictureContext ThreadPictureContext();
// The calling thread's codepage (the default EN when none is selected).
const cdp::Codepage& ThreadCodepage();
// DTOC of a julian under SET DATEFORMAT.
std::string DateText(int64_t julian);
// Date part, a space, time part under SET TIMEFORMAT.
std::string TimestampText(int64_t julian, int64_t ms);

// ---- Registration ----

struct FunctionDef {
  const char* name;
  NativeFunction fn;
  uint32_t flags;
};

template <size_t N>
void RegisterAll(FunctionTable& table, const FunctionDef (&defs)[N]) {
  for (const FunctionDef& d : defs) table.Register(d.name, d.fn, d.flags);
}

// One per family; RegisterStandardFunctions calls them all.
void RegisterStringFunctions(FunctionTable& table);
void RegisterNumberFunctions(FunctionTable& table);
void RegisterDateFunctions(FunctionTable& table);
void RegisterConvFunctions(FunctionTable& table);
void RegisterTypeFunctions(FunctionTable& table);
void RegisterArrayFunctions(FunctionTable& table);
void RegisterHashFunctions(FunctionTable& table);
void RegisterRegexFunctions(FunctionTable& table);
void RegisterZlibFunctions(FunctionTable& table);
void RegisterSystemFunctions(FunctionTable& table);
void RegisterFileFunctions(FunctionTable& table);
void RegisterMemoLineFunctions(FunctionTable& table);
void RegisterBitFunctions(FunctionTable& table);
// Gives the value serializer its zlib compression (once per process).
void InstallSerializeCompression();

}  // namespace rilo::runtime::lib
