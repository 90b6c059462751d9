// Raw file-handle functions (FSEEK, FREAD, FREADSTR, HB_FREADLEN, FWRITE, FCLOSE, HB_FEOF,
// FERROR) and the per-thread last file error they and the server's file functions share.
// Owns: nothing (the handles belong to whoever opened them).  Threads: the error code is per
// thread.  Layer: runtime/lib.  Every function here is unreachable from client text.
#pragma once

namespace rilo::runtime::lib {

// FERROR(): the DOS-style code of the calling thread's last file operation (0 = success).
int FileError() noexcept;
void SetFileError(int dos_code) noexcept;

}  // namespace rilo::runtime::lib
