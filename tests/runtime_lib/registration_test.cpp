/*
 * Checks which names the function table holds and who may reach them. Find looks a name up
 * directly, while Resolve also applies the compile context, so a function can be registered and
 * still be hidden from client text. The tests use plain TEST without the LibTest fixture, because
 * looking up names evaluates nothing that depends on the SETs. Most share the one table from
 * Table(), which is filled on first use.
 */
#include "lib_test_util.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

// The standard functions the server makes callable by name from client expressions and from the
// user-function module (database and RILO_ functions are registered by other layers).
TEST(Registration, DeclaredFunctionsExist) {
  const char* names[] = {
      "OS",
      "VERSION",
      "HB_VERSION",
      "ABS",
      "CHR",
      "CTOD",
      "CDOW",
      "CMONTH",
      "DATE",
      "DAY",
      "DESCEND",
      "DTOC",
      "DTOS",
      "DOW",
      "I2BIN",
      "L2BIN",
      "LTRIM",
      "MAX",
      "MIN",
      "MONTH",
      "PAD",
      "PADC",
      "PADL",
      "PADR",
      "RAT",
      "ROUND",
      "RTRIM",
      "SPACE",
      "STOD",
      "STRZERO",
      "SUBSTR",
      "REPLICATE",
      "TIME",
      "TRANSFORM",
      "TRIM",
      "YEAR",
      "HB_DATETIME",
      "HB_DTOT",
      "HB_TTOD",
      "HB_NTOT",
      "HB_TTON",
      "HB_CTOT",
      "HB_TTOC",
      "HB_TTOS",
      "HB_STOT",
      "HB_HOUR",
      "HB_MINUTE",
      "HB_SEC",
      "HB_VALTOEXP",
      "HB_ZCOMPRESS",
      "HB_HEXTONUM",
      "HB_NUMTOHEX",
      "HB_NTOS",
      "HB_ATOKENS",
      "HB_TOKENGET",
      "HB_TOKENCOUNT",
      "HB_STRFORMAT",
      "HB_WILDMATCH",
      "HB_ATX",
      "ARRAY",
      "ACLONE",
      "ASIZE",
      "ADEL",
      "AINS",
      "AEVAL",
      "ASORT",
      "HB_IDLESLEEP",
      "HB_MILLISECONDS",
      "HB_WILDMATCHI",
      "HB_REGEXHAS",
      "HB_REGEXLIKE",
      "FSEEK",
      "FREADSTR",
      "FWRITE",
      "FCLOSE",
      "FERROR",
      "HB_FEOF",
      "HB_FREADLEN",
  };
  // EXPECT rather than ASSERT lets one run report every missing name.
  for (const char* n : names) EXPECT_NE(Table().Find(n), nullptr) << n;
}

// These functions touch file handles, process output or the running thread. The entry must exist
// and carry kFnClientRefused, and Resolve must return null for a client but still find it for
// trusted code. A new function of this kind needs the flag and a place in this list.
TEST(Registration, ClientTextCannotReachHandlesOrProcessOutput) {
  const char* refused[] = {"FSEEK",   "FREAD",       "FREADSTR", "FWRITE", "FCLOSE",      "FERROR",
                           "HB_FEOF", "HB_FREADLEN", "OUTSTD",   "OUTERR", "HB_IDLESLEEP"};
  for (const char* n : refused) {
    const FunctionEntry* e = Table().Find(n);
    ASSERT_NE(e, nullptr) << n;
    EXPECT_TRUE(e->flags.load() & kFnClientRefused) << n;
    EXPECT_EQ(Table().Resolve(n, CompileContext::kClient), nullptr) << n;
    EXPECT_NE(Table().Resolve(n, CompileContext::kTrusted), nullptr) << n;
  }
  // The opposite case: ordinary functions must not carry the flag, or client expressions would
  // lose them. QOUT belongs here even though OUTSTD is refused.
  for (const char* n : {"UPPER", "HB_REGEXLIKE", "HB_ZCOMPRESS", "TRANSFORM", "QOUT"}) {
    EXPECT_FALSE(Table().Find(n)->flags.load() & kFnClientRefused) << n;
  }
}

// SUBS finds the entry for SUBSTR, and the entry keeps its full name. PADR has four letters itself
// and must resolve to itself. STRZ finds nothing although STRZERO is registered, so being
// registered does not make a name open to abbreviation.
TEST(Registration, ReservedNamesTakeFourLetterAbbreviations) {
  const FunctionEntry* e = Table().Resolve("SUBS", CompileContext::kClient);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name, "SUBSTR");
  EXPECT_EQ(Table().Resolve("TRAN", CompileContext::kClient)->name, "TRANSFORM");
  EXPECT_EQ(Table().Resolve("PADR", CompileContext::kClient)->name, "PADR");
  EXPECT_EQ(Table().Resolve("STRZ", CompileContext::kClient), nullptr);  // not reserved
}

// A local table keeps the repeated registration away from the shared one. Only the number of names
// is compared, so the test does not settle whether the second call replaces an entry or leaves it.
TEST(Registration, RegisteringTwiceKeepsOneEntry) {
  FunctionTable t;
  RegisterStandardFunctions(t);
  size_t n = t.Names().size();
  RegisterStandardFunctions(t);
  EXPECT_EQ(t.Names().size(), n);
}

}  // namespace
}  // namespace rilo::runtime::lib
