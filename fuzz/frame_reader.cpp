// Fuzz target: the server's frame reading path on hostile bytes. The first input byte picks the
// connection state (no codec, codec, codec with a traffic key; compression level); the rest is
// a byte stream cut into frames by their headers, each decoded by the traffic codec as the
// connection thread does, and the decoded text then read as a run of packed values.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/packed_value.h"
#include "common/traffic_codec.h"

namespace {

constexpr uint32_t kLimit = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rilo::common;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  CODECSTRU* codec = (mode & 3) ? rilo_CodecNew(int(mode >> 4) % 16) : nullptr;
  if ((mode & 3) == 2) rilo_CodecSetKey(codec, reinterpret_cast<const uint8_t*>("fuzz key"), 8);
  OwnedBuffer recv(kStdBufferLen), target;
  size_t pos = 0;
  while (pos + 4 <= size) {
    FrameHeader h;
    const FrameVerdict v = ParseFrameHeader(data + pos, codec != nullptr, kLimit, &h);
    pos += 4;
    if (v != FrameVerdict::kOk) break;
    if (h.length > size - pos) break;  // a truncated frame ends the connection
    BufferGrow(&recv.p, &recv.len, h.length);
    std::memcpy(recv.p, data + pos, h.length);
    pos += h.length;
    uint32_t n = h.length;
    if (codec && (h.compressed || codec->pCryptKey))
      n = rilo_CodecDecode(codec, &recv.p, h.length, &recv.len, h.compressed, kLimit);
    recv.p[n] = 0;
    // Read the decoded text as packed values until one does not fit.
    uint8_t* v_at = recv.p;
    uint8_t* end = recv.p + n;
    while (v_at < end) {
      UnpackedValue u = UnpackValue(v_at, end, &target.p, &target.len, kLimit);
      if (u.data == nullptr || u.consumed == 0) break;
      v_at += u.consumed;
    }
  }
  rilo_CodecFree(codec);
  return 0;
}
