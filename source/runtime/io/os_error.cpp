/*
 * Turns an errno value into the numeric OS code the io layer reports. Several errno values share
 * one code, and an unlisted value passes through unchanged, so the result does not tell which
 * errno it came from.
 */
#include <cerrno>

#include "runtime/io/io_status.h"

namespace rilo::runtime::io {

int OsCodeFromErrno(int err) noexcept {
  switch (err) {
    case 0: return 0;
    case ENOENT: return kOsFileNotFound;
    case ENOTDIR: return kOsPathNotFound;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case ETXTBSY:
    case EPERM: return kOsAccessDenied;
    case EBADF: return kOsInvalidHandle;
    case ENOMEM: return 8;
    case EFAULT: return 9;
    case EINVAL: return kOsInvalidData;
    case EROFS: return 19;
    case ESPIPE: return 25;
    case ENOSPC:
    case EPIPE: return kOsWriteFault;
    case EEXIST: return kOsSharingViolation;
    case EAGAIN: return kOsLockViolation;
    default: return err;
  }
}

}  // namespace rilo::runtime::io
