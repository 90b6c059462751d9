/*
 * Passes the caller's function table to each group's registration call in turn, then installs the
 * zlib hooks for serialized values, a step that takes no table and acts once per process.
 */
#include "runtime/lib/standard_functions.h"

#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

void RegisterStandardFunctions(FunctionTable& table) {
  RegisterStringFunctions(table);
  RegisterNumberFunctions(table);
  RegisterDateFunctions(table);
  RegisterConvFunctions(table);
  RegisterTypeFunctions(table);
  RegisterArrayFunctions(table);
  RegisterHashFunctions(table);
  RegisterRegexFunctions(table);
  RegisterZlibFunctions(table);
  RegisterSystemFunctions(table);
  RegisterFileFunctions(table);
  RegisterMemoLineFunctions(table);
  RegisterBitFunctions(table);
  InstallSerializeCompression();
}

}  // namespace rilo::runtime::lib
