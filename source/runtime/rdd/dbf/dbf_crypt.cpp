// Table encryption of the DBF drivers: the area's key and the rewrites of DBI_ENCRYPT and
// DBI_DECRYPT (the cipher itself is dbf_cipher.cpp).
#include "runtime/rdd/dbf/dbf_area.h"

namespace rilo::runtime::rdd::dbf {

std::optional<CipherKey> DbfArea::Key() const {
  if (!cipher_) return std::nullopt;
  return cipher_->key();
}

std::optional<CipherKey> DbfArea::SetPassword(std::string_view password) {
  std::optional<CipherKey> before = Key();
  if (HasMemoFields(hdr_)) return before;  // memo tables take no key
  // A pending change is written under the old key, and the current record is read again
  // under the new one.
  if (!GoCold().ok()) return before;
  if (password.empty()) {
    cipher_.reset();
  } else {
    cipher_.emplace(WorkingKey(password), hdr_.record_len - 1u);
  }
  InvalidateCache();
  if (!eof_ && recno_ >= 1 && recno_ <= reccount_) (void)ReadRecord(recno_);
  return before;
}

Result<bool> DbfArea::Encrypt(std::string_view password) {
  if (HasMemoFields(hdr_)) return false;
  const bool exclusive = !shared_ && !read_only_;
  if (hdr_.encrypted && exclusive) return true;  // marked already: nothing changes
  if (!hdr_.encrypted && !exclusive) return false;
  // A marked table on a shared or read-only area: the records change key.
  if (read_only_) return Err(kEgReadonly, kEdbfReadonly);
  RILO_DB_RETURN_IF_ERROR(GoCold());
  std::optional<RecordCipher> old = cipher_;
  std::optional<RecordCipher> next = cipher_;
  if (!password.empty()) next.emplace(WorkingKey(password), hdr_.record_len - 1u);
  cipher_ = next;
  if (shared_ && !file_locked_) return Err(kEgUnlocked, kEdbfUnlocked);
  if (shared_) RILO_DB_RETURN_IF_ERROR(RefreshCount());
  InvalidateCache();
  for (uint32_t r = 1; r <= reccount_; ++r) {
    cipher_ = old;
    RILO_DB_RETURN_IF_ERROR(ReadRecord(r));
    cipher_ = next;
    RILO_DB_RETURN_IF_ERROR(WriteRecord());
  }
  InvalidateCache();
  if (cipher_) {
    hdr_.encrypted = true;
    RILO_DB_RETURN_IF_ERROR(WriteHeader(false));
  } else {
    marked_encrypted_ = true;  // no key at all: the header stays as it was
  }
  if (!eof_ && recno_ >= 1 && recno_ <= reccount_) RILO_DB_RETURN_IF_ERROR(ReadRecord(recno_));
  return true;
}

Result<bool> DbfArea::Decrypt(std::string_view password) {
  if (!Encrypted()) return true;
  if (read_only_) return Err(kEgReadonly, kEdbfReadonly);
  if (shared_ && !file_locked_) return Err(kEgUnlocked, kEdbfUnlocked);
  RILO_DB_RETURN_IF_ERROR(GoCold());
  // The area's key when it has one (the argument is then not looked at), else the argument's.
  if (!cipher_ && !password.empty() && !HasMemoFields(hdr_))
    cipher_.emplace(WorkingKey(password), hdr_.record_len - 1u);
  if (shared_) RILO_DB_RETURN_IF_ERROR(RefreshCount());
  const std::optional<RecordCipher> key = cipher_;
  InvalidateCache();
  for (uint32_t r = 1; r <= reccount_; ++r) {
    cipher_ = key;
    RILO_DB_RETURN_IF_ERROR(ReadRecord(r));
    cipher_.reset();
    RILO_DB_RETURN_IF_ERROR(WriteRecord());
  }
  cipher_.reset();
  InvalidateCache();
  marked_encrypted_ = false;
  hdr_.encrypted = false;
  RILO_DB_RETURN_IF_ERROR(WriteHeader(false));
  if (!eof_ && recno_ >= 1 && recno_ <= reccount_) RILO_DB_RETURN_IF_ERROR(ReadRecord(recno_));
  return true;
}

}  // namespace rilo::runtime::rdd::dbf
