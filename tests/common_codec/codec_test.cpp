/*
 * Checks the codec that turns a text into a frame, by compression, encryption or both, and the
 * packed values that carry their own length. A frame is a 4-byte header and a body; the header's
 * top bit marks compression and the rest is the body length. Round trips use a sending and a
 * receiving codec with the same level and key, and with a key the frames must be decoded in the
 * order they were encoded. The other tests build bodies and values by hand with wrong lengths or
 * damaged blocks, and expect an empty result.
 */
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/packed_value.h"
#include "common/traffic_codec.h"

namespace rilo::common {
namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A given length and seed always produce the same text, so a failing case can be repeated. The
// alphabet has 13 characters.
std::string Text(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = "abcdefgh;1234"[rng() % 13];  // compressible, not trivially
  return s;
}

// The two ends of a connection. Each codec has its own chain, so a frame made by tx has to be
// decoded by rx exactly once and in order. The pair owns both codecs and frees them.
struct CodecPair {
  CODECSTRU* tx;
  CODECSTRU* rx;
  CodecPair(int level, const std::string& key)
      : tx(rilo_CodecNew(level)), rx(rilo_CodecNew(level)) {
    // With an empty key rilo_CodecSetKey is not called at all, which leaves both codecs without
    // encryption.
    if (!key.empty()) {
      rilo_CodecSetKey(tx, reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()));
      rilo_CodecSetKey(rx, reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()));
    }
  }
  ~CodecPair() {
    rilo_CodecFree(tx);
    rilo_CodecFree(rx);
  }
  // Encodes on tx, decodes the frame on rx; returns the plain text and the header seen.
  std::string RoundTrip(const std::string& text, uint32_t* header = nullptr) {
    OwnedBuffer send(kStdBufferLen), recv(kStdBufferLen);
    // The buffer pointer and its capacity go in by address, because both change when the buffer
    // has to grow for a long text.
    const uint32_t total = rilo_CodecEncode(tx, &send.p, uint32_t(text.size()), &send.len,
                                            reinterpret_cast<const uint8_t*>(text.data()));
    if (total == 0) return {};
    FrameHeader h;
    // EXPECT is used rather than ASSERT, since ASSERT returns without a value and this method
    // returns a string.
    EXPECT_EQ(ParseFrameHeader(send.p, true, 1u << 30, &h), FrameVerdict::kOk);
    EXPECT_EQ(h.length + 4, total);
    if (header) *header = Le32(send.p);
    // The body can be longer than the standard buffer, so room is made before the copy. The
    // decoder gets the body without its header, and learns from h.compressed what the top bit
    // said.
    BufferGrow(&recv.p, &recv.len, h.length);
    std::memcpy(recv.p, send.p + 4, h.length);
    const uint32_t n = rilo_CodecDecode(rx, &recv.p, h.length, &recv.len, h.compressed, 1u << 30);
    return std::string(reinterpret_cast<char*>(recv.p), n);
  }
};

// Compression starts at 385 bytes and only at a level above 0, with or without a key: 384 bytes at
// level 1 still travel plain.
TEST(TrafficCodec, AllBodyFormsRoundTrip) {
  struct Case {
    int level;
    const char* key;
    size_t n;
    bool compressed;
  } cases[] = {
      {0, "", 1000, false},   {1, "", 384, false},   {1, "", 385, true},
      {9, "", 200000, true},  {0, "k3y", 10, false}, {0, "k3y", 1000, false},
      {1, "k3y", 384, false}, {1, "k3y", 385, true}, {15, "some longer key", 70000, true},
  };
  for (const auto& c : cases) {
    CodecPair pair(c.level, c.key);
    // Several frames in a row, so that the chain must stay in step.
    for (int round = 0; round < 3; ++round) {
      // The seeds 7, 8 and 9 give each round a different text, so a decoder returning the round
      // before would be noticed.
      const std::string text = Text(c.n, round + 7);
      uint32_t header = 0;
      EXPECT_EQ(pair.RoundTrip(text, &header), text) << c.level << c.key << c.n;
      EXPECT_EQ((header & kCompressedBit) != 0, c.compressed) << c.level << c.key << c.n;
      if (*c.key) {
        // An encrypted body consists of whole 8-byte blocks, whether or not it was compressed
        // first.
        EXPECT_EQ((header & ~kCompressedBit) % 8, 0u);
      }
    }
  }
}

TEST(TrafficCodec, EmptyTextSendsNothing) {
  CODECSTRU* c = rilo_CodecNew(1);
  OwnedBuffer buf(kStdBufferLen);
  // The text pointer may be null when the length is 0. The result 0 means that there is no frame
  // to send, not even a header.
  EXPECT_EQ(rilo_CodecEncode(c, &buf.p, 0, &buf.len, nullptr), 0u);
  rilo_CodecFree(c);
  rilo_CodecFree(nullptr);
}

TEST(TrafficCodec, SecondKeyIsIgnored) {
  CodecPair pair(0, "first");
  // Only tx is given the second key. If it took effect, rx, still on "first", could not recover
  // the text.
  rilo_CodecSetKey(pair.tx, reinterpret_cast<const uint8_t*>("second"), 6);
  EXPECT_EQ(pair.RoundTrip("hello"), "hello");
}

// A compressed body built by hand: LZ4 block, then the announced plain length.
std::vector<uint8_t> CompressedBody(const std::string& text, uint32_t announced) {
  std::vector<uint8_t> body(LZ4_compressBound(int(text.size())) + 4);
  // The last 4 bytes of the vector are withheld from the compressor, as they are kept for the
  // announced length.
  int c = LZ4_compress_default(text.data(), reinterpret_cast<char*>(body.data()), int(text.size()),
                               int(body.size()) - 4);
  body.resize(c + 4);
  std::memcpy(body.data() + c, &announced, 4);
  return body;
}

// Runs one body through a buffer of its own and returns the plain length, 0 for a refused body. In
// both cases a zero byte must stand right behind the result, so a caller may read it as a C
// string.
uint32_t Decode(CODECSTRU* c, std::vector<uint8_t> body, bool compressed, uint32_t limit,
                std::string* out = nullptr) {
  OwnedBuffer buf(kStdBufferLen);
  BufferGrow(&buf.p, &buf.len, uint32_t(body.size()));
  // The data pointer of an empty vector may be null, which memcpy must not be given even for zero
  // bytes.
  if (!body.empty()) std::memcpy(buf.p, body.data(), body.size());
  const uint32_t n =
      rilo_CodecDecode(c, &buf.p, uint32_t(body.size()), &buf.len, compressed, limit);
  if (out) out->assign(reinterpret_cast<char*>(buf.p), n);
  EXPECT_EQ(buf.p[n], 0);
  return n;
}

TEST(TrafficCodec, HostileCompressedBodies) {
  CODECSTRU* c = rilo_CodecNew(0);
  const std::string text = Text(5000);
  std::string out;
  EXPECT_EQ(Decode(c, CompressedBody(text, 5000), true, 1 << 20, &out), 5000u);
  EXPECT_EQ(out, text);
  // The announced length decides the allocation: above the limit it fails before any.
  EXPECT_EQ(Decode(c, CompressedBody(text, 0xFFFFFFFFu), true, 1 << 20), 0u);
  // One byte above the limit is refused just as the largest possible length is.
  EXPECT_EQ(Decode(c, CompressedBody(text, (1 << 20) + 1), true, 1 << 20), 0u);
  EXPECT_EQ(Decode(c, CompressedBody(text, 0), true, 1 << 20), 0u);
  // A length that does not match what the block holds.
  EXPECT_EQ(Decode(c, CompressedBody(text, 4999), true, 1 << 20), 0u);
  // The announced length has to match exactly: one too many fails like one too few.
  EXPECT_EQ(Decode(c, CompressedBody(text, 5001), true, 1 << 20), 0u);
  EXPECT_NE(c->iErr, 0);
  // Payloads of 4 bytes or fewer, and corrupt blocks.
  EXPECT_EQ(Decode(c, {1, 2, 3, 4}, true, 1 << 20), 0u);
  auto body = CompressedBody(text, 5000);
  // The loop stops short of the last 4 bytes. The announced length stays correct, so the refusal
  // must come from the damaged block.
  for (size_t i = 0; i + 4 < body.size(); i += 3) body[i] ^= 0x5A;
  EXPECT_EQ(Decode(c, body, true, 1 << 20), 0u);
  rilo_CodecFree(c);
}

TEST(TrafficCodec, KeyedBodyWithBadLengthIsEmpty) {
  CodecPair pair(0, "key");
  // Twelve bytes are no whole number of cipher blocks, so decryption yields nothing, whatever the
  // compression flag says.
  EXPECT_EQ(Decode(pair.rx, std::vector<uint8_t>(12, 7), false, 1 << 20), 0u);
  EXPECT_EQ(Decode(pair.rx, std::vector<uint8_t>(12, 7), true, 1 << 20), 0u);
}

// The top bit is a flag only when a codec is in use: 0x80000010 is then a compressed body of 16
// bytes, and otherwise a length far above the limit of 4096. The limit itself is still accepted.
// Length and flag are filled in for every verdict, including the refusals.
TEST(FrameHeader, Verdicts) {
  struct Case {
    uint32_t raw;
    bool codec;
    FrameVerdict verdict;
    uint32_t length;
    bool compressed;
  } cases[] = {
      {0, false, FrameVerdict::kEmpty, 0, false},
      {10, false, FrameVerdict::kOk, 10, false},
      {4096, false, FrameVerdict::kOk, 4096, false},
      {4097, false, FrameVerdict::kTooBig, 4097, false},
      {0x80000010u, false, FrameVerdict::kTooBig, 0x80000010u, false},
      {0x80000010u, true, FrameVerdict::kOk, 0x10, true},
      {0x80000000u, true, FrameVerdict::kEmpty, 0, true},
  };
  for (const auto& c : cases) {
    uint8_t h[4];
    std::memcpy(h, &c.raw, 4);
    FrameHeader fh;
    EXPECT_EQ(ParseFrameHeader(h, c.codec, 4096, &fh), c.verdict) << c.raw;
    EXPECT_EQ(fh.length, c.length);
    EXPECT_EQ(fh.compressed, c.compressed);
  }
}

// A value is compressed from 513 bytes on, and only if the caller allows it.
TEST(PackedValue, CompressionRuleAndRoundTrip) {
  struct Case {
    uint32_t n;
    bool allow;
    bool compressed;
  } cases[] = {{0, true, false},    {512, true, false},  {513, true, true},
               {513, false, false}, {70000, true, true}, {70000, false, false}};
  for (const auto& c : cases) {
    const std::string value = Text(c.n, c.n);
    OwnedBuffer buf;
    // An odd offset shows that a value can start anywhere in the buffer, not just at its beginning
    // or on a 4-byte boundary.
    const uint32_t pos = 3;
    const uint32_t written = PackValue(
        &buf.p, &buf.len, pos, reinterpret_cast<const uint8_t*>(value.data()), c.n, c.allow);
    // The capacity grows in steps of 65535 bytes.
    EXPECT_EQ(buf.len % 65535, 0u);
    EXPECT_EQ((Le32(buf.p + pos) & kCompressedBit) != 0, c.compressed) << c.n;
    OwnedBuffer target;
    UnpackedValue v =
        UnpackValue(buf.p + pos, buf.p + pos + written, &target.p, &target.len, 1 << 20);
    ASSERT_NE(v.data, nullptr) << c.n;
    EXPECT_EQ(v.consumed, written);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data), v.length), value);
    EXPECT_EQ(v.data[v.length], 0);
  }
}

TEST(PackedValue, LengthsCheckedAgainstReceivedBytes) {
  const std::string value = Text(2000);
  OwnedBuffer buf;
  const uint32_t written =
      PackValue(&buf.p, &buf.len, 0, reinterpret_cast<const uint8_t*>(value.data()), 2000, true);
  OwnedBuffer target;
  // Every truncation of a compressed value is refused.
  for (uint32_t cut = 0; cut < written; cut += 97)
    EXPECT_EQ(UnpackValue(buf.p, buf.p + cut, &target.p, &target.len, 1 << 20).data, nullptr)
        << cut;
  // The loop moves in steps of 97 and can miss the last cut, so a value one byte short is tried
  // separately.
  EXPECT_EQ(UnpackValue(buf.p, buf.p + written - 1, &target.p, &target.len, 1 << 20).data, nullptr);
  // The announced plain length is bounded.
  EXPECT_EQ(UnpackValue(buf.p, buf.p + written, &target.p, &target.len, 1999).data, nullptr);
  // A plain value whose length runs past the received bytes.
  uint8_t plain[12] = {9, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  // The length says 9 but only 8 bytes follow it; with 8 the same bytes are accepted below.
  EXPECT_EQ(UnpackValue(plain, plain + 12, &target.p, &target.len, 1 << 20).data, nullptr);
  plain[0] = 8;
  // The thirteenth byte leaves room for the zero that stands behind an unpacked value.
  uint8_t big[13];
  std::memcpy(big, plain, 12);
  auto v = UnpackValue(big, big + 12, &target.p, &target.len, 1 << 20);
  ASSERT_NE(v.data, nullptr);
  EXPECT_EQ(v.length, 8u);
  // A compressed value whose stored block length disagrees with its header.
  uint32_t h = Le32(buf.p);
  std::vector<uint8_t> bad(buf.p, buf.p + written + 1);
  // The header's length is the block length plus 8, and the block starts behind the 4-byte header,
  // so the stored block length lies at 4 + c. It is set one too low while everything else stays
  // intact.
  uint32_t c = (h & ~kCompressedBit) - 8;
  uint32_t wrong = c - 1;
  std::memcpy(bad.data() + 4 + c, &wrong, 4);
  EXPECT_EQ(UnpackValue(bad.data(), bad.data() + written, &target.p, &target.len, 1 << 20).data,
            nullptr);
}

}  // namespace
}  // namespace rilo::common
