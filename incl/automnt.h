// Automount prefix: a configured path prefix (AUTOMOUNT_FIX) removed from the
// front of paths such as the current directory.
#pragma once

// Sets the prefix: NULL or "" gives none; otherwise the text with a '/'
// appended unless it ends with one. Returns the prefix ("" for none); a text
// over 512 characters is refused: no prefix, NULL with errno ENAMETOOLONG.
const char *automnt_set_prefix(const char *text);
// The path without the prefix (its closing '/' kept), or the path itself.
// The prefix comes from AUTOMOUNT_FIX on first use unless set before.
const char *automnt_fix(const char *path);
