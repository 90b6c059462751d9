// Index figures for the CDX and NSX bags: seeks per second and records per
// second in index order on the big fixture (20,000 records, multi-level
// pages), and the time to create a tag over 1,000,000 records.
// Prints one line per figure; asserts nothing.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/rdd/cdx/cdx_bag.h"
#include "runtime/rdd/nsx/nsx_bag.h"

using namespace rilo::runtime;
using Clock = std::chrono::steady_clock;

namespace {

// Measures the CDX and NSX code directly on bags and tags, without a table or work area. main
// times the existing CDX bag, copies its ID and NAME keys into a new NSX bag and runs the same
// SeekFigures on that, so both formats answer the same questions over the same keys. Shared
// inserts and the large builds follow, on files in a temporary directory removed at the end. The
// random generators have fixed seeds, so the keys are the same on every run.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// One body serves both formats through the Tag and Cursor parameters. ids must hold 8-byte numeric
// keys and names character keys; records is the highest number sought.
template <class Tag, class Cursor>
void SeekFigures(const char* what, Tag* ids, Tag* names, uint32_t records) {
  std::mt19937 rng(5);
  const int kSeeks = 400000;
  auto t0 = Clock::now();
  int found_count = 0;
  for (int i = 0; i < kSeeks; ++i) {
    uint8_t key[8];
    // Keeps the number between 1 and records: with 20000 records, a draw of 40005 seeks 6.
    index::EncodeDouble(double(1 + rng() % records), key);
    Cursor c;
    bool found;
    ids->SeekOrder(key, 8, false, false, c, &found);
    found_count += found;
  }
  double s = Seconds(t0);
  std::printf("%s numeric seeks: %.0f seeks/s (%d found of %d)\n", what, kSeeks / s, found_count,
              kSeeks);
  const char* prefixes[] = {"KA", "BO", "ZE", "LU", "MI", "TA", "KALO", "BOBO"};
  t0 = Clock::now();
  for (int i = 0; i < kSeeks; ++i) {
    const char* p = prefixes[i % 8];
    Cursor c;
    bool found;
    // The length leaves out the terminating zero, so just 2 or 4 key bytes are compared. As there
    // are eight prefixes, each keeps one value of the alternating flag: "KA" is sought with false
    // every time, "BO" with true.
    names->SeekOrder(reinterpret_cast<const uint8_t*>(p), std::char_traits<char>::length(p), true,
                     (i & 1) != 0, c, &found);
  }
  s = Seconds(t0);
  std::printf("%s partial character seeks: %.0f seeks/s\n", what, kSeeks / s);
  const int kPasses = 40;
  uint64_t walked = 0;
  t0 = Clock::now();
  for (int p = 0; p < kPasses; ++p) {
    Cursor c;
    // A false from Top skips the body, so an empty tag adds nothing; a false from Skip ends the
    // pass.
    for (bool ok = names->Top(c); ok; ok = names->Skip(c, true)) ++walked;
  }
  s = Seconds(t0);
  std::printf("%s index-order skip: %.0f records/s (%llu records)\n", what, walked / s,
              static_cast<unsigned long long>(walked));
}

// Keys put one at a time into a tag of a shared bag, each under a write lock of its own as a
// work area's update takes it: ascending keys (each past the greatest, as appends with a growing
// number make them) and random ones; inserts per second and index-file writes per insert.
void SharedInsertFigures(const std::string& dir) {
  const std::string path = dir + "/inserts.cdx";
  for (bool ascending : {true, false}) {
    {
      // The creating bag lives only inside this block, so it is gone before the same file is
      // opened again in shared mode.
      std::unique_ptr<cdx::CdxBag> created;
      cdx::CdxTag* t;
      cdx::CdxTagSpec tag_def;
      tag_def.name = "N";
      tag_def.key_expr = "N";
      tag_def.key_type = index::KeyType::kNumeric;
      tag_def.key_len = 8;
      if (!cdx::CdxBag::Create(path, {}, &created).ok() || !created->AddTag(tag_def, &t).ok()) return;
    }
    std::unique_ptr<cdx::CdxBag> bag;
    cdx::CdxOptions shared;
    shared.shared = true;
    if (!cdx::CdxBag::Open(path, shared, &bag).ok()) return;
    cdx::CdxTag* t = bag->FindTag("N");
    // The reopened tag is told its key type before the first insert, as main does for ID in the
    // fixture.
    t->SetKeyType(index::KeyType::kNumeric);
    const uint32_t kInserts = 100000;
    // A budget far above what the run can use, so that no write is dropped and the part used up is
    // the number of writes. If 250000 are used, the figure is 2.50 writes per insert. The shift
    // needs a 64-bit long.
    constexpr long kBudget = 1L << 40;
    std::mt19937 rng(3);
    index::DropIndexWritesAfter(kBudget);
    auto t0 = Clock::now();
    for (uint32_t r = 1; r <= kInserts; ++r) {
      uint8_t k[8];
      // Random keys lie between 0 and 9999999 and may repeat; the record number r still differs
      // for every insert.
      index::EncodeDouble(ascending ? double(r) : double(rng() % 10000000), k);
      // The steps run from left to right and stop at the first failure, so nothing is inserted
      // without the lock.
      if (!bag->LockWrite().ok() || !t->Insert(k, r).ok() || !bag->UnlockWrite().ok()) return;
    }
    const double s = Seconds(t0);
    const long writes = kBudget - index::IndexWritesLeft();
    index::DropIndexWritesAfter(-1);
    std::printf("CDX shared %s inserts, a write lock each: %.0f inserts/s, %.2f writes/insert\n",
                ascending ? "ascending" : "random", kInserts / s, double(writes) / kInserts);
  }
}

}  // namespace

int main() {
  std::string fixtures = RILO_FIXTURE_DIR;
  std::string big = fixtures + "/big.cdx";
  // An absent fixture does not count as a failure: the exit status is 0.
  if (!std::filesystem::exists(big)) {
    std::printf("fixture %s absent: nothing measured\n", big.c_str());
    return 0;
  }
  std::unique_ptr<cdx::CdxBag> bag;
  cdx::CdxOptions ro;
  ro.readonly = true;
  if (!cdx::CdxBag::Open(big, ro, &bag).ok()) return 1;
  cdx::CdxTag* ids = bag->FindTag("ID");
  cdx::CdxTag* names = bag->FindTag("NAME");
  ids->SetKeyType(index::KeyType::kNumeric);
  SeekFigures<cdx::CdxTag, cdx::CdxCursor>("CDX big", ids, names, 20000);

  // The same keys in an NSX bag.
  std::string dir = std::filesystem::temp_directory_path().string() + "/rilo_bench_index";
  // Also succeeds when the directory already exists.
  std::filesystem::create_directories(dir);
  {
    std::unique_ptr<nsx::NsxBag> nb;
    if (!nsx::NsxBag::Create(dir + "/big.nsx", {}, &nb).ok()) return 1;
    nsx::NsxTag *nid, *nname;
    nsx::NsxTagSpec sid;
    sid.name = "ID";
    sid.key_expr = "ID";
    sid.key_type = index::KeyType::kNumeric;
    sid.key_len = 8;
    nsx::NsxTagSpec sname;
    sname.name = "NAME";
    sname.key_expr = "UPPER(NAME)";
    sname.key_len = 10;
    if (!nb->AddTag(sid, &nid).ok() || !nb->AddTag(sname, &nname).ok()) return 1;
    for (auto [src, dst] : {std::pair{ids, nid}, std::pair{names, nname}}) {
      std::vector<uint8_t> keys;
      std::vector<uint32_t> recs;
      cdx::CdxCursor c;
      // Walks the source in index order and lays the keys end to end: key i starts at i times the
      // key length and belongs to recs[i]. The lengths given to the NSX tags, 8 and 10, must
      // therefore equal those of the CDX tags.
      for (bool ok = src->First(c); ok; ok = src->Next(c)) {
        keys.insert(keys.end(), c.key.begin(), c.key.begin() + src->key_len());
        recs.push_back(c.rec);
      }
      if (!dst->Build(keys, recs).ok()) return 1;
    }
    SeekFigures<nsx::NsxTag, nsx::NsxCursor>("NSX big", nid, nname, 20000);
  }

  SharedInsertFigures(dir);

  // Creation over 1,000,000 generated records.
  const uint32_t kMillion = 1000000;
  std::mt19937 rng(9);
  std::vector<uint8_t> num_keys, char_keys;
  std::vector<uint32_t> recs;
  num_keys.reserve(size_t(kMillion) * 8);
  char_keys.reserve(size_t(kMillion) * 10);
  for (uint32_t r = 1; r <= kMillion; ++r) {
    // Ten bytes serve both kinds of key: the number fills the first 8, and the character key then
    // overwrites all 10 with six random letters and four blanks.
    uint8_t k[10];
    index::EncodeDouble(double(rng() % 10000000) / 100.0, k);
    num_keys.insert(num_keys.end(), k, k + 8);
    for (int i = 0; i < 10; ++i) k[i] = i < 6 ? uint8_t('A' + rng() % 26) : ' ';
    char_keys.insert(char_keys.end(), k, k + 10);
    recs.push_back(r);
  }
  {
    std::unique_ptr<cdx::CdxBag> cb;
    if (!cdx::CdxBag::Create(dir + "/million.cdx", {}, &cb).ok()) return 1;
    cdx::CdxTag *tn, *tc;
    cdx::CdxTagSpec sn;
    sn.name = "AMT";
    sn.key_expr = "AMT";
    sn.key_type = index::KeyType::kNumeric;
    sn.key_len = 8;
    cdx::CdxTagSpec sc;
    sc.name = "NAME";
    sc.key_expr = "NAME";
    sc.key_len = 10;
    if (!cb->AddTag(sn, &tn).ok() || !cb->AddTag(sc, &tc).ok()) return 1;
    // Here the keys arrive in record order, not key order, so the time includes sorting them.
    auto t0 = Clock::now();
    if (!tn->Build(num_keys, recs).ok()) return 1;
    std::printf("CDX create numeric tag, 1,000,000 records: %.2f s\n", Seconds(t0));
    t0 = Clock::now();
    if (!tc->Build(char_keys, recs).ok()) return 1;
    std::printf("CDX create character tag, 1,000,000 records: %.2f s\n", Seconds(t0));
  }
  {
    std::unique_ptr<nsx::NsxBag> nb;
    if (!nsx::NsxBag::Create(dir + "/million.nsx", {}, &nb).ok()) return 1;
    nsx::NsxTag* tc;
    nsx::NsxTagSpec sc;
    sc.name = "NAME";
    sc.key_expr = "NAME";
    sc.key_len = 10;
    if (!nb->AddTag(sc, &tc).ok()) return 1;
    auto t0 = Clock::now();
    // Built from the same arrays as the CDX character tag, which makes the two times comparable.
    if (!tc->Build(char_keys, recs).ok()) return 1;
    std::printf("NSX create character tag, 1,000,000 records: %.2f s\n", Seconds(t0));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
