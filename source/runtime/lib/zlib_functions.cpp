// Compression and checksums: HB_ZCOMPRESS, HB_ZUNCOMPRESS, HB_ZCOMPRESSBOUND (zlib format),
// HB_CRC32, HB_ADLER32 and HB_MD5.
//
// Decompression never produces more than kMaxStringBytes: a small hostile stream cannot make
// the server allocate without bound.
#include <nettle/md5.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

// Compresses in one call, since the buffer is sized for the worst case beforehand. A non-string
// argument is an argument error, while a zlib failure answers a default Value. The level is the
// fourth argument.
Value FnZCompress(CallArgs a) {
  if (!a[0].IsString()) return ArgError(a, 3012);
  std::string_view in = a[0].Str();
  int level = a[3].IsNumeric() ? static_cast<int>(IntArg(a[3], Z_DEFAULT_COMPRESSION))
                               : Z_DEFAULT_COMPRESSION;
  // Z_DEFAULT_COMPRESSION is -1, so -1 to 9 pass and 0 (store only) is kept; 12 or -5 falls back
  // to the default.
  if (level < Z_DEFAULT_COMPRESSION || level > 9) level = Z_DEFAULT_COMPRESSION;
  // size goes in as the buffer's capacity and comes back as the compressed length, which the
  // resize below relies on.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  int rc =
      compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()), level);
  if (rc != Z_OK) return Value();
  out.resize(size);
  return Value::String(out);
}

// Inflates a zlib stream; false on a damaged stream or when the result would pass the cap.
bool Inflate(std::string_view in, size_t hint, std::string* out) {
  // Zeroed fields matter: null allocator hooks make zlib use its own, and inflateInit reads
  // next_in.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  // The hint only sets the first buffer size, so a wrong one costs extra rounds, not a wrong
  // result. Without a usable hint, 100 input bytes start with 464.
  size_t chunk = hint > 0 && hint <= kMaxStringBytes ? hint : (in.size() * 4 + 64);
  int rc = Z_OK;
  out->clear();
  while (rc != Z_STREAM_END) {
    size_t have = out->size();
    // At the cap with the stream still open, rc is Z_OK, so the function answers false.
    if (have >= kMaxStringBytes) break;
    size_t grow = std::min(chunk, kMaxStringBytes - have);
    out->resize(have + grow);
    zs.next_out = reinterpret_cast<Bytef*>(out->data() + have);
    zs.avail_out = static_cast<uInt>(grow);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts off the part of the buffer that inflate left unused, so the next round appends directly
    // after real data.
    out->resize(have + grow - zs.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // With room left and no input, another call could add nothing. A full buffer goes round again,
    // because zlib may still hold pending output.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated input
    // Doubles the output each round: 464, 928, 1856 and so on.
    chunk = out->size() > 0 ? out->size() : chunk;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

Value FnZUncompress(CallArgs a) {
  if (!a[0].IsString()) return ArgError(a, 3012);
  // Negative hints become 0, meaning no hint, before the cast could turn them into huge sizes.
  size_t hint = a[1].IsNumeric() ? static_cast<size_t>(std::max<int64_t>(0, IntArg(a[1], 0))) : 0;
  std::string out;
  if (!Inflate(a[0].Str(), hint, &out)) return Value();
  return Value::String(out);
}

Value FnZCompressBound(CallArgs a) {
  int64_t n = a[0].IsString() ? static_cast<int64_t>(a[0].StrLen()) : IntArg(a[0], 0);
  if (n < 0) n = 0;
  return Value::Integer(static_cast<int64_t>(compressBound(static_cast<uLong>(n))));
}

Value FnCrc32(CallArgs a) {
  if (!a[0].IsString()) return Value::Integer(0);
  // A previous result passed as the start value continues that checksum over the next piece of
  // data. The mask keeps the low 32 bits, so -1 becomes 0xFFFFFFFF.
  uLong start = a[1].IsNumeric() ? static_cast<uLong>(IntArg(a[1], 0) & 0xFFFFFFFF) : 0;
  std::string_view s = a[0].Str();
  uLong c = crc32(start, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  return Value::Integer(static_cast<int64_t>(c));
}

Value FnAdler32(CallArgs a) {
  if (!a[0].IsString()) return Value::Integer(0);
  // Adler-32 starts from 1, not 0 as CRC-32 does.
  uLong start = a[1].IsNumeric() ? static_cast<uLong>(IntArg(a[1], 1) & 0xFFFFFFFF) : 1;
  std::string_view s = a[0].Str();
  uLong c = adler32(start, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  return Value::Integer(static_cast<int64_t>(c));
}

Value FnMd5(CallArgs a) {
  if (!a[0].IsString()) return Value::String("");
  std::string_view s = a[0].Str();
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, s.size(), reinterpret_cast<const uint8_t*>(s.data()));
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  // Only an explicit false selects the 16 raw bytes; otherwise the digest becomes 32 lower-case
  // hex digits, 0x3F giving "3f".
  if (a[1].IsLogical() && !a[1].AsLogical()) {
    return Value::String(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return Value::String(out);
}

constexpr FunctionDef kZlibFunctions[] = {
    {"HB_ZCOMPRESS", FnZCompress, 0},
    {"HB_ZUNCOMPRESS", FnZUncompress, 0},
    {"HB_ZCOMPRESSBOUND", FnZCompressBound, 0},
    {"HB_CRC32", FnCrc32, 0},
    {"HB_ADLER32", FnAdler32, 0},
    {"HB_MD5", FnMd5, 0},
};

}  // namespace

void RegisterZlibFunctions(FunctionTable& table) { RegisterAll(table, kZlibFunctions); }

}  // namespace rilo::runtime::lib
