// Glue of the FileSys module: file security of the engine's account
// (owner-only access, links never followed) and the volume query.
#include "ccg.h"
#include "plat/Security.h"

extern const CCALL_ROW CCG_FileSys[] = {
    CCG_ROW("FileSys", Fs_MakeDirSecure, FileSys_MakeDirSecure),
    CCG_ROW("FileSys", Fs_MakeFileSecure, FileSys_MakeFileSecure),
    CCG_ROW("FileSys", Fs_MakeUnsecure, FileSys_MakeUnsecure),
    CCG_ROW("FileSys", Fs_IsDirSecure, FileSys_IsDirSecure),
    CCG_ROW("FileSys", Fs_IsFileSecure, FileSys_IsFileSecure),
    CCG_ROW("FileSys", Fs_mksecuredir, FileSys_MakeSecureDir),
    CCG_ROW("FileSys", Fs_IsNTFS, Win_IsNTFS),
    CCG_END,
};
