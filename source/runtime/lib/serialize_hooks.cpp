// The zlib side of the value serializer: the item layer has no zlib, so the library installs
// the compression of serialized streams (flag COMPRESS, tag 2A) when it registers itself.
//
// A stream's original size comes from its header, which a peer controls: sizes beyond
// kMaxStringBytes are refused before anything is allocated.
#include <zlib.h>

#include <mutex>
#include <string>

#include "runtime/item/serialize.h"
#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

bool CompressStream(std::string_view in, std::string* out) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  out->assign(size, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out->data()), &size,
                     reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                     Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return false;
  out->resize(size);
  return true;
}

bool InflateStream(std::string_view in, size_t size, std::string* out) {
  if (size > kMaxStringBytes) return false;
  out->assign(size, '\0');
  uLongf got = static_cast<uLongf>(size);
  int rc = uncompress(reinterpret_cast<Bytef*>(out->data()), &got,
                      reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()));
  if (rc != Z_OK || got != size) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace

void InstallSerializeCompression() {
  static std::once_flag once;
  std::call_once(once, [] {
    SerializeCompression hooks;
    hooks.compress = &CompressStream;
    hooks.inflate = &InflateStream;
    SetSerializeCompression(hooks);
  });
}

}  // namespace rilo::runtime::lib
