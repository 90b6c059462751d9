/*
 * Holds the server's user accounts in memory behind one mutex and mirrors them to an enciphered
 * file. Loading replaces the whole list, logins look names up in it, and the administration calls
 * change it and mark it as changed. A save builds the text under the list lock, then enciphers and
 * writes it under the save lock alone, so logins do not wait for the disk. Loading comes first,
 * because it sets the file name that a save needs.
 */
#include "server/core/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "common/blowfish.h"
#include "common/wire_keys.h"
#include "server/core/logs.h"
#include "server/core/net/net_settings.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

struct AccountList {
  // Set by a non-empty file or by an added account. While it is false every password check fails
  // and a save does nothing.
  bool exists = false;
  std::vector<ACCSTRU> entries;
  // Set by add, change and delete; without it a save returns before touching the file.
  bool changed = false;
  std::string file_name;
};

// Held for every access to the list; a mutex rather than a spin lock because a check
// deciphers and allocates while it is held.
std::mutex s_AccountsLock;
AccountList s_Accounts;
// Serialises writers of the users file, which run outside s_AccountsLock.
std::mutex s_SaveLock;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sets the key on the caller's object and hands it back, so the call can stand inside a cipher
// call's arguments.
common::Blowfish& UsersKey(common::Blowfish& bf) {
  bf.SetKey(Bytes(rilo_NetSettings().users_file_key));
  return bf;
}

// Gathers the differences of all bytes before answering, so the time taken does not show where the
// first mismatch lies. Different lengths answer at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

// The caller must hold s_AccountsLock. The result points into the vector, so it must not be used
// after the lock is released or an entry is added or erased. Case matters.
ACCSTRU* Find(std::string_view name) {
  for (auto& e : s_Accounts.entries)
    if (e.szUser == name) return &e;
  return nullptr;
}

// Empty is refused here because callers treat it separately, as an account without a password.
bool ValidPassword(std::string_view password) {
  return !password.empty() && password.size() <= kMaxPassword;
}

std::string EncipherPassword(std::string_view password) {
  common::Blowfish bf;
  return common::EncryptToHex(UsersKey(bf), password);
}

bool ReadFile(const std::string& name, std::string* out) {
  FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

// Parses the deciphered text of the users file.
void Parse(std::string_view text, std::vector<ACCSTRU>* out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // A last line without a line end runs to the end of the text.
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    if (line.empty() || uint8_t(line[0]) < 0x3F || uint8_t(line[0]) > 0x7F) continue;
    // Each field must be ended by ";" within this line; a line missing one yields nothing.
    const size_t s1 = line.find(';');
    if (s1 == std::string_view::npos || s1 == 0) continue;
    const size_t s2 = line.find(';', s1 + 1);
    if (s2 == std::string_view::npos) continue;
    const size_t s3 = line.find(';', s2 + 1);
    if (s3 == std::string_view::npos) continue;
    ACCSTRU e;
    e.szUser = std::string(line.substr(0, s1));
    if (!rilo_ValidUserName(e.szUser)) continue;
    // For "OPS;0A1B;YNY;" the separators are at 3, 8 and 12, so the name is "OPS", the password
    // hex the 4 characters from 4, and the flags the 3 from 9, giving rights 5.
    e.szPass = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    const std::string_view flags = line.substr(s2 + 1, s3 - s2 - 1);
    e.uiAccess = rilo_RightsFromFlags(flags);
    e.uiUserLen = uint16_t(e.szUser.size());
    // Counts hex digits, not the bytes of the plain password.
    e.uiPassLen = uint16_t(e.szPass.size());
    out->push_back(std::move(e));
  }
}

// Writes the lines that Parse reads. Nothing needs escaping: a valid name holds no ";" or line
// end, and the password is hex.
std::string BuildText(const std::vector<ACCSTRU>& entries) {
  std::string text;
  for (const auto& e : entries) {
    text += e.szUser;
    text += ';';
    text += e.szPass;
    text += ';';
    text += rilo_FlagsFromRights(e.uiAccess);
    text += ";\r\n";
  }
  return text;
}

// Callers must be serialised, since the temporary name is fixed. On failure the old file stays as
// it was.
bool WriteFileAtomically(const std::string& name, const std::string& block) {
  const std::string tmp = name + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than asked, so it goes on from where it stopped; an early end shows
  // as done falling short of the size.
  while (done < block.size()) {
    const ssize_t w = write(fd, block.data() + done, block.size() - done);
    if (w <= 0) break;
    done += size_t(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  const bool ok = done == block.size() && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), name.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool rilo_ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > kMaxUserName) return false;
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
  // refused as control characters.
  for (char c : name)
    if (uint8_t(c) < 0x20 || c == 0x7F || c == ';') return false;
  return true;
}

// Position k sets bit k, so "YNY" gives 1 + 4 = 5. Other letters and absent positions leave their
// bits clear.
uint16_t rilo_RightsFromFlags(std::string_view flags) {
  uint16_t bits = 0;
  for (size_t k = 0; k < flags.size() && k < 8; ++k) {
    if (flags[k] == ';') break;
    if (flags[k] == 'Y' || flags[k] == 'y') bits |= uint16_t(1u << k);
  }
  return bits;
}

// 5 gives "YNYNNNNN"; bits above 7 are not written.
std::string rilo_FlagsFromRights(uint16_t rights) {
  std::string flags(8, 'N');
  for (int k = 0; k < 8; ++k)
    if (rights & (1u << k)) flags[size_t(k)] = 'Y';
  return flags;
}

void rilo_LoadUsers(std::string_view file_name) {
  std::lock_guard<std::mutex> lock(s_AccountsLock);
  s_Accounts = AccountList{};
  // Kept even when the file is missing, so that accounts added later have a place to be saved.
  s_Accounts.file_name = std::string(file_name);
  std::string raw;
  if (!ReadFile(s_Accounts.file_name, &raw) || raw.empty()) return;
  s_Accounts.exists = true;
  common::Blowfish bf;
  std::string plain(raw.size(), '\0');
  const size_t n =
      common::EcbDecrypt(UsersKey(bf), Bytes(raw), reinterpret_cast<uint8_t*>(plain.data()));
  plain.resize(n);
  Parse(plain, &s_Accounts.entries);
  // The deciphered text is cleared once the entries have been copied out of it.
  common::WipeBytes(plain.data(), plain.size());
}

int rilo_CheckPassword(USERSTRU* user, std::string_view password) {
  if (user->szUsername == nullptr || *user->szUsername == '\0') return 0;
  const std::string_view name = user->szUsername;
  std::lock_guard<std::mutex> lock(s_AccountsLock);
  if (!s_Accounts.exists) return 0;
  const ACCSTRU* e = Find(name);
  if (e == nullptr) {
    if (rilo_LogAbove(0))
      rilo_WriteLog(-1, "INFO: unknown user %s access denied", user->szUsername);
    return 0;
  }
  // The stored length alone decides here; the password sent is not looked at.
  if (e->uiPassLen == 0) {
    user->uiAccess = int16_t(e->uiAccess);
    return 1;
  }
  common::Blowfish bf;
  auto stored = common::DecryptFromHex(UsersKey(bf), e->szPass);
  // Stored hex that fails to decipher, or deciphers to nothing, counts as a mismatch.
  const bool match = stored && !stored->empty() && ConstantTimeEqual(*stored, password);
  if (stored) common::WipeBytes(stored->data(), stored->size());
  if (match) {
    user->uiAccess = int16_t(e->uiAccess);
    return 1;
  }
  if (rilo_LogAbove(0))
    rilo_WriteLog(-1, "INFO: user %s : wrong password, access denied", user->szUsername);
  return 0;
}

// Answers 1 after the file was written or is no longer needed, and 0 both on failure and when
// there was nothing to save.
int rilo_SaveUsers() {
  // Taken before the accounts lock and held throughout, so two saves never share the temporary
  // file.
  std::lock_guard<std::mutex> save(s_SaveLock);
  std::string name, text;
  bool none_left;
  {
    std::lock_guard<std::mutex> lock(s_AccountsLock);
    if (!s_Accounts.exists || !s_Accounts.changed || s_Accounts.file_name.empty()) return 0;
    name = s_Accounts.file_name;
    none_left = s_Accounts.entries.empty();
    text = BuildText(s_Accounts.entries);
  }
  bool ok;
  if (none_left) {
    struct stat st {};
    // With no accounts left the file is removed. One that stat cannot find or that is already
    // empty counts as done, since loading treats both as no list.
    ok = stat(name.c_str(), &st) != 0 || st.st_size == 0 || unlink(name.c_str()) == 0;
  } else {
    common::Blowfish bf;
    std::string block(common::PaddedLength(text.size()), '\0');
    common::EcbEncrypt(UsersKey(bf), Bytes(text), reinterpret_cast<uint8_t*>(block.data()));
    ok = WriteFileAtomically(name, block);
  }
  // Done before the result is tested, so the text is cleared on failure too.
  common::WipeBytes(text.data(), text.size());
  // The changed mark stays set, so a later save tries again.
  if (!ok) return 0;
  std::lock_guard<std::mutex> lock(s_AccountsLock);
  s_Accounts.changed = false;
  if (none_left && s_Accounts.entries.empty()) s_Accounts.exists = false;
  return 1;
}

void rilo_ReleaseUsers() {
  // Must come first: clearing the list also drops the file name and the changed mark.
  rilo_SaveUsers();
  std::lock_guard<std::mutex> lock(s_AccountsLock);
  s_Accounts = AccountList{};
}

bool rilo_AddAccount(std::string_view name, std::string_view password, uint16_t rights) {
  if (!rilo_ValidUserName(name) || (!password.empty() && !ValidPassword(password))) return false;
  ACCSTRU e;
  e.szUser = std::string(name);
  // Enciphered before the lock is taken, which keeps logins from waiting on it.
  if (!password.empty()) e.szPass = EncipherPassword(password);
  e.uiUserLen = uint16_t(e.szUser.size());
  e.uiPassLen = uint16_t(e.szPass.size());
  e.uiAccess = rights;
  std::lock_guard<std::mutex> lock(s_AccountsLock);
  // Checked under the same lock as the insertion, so two adds of one name cannot both succeed.
  if (Find(name)) return false;
  s_Accounts.entries.push_back(std::move(e));
  s_Accounts.exists = true;
  s_Accounts.changed = true;
  return true;
}

// An absent password or rights value leaves that part alone; an empty password removes the stored
// one.
bool rilo_ChangeAccount(std::string_view name, std::optional<std::string_view> password,
                        std::optional<uint16_t> rights) {
  if (password && !password->empty() && !ValidPassword(*password)) return false;
  std::string hex;
  if (password && !password->empty()) hex = EncipherPassword(*password);
  std::lock_guard<std::mutex> lock(s_AccountsLock);
  ACCSTRU* e = Find(name);
  if (e == nullptr) return false;
  if (password) {
    // hex is still empty when the password was, which makes the length 0, the mark of an account
    // without a password.
    e->szPass = hex;
    e->uiPassLen = uint16_t(hex.size());
  }
  if (rights) e->uiAccess = *rights;
  s_Accounts.changed = true;
  return true;
}

// The exists flag stays set even after the last account goes, as the next save needs it to get as
// far as removing the file.
bool rilo_DeleteAccount(std::string_view name) {
  std::lock_guard<std::mutex> lock(s_AccountsLock);
  for (auto it = s_Accounts.entries.begin(); it != s_Accounts.entries.end(); ++it) {
    if (it->szUser != name) continue;
    s_Accounts.entries.erase(it);
    s_Accounts.changed = true;
    // Returns at once because erase invalidates the iterator.
    return true;
  }
  return false;
}

// Returns copies, so the caller can use the list without the lock.
std::vector<std::pair<std::string, uint16_t>> rilo_AccountNames() {
  std::lock_guard<std::mutex> lock(s_AccountsLock);
  std::vector<std::pair<std::string, uint16_t>> out;
  for (const auto& e : s_Accounts.entries) out.emplace_back(e.szUser, e.uiAccess);
  return out;
}

bool rilo_AccountsExist() {
  std::lock_guard<std::mutex> lock(s_AccountsLock);
  return s_Accounts.exists;
}

}  // namespace rilo::server
