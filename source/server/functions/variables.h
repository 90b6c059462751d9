// Server variables: named values in named groups that every connection shares, set and read
// with the request "V" and, from server-side code, with the RILO_VAR* functions.
//
// Owns: the whole store (the group array, each group's variable entries, names and value
// buffers) and each connection's owned list (USERSTRU::pVarsOwned, 50 pairs of 16-bit numbers:
// group entry index + 1, variable entry index + 1).  Borrows: the connection records (for the
// owner's slot number and list).  Threads: any; one spin lock (rilo_VarsLock) guards the store
// and every owned list. Every operation below marked "Requires: lock" must run under it; the
// request handler and the RILO_ functions take it themselves. The per-thread cached value needs
// no lock.  Layer: server/functions (may include server/core, server/tables, runtime).
//
// Limits: MAX_VARS_NUMBER bounds the variable entries allocated in all groups together (groups
// and their entry arrays grow in steps of 10), MAX_VAR_SIZE the bytes allocated for character,
// array and date values; a single such value may use at most a quarter of it. Sizes are checked
// before anything is allocated, and a refused change leaves the store as it was.
//
// Value types (VARSTRU::cType): '1' logical, '2' numeric (32-bit integer when iWidth is 0, else
// a double with iWidth and uiDec), '3' character bytes, '4' an array as serialized by the
// runtime (numeric sizes kept; empty = empty array), '5' a date as 8 characters YYYYMMDD.
#ifndef RILO_SERVER_FUNCTIONS_VARIABLES_H_
#define RILO_SERVER_FUNCTIONS_VARIABLES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/base/spin_lock.h"
#include "runtime/item/value.h"

struct USERSTRU;

namespace rilo::server {

// ---- the records ----

inline constexpr uint8_t kVarCreate = 0x01;
inline constexpr uint8_t kVarOwned = 0x02;
inline constexpr uint8_t kVarNoChange = 0x04;  // stored only: others never find an owned one
inline constexpr uint8_t kVarHidden = 0x08;    // with kVarOwned: not listed to others
inline constexpr int kMaxOwnedVars = 50;
inline constexpr uint16_t kVarStep = 10;  // growth of the group array and of each group

// One variable. An empty name marks a free entry (names are never empty).
struct VARSTRU {
  std::string szName;              // as created (case kept)
  uint16_t uiUser = 0;             // slot number of the owner; 0 = no owner
  char cType = 0;                  // '1'..'5'; 0 = no value yet
  uint8_t cFlag = 0;               // flags at creation, kept whole
  int32_t iValue = 0;              // logical (0/1) or 32-bit integer
  double dValue = 0;               // double value (iWidth != 0)
  std::unique_ptr<char[]> pValue;  // buffer of '3', '4', '5' (ulLength bytes and a zero byte)
  uint32_t ulLength = 0;           // bytes of the value in pValue
  uint32_t ulAlloc = 0;            // size of pValue (counted in the store's size)
  uint16_t uiDec = 0;              // decimals of a double
  int32_t iWidth = 0;              // width of a double; 0 = a 32-bit integer
};

// One group. An empty name marks a free entry.
struct VARGROUPSTRU {
  std::string szName;
  uint16_t uiItems = 0;  // variables in use
  uint16_t uiAlloc = 0;  // entries allocated in pItems
  std::unique_ptr<VARSTRU[]> pItems;
};

// ---- limits and the lock ----

inline constexpr uint32_t kDefaultMaxVars = 1000;
inline constexpr uint32_t kDefaultMaxVarSize = 67108864;

// Sets MAX_VARS_NUMBER and MAX_VAR_SIZE together (negative values count as 0; values above
// 32 bits are cut to the largest 32-bit number).
void rilo_SetVarLimits(int64_t max_vars, int64_t max_var_size);
base::SpinLock& rilo_VarsLock();

// Counters of the store, for tests and the management requests. Takes the lock.
struct VarStats {
  uint16_t groups_used = 0;
  uint16_t groups_alloc = 0;
  uint32_t var_slots = 0;  // entries allocated in all groups
  uint32_t vars_size = 0;  // bytes allocated for values
  uint32_t max_vars = 0;
  uint32_t max_var_size = 0;
};
VarStats rilo_VarStats();

// ---- store operations (Requires: lock) ----

struct VarPos {
  int group = -1;  // group entry index, -1 = group not found
  int index = -1;  // variable entry index, -1 = variable not found
};

// Finds the group (compared without regard to case) and, when name is not empty, the variable
// in it; another connection's owned variable is never found. user_slot: the caller's slot
// number (0 for a caller without a connection).
VarPos rilo_VarFind(std::string_view group, std::string_view name, int user_slot);
// The entries of a found position; null when it does not name one.
VARGROUPSTRU* rilo_VarGroupAt(int group);
VARSTRU* rilo_VarAt(VarPos pos);
// Number of group entries allocated (free ones included).
int rilo_VarGroupsAllocated();
// Whether a listing shows the variable to the connection in that slot: all but another
// connection's variables that are both owned and hidden.
bool rilo_VarListed(const VARSTRU& v, int slot);
// The answer of "l" for the group at pos.group: "-002" when there is none; limit_field is the
// value field (limit_present: it was ";"-ended).
void rilo_VarList(int slot, VarPos pos, std::string_view limit_field, bool limit_present,
                  std::string* out);

// Creates a variable without a type in the group at pos.group (or a new group of that name
// when pos.group is -1). Fails (returns a position with index -1) when the flags ask for
// ownership and the connection is null or owns 50 variables, or when a name is empty or
// longer than 65535 bytes. check_slots: also refuse once the allocated entries have reached
// MAX_VARS_NUMBER.
VarPos rilo_VarAdd(USERSTRU* user, int group, std::string_view group_name, std::string_view name,
                   uint8_t flags, bool check_slots);
// Deletes one variable (also from its owner's list) and frees its group when that was the
// group's last one. Clears the calling thread's cached value.
void rilo_VarDel(int group, int index);
// Deletes every variable of a group (the group is freed with the last one).
void rilo_VarDelGroup(int group);

// Whether a value of n bytes may replace current_length bytes under the size limits.
bool rilo_VarSizeFits(uint64_t n, uint32_t current_length);
// Stores n bytes as the variable's buffer value (type unchanged); the caller has checked the
// size rule. Reuses a buffer larger than n, else allocates (n with its low four bits cleared)
// + 16 bytes.
void rilo_VarStoreBytes(VARSTRU& v, std::string_view bytes);
// Frees the variable's buffer (its size leaves the store's total).
void rilo_VarFreeBuffer(VARSTRU& v);

// Adds (down: subtracts) a step to a numeric variable: to a double as a double, to an integer
// the step truncated toward zero, wrapping at 32 bits.
void rilo_VarAddStep(VARSTRU& v, double step, bool down);

// The value as a runtime item (NIL for a variable without a type; an array that does not
// deserialize gives NIL).
runtime::Value rilo_VarToItem(const VARSTRU& v);
// Appends "+", cType, ";" and the value to out; buffer values are cut to limit bytes when
// limit is above 0 and smaller than their length.
void rilo_VarToAnswer(const VARSTRU& v, uint32_t limit, std::string* out);

// ---- connection and process clean-up (take the lock themselves) ----

// Deletes every variable the connection owns and frees its owned list (disconnect, end of a
// task thread).
void rilo_ReleaseUserVars(USERSTRU* user);
// Deletes every variable and frees every group and the group array (shutdown).
void rilo_ReleaseVars();

// ---- the calling thread's cached value ----

void rilo_VarCache(runtime::Value v);
void rilo_VarCacheClear();
const runtime::Value& rilo_VarCached();

// ---- request "V" and the functions ----

// Computes the answer of a "V" request (request: the bytes after "V;" up to the end of what
// was received) under the lock; the answer may hold any bytes. user may be null (no owner).
void rilo_VariableAnswer(USERSTRU* user, std::string_view request, std::string* out);
// Handler of "V" (text: what follows "V;" in the connection's receive buffer).
void rilo_Variable(USERSTRU* user, char* text);

// Registers RILO_VARSET, RILO_VARGET, RILO_VARINCR, RILO_VARDECR, RILO_VARDEL,
// RILO_VARGETLIST and RILO_VARGETCACHED with the runtime's function table.
void rilo_RegisterVarFunctions();

// Installs the "V" handler, the functions, the limit and shutdown hooks and the release of a
// connection's owned variables at disconnect. Idempotent.
void rilo_InstallServerFunctions();

}  // namespace rilo::server

#endif  // RILO_SERVER_FUNCTIONS_VARIABLES_H_
