// Update scenarios shared by the CDX and NSX tests, written once over a
// format's traits (CdxFormat, NsxFormat), which name its bag, tag, cursor, tag_def:
//   Traits::Bag, Tag, Cursor, Spec, Options; Traits::Open(path, opt, &bag),
//   Traits::Create(...), Traits::Ready(tag, type) (after opening).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "runtime/rdd/cdx/index_file.h"
#include "runtime/rdd/cdx/index_key.h"
#include "runtime_cdx/cdx_test_support.h"

namespace rilo::testing {

using IndexEntry = std::pair<std::string, uint32_t>;
using IndexModel = std::set<IndexEntry>;
using rilo::runtime::index::KeyType;

inline std::string RandomCharKey(std::mt19937& rng, unsigned len) {
  // Few distinct letters and random lengths: long shared prefixes, runs, many
  // duplicates and trailing blanks, the cases leaf packing must get right.
  std::string k(len, ' ');
  unsigned n = rng() % (len + 1);
  for (unsigned i = 0; i < n; ++i) k[i] = char('A' + rng() % 3);
  return k;
}

inline std::string RandomNumKey(std::mt19937& rng) {
  uint8_t b[8];
  rilo::runtime::index::EncodeDouble(double(int(rng() % 20001) - 10000) / 7.0, b);
  return std::string(reinterpret_cast<char*>(b), 8);
}

inline std::string RandomKey(std::mt19937& rng, KeyType type, unsigned len) {
  return type == KeyType::kNumeric ? RandomNumKey(rng) : RandomCharKey(rng, len);
}

inline const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Runs the page checker and compares a walk of the tag with the model.
template <class Tag, class Cursor>
void ExpectTagMatches(Tag* t, const IndexModel& m) {
  uint32_t checked = 0;
  auto st = t->Check(&checked);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(checked, m.size());
  Cursor c;
  auto it = m.begin();
  size_t n = 0;
  for (bool ok = t->First(c); ok; ok = t->Next(c), ++it, ++n) {
    ASSERT_NE(it, m.end());
    ASSERT_EQ(std::string(reinterpret_cast<char*>(c.key.data()), t->key_len()), it->first) << n;
    ASSERT_EQ(c.rec, it->second) << n;
  }
  ASSERT_TRUE(t->error().ok()) << t->error().message();
  EXPECT_EQ(it, m.end());
}

template <class Traits>
typename Traits::Tag* NewTag(typename Traits::Bag* bag, KeyType type, unsigned len,
                             const char* name = "K") {
  typename Traits::Spec tag_def;
  tag_def.name = name;
  tag_def.key_expr = name;
  tag_def.key_type = type;
  tag_def.key_len = len;
  typename Traits::Tag* t = nullptr;
  auto st = bag->AddTag(tag_def, &t);
  EXPECT_TRUE(st.ok()) << st.message();
  return t;
}

// Random inserts (record numbers past 65535 included), deletes of two thirds
// in random order, a reopen, all checked against a model.
template <class Traits>
void RandomInsertsAndDeletes(typename Traits::Options opt, KeyType type, unsigned len) {
  using Cursor = typename Traits::Cursor;
  TempDir dir;
  std::unique_ptr<typename Traits::Bag> bag;
  ASSERT_TRUE(Traits::Create(dir.File("t.ix"), opt, &bag).ok());
  auto* t = NewTag<Traits>(bag.get(), type, len);
  ASSERT_NE(t, nullptr);
  std::mt19937 rng(42);
  IndexModel m;
  for (uint32_t i = 0; i < 6000; ++i) {
    std::string k = RandomKey(rng, type, len);
    uint32_t rec = i % 3 == 0 ? 70000 + i * 20 : i + 1;
    bool added;
    ASSERT_TRUE(t->Insert(Bytes(k), rec, &added).ok());
    EXPECT_EQ(added, m.insert({k, rec}).second);
  }
  ExpectTagMatches<typename Traits::Tag, Cursor>(t, m);
  std::vector<IndexEntry> all(m.begin(), m.end());
  std::shuffle(all.begin(), all.end(), rng);
  for (size_t i = 0; i < all.size() * 2 / 3; ++i) {
    bool found;
    auto dst = t->Delete(Bytes(all[i].first), all[i].second, &found);
    ASSERT_TRUE(dst.ok()) << int(dst.code()) << " " << dst.message();
    ASSERT_TRUE(found) << i;
    m.erase(all[i]);
    if (i % 1000 == 0) ExpectTagMatches<typename Traits::Tag, Cursor>(t, m);
  }
  ExpectTagMatches<typename Traits::Tag, Cursor>(t, m);
  bool found = true;
  ASSERT_TRUE(t->Delete(Bytes(all[0].first), all[0].second, &found).ok());
  EXPECT_FALSE(found);
  bag.reset();
  ASSERT_TRUE(Traits::Open(dir.File("t.ix"), opt, &bag).ok());
  t = bag->FindTag("K");
  ASSERT_NE(t, nullptr);
  Traits::Ready(t, type);
  ExpectTagMatches<typename Traits::Tag, Cursor>(t, m);
}

// Emptying a tag and filling it again reuses the freed pages.
template <class Traits>
void FreedPagesAreReused(typename Traits::Options opt, KeyType type, unsigned len) {
  using Cursor = typename Traits::Cursor;
  TempDir dir;
  std::unique_ptr<typename Traits::Bag> bag;
  ASSERT_TRUE(Traits::Create(dir.File("t.ix"), opt, &bag).ok());
  auto* t = NewTag<Traits>(bag.get(), type, len);
  std::mt19937 rng(7);
  std::vector<IndexEntry> keys;
  for (uint32_t i = 1; i <= 3000; ++i) keys.push_back({RandomKey(rng, type, len), i});
  for (auto& [k, r] : keys) ASSERT_TRUE(t->Insert(Bytes(k), r).ok());
  uint64_t size = std::filesystem::file_size(dir.File("t.ix"));
  for (auto& [k, r] : keys) ASSERT_TRUE(t->Delete(Bytes(k), r).ok());
  EXPECT_EQ(t->KeyCount(), 0u);
  ExpectTagMatches<typename Traits::Tag, Cursor>(t, {});
  for (auto& [k, r] : keys) ASSERT_TRUE(t->Insert(Bytes(k), r).ok());
  EXPECT_LE(std::filesystem::file_size(dir.File("t.ix")), size + 4 * 1024);
  ExpectTagMatches<typename Traits::Tag, Cursor>(t, IndexModel(keys.begin(), keys.end()));
}

// Two writers, each with its own handle on one bag in shared mode, interleave
// appends, key changes and deletes over an index of 100,000 records; after
// every batch each order is checked complete and sorted against the model.
template <class Traits>
void TwoWritersKeepEveryOrderComplete(typename Traits::Options shared_opt = {}) {
  using Cursor = typename Traits::Cursor;
  using Tag = typename Traits::Tag;
  TempDir dir;
  const uint32_t kRecords = 100000;
  std::mt19937 rng(1);
  std::vector<std::string> name(kRecords + 1), amount(kRecords + 1);
  IndexModel names, amounts;
  {
    std::unique_ptr<typename Traits::Bag> bag;
    ASSERT_TRUE(Traits::Create(dir.File("s.ix"), {}, &bag).ok());
    Tag* tn = NewTag<Traits>(bag.get(), KeyType::kCharacter, 12, "NAME");
    Tag* ta = NewTag<Traits>(bag.get(), KeyType::kNumeric, 8, "AMOUNT");
    std::vector<uint8_t> nk, ak;
    std::vector<uint32_t> recs;
    for (uint32_t r = 1; r <= kRecords; ++r) {
      name[r] = RandomCharKey(rng, 12);
      amount[r] = RandomNumKey(rng);
      nk.insert(nk.end(), name[r].begin(), name[r].end());
      ak.insert(ak.end(), amount[r].begin(), amount[r].end());
      recs.push_back(r);
      names.insert({name[r], r});
      amounts.insert({amount[r], r});
    }
    ASSERT_TRUE(tn->Build(nk, recs).ok());
    ASSERT_TRUE(ta->Build(ak, recs).ok());
  }
  std::mutex model_mu;  // guards models and key arrays; taken inside the index lock
  uint32_t next_rec = kRecords + 1;
  std::atomic<bool> failed{false};
  auto writer = [&](int seed) {
    std::unique_ptr<typename Traits::Bag> bag;
    typename Traits::Options opt = shared_opt;
    opt.shared = true;
    auto st = Traits::Open(dir.File("s.ix"), opt, &bag);
    if (!st.ok()) return (void)(failed = true, ADD_FAILURE() << st.message());
    std::mt19937 r(seed);
    for (int batch = 0; batch < 6 && !failed; ++batch) {
      if (!bag->LockWrite().ok()) return (void)(failed = true);
      Tag* tn = bag->FindTag("NAME");
      Tag* ta = bag->FindTag("AMOUNT");
      Traits::Ready(tn, KeyType::kCharacter);
      Traits::Ready(ta, KeyType::kNumeric);
      {
        std::lock_guard<std::mutex> g(model_mu);
        for (int op = 0; op < 60; ++op) {
          int kind = op % 3;  // 0 append, 1 key change, 2 delete
          uint32_t rec = kind == 0 ? next_rec++ : 1 + r() % (next_rec - 1);
          if (kind != 0 && (rec >= name.size() || name[rec].empty())) continue;
          if (kind != 0) {
            EXPECT_TRUE(tn->Delete(Bytes(name[rec]), rec).ok());
            EXPECT_TRUE(ta->Delete(Bytes(amount[rec]), rec).ok());
            names.erase({name[rec], rec});
            amounts.erase({amount[rec], rec});
            name[rec].clear();
          }
          if (kind == 2) continue;
          if (rec >= name.size()) {
            name.resize(rec + 1);
            amount.resize(rec + 1);
          }
          name[rec] = RandomCharKey(r, 12);
          amount[rec] = RandomNumKey(r);
          EXPECT_TRUE(tn->Insert(Bytes(name[rec]), rec).ok());
          EXPECT_TRUE(ta->Insert(Bytes(amount[rec]), rec).ok());
          names.insert({name[rec], rec});
          amounts.insert({amount[rec], rec});
        }
        ExpectTagMatches<Tag, Cursor>(tn, names);
        ExpectTagMatches<Tag, Cursor>(ta, amounts);
        if (::testing::Test::HasFailure()) failed = true;
      }
      if (!bag->UnlockWrite().ok()) failed = true;
    }
  };
  std::thread a(writer, 11), b(writer, 12);
  a.join();
  b.join();
  ASSERT_FALSE(failed);
  std::unique_ptr<typename Traits::Bag> bag;
  typename Traits::Options opt = shared_opt;
  opt.shared = true;
  opt.readonly = true;
  ASSERT_TRUE(Traits::Open(dir.File("s.ix"), opt, &bag).ok());
  ASSERT_TRUE(bag->LockRead().ok());
  ExpectTagMatches<Tag, Cursor>(bag->FindTag("NAME"), names);
  ASSERT_TRUE(bag->UnlockRead().ok());
}

// Reads a tag back after writes stopped: the page checker passes (with sibling links, CDX, a
// stop between the linking page's write and the neighbours' may leave a neighbour linking to a
// page the change replaced, which still holds the keys as they were: the checker reports the
// link, the walks below see the same keys in order); both walks are in order and hold `acked`
// plus at most one of `in_flight` (the entries of the change the stop cut short); a seek finds
// every entry of `acked`.
template <class Traits>
void ExpectWholeAfterStop(const std::string& path, KeyType type, const IndexModel& acked,
                          const std::vector<IndexEntry>& in_flight) {
  using Cursor = typename Traits::Cursor;
  std::unique_ptr<typename Traits::Bag> bag;
  ASSERT_TRUE(Traits::Open(path, {}, &bag).ok());
  auto* t = bag->FindTag("K");
  ASSERT_NE(t, nullptr);
  Traits::Ready(t, type);
  uint32_t checked = 0;
  auto st = t->Check(&checked);
  if (!st.ok()) EXPECT_NE(st.message().find("link broken"), std::string::npos) << st.message();
  std::vector<IndexEntry> forward, backward;
  Cursor c;
  for (bool ok = t->First(c); ok; ok = t->Next(c))
    forward.push_back({std::string(reinterpret_cast<char*>(c.key.data()), t->key_len()), c.rec});
  ASSERT_TRUE(t->error().ok()) << t->error().message();
  for (bool ok = t->Last(c); ok; ok = t->Prev(c))
    backward.push_back({std::string(reinterpret_cast<char*>(c.key.data()), t->key_len()), c.rec});
  ASSERT_TRUE(t->error().ok()) << t->error().message();
  std::reverse(backward.begin(), backward.end());
  for (const std::vector<IndexEntry>* walk : {&forward, &backward}) {
    ASSERT_TRUE(std::is_sorted(walk->begin(), walk->end())) << "the walk keeps key order";
    IndexModel found(walk->begin(), walk->end());
    ASSERT_EQ(found.size(), walk->size()) << "no entry twice";
    size_t flying = 0;
    for (const IndexEntry& e : in_flight) flying += found.erase(e);
    ASSERT_LE(flying, 1u) << "the change in flight is there in one form at most";
    ASSERT_EQ(found, acked) << "nothing lost, nothing added but the change in flight";
  }
  for (const IndexEntry& e : acked) ASSERT_TRUE(t->SeekEntry(Bytes(e.first), e.second, c)) << e.second;
  // The next change mends what the stop left (a stale sibling link): the checker passes after it.
  const IndexEntry extra{acked.empty() ? in_flight.front().first : acked.begin()->first, 0x7FFFFF};
  ASSERT_TRUE(t->Insert(Bytes(extra.first), extra.second).ok());
  ASSERT_TRUE(Traits::Flush(*bag));
  st = t->Check(&checked);
  ASSERT_TRUE(st.ok()) << st.message();
  std::vector<IndexEntry> after;
  for (bool ok = t->First(c); ok; ok = t->Next(c))
    after.push_back({std::string(reinterpret_cast<char*>(c.key.data()), t->key_len()), c.rec});
  ASSERT_EQ(after.size(), checked) << "the walk sees the whole tree again";
  IndexModel found(after.begin(), after.end());
  ASSERT_EQ(found.erase(extra), 1u);
  size_t flying = 0;
  for (const IndexEntry& e : in_flight) flying += found.erase(e);
  ASSERT_LE(flying, 1u);
  ASSERT_EQ(found, acked);
}

// Writes that stop after any write of the inserts into a filled tag, as when the process is
// killed there: the tag read back from the file passes the page checker and holds every key
// whose insert was written out before, plus at most the insert in flight. The inserts split
// leaves and branches (the root too, with keys long enough) and reuse the pages that deletes
// freed; `stops` stop points are tried, one write further each time.
template <class Traits>
void StoppedWritesKeepTheWrittenKeys(KeyType type, unsigned len, long stops) {
  namespace ix = rilo::runtime::index;
  for (long stop = 0; stop < stops; ++stop) {
    SCOPED_TRACE("writes stop after " + std::to_string(stop));
    TempDir dir;
    IndexModel acked;
    IndexEntry in_flight;
    {
      std::unique_ptr<typename Traits::Bag> bag;
      ASSERT_TRUE(Traits::Create(dir.File("c.ix"), {}, &bag).ok());
      auto* t = NewTag<Traits>(bag.get(), type, len);
      ASSERT_NE(t, nullptr);
      std::mt19937 rng(11);
      std::vector<IndexEntry> keys;
      for (uint32_t r = 1; r <= 2400; ++r) keys.push_back({RandomKey(rng, type, len), r});
      for (uint32_t i = 0; i < 600; ++i) {
        ASSERT_TRUE(t->Insert(Bytes(keys[i].first), keys[i].second).ok());
        acked.insert(keys[i]);
      }
      for (uint32_t i = 0; i < 600; i += 2) {
        ASSERT_TRUE(t->Delete(Bytes(keys[i].first), keys[i].second).ok());
        acked.erase(keys[i]);
      }
      ASSERT_TRUE(Traits::Flush(*bag));
      ix::DropIndexWritesAfter(stop);
      for (uint32_t i = 600; i < keys.size() && !ix::IndexWritesDropped(); ++i) {
        ASSERT_TRUE(t->Insert(Bytes(keys[i].first), keys[i].second).ok());
        ASSERT_TRUE(Traits::Flush(*bag));
        if (ix::IndexWritesDropped()) {
          in_flight = keys[i];
        } else {
          acked.insert(keys[i]);
        }
      }
      ASSERT_TRUE(ix::IndexWritesDropped()) << "the inserts ran out before the stop";
    }  // the close writes nothing either
    ix::DropIndexWritesAfter(-1);
    ExpectWholeAfterStop<Traits>(dir.File("c.ix"), type, acked, {in_flight});
  }
}

// Deletes and key changes (the record's entry leaves and a new one for the record comes in)
// whose writes stop after any write, as when the process is killed there: read back, the tag
// is a whole tree, in order, with every entry of the changes written out before; of the change
// in flight the entry removed is there or not, the entry added is there or not, never both.
// The history shrinks the tag until little is left: merges, emptied pages, separators and
// branch keys replaced, roots giving way. Every write of the history is a stop point in turn.
template <class Traits>
void StoppedRemovalsKeepTheOtherKeys(KeyType type, unsigned len) {
  namespace ix = rilo::runtime::index;
  struct Run {
    IndexModel acked;
    IndexEntry gone, added;  // the change in flight (added.second 0: a plain delete)
    long writes = 0;
  };
  auto history = [&](const std::string& path, long stop, Run* run) {
    std::unique_ptr<typename Traits::Bag> bag;
    ASSERT_TRUE(Traits::Create(path, {}, &bag).ok());
    auto* t = NewTag<Traits>(bag.get(), type, len);
    ASSERT_NE(t, nullptr);
    std::mt19937 rng(23);
    std::vector<IndexEntry> present;
    // Long keys make deep trees of few entries (branch pages of three or four keys).
    const uint32_t entries = std::clamp(1500u / len, 60u, 150u);
    for (uint32_t r = 1; r <= entries; ++r) {
      IndexEntry e{RandomKey(rng, type, len), r};
      ASSERT_TRUE(t->Insert(Bytes(e.first), e.second).ok());
      present.push_back(e);
      run->acked.insert(e);
    }
    ASSERT_TRUE(Traits::Flush(*bag));
    const long budget = stop < 0 ? 1L << 40 : stop;
    ix::DropIndexWritesAfter(budget);
    for (size_t op = 0; present.size() > entries / 10; ++op) {
      const size_t at = rng() % present.size();
      const IndexEntry gone = present[at];
      bool found = false;
      ASSERT_TRUE(t->Delete(Bytes(gone.first), gone.second, &found).ok());
      ASSERT_TRUE(found) << gone.second;
      present.erase(present.begin() + long(at));
      IndexEntry added{"", 0};
      // A process killed inside the delete never makes the insert.
      if (op % 4 == 3 && !ix::IndexWritesDropped()) {
        added = {RandomKey(rng, type, len), gone.second};
        ASSERT_TRUE(t->Insert(Bytes(added.first), added.second).ok());
        present.push_back(added);
      }
      ASSERT_TRUE(Traits::Flush(*bag));
      if (ix::IndexWritesDropped()) {
        run->gone = gone;
        run->added = added;
        break;
      }
      run->acked.erase(gone);
      if (added.second != 0) run->acked.insert(added);
    }
    run->writes = budget - ix::IndexWritesLeft();
  };
  long writes = 0;
  {
    TempDir dir;
    Run whole;
    history(dir.File("w.ix"), -1, &whole);
    ix::DropIndexWritesAfter(-1);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    writes = whole.writes;
  }
  ASSERT_GT(writes, 0);
  for (long stop = 0; stop < writes; ++stop) {
    SCOPED_TRACE("writes stop after " + std::to_string(stop));
    TempDir dir;
    Run run;
    history(dir.File("c.ix"), stop, &run);
    ix::DropIndexWritesAfter(-1);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_NE(run.gone.second, 0u) << "the changes ran out before the stop";
    IndexModel acked = run.acked;
    acked.erase(run.gone);
    std::vector<IndexEntry> in_flight{run.gone};
    if (run.added.second != 0) in_flight.push_back(run.added);
    ExpectWholeAfterStop<Traits>(dir.File("c.ix"), type, acked, in_flight);
  }
}

template <class Traits>
typename Traits::Options ReadOnly() {
  typename Traits::Options o;
  o.readonly = true;
  return o;
}

// A handle whose cache lags behind drops only the pages that writers of this process changed;
// a change of another program (here a child process) is not known to this process, so a handle
// that looks after it reads everything again, also when writers of this process wrote before
// and after it.
template <class Traits>
void ChangeOfAnotherProgramAmongOwnChangesIsSeen() {
  using Bag = typename Traits::Bag;
  using Tag = typename Traits::Tag;
  using Cursor = typename Traits::Cursor;
  TempDir dir;
  const std::string path = dir.File("s.ix");
  std::mt19937 rng(3);
  IndexModel model;
  {
    std::unique_ptr<Bag> bag;
    ASSERT_TRUE(Traits::Create(path, {}, &bag).ok());
    Tag* t = NewTag<Traits>(bag.get(), KeyType::kCharacter, 12, "NAME");
    for (uint32_t r = 1; r <= 3000; ++r) {
      std::string k = RandomCharKey(rng, 12);
      ASSERT_TRUE(t->Insert(Bytes(k), r).ok());
      model.insert({k, r});
    }
  }
  typename Traits::Options opt;
  opt.shared = true;
  auto open = [&](std::unique_ptr<Bag>* bag) {
    ASSERT_TRUE(Traits::Open(path, opt, bag).ok());
    Traits::Ready((*bag)->FindTag("NAME"), KeyType::kCharacter);
  };
  auto insert = [&](Bag* bag, const std::string& key, uint32_t rec) {
    ASSERT_TRUE(bag->LockWrite().ok());
    EXPECT_TRUE(bag->FindTag("NAME")->Insert(Bytes(key), rec).ok());
    ASSERT_TRUE(bag->UnlockWrite().ok());
  };
  auto expect_complete = [&](Bag* bag) {
    ASSERT_TRUE(bag->LockRead().ok());
    ExpectTagMatches<Tag, Cursor>(bag->FindTag("NAME"), model);
    ASSERT_TRUE(bag->UnlockRead().ok());
  };
  std::unique_ptr<Bag> writer, reader;
  open(&writer);
  open(&reader);
  expect_complete(reader.get());  // every page of the tag in the reader's cache
  for (uint32_t r = 3001; r <= 3040; ++r) {
    const std::string k = RandomCharKey(rng, 12);
    insert(writer.get(), k, r);
    model.insert({k, r});
  }
  expect_complete(reader.get());
  const std::string theirs = "CCCCCCCCCCCC";
  const pid_t child = fork();
  if (child == 0) {
    std::unique_ptr<Bag> other;
    bool ok = Traits::Open(path, opt, &other).ok() && other->LockWrite().ok();
    if (ok) {
      Tag* t = other->FindTag("NAME");
      Traits::Ready(t, KeyType::kCharacter);
      ok = t->Insert(Bytes(theirs), 5000).ok() && other->UnlockWrite().ok();
    }
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  model.insert({theirs, 5000});
  expect_complete(reader.get());  // no page of the writer's kept images stands for it now
  insert(writer.get(), "AAAAAAAAAAAA", 5001);
  model.insert({"AAAAAAAAAAAA", 5001});
  expect_complete(reader.get());
  expect_complete(writer.get());
}

// Two handles of this process take turns moving keys (a delete and an insert under one write
// lock, as a record update does): the insert walks down through pages the other handle changed
// after this handle already wrote under its lock, and separators are often set back to the key
// they had. Each handle's view, and a handle that reads the file afresh, keep every key.
template <class Traits>
void KeyMovesOfTwoHandlesKeepTheFileWhole() {
  using Bag = typename Traits::Bag;
  using Tag = typename Traits::Tag;
  using Cursor = typename Traits::Cursor;
  TempDir dir;
  const std::string path = dir.File("m.ix");
  std::mt19937 rng(7);
  std::vector<std::string> key(4001);
  IndexModel model;
  {
    std::unique_ptr<Bag> bag;
    ASSERT_TRUE(Traits::Create(path, {}, &bag).ok());
    Tag* t = NewTag<Traits>(bag.get(), KeyType::kCharacter, 10, "K");
    for (uint32_t r = 1; r < key.size(); ++r) {
      key[r] = RandomCharKey(rng, 10);
      ASSERT_TRUE(t->Insert(Bytes(key[r]), r).ok());
      model.insert({key[r], r});
    }
  }
  typename Traits::Options opt;
  opt.shared = true;
  std::unique_ptr<Bag> bags[2];
  for (auto& b : bags) {
    ASSERT_TRUE(Traits::Open(path, opt, &b).ok());
    Traits::Ready(b->FindTag("K"), KeyType::kCharacter);
  }
  auto expect_complete = [&](Bag* bag) {
    ASSERT_TRUE(bag->LockRead().ok());
    ExpectTagMatches<Tag, Cursor>(bag->FindTag("K"), model);
    EXPECT_TRUE(bag->FindTag("K")->Check().ok());
    ASSERT_TRUE(bag->UnlockRead().ok());
  };
  for (int step = 0; step < 600; ++step) {
    Bag* bag = bags[step % 2].get();
    const uint32_t r = 1 + rng() % (key.size() - 1);
    // Half the moves keep the key's neighbourhood (a small change of its last character).
    std::string moved = key[r];
    if (step % 4 < 2)
      moved.back() = char('A' + rng() % 26);
    else
      moved = RandomCharKey(rng, 10);
    ASSERT_TRUE(bag->LockWrite().ok());
    Tag* t = bag->FindTag("K");
    ASSERT_TRUE(t->Delete(Bytes(key[r]), r).ok());
    ASSERT_TRUE(t->Insert(Bytes(moved), r).ok());
    ASSERT_TRUE(bag->UnlockWrite().ok());
    model.erase({key[r], r});
    key[r] = moved;
    model.insert({key[r], r});
    if (step % 100 == 99) {
      expect_complete(bags[0].get());
      expect_complete(bags[1].get());
    }
  }
  std::unique_ptr<Bag> fresh;
  ASSERT_TRUE(Traits::Open(path, ReadOnly<Traits>(), &fresh).ok());
  Traits::Ready(fresh->FindTag("K"), KeyType::kCharacter);
  ExpectTagMatches<Tag, Cursor>(fresh->FindTag("K"), model);
  EXPECT_TRUE(fresh->FindTag("K")->Check().ok());
}

}  // namespace rilo::testing
