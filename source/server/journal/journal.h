// The data-change journal: one binary record (ACTIONSTRU) appended to the journal file for every
// change a client makes to the data, the rollover of that file to a dated name, and the record
// codec that the journal's readers (replay, journal request) share with the writer.
//
// Record layout, byte by byte; numbers little-endian; the file is a plain sequence of records
// with no file header:
//   OFFSET | SIZE | MEANING
//   0      | 4    | length of the rest of the record (everything after these 4 bytes)
//   4      | 1    | 0xEF, the record sign
//   5      | var  | table part: table name ";" driver ";" codepage id ";"
//          |      |   (without a table: ";" the connection's last driver ";" ";")
//   .      | 1    | action letter
//   .      | 2    | area id of the connection's work area (0 without a table)
//   .      | 2    | slot number of the connection that made the change
//   .      | 8    | time stamp: UTC Julian day * 86400000 + milliseconds of the UTC day
//   .      | 4    | data length D
//   .      | 2    | N, the number of order names
//   .      | var  | N index bag names, each followed by ";"
//   .      | var  | actions "S" and "T" only: the order tag the source was read in ";" (";"
//          |      |   alone in natural order), then the second table's (the target's) name ";"
//          |      |   driver ";" codepage id ";"
//   .      | D    | the data (the request's own bytes)
//
// Owns: the journal file handle and its path (process-wide, behind the journal's lock).
// Borrows: every view in an ACTIONSTRU, for the length of one call.
// Threads: any thread may append; the journal's lock (rilo_ActionLock, a blocking mutex: it is
// held across file I/O) is held from the opening of the file to the end of a record's write, so
// records never interleave. It also guards the handle against the rollover and the journal's
// readers, which may hold it for a whole run.
// Failures: a record that cannot be written is logged to the main log ("ERROR ! ...") and
// reported by the return value; the data change itself stands. A short write is cut back off the
// file, so the journal always stays a clean sequence of whole records.
// Layer: server/journal (on the server core; the table service calls it).
#ifndef RILO_SERVER_JOURNAL_JOURNAL_H_
#define RILO_SERVER_JOURNAL_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

struct USERSTRU;

namespace rilo::server {

// ---- format constants ----
inline constexpr uint8_t kActionSign = 0xEF;
// Fixed bytes of a record besides its names: length 4, sign 1, three ";" of the table part 3,
// letter 1, area 2, slot 2, time 8, data length 4, order count 2.
inline constexpr size_t kActionFixedBytes = 27;
// Longest name (table, driver, codepage, bag, tag) a record carries; longer ones refuse it.
inline constexpr size_t kActionNameMax = 263;
// Data above this size is never journalled (a full image above it is written without data).
inline constexpr uint64_t kActionDataMax = 1073741824;
// Journal clock of 1970-01-01 00:00 UTC: Julian day 2440588 in milliseconds.
inline constexpr uint64_t kActionEpochMillis = 2440588ULL * 86400000ULL;

// Action letters.
inline constexpr char kActAppend = 'A';     // append sub-request of a transaction
inline constexpr char kActCreate = 'C';     // table created ("N")
inline constexpr char kActDrop = 'D';       // table or index dropped ("D"); no table part
inline constexpr char kActIndex = 'I';      // index created ("B")
inline constexpr char kActMemo = 'M';       // memo field written ("m")
inline constexpr char kActOrderDrop = 'O';  // order destroyed ("o")
inline constexpr char kActPack = 'P';       // table packed ("p"); no data
inline constexpr char kActRecord = 'R';     // record updated ("u", "x", transaction)
inline constexpr char kActSort = 'S';       // sort into another table ("q")
inline constexpr char kActTransfer = 'T';   // transition into another table ("{")
inline constexpr char kActImage = 'U';      // full image of a copy's target
inline constexpr char kActZap = 'Z';        // table zapped ("z"); no data

// Whether records of this action carry the second-area part.
constexpr bool rilo_ActionHasSecond(char action) noexcept {
  return action == kActSort || action == kActTransfer;
}

// ---- one record ----
// Every view borrows the caller's bytes for one call. Names must not hold ";" or NUL.
struct ACTIONSTRU {
  std::string_view szTable;  // empty: the form without a table
  std::string_view szDriver;
  std::string_view szCdpage;  // codepage id; empty without a table
  char cAction = 0;
  uint16_t uiAreaID = 0;
  uint16_t uiUserStru = 0;  // slot number of the connection
  uint64_t ullTime = 0;     // journal clock (rilo_ActionTime)
  uint16_t uiOrders = 0;
  std::string_view szOrders;  // uiOrders bag names, each followed by ";"
  // Second area (actions "S" and "T" only).
  std::string_view szSecondTag;  // empty: none
  std::string_view szSecondTable;
  std::string_view szSecondDriver;
  std::string_view szSecondCdpage;
  std::span<const uint8_t> data;
};

// The journal clock now.
uint64_t rilo_ActionTime() noexcept;

// Bytes of the record before its data (the length field included), or 0 when the record is
// invalid: a name too long or holding ";" or NUL, an order list that does not hold uiOrders
// names, data above kActionDataMax, or second-area fields on an action without them.
size_t rilo_ActionHeaderSize(const ACTIONSTRU& rec) noexcept;

// Writes the header (everything but the data) into out, whose size is at least
// rilo_ActionHeaderSize(rec); returns the bytes written, 0 when the record is invalid.
size_t rilo_ActionEncodeHeader(const ACTIONSTRU& rec, std::span<uint8_t> out) noexcept;

// Reads one record from the start of bytes. On success fills *out with views into bytes (valid
// while bytes are) and returns the record's total length; returns 0 when bytes do not begin
// with a whole, well-formed record (too short, no sign, a length that does not match the parts).
size_t rilo_ActionDecode(std::span<const uint8_t> bytes, ACTIONSTRU* out) noexcept;

// ---- the journal file ----

// Switches journalling on with the journal's resolved path (called once at start by the option
// store) or off with an empty path. Closes a file that is open.
void rilo_JournalStart(std::string_view path);
// Closes the journal file when it is open (shutdown and process end).
void rilo_JournalClose();

// Whether journalling is on for the calling thread (read without a lock by every writer before it
// builds a record): on, and not muted in this thread by an ActionMute.
bool rilo_ActionProtocolOn() noexcept;

// Mutes journalling in the calling thread while it lives: a journal replay applies recorded
// changes again through the request handlers and must not record them a second time, while
// every other thread keeps journalling its own changes. Nests.
class ActionMute {
 public:
  ActionMute() noexcept;
  ~ActionMute();
  ActionMute(const ActionMute&) = delete;
  ActionMute& operator=(const ActionMute&) = delete;

 private:
  bool saved_;
};
// Switches journalling off and on again for every thread; the path stays.
void rilo_SetActionProtocol(bool on) noexcept;
// The journal's path; empty when none is configured. Stable between starts.
std::string rilo_ActionFile();

// The journal's lock, for the journal's readers that hold it over a whole run. Not recursive:
// never call rilo_ActionWrite or a text log while holding it.
std::mutex& rilo_ActionLock() noexcept;
// The open journal file, or -1. Requires: rilo_ActionLock held. With open_existing, opens the
// configured file when it is closed (it is not created).
int rilo_ActionHandle(bool open_existing);

// Appends one record (uiUserStru and ullTime as given). Returns false when the record was lost:
// journalling is off, the record is invalid, or the file could not be opened or written (each
// failure logged to the main log).
bool rilo_ActionWrite(const ACTIONSTRU& rec);

// rilo_ActionWrite with the connection's slot number and the time stamp filled in.
bool rilo_ActionAppend(const USERSTRU* user, ACTIONSTRU& rec);

// The rollover: closes the journal and renames it to "rilodbx_YYYYMMDD_hhmmss.log" (local time)
// in its own directory. Fails (0) when the new name would be too long, when the journal file
// does not exist, or when the rename fails (a dated file of that name already there included).
// Returns 1 on success. take_lock: take the journal's lock (false when the caller holds it).
int rilo_ActionRename(bool take_lock);
// The rollover request: success (1) without doing anything when journalling is off, otherwise
// rilo_ActionRename.
int rilo_ActionRollover(USERSTRU* user, bool take_lock);

// The dated name a rollover at this local time gives, in dir (which ends with "/" or is empty).
std::string rilo_ActionRolledName(std::string_view dir, int year, int month, int day, int hour,
                                  int minute, int second);

// Fills the core's journal entries of the hook table (start, close). Called once before start.
void rilo_InstallJournal();

}  // namespace rilo::server

#endif  // RILO_SERVER_JOURNAL_JOURNAL_H_
