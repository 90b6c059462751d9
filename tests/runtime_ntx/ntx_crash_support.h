// Support of the NTX crash tests: a page store that passes writes to a memory file until a
// given number of them went through and drops the later ones, as the writes a killed process
// never made (it counts the writes it passed, so a test can learn how many writes a history
// makes and stop after each one in turn); keys of numbers; a walk of the whole tree.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/rdd/ntx/ntx_file.h"
#include "runtime/rdd/ntx/ntx_tree.h"

namespace rilo::runtime::ntx {

class StoppingStore final : public PageStore {
 public:
  StoppingStore(std::shared_ptr<MemPageStore> file, long stop_after)
      : file_(std::move(file)), left_(stop_after) {}
  NtxStatus Read(uint64_t off, uint8_t* buf, size_t len) override { return file_->Read(off, buf, len); }
  NtxStatus Write(uint64_t off, const uint8_t* buf, size_t len) override {
    if (left_ == 0) return {};
    if (left_ > 0) --left_;
    ++written_;
    return file_->Write(off, buf, len);
  }
  uint64_t Size() override { return file_->Size(); }
  NtxStatus Truncate(uint64_t size) override { return file_->Truncate(size); }
  NtxStatus Lock(uint64_t, uint64_t, bool, bool) override { return {}; }
  NtxStatus Unlock(uint64_t, uint64_t) override { return {}; }
  std::string_view name() const override { return "mem:stopping"; }
  // Passes n more writes (negative: all) and starts counting them again.
  void StopAfter(long n) {
    left_ = n;
    written_ = 0;
  }
  bool Stopped() const { return left_ == 0; }
  long written() const { return written_; }

 private:
  std::shared_ptr<MemPageStore> file_;
  long left_;         // writes still passed on; negative: no limit
  long written_ = 0;  // writes passed since the last StopAfter
};

// The key of number v: "K" and nine digits, padded with blanks to `size` bytes.
inline std::string KeyOf(uint32_t v, uint16_t size) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "K%09u", v);
  std::string k(buf);
  k.resize(size, ' ');
  return k;
}

inline const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Every key of the tree, in tree order.
inline std::vector<std::string> Walk(NtxTree& t) {
  std::vector<std::string> out;
  EXPECT_TRUE(t.GoTop().ok());
  while (t.Valid()) {
    out.emplace_back(reinterpret_cast<const char*>(t.Key()), t.header().key_size);
    if (!t.Next().ok()) break;
  }
  return out;
}

// A new tree of keys of `size` bytes over a stopping store on `file` (passing every write for
// now).
inline std::unique_ptr<NtxTree> NewStoppingTree(const std::shared_ptr<MemPageStore>& file,
                                                uint16_t size,
                                                std::shared_ptr<StoppingStore>* store) {
  *store = std::make_shared<StoppingStore>(file, -1);
  NtxHeader def;
  def.key_size = size;
  def.key_expr = "KEY";
  std::unique_ptr<NtxTree> t;
  EXPECT_TRUE(NtxTree::Create(*store, def, {nullptr, true}, &t).ok());
  return t;
}

// Reads the tree back from `file` after the writes stopped: the page checker passes, and the
// walk holds as many keys as it counts, in order, none twice. *keys: the keys walked.
inline void ReadBackWhole(const std::shared_ptr<MemPageStore>& file, std::set<std::string>* keys) {
  std::unique_ptr<NtxTree> t;
  ASSERT_TRUE(NtxTree::Open(file, {nullptr, true}, &t).ok());
  uint64_t counted = 0;
  const NtxStatus checked = t->Check(&counted);
  ASSERT_TRUE(checked.ok()) << checked.message();
  const std::vector<std::string> walked = Walk(*t);
  ASSERT_EQ(walked.size(), counted);
  ASSERT_TRUE(std::is_sorted(walked.begin(), walked.end()));
  keys->clear();
  keys->insert(walked.begin(), walked.end());
  ASSERT_EQ(keys->size(), walked.size()) << "no key twice";
}

}  // namespace rilo::runtime::ntx
