// Masking of secrets in request texts before they reach a log, a management list, a crash
// report or a second-channel record: the password of a login ("J", field 5), the traffic key
// of "Z" (field 2), the proof of a stop request ("X", everything after it) and every field
// after the sub-command of an administration request ("A", which carries account passwords),
// and the first value of a dbinfo request ("b", field 3: table passwords travel there).
// Threads: pure function.  Layer: server/core.
#pragma once

#include <cstddef>

namespace rilo::server {

// Copies the n bytes of req into out (at most cap - 1 bytes and a zero byte), with each secret
// field replaced by "***". Both ";" and the zero bytes the splitter leaves in place separate
// fields; the copy separates them by ";". Returns the length written.
size_t rilo_MaskRequest(const char* req, size_t n, char* out, size_t cap);

}  // namespace rilo::server
