// The bag of one NTX file: a single order in the normal layout, or several orders in a
// compound file (ntx_format.h) whose trees share the file's store and page 0.  A second tag
// created into a bag turns its file compound; a tag created again under its name keeps its
// place.

#include <algorithm>

#include "runtime/lang/thread_state.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "runtime/rdd/order_build.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::ntx {

using rdd::DbStatus;
using rdd::Result;

// Runs an NtxStatus expression once and, on failure, returns a DbStatus from the enclosing
// function. The first order words the error when there is one; an empty bag reports a plain write
// error. Inside the lambdas of CreateOrder and DeleteOrder it leaves only the lambda, so the
// UnlockWrite after them still runs.
#define NTX_BAG_TRY(expr)                                                                  \
  do {                                                                                     \
    if (NtxStatus ntx_s_ = (expr); !ntx_s_.ok())                                           \
      return orders_.empty() ? Error(rdd::kEgWrite, rdd::kEdbfWrite) : orders_.front()->Fail(ntx_s_); \
  } while (0)

NtxBag::NtxBag(const rdd::OrderContext& ctx, std::string file)
    : ctx_(ctx), file_(std::move(file)), codepage_(cdp::FindCodepage(ctx.codepage)) {
  // An unknown code page name falls back to the current one, so codepage_ is not null when the
  // trees take their collation from it.
  if (codepage_ == nullptr) codepage_ = &CurrentCodepage();
}

// A destructor cannot report a failed flush, so the status is dropped; a caller that needs it
// calls Close first. The second Close then finds no orders and does nothing.
NtxBag::~NtxBag() noexcept { (void)Close(); }

DbStatus NtxBag::Error(uint16_t gen, uint16_t sub, int os) const {
  return DbStatus::Make(gen, sub, ctx_.driver.empty() ? "DBFNTX" : ctx_.driver, file_, os);
}

DbStatus NtxBag::OpenFile(bool create, bool exclusive, std::unique_ptr<PageStore>* out) {
  io::OpenOptions o;
  // Creating overrides read_only, because a new file has to be written. It also truncates, so
  // whatever the file held before is gone once this open succeeds.
  o.access = ctx_.read_only && !create ? io::Access::kRead : io::Access::kReadWrite;
  o.share = exclusive ? io::Share::kExclusive : io::Share::kShared;
  o.create = create;
  o.truncate = create;
  auto f = io::FileSystemFor(file_).Open(file_, o);
  if (!f.ok()) {
    return Error(create ? rdd::kEgCreate : rdd::kEgOpen,
                 create ? rdd::kEdbfCreateIndex : rdd::kEdbfOpenIndex, f.os_code());
  }
  *out = std::make_unique<IoPageStore>(std::move(*f));
  return {};
}

// Wraps an opened or new tree in an order: the description comes from the tree's header, while the
// key and the FOR condition are compiled again from the header's texts. The tree's locking and
// collation are settled here too, since both depend on facts known only now.
Result<std::unique_ptr<NtxOrder>> NtxBag::MakeOrder(std::unique_ptr<NtxTree> tree,
                                                    std::string_view tag_from_info) {
  OrderExprFactory factory = GetOrderExprFactory();
  if (factory == nullptr) return Error(rdd::kEgUnsupported, rdd::kEdbfUnsupported);
  const NtxHeader& h = tree->header();
  rdd::OrderDesc d;
  // A compound file's directory names its tags; a single order names itself or is the file.
  d.tag = !tag_from_info.empty() ? std::string(tag_from_info)
          : !h.tag_name.empty()  ? h.tag_name
                                 : UpperBaseName(file_);
  d.bag = UpperBaseName(file_);
  d.key_expr = h.key_expr;
  d.for_expr = h.for_expr;
  d.key_size = h.key_size;
  d.key_dec = h.key_dec;
  d.unique = h.unique;
  d.descending = h.descending;
  d.custom = h.custom;
  DbStatus err;
  auto key = factory(*ctx_.area, h.key_expr, &err);
  // The text comes from the file, so a factory that fails without giving a reason is reported as
  // corruption. CreateOrder reports the same case as a bad argument, because there the text is the
  // caller's.
  if (!key) return err.ok() ? Error(rdd::kEgCorruption, rdd::kEdbfCorrupt) : std::move(err);
  std::unique_ptr<OrderExpr> cond;
  if (!h.for_expr.empty()) {
    cond = factory(*ctx_.area, h.for_expr, &err);
    if (!cond) return err.ok() ? Error(rdd::kEgCorruption, rdd::kEdbfCorrupt) : std::move(err);
  }
  // The key type is the type of the expression's value.
  Value v;
  RILO_DB_RETURN_IF_ERROR(key->Eval(*ctx_.area, &v));
  uint16_t size, dec;
  // Only the type is used. The size and decimals come from the header, which fixes the width of
  // the stored items whatever the current record's value looks like.
  RILO_DB_RETURN_IF_ERROR(KeyShape(v, &d.key_type, &size, &dec));
  // A large-file index belongs to the HB64 lock scheme whatever the table asked for.
  const IndexLockRange range =
      IndexLockRangeFor(h.large_file() ? rdd::LockScheme::kHb64 : ctx_.lock_scheme);
  // Sharing applies only when the table is shared and this bag was not opened exclusively.
  tree->SetShared(ctx_.shared && !exclusive_, range.base, range.pool);
  // Only character keys collate through the code page.
  tree->SetCollation({codepage_, d.key_type == 'C'});
  return std::make_unique<NtxOrder>(this, std::move(tree), std::move(d), std::move(key),
                                    std::move(cond));
}

// Opens an existing file and builds one order for each tree in it. An error on the way destroys
// the half-filled bag, which closes what was opened so far.
Result<std::unique_ptr<rdd::OrderBag>> NtxBag::Open(const rdd::OrderContext& ctx,
                                                    std::string_view file, bool exclusive) {
  std::unique_ptr<NtxBag> bag(new NtxBag(ctx, std::string(file)));
  bag->exclusive_ = exclusive;
  std::unique_ptr<PageStore> opened;
  RILO_DB_RETURN_IF_ERROR(bag->OpenFile(false, exclusive, &opened));
  // Shared ownership lets all the trees of a compound file work on one open file.
  std::shared_ptr<PageStore> store(std::move(opened));
  uint8_t page[kPageSize];
  // A compound file has at least the directory in page 0 and one header page, so a shorter file is
  // taken as a single order. A failed read of page 0 takes that path as well.
  const bool compound =
      store->Size() >= 2 * kPageSize && store->Read(0, page, kPageSize).ok() && IsCompound(page);
  if (!compound) {
    std::unique_ptr<NtxTree> tree;
    if (!NtxTree::Open(std::move(store), {bag->codepage_, true}, &tree).ok())
      return bag->Error(rdd::kEgCorruption, rdd::kEdbfCorrupt);
    auto order = bag->MakeOrder(std::move(tree), {});
    if (!order.ok()) return order.take_status();
    bag->orders_.push_back(std::move(*order));
    return std::unique_ptr<rdd::OrderBag>(std::move(bag));
  }
  bag->compound_ = std::make_unique<NtxCompound>();
  if (!ParseCompound(page, bag->compound_.get()).empty()) return bag->Error(rdd::kEgCorruption, rdd::kEdbfCorrupt);
  // Orders are appended in directory order, so orders_[i] and compound_->tags[i] describe the same
  // tag. CreateOrder and DeleteOrder rely on this and use one index for both.
  for (const NtxCompound::Tag& t : bag->compound_->tags) {
    std::unique_ptr<NtxTree> tree;
    if (!NtxTree::OpenTag(store, bag->compound_.get(), t.header, {bag->codepage_, true}, &tree).ok())
      return bag->Error(rdd::kEgCorruption, rdd::kEdbfCorrupt);
    auto order = bag->MakeOrder(std::move(tree), t.name);
    if (!order.ok()) return order.take_status();
    bag->orders_.push_back(std::move(*order));
  }
  return std::unique_ptr<rdd::OrderBag>(std::move(bag));
}

// Touches no file: the bag starts without orders, and the first CreateOrder creates the file.
Result<std::unique_ptr<rdd::OrderBag>> NtxBag::Create(const rdd::OrderContext& ctx,
                                                      const rdd::OrderCreateInfo& info) {
  std::unique_ptr<NtxBag> bag(new NtxBag(ctx, info.bag_file));
  bag->exclusive_ = info.exclusive || !ctx.shared;
  bag->temporary_ = info.temporary;
  return std::unique_ptr<rdd::OrderBag>(std::move(bag));
}

// Returns orders_.size() when no order has the tag; callers test for that value before indexing.
size_t NtxBag::IndexOf(std::string_view tag) const {
  for (size_t i = 0; i < orders_.size(); ++i)
    if (SameTag(orders_[i]->Desc().tag, tag)) return i;
  return orders_.size();
}

rdd::Order* NtxBag::FindOrder(std::string_view tag) {
  const size_t i = IndexOf(tag);
  return i < orders_.size() ? orders_[i].get() : nullptr;
}

// Turns the create request into a header. Without name_tag the stored name stays empty, and
// MakeOrder then names the order after the file.
Result<NtxHeader> NtxBag::HeaderFor(const rdd::OrderCreateInfo& info, uint16_t size, uint16_t dec,
                                    bool name_tag) const {
  if (info.key_expr.size() >= kMaxExprSize || info.for_expr.size() >= kMaxExprSize) {
    return Error(rdd::kEgLimit, rdd::kEdbfLimitExceeded);
  }
  NtxHeader def;
  def.signature = kSigDefault;
  if (!info.for_expr.empty()) def.signature |= kSigFor;
  if (ctx_.lock_scheme == rdd::LockScheme::kClipper2) def.signature |= kSigExtLock;
  if (ctx_.lock_scheme == rdd::LockScheme::kHb64) def.signature |= kSigLargeFile;
  if (info.custom) def.signature |= kSigCustom;
  def.key_size = size;
  def.key_dec = dec;
  def.key_expr = info.key_expr;
  def.for_expr = info.for_expr;
  if (name_tag) {
    def.tag_name = info.tag.substr(0, kTagNameMax);
    // Folds ASCII letters only, independent of locale and code page: 'a' is 97 and becomes 65,
    // 'A'. Other bytes stay as they are.
    for (char& c : def.tag_name) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  }
  def.unique = info.unique;
  def.descending = info.descending;
  def.custom = info.custom;
  return def;
}

// Writes page 0 from compound_. Needs at least one order, since the store is reached through the
// first tree, and the caller must have brought compound_->tags up to date.
DbStatus NtxBag::WriteDirectory() {
  NtxTree& t = LockTree();
  ++compound_->counter;
  uint8_t page[kPageSize];
  SerializeCompound(*compound_, page);
  NTX_BAG_TRY(t.shared_store()->Write(0, page, kPageSize));
  return {};
}

// Turns the file of a single order into a compound one. Page 0 is overwritten last, by
// WriteDirectory, after the order's header has been copied to its new page.
DbStatus NtxBag::MakeCompound() {
  NtxTree& t = *orders_.front()->tree_;
  // The flush comes first because both the header in page 0 and the file size used below must
  // reflect the tree's pending changes.
  NTX_BAG_TRY(t.Flush());
  std::shared_ptr<PageStore> store = t.shared_store();
  uint8_t page[kPageSize];
  NTX_BAG_TRY(store->Read(0, page, kPageSize));
  const NtxHeader& h = t.header();
  auto c = std::make_unique<NtxCompound>();
  c->type = uint16_t(kSigCompound | (h.large_file() ? kSigLargeFile : 0));
  c->counter = h.version;
  c->free_head = h.free_head;
  // The order's header moves to a new page at the file's end, with version and free list 0
  // and its tag name stored.
  const uint64_t end = (store->Size() + kPageSize - 1) / kPageSize * kPageSize;
  // Large files address pages by number, others by byte offset. With pages of 1024 bytes, a size
  // of 5000 rounds up to 5120: the header address is 5 or 5120, and next_page below becomes 6 or
  // 6144.
  const uint32_t header = h.large_file() ? uint32_t(end / kPageSize) : uint32_t(end);
  NtxHeader moved = h;
  moved.version = 0;
  moved.free_head = 0;
  moved.tag_name = orders_.front()->Desc().tag;
  SerializeHeader(moved, page);
  NTX_BAG_TRY(store->Write(end, page, kPageSize));
  c->next_page = h.large_file() ? uint32_t(end / kPageSize + 1) : uint32_t(end + kPageSize);
  c->tags.push_back({orders_.front()->Desc().tag, header});
  compound_ = std::move(c);
  // The tree keeps a pointer to the directory, so it is handed over only after compound_ owns the
  // object.
  t.BecomeTag(compound_.get(), header);
  return WriteDirectory();
}

// Creates or replaces one order and fills it. Records, key shape and both expressions are checked
// before the file is touched; then either the whole file is created anew or a tag is added to a
// compound file, and the keys are built under a second write lock.
Result<rdd::Order*> NtxBag::CreateOrder(const rdd::OrderCreateInfo& info) {
  OrderExprFactory factory = GetOrderExprFactory();
  if (factory == nullptr) return Error(rdd::kEgUnsupported, rdd::kEdbfUnsupported);
  if (ctx_.read_only) return Error(rdd::kEgReadonly, rdd::kEdbfReadonly);
  // The records come first: the walk may read other orders (of this bag too), which must not
  // happen under this bag's write lock.
  std::vector<uint32_t> recs;
  RILO_DB_RETURN_IF_ERROR(rdd::CollectBuildRecords(*ctx_.area, info, ctx_.area->RecNo(), &recs));
  // The key's type and size come from its value on the ghost record.
  auto count = ctx_.area->RecCount();
  if (!count.ok()) return count.take_status();
  // With 100 records this goes to record 101. The records were collected above from the position
  // the area had before this move.
  RILO_DB_RETURN_IF_ERROR(ctx_.area->GoTo(*count + 1));
  DbStatus err;
  auto key = factory(*ctx_.area, info.key_expr, &err);
  if (!key) return err.ok() ? Error(rdd::kEgArg, rdd::kEdbfInvalidKey) : std::move(err);
  Value v;
  RILO_DB_RETURN_IF_ERROR(key->Eval(*ctx_.area, &v));
  char type;
  uint16_t size, dec;
  RILO_DB_RETURN_IF_ERROR(KeyShape(v, &type, &size, &dec));
  if (!info.for_expr.empty()) {
    // Compiled only to reject a bad condition early; the result is dropped and MakeOrder compiles
    // its own.
    auto cond = factory(*ctx_.area, info.for_expr, &err);
    if (!cond) return err.ok() ? Error(rdd::kEgArg, rdd::kEdbfInvalidKey) : std::move(err);
  }
  std::string tag = info.tag.empty() ? UpperBaseName(file_) : info.tag.substr(0, kTagNameMax);
  for (char& ch : tag) ch = (ch >= 'a' && ch <= 'z') ? char(ch - 32) : ch;
  const size_t at = IndexOf(tag);
  // A file holds one order until an order of another name is created into it.
  const bool compound = compound_ != nullptr || (!orders_.empty() && at == orders_.size());
  if (!compound) {
    // The old order goes first, so that its tree lets go of the file before it is opened again and
    // truncated.
    orders_.clear();
    // The tag name is stored only when given explicitly and not the file's own name.
    auto def = HeaderFor(info, size, dec, !info.tag.empty() && !SameTag(tag, UpperBaseName(file_)));
    if (!def.ok()) return def.take_status();
    std::unique_ptr<PageStore> store;
    RILO_DB_RETURN_IF_ERROR(OpenFile(true, exclusive_, &store));
    std::unique_ptr<NtxTree> tree;
    if (!NtxTree::Create(std::move(store), *def, {codepage_, type == 'C'}, &tree).ok())
      return Error(rdd::kEgCreate, rdd::kEdbfCreateIndex);
    auto order = MakeOrder(std::move(tree), {});
    if (!order.ok()) return order.take_status();
    orders_.push_back(std::move(*order));
  } else {
    if (!compound_) RILO_DB_RETURN_IF_ERROR(MakeCompound());
    // Only a new name needs a free directory entry; an existing tag can be created again in a full
    // directory.
    if (at == orders_.size() && compound_->tags.size() >= kCompoundMaxTags)
      return Error(rdd::kEgLimit, rdd::kEdbfLimitExceeded);
    auto def = HeaderFor(info, size, dec, true);
    if (!def.ok()) return def.take_status();
    // HeaderFor uses info.tag, which may be empty; the resolved name replaces it so that header
    // and directory agree.
    def->tag_name = tag;
    RILO_DB_RETURN_IF_ERROR(LockWrite());
    // The steps sit in a lambda so that each early return still passes through UnlockWrite.
    DbStatus made = [&]() -> DbStatus {
      std::shared_ptr<PageStore> store = LockTree().shared_store();
      std::unique_ptr<NtxTree> tree;
      // A tag created again gives its pages back and takes its old place.
      if (at < orders_.size()) NTX_BAG_TRY(orders_[at]->tree_->FreeAll());
      NTX_BAG_TRY(NtxTree::CreateTag(store, compound_.get(), *def, {codepage_, type == 'C'}, &tree));
      tree->TakeLockFrom(LockTree());
      auto order = MakeOrder(std::move(tree), tag);
      if (!order.ok()) return order.take_status();
      // The tree has moved into the order, so its header address is read from there.
      const uint32_t header = (*order)->tree_->header_page();
      if (at < orders_.size()) {
        // At place 0 the new tree becomes the one UnlockWrite goes through, which is why it took
        // over the lock before this.
        orders_[at] = std::move(*order);
        compound_->tags[at].header = header;
      } else {
        orders_.push_back(std::move(*order));
        compound_->tags.push_back({tag, header});
      }
      return WriteDirectory();
    }();
    DbStatus un = UnlockWrite();
    if (!made.ok()) return made;
    if (!un.ok()) return un;
  }
  // For a new tag, at was the old count and is now the last index: with two orders before, at is 2
  // and the third order sits at 2.
  NtxOrder* order = orders_[std::min(at, orders_.size() - 1)].get();
  RILO_DB_RETURN_IF_ERROR(LockWrite());
  DbStatus built = order->Build(&recs);
  DbStatus un = UnlockWrite();
  if (!built.ok()) return built;
  if (!un.ok()) return un;
  return static_cast<rdd::Order*>(order);
}

DbStatus NtxBag::DeleteOrder(std::string_view tag) {
  const size_t at = IndexOf(tag);
  if (at == orders_.size()) return Error(rdd::kEgNoOrder, rdd::kEdbfInvalidOrder);
  // Without any other tag the file itself goes. The orders are dropped before the directory their
  // trees point to, and before the removal.
  if (!compound_ || orders_.size() == 1) {
    orders_.clear();
    compound_.reset();
    (void)io::FileSystemFor(file_).Remove(file_);
    return {};
  }
  RILO_DB_RETURN_IF_ERROR(LockWrite());
  DbStatus st = [&]() -> DbStatus {
    NTX_BAG_TRY(orders_[at]->tree_->FreeAll());
    // Once place 0 is erased, orders_[1] becomes the first tree, and UnlockWrite releases the lock
    // through it.
    if (at == 0) orders_[1]->tree_->TakeLockFrom(*orders_[0]->tree_);
    orders_.erase(orders_.begin() + static_cast<std::ptrdiff_t>(at));
    compound_->tags.erase(compound_->tags.begin() + static_cast<std::ptrdiff_t>(at));
    return WriteDirectory();
  }();
  DbStatus un = UnlockWrite();
  return st.ok() ? un : st;
}

// The orders of one file lock it once: the first tree takes the lock, the others re-check
// their caches under it.
DbStatus NtxBag::LockRead() {
  if (orders_.empty()) return {};
  NTX_BAG_TRY(LockTree().LockRead());
  for (size_t i = 1; i < orders_.size(); ++i) {
    // A failed refresh gives the lock back, so after an error the caller has nothing to unlock.
    if (NtxStatus s = orders_[i]->tree_->Refresh(); !s.ok()) {
      (void)LockTree().UnlockRead();
      return orders_[i]->Fail(s);
    }
  }
  return {};
}

DbStatus NtxBag::UnlockRead() {
  if (!orders_.empty()) NTX_BAG_TRY(LockTree().UnlockRead());
  return {};
}

DbStatus NtxBag::LockWrite() {
  if (orders_.empty()) return {};
  NTX_BAG_TRY(LockTree().LockWrite());
  for (size_t i = 1; i < orders_.size(); ++i) {
    if (NtxStatus s = orders_[i]->tree_->Refresh(); !s.ok()) {
      (void)LockTree().UnlockWrite();
      return orders_[i]->Fail(s);
    }
  }
  return {};
}

// The other trees flush while the first still holds the lock. One failure does not stop the
// remaining flushes or the unlock; the earliest flush error is reported ahead of an unlock error.
DbStatus NtxBag::UnlockWrite() {
  if (orders_.empty()) return {};
  NtxStatus first;
  for (size_t i = 1; i < orders_.size(); ++i) {
    NtxStatus s = orders_[i]->tree_->Flush();
    if (first.ok() && !s.ok()) first = s;
  }
  NtxStatus s = LockTree().UnlockWrite();
  if (!first.ok()) return orders_.front()->Fail(first);
  NTX_BAG_TRY(s);
  return {};
}

DbStatus NtxBag::Flush() {
  for (auto& o : orders_) NTX_BAG_TRY(o->tree_->Flush());
  return {};
}

// A build without any keys leaves each tree with a single empty page as its root.
DbStatus NtxBag::Zap() {
  if (orders_.empty()) return {};
  RILO_DB_RETURN_IF_ERROR(LockWrite());
  NtxStatus s;
  for (auto& o : orders_) {
    s = o->tree_->BeginBuild();
    if (s.ok()) s = o->tree_->EndBuild();
    if (!s.ok()) break;
  }
  DbStatus un = UnlockWrite();
  NTX_BAG_TRY(s);
  return un;
}

DbStatus NtxBag::Reindex() {
  if (orders_.empty()) return {};
  RILO_DB_RETURN_IF_ERROR(LockWrite());
  DbStatus built;
  for (auto& o : orders_) {
    // Stops at the first failure: orders before it are rebuilt, those after it are not touched.
    // The build error is reported ahead of an unlock error.
    built = o->Build();
    if (!built.ok()) break;
  }
  DbStatus un = UnlockWrite();
  return built.ok() ? un : built;
}

DbStatus NtxBag::Close() {
  if (orders_.empty()) return {};
  NtxStatus s;
  for (auto& o : orders_) {
    NtxStatus f = o->tree_->Flush();
    if (s.ok() && !f.ok()) s = f;
  }
  // Trees may point into compound_, so they are destroyed before it. A temporary file is removed
  // only after that, and the error below cannot use an order's Fail any more.
  orders_.clear();
  compound_.reset();
  if (temporary_) (void)io::FileSystemFor(file_).Remove(file_);
  return s.ok() ? DbStatus{} : Error(rdd::kEgWrite, rdd::kEdbfWrite);
}

}  // namespace rilo::runtime::ntx
