// Batched positional reads through a submission ring of the kernel (io_uring, reached by its
// system calls). Reads of a page-cached file cost mostly the system call around them: a ring
// hands the kernel many reads at once and takes one call for all of them.
//
// Each thread that asks gets its own small ring, set up at its first batch and closed when
// the thread ends. Where the kernel has no rings (too old, switched off, refused by a
// sandbox) RingRead answers false once and for all, and callers read piece by piece; so it
// does for a thread that asks while the process has used most of its descriptors.
// Owns: the calling thread's ring.  Threads: one ring per thread, never shared.
// Layer: io: includes only the standard library, the OS headers and io/.
#pragma once

#include <span>

#include "runtime/io/file.h"

namespace rilo::runtime::io {

// Most pieces handed to the kernel in one call; longer batches go in several calls.
inline constexpr size_t kRingBatch = 64;

// Reads every piece from descriptor fd. False when this thread has no ring: nothing was read
// and the caller reads the pieces itself. True when the ring ran them: *status is the first
// failure (a piece that failed has got 0), and every piece that read has its got set; a
// piece read short by the kernel before the end of the file is finished with pread.
bool RingRead(int fd, std::span<ReadPiece> pieces, IoStatus* status);

}  // namespace rilo::runtime::io
