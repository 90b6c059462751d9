// Steps that the open ("O") and create ("N") requests share: cutting the request into fields,
// the table's names (name kept in szTable, server path, "mem:" test, alias, driver), the area
// id and runtime alias of a new table, the lock scheme, the codepage check, the TRIGGER install,
// the date format, the runtime-error text of a refusal and the head of the success answer.
// Borrows: the connection record and the work area of the request.
// Threads: the connection's own thread; the registry steps are called inside the tables
// section by the handlers. Layer: server tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/rdd/db_error.h"
#include "runtime/rdd/rdd_types.h"
#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"
#include "server/tables/paths/server_path.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// ---- request fields ----
// Cuts text into ";"-ended fields (at most max); the count of complete fields.
// With rest, *rest gets what follows the last complete field.
int rilo_TableFields(std::string_view text, std::string_view* out, int max,
                     std::string_view* rest = nullptr) noexcept;
// Parses a whole decimal field into out; false (out unchanged) for an empty or bad number.
bool rilo_ParseDecimal(std::string_view field, uint32_t* out) noexcept;

// ---- names ----
struct TableNames {
  std::string name;          // as kept in szTable: "/" separators, extension added
  char path[kPathBuf] = {};  // server path (the name itself for "mem:")
  bool mem = false;
  std::string alias;   // upper case, at most 63 characters
  std::string driver;  // upper case, at most 31 characters
  bool ntx = false;    // the driver name contains "NTX"
};

// Fills names from the client's file name, alias and driver fields (an empty driver field takes
// the server's default driver). handler names the request in log lines. The refusal answer
// ("-002"), or empty when the names are usable.
std::string_view rilo_TableNamesOf(USERSTRU* user, std::string_view file, std::string_view alias,
                                   std::string_view driver, TableNames* out);
// Whether the name has an extension after its last separator.
bool rilo_HasExtension(std::string_view name) noexcept;
// True when a regular file or a "mem:" file exists at path.
bool rilo_TableFileExists(const char* path);

// ---- registry steps of a new table ----
// Area id and runtime alias of a new table: lent tables take a pooled id and the parked alias
// "E" and the id (a "mem:" table in the own-area mode keeps the client's number as its area
// id); the own-area mode uses the client's number and alias. park gets the runtime alias.
uint32_t rilo_NewTableAreaID(bool lent, bool mem, uint32_t client_area, const std::string& alias,
                             char park[64]) noexcept;
// What rilo_InitTable records of a freshly opened or created work area.
TableShape rilo_ShapeOf(runtime::rdd::WorkArea* wa);
// Whether the connection already has the MAX_AREAS number of work areas open; then the
// connection's log says so (with the handler's name) and the request is refused.
bool rilo_AreaLimitReached(USERSTRU* user, const char* handler);
// The lock scheme for tables of this driver: with LOCK_SCHEME 0 the driver's own default, so
// that other programs using the files with their default settings see our locks; otherwise the
// scheme the setting chooses.
runtime::rdd::LockScheme rilo_LockSchemeFor(std::string_view driver) noexcept;
// Whether a requested codepage (empty: none) matches the one the physical file is open with.
bool rilo_CodepageMatches(const GLOBESTRU* globe, std::string_view codepage) noexcept;
// Installs the TRIGGER setting's function as the table's trigger when the runtime has a function
// of that name; handler names the request in the debug line.
void rilo_InstallTrigger(USERSTRU* user, TABLESTRU* table, const char* handler);
// A date format of at least two characters that differs from the connection's replaces it and
// the thread's SET DATEFORMAT; handler names the request in the debug line.
void rilo_ApplyDateFormat(USERSTRU* user, std::string_view format, const char* handler);

// ---- answers ----
// ":gen-sub-os-flags" of a failed runtime step, or fallback when the step stored no error.
std::string rilo_RuntimeErrorText(const runtime::rdd::DbStatus& status, const char* fallback);
// Sends code, the error text, a tab and the name (nothing while server-side code runs).
void rilo_AnswerTableFailure(USERSTRU* user, std::string_view code, std::string_view error,
                             std::string_view name);
// The head shared by the open and create answers: "+" area id ";" driver flag ";" table
// information, the last update as a day number ";".
std::string rilo_TableAnswerHead(const AREASTRU* area, runtime::rdd::WorkArea* wa, bool ntx);
// Appends the encoded current record; false when it cannot be encoded.
bool rilo_AppendCurrentRecord(USERSTRU* user, AREASTRU* area, runtime::rdd::WorkArea* wa,
                              std::string& out);
// Records the current table's driver in the connection (szDriver, uiDriver).
void rilo_NoteDriver(USERSTRU* user, const TableNames& names) noexcept;

}  // namespace rilo::server
