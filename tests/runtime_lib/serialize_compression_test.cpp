#include "lib_test_util.h"
#include "runtime/item/serialize.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

class SerializeCompression : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    Table();  // registering the library installs the compression hooks
  }
};

TEST_F(SerializeCompression, CompressedStreamsRoundTrip) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "row " + std::to_string(i % 7) + "; ";
  Value arr = Value::NewArray(0);
  arr.Array().Append(S(text));
  arr.Array().Append(I(42));
  std::string stream = Serialize(arr, kSerializeCompress);
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(static_cast<uint8_t>(stream[0]), 0x2A);
  EXPECT_LT(stream.size(), text.size() / 2);
  Value back;
  ASSERT_TRUE(Deserialize(stream, &back));
  EXPECT_EQ(ValueToExp(back), ValueToExp(arr));
}

TEST_F(SerializeCompression, HostileSizesAreRefused) {
  std::string stream = Serialize(S(std::string(1000, 'x') + "y"), kSerializeCompress);
  ASSERT_EQ(static_cast<uint8_t>(stream[0]), 0x2A);
  // Claim an original size of 4 GiB - 1 in the header (bytes 5..8, little-endian).
  std::string huge = stream;
  for (int i = 5; i < 9; ++i) huge[static_cast<size_t>(i)] = '\xff';
  Value out;
  EXPECT_FALSE(Deserialize(huge, &out));
  // A wrong (smaller) size is refused as well, and so is damaged data.
  std::string wrong = stream;
  wrong[5] = static_cast<char>(static_cast<uint8_t>(wrong[5]) - 1);
  EXPECT_FALSE(Deserialize(wrong, &out));
  std::string damaged = stream;
  damaged[12] = static_cast<char>(damaged[12] ^ 0x55);
  EXPECT_FALSE(Deserialize(damaged, &out));
}

}  // namespace
}  // namespace rilo::runtime::lib
