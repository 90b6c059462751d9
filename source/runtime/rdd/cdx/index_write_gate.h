// One gate per index file for the writers of this process. A writer passes it before it takes
// the file's write lock bytes and leaves it after releasing them, so that the writers of the
// process queue in user space and a released write lock wakes one of them, instead of every
// waiter of the file in the kernel's lock wait. Other programs still meet only the lock bytes,
// and a writer of this process still takes them, so nothing changes for them.
// Owns: the gates, each alive while some handle holds it. Threads: any. Layer: rdd drivers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace rilo::runtime::index {

// The gate of the file with this device and inode number.
std::shared_ptr<std::mutex> IndexWriteGate(uint64_t dev, uint64_t ino);

}  // namespace rilo::runtime::index
