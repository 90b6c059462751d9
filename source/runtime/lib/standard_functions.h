// The standard-function library: registration of every standard function by name, and the
// text forms of values that other layers show (HB_VALTOSTR, HB_VALTOEXP).
// Owns: nothing.  Threads: registration may run on any thread (the table locks); the text
// functions read the calling thread's SETs.  Layer: runtime/lib (lang below; never rdd/server).
//
// Functions that run processes, touch files or raw file handles, or change process-wide state
// are registered with kFnClientRefused, so client text cannot reach them.
#pragma once

#include <string>

#include "runtime/item/value.h"
#include "runtime/lang/function_table.h"

namespace rilo::runtime::lib {

// Registers every standard function of the library in `table` (idempotent), and installs the
// zlib compression of serialized values.  The server calls it once at start with
// FunctionTable::Global().
void RegisterStandardFunctions(FunctionTable& table);

// HB_VALTOSTR(x): numbers as STR() (SET FIXED honoured), strings as they are, dates by SET
// DATEFORMAT, timestamps with SET TIMEFORMAT, .T./.F., "NIL", "" for arrays, hashes, blocks and
// objects, "@NAME()" for symbols, "0x..." for pointers.
std::string ValueToText(const Value& v);
// HB_VALTOEXP(x): the source-code form of a value.
std::string ValueToExp(const Value& v);

}  // namespace rilo::runtime::lib
