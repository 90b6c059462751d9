/*
 * Calls server functions by name through the runtime's function table, the way interpreted code
 * reaches them, and checks the effect on the options, the thread's settings and the driver
 * registry. Values pass as runtime Value arguments, so the conversion between runtime and server
 * types is tested along with the functions. Options have to be set before RILO_INITSET, which
 * carries them into the calling thread's settings and the default driver. The function table and
 * driver registry are process-wide, which is why a test that replaces a driver puts the earlier
 * one back.
 */
#include "server/core/core_functions.h"

#include <gtest/gtest.h>

#include <optional>

#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/driver_registry.h"
#include "server/core/hooks.h"
#include "server/core/options.h"
#include "server/core/shared_data.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

using runtime::Value;

Value Call(std::string_view name, std::vector<Value> args) {
  const runtime::FunctionEntry* e = runtime::FunctionTable::Global().Find(name);
  // A non-fatal check is used because ASSERT macros need a void function. A missing name fails the
  // test and yields an empty Value instead of a call through a null pointer.
  EXPECT_NE(e, nullptr) << name;
  if (e == nullptr) return Value();
  return runtime::CallFunction(e, args.data(), static_cast<uint32_t>(args.size()));
}

class CoreFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rilo_ResetOptions();
    ASSERT_TRUE(RILO_SETDIRBASE(dir_.path() + "/"));
    rilo_InstallPlugins();
  }
  rilo::test::TempDir dir_;
};

TEST_F(CoreFunctionsTest, OptionsByNameThroughTheRuntime) {
  // Entries not filled in stay empty and keep the server's defaults. The array counts from 0 and
  // the options from 1, so args[15] is option 16.
  std::vector<Value> args(kOptionCount);
  args[0] = Value::String(dir_.path());
  args[1] = Value::Integer(1);      // DBFNTX
  args[15] = Value::Integer(40);    // users
  args[26] = Value::Logical(true);  // hard commit
  Call("RILO_SETAPPOPTIONS", args);
  EXPECT_EQ(rilo_Options().users_max, 40);
  EXPECT_EQ(Call("RILO_GETAPPOPTIONS", {Value::Integer(2)}).AsNumber(), 1.0);
  // Option 20, the memo type, was not passed. Its value 1 follows from driver 1 in option 2.
  EXPECT_EQ(Call("RILO_GETAPPOPTIONS", {Value::Integer(20)}).AsNumber(), 1.0);
  EXPECT_EQ(Call("RILO_GETAPPOPTIONS", {Value::Integer(1)}).Str(), dir_.path());
  // An option that cannot be read comes back as an error text, not as a runtime error.
  EXPECT_EQ(Call("RILO_GETAPPOPTIONS", {Value::Integer(3)}).Str(),
            "Error: unknown option for RILO_GETAPPOPTIONS()");

  // Turned on beforehand so that the check below can see RILO_INITSET turn it off.
  runtime::Thread().sets.Set(runtime::kSetDeleted, Value::Logical(true));
  Call("RILO_INITSET", {});
  EXPECT_TRUE(runtime::Thread().sets.Get(runtime::kSetHardCommit).AsLogical());
  EXPECT_FALSE(runtime::Thread().sets.deleted());
}

TEST_F(CoreFunctionsTest, DriverDefaultsAreSetOnceOnTheDefaultDriver) {
  namespace rdd = runtime::rdd;
  const rdd::DriverInfo* before = rdd::FindDriver("DBFCDX");
  // A copy is taken, not just the pointer, because registering under the same name replaces the
  // entry. The last line of the test uses the copy to restore the registry.
  const std::optional<rdd::DriverInfo> saved =
      before != nullptr ? std::optional<rdd::DriverInfo>(*before) : std::nullopt;
  // Memo type and lock scheme start out different from what the options ask for, so the checks can
  // tell that RILO_INITSET changed them.
  rdd::DriverInfo fake;
  fake.name = "DBFCDX";
  fake.memo_type = rdd::MemoType::kFpt;
  fake.lock_scheme = rdd::LockScheme::kVfp;
  fake.index_format = "cdx";
  fake.create = [](const rdd::DriverInfo&, const rdd::CreateInfo&) { return rdd::DbStatus(); };
  rdd::RegisterDriver(fake);

  std::vector<Value> args(kOptionCount);
  args[0] = Value::String(dir_.path());
  args[19] = Value::Integer(3);  // SMT memos
  args[21] = Value::Integer(2);  // lock scheme selector
  Call("RILO_SETAPPOPTIONS", args);
  // A nonzero thread value shows two things below: it is reset to 0, and the driver gets 32, the
  // default for SMT memos, instead of this 64.
  runtime::Thread().sets.Set(runtime::kSetMBlockSize, Value::Integer(64));
  Call("RILO_INITSET", {});

  const rdd::DriverInfo* d = rdd::FindDriver("DBFCDX");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->memo_type, rdd::MemoType::kSmt);
  EXPECT_EQ(d->memo_block_size, 32u);
  EXPECT_EQ(d->lock_scheme, rdd::LockScheme::kComix);
  EXPECT_NE(d->create, nullptr);  // the table module's functions stay
  EXPECT_EQ(runtime::Thread().sets.Get(runtime::kSetMBlockSize).AsNumber(), 0.0);
  if (saved) rdd::RegisterDriver(*saved);
}

TEST_F(CoreFunctionsTest, BinaryHelpers) {
  Value b = Call("RILO_BVALUE", {Value::Integer(258)});
  // 258 is 0x0102, stored as four bytes with the lowest first. The explicit length is needed
  // because the text contains zero bytes.
  EXPECT_EQ(b.Str(), std::string_view("\x02\x01\x00\x00", 4));
  // The text is a row of four-byte numbers in ascending order, here 5 and 258.
  EXPECT_TRUE(Call("RILO_BSEARCH", {Value::String(std::string_view("\x05\0\0\0\x02\x01\0\0", 8)),
                                    Value::Integer(258)})
                  .AsLogical());
  // Six bytes hold one whole number, 5. The two left over match the start of 258 but do not count
  // as an entry.
  EXPECT_FALSE(Call("RILO_BSEARCH",
                    {Value::String(std::string_view("\x05\0\0\0\x02\x01", 6)), Value::Integer(258)})
                   .AsLogical());
  EXPECT_TRUE(Call("RILO_ISVALIDIP4", {Value::String("10.1.2.3")}).AsLogical());
  EXPECT_FALSE(Call("RILO_ISVALIDIP4", {Value::String("")}).AsLogical());
}

TEST_F(CoreFunctionsTest, ProcessWideFunctionsAreRefusedToClientText) {
  auto& t = runtime::FunctionTable::Global();
  for (const char* name : {"RILO_SETAPPOPTIONS", "RILO_SETDIRBASE", "RILO_RELEASEDATA",
                           "RILO_CREATEDATA", "RILO_INITSET", "RILO_ADDDATABASE"}) {
    EXPECT_EQ(t.Resolve(name, runtime::CompileContext::kClient), nullptr) << name;
    EXPECT_NE(t.Resolve(name, runtime::CompileContext::kTrusted), nullptr) << name;
  }
  // A counter-check: client text can resolve an ordinary helper, so the refusals above depend on
  // the function and not on the context alone.
  EXPECT_NE(t.Resolve("RILO_BVALUE", runtime::CompileContext::kClient), nullptr);
}

TEST_F(CoreFunctionsTest, TriggerIsDroppedWhenNoSuchFunction) {
  rilo_OptionsForStart().trigger = "NO_SUCH_TRIGGER_FN";
  // RILO_CREATEDATA looks the trigger up in the function table and clears the option if the name
  // is unknown. A registered name such as RILO_BVALUE is kept.
  RILO_CREATEDATA({});
  EXPECT_EQ(rilo_Options().trigger, "");
  rilo_OptionsForStart().trigger = "RILO_BVALUE";
  RILO_CREATEDATA({});
  EXPECT_EQ(rilo_Options().trigger, "RILO_BVALUE");
  RILO_RELEASEDATA();
}

}  // namespace
}  // namespace rilo::server
