/*
 * Opens with O_NOATIME first and repeats without it only on EPERM; other failures return at once.
 */
#include "runtime/io/os_open.h"

#include <fcntl.h>

#include <cerrno>

namespace rilo::runtime::io {

int OpenWithoutAccessTimes(const char* path, int flags, mode_t mode) {
  int fd = ::open(path, flags | O_NOATIME, mode);
  if (fd < 0 && errno == EPERM) fd = ::open(path, flags, mode);  // not the file's owner
  return fd;
}

}  // namespace rilo::runtime::io
