// Source-input stack: nested files and text buffers read one character at a
// time, with push-back and line/column tracking for messages.
#include "srcinp.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "emi.h"
#include "ntbl.h"

namespace {

const int LINE_FIRST_SIZE = 256;
const int LINE_SLACK = 8;  // room kept beyond the column
const int UBUF_FIRST_SIZE = 16;

}  // namespace

// One source on the stack. Popping leaves its position and line buffers in place, so the getters
// can still read level 0 once the stack is empty, and a later push at the same depth reuses the
// buffers.
struct SRC_LEVEL {
    int nameid;  // source name in the name table
    int stype;   // SRC_FILE, SRC_BUF, SRC_NCBUF
    FILE *file;
    const char *buf;
    int nextc;  // index of the buffer's next character
    int utop;   // pushed-back characters: indices ubase + 1 .. utop
    int ubase;
    int line;
    int column;
    int nlcol;   // column at the end of the previous line
    int tabcol;  // column before the last tab
    char *prevline;
    char *curline;
    int linesize;  // size of each line buffer
};

// The struct itself, the line buffers and ubuf are all allocated from mtx and given up together
// when it is closed. FILE handles are not, so srcinp_pop has to close them.
struct SRC {
    MTXID mtx;
    NTBL *names;
    char *ubuf;
    int ubufsize;
    int stp;        // current level, -1 when empty
    int firstname;  // name id of the first level's source
    SRC_LEVEL levels[SRC_MAX_LEVELS];
    uint32_t signature;
};

// Consistency checks of states that only the engine's own code produces.
#define SRC_CHECK(cond, text)                                   \
    do {                                                        \
        if (!(cond)) mtx_assert_fail(text, __FILE__, __LINE__); \
    } while (0)
// Needs a variable named src in scope and stp >= 0.
#define CSRC (src->levels[src->stp])

namespace {

// Runs first in each srcinp_ function that takes an SRC, before any other field is read.
void check(const SRC *src) {
    if (src == nullptr || src->signature != SRC_SIGNATURE)
        mtx_assert_fail("src->signature == SRC_SIGNATURE", __FILE__, __LINE__);
}

// The level that the getters describe: the current one, level 0 when empty.
const SRC_LEVEL &shown(const SRC *src) {
    return src->levels[src->stp >= 0 ? src->stp : 0];
}

// Makes both line buffers hold the column plus the slack; false when memory
// runs out (the buffers stay as they were).
bool line_room(MTXID mtx, SRC_LEVEL &l, int column) {
    // Column 247 needs 256 bytes and fits the first size; column 248 needs 257, so the buffers
    // grow to 256 + 128 = 384.
    long need = (long)column + LINE_SLACK + 1;
    if (l.curline != nullptr && need <= l.linesize) return true;
    long size = l.curline == nullptr ? LINE_FIRST_SIZE : l.linesize;
    while (size < need) size += size / 2;
    // linesize is an int, so growth that would pass its range falls back to the exact need.
    if (size > (long)INT_MAX) size = need;
    if (l.curline == nullptr) {
        char *cur = (char *)mtx_alloc(mtx, (unsigned)size);
        char *prev = cur != nullptr ? (char *)mtx_alloc(mtx, (unsigned)size) : nullptr;
        if (prev == nullptr) {
            if (cur != nullptr) mtx_free(mtx, cur);
            return false;
        }
        memset(cur, 0, (size_t)size);
        memset(prev, 0, (size_t)size);
        l.curline = cur;
        l.prevline = prev;
    } else {
        char *cur = (char *)mtx_realloc(mtx, l.curline, (unsigned)size);
        if (cur == nullptr) return false;
        l.curline = cur;
        char *prev = (char *)mtx_realloc(mtx, l.prevline, (unsigned)size);
        if (prev == nullptr) return false;  // the current-line buffer may stay larger
        l.prevline = prev;
        memset(cur + l.linesize, 0, (size_t)(size - l.linesize));
        memset(prev + l.linesize, 0, (size_t)(size - l.linesize));
    }
    // Raised only after both buffers have grown; a failure halfway leaves the old size, which is
    // still true of both.
    l.linesize = (int)size;
    return true;
}

void terminate_line(SRC_LEVEL &l) {
    // The column can run past the buffers when line_room failed in track; the test then skips the
    // write.
    if (l.column < l.linesize) l.curline[l.column] = '\0';
}

// Line, column and line texts after reading chr.
void track(SRC *src, SRC_LEVEL &l, char chr) {
    if (chr == '\t') {
        l.tabcol = l.column;
        // Moves to the next multiple of 8: column 10 gives 10 - 2 + 8 = 16, and column 8 also
        // gives 16. A stop beyond SRC_MAX_COLUMN leaves the column where it is.
        int next = l.column - l.column % 8 + 8;
        if (next > SRC_MAX_COLUMN) next = l.column;
        // The tab is stored as spaces, so an index in the line text equals a column. Without
        // memory the text is lost but the column still advances.
        if (line_room(src->mtx, l, next)) memset(l.curline + l.column, ' ', (size_t)(next - l.column));
        l.column = next;
    } else if (chr == '\n') {
        l.line++;
        // The old column and text are saved before the reset, because untrack needs both to step
        // back over this newline. terminate_line then empties curline at column 0.
        l.nlcol = l.column;
        memcpy(l.prevline, l.curline, strlen(l.curline) + 1);
        l.column = 0;
    } else {
        // Characters beyond SRC_MAX_COLUMN are still delivered to the reader, but neither stored
        // nor counted.
        if (l.column < SRC_MAX_COLUMN) {
            if (line_room(src->mtx, l, l.column + 1)) l.curline[l.column] = chr;
            l.column++;
        }
    }
    terminate_line(l);
}

// Line, column and line texts before chr was read.
void untrack(SRC *src, SRC_LEVEL &l, char chr) {
    if (chr == '\t') {
        l.column = l.tabcol;
    } else if (chr == '\n') {
        l.line--;
        l.column = l.nlcol;
        memcpy(l.curline, l.prevline, strlen(l.prevline) + 1);
    } else if (l.column > 0) {
        l.column--;
    }
    line_room(src->mtx, l, l.column);
    terminate_line(l);
}

bool valid_type(int stype) {
    return stype == SRC_FILE || stype == SRC_BUF || stype == SRC_NCBUF;
}

}  // namespace

SRC *srcinp_create(int stype, const char *name, const char *srcname, int line, int column, MTXID parent) {
    // Checked first: the open below may hand out a closed parent's id again.
    if (parent != MTXID_BAD && !mtx_check(parent)) return nullptr;
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD && !mtx_set_parent(parent, mtx)) {
        mtx_close(mtx);
        return nullptr;
    }
    SRC *src = (SRC *)mtx_alloc(mtx, sizeof(SRC));
    if (src == nullptr) {
        mtx_close(mtx);
        return nullptr;
    }
    // The zeroed levels matter: line_room takes a null curline as "not allocated yet", and
    // srcinp_pop closes only a non-null file.
    memset(src, 0, sizeof(SRC));
    src->mtx = mtx;
    src->stp = -1;
    src->names = ntbl_create(mtx);
    if (src->names == nullptr) {
        mtx_close(mtx);
        return nullptr;
    }
    // Must be set before srcinp_push, which checks it.
    src->signature = SRC_SIGNATURE;
    if (!srcinp_push(src, stype, name, srcname, line, column)) {
        srcinp_destroy(src);
        return nullptr;
    }
    return src;
}

int srcinp_push(SRC *src, int stype, const char *name, const char *srcname, int line, int column) {
    check(src);
    if (!valid_type(stype) || name == nullptr || column < 0 || column > SRC_MAX_COLUMN) {
        errno = EINVAL;
        return 0;
    }
    // The steps that can fail come before stp changes, so after a failed push the current level
    // goes on being read as before.
    int lv = src->stp + 1;
    if (lv >= SRC_MAX_LEVELS) {
        EMI(2, EMI_SRC_NESTING);
        return 0;
    }
    int nameid;
    if ((srcname == nullptr || *srcname == '\0') && lv > 0) {
        // A nested source without a name of its own is reported under the first level's name.
        nameid = src->firstname;
    } else {
        nameid = ntbl_add(src->names, srcname != nullptr ? srcname : "", 0);
        if (nameid == 0) {
            errno = ENOMEM;
            return 0;
        }
    }

    SRC_LEVEL &l = src->levels[lv];
    if (!line_room(src->mtx, l, column)) {
        errno = ENOMEM;
        return 0;
    }
    FILE *file = nullptr;
    if (stype == SRC_FILE) {
        // Opened last, so no later failure has to close it. The "e" flag keeps the descriptor from
        // being inherited across exec.
        file = fopen(name, "re");
        if (file == nullptr) {
            EMI(2, EMI_SRC_OPEN, name);
            return 0;
        }
    }
    l.nameid = nameid;
    l.stype = stype;
    l.file = file;
    // The text is read in place, not copied: the caller must keep it alive and NUL-terminated
    // until the level is popped.
    l.buf = stype == SRC_FILE ? nullptr : name;
    l.nextc = 0;
    // Starts the new slice just above what the level below still has pending. If level 0 holds
    // characters at indices 0 and 1, its utop is 1 and level 1 writes from index 2, leaving them
    // intact.
    l.utop = l.ubase = lv == 0 ? -1 : src->levels[lv - 1].utop;
    l.line = line;
    l.column = column;
    l.nlcol = 0;
    l.tabcol = 0;
    l.curline[0] = '\0';
    l.prevline[0] = '\0';
    if (lv == 0) src->firstname = nameid;
    src->stp = lv;
    return 1;
}

int srcinp_pop(SRC *src) {
    check(src);
    if (src->stp < 0) {
        errno = EINVAL;
        return 0;
    }
    if (CSRC.file != nullptr) {
        fclose(CSRC.file);
        CSRC.file = nullptr;
    }
    // Characters still pushed back on this level are dropped with it, since the level below has
    // its own utop.
    src->stp--;
    return 1;
}

int srcinp_destroy(SRC *src) {
    check(src);
    while (src->stp >= 0) srcinp_pop(src);
    // Cleared before the close, because src lives in the memory that mtx_close gives up.
    src->signature = 0;
    mtx_close(src->mtx);
    return 1;
}

// Serves pushed-back characters first, then the source. A level is popped only by the read that
// finds its end, so the last character of a nested source can still be pushed back onto its own
// level. Reading then continues in the level below, and 0 means the stack is empty.
int srcinp_getc(SRC *src) {
    check(src);
    for (;;) {
        if (src->stp < 0) return 0;
        SRC_LEVEL &l = CSRC;
        char chr;
        if (l.utop > l.ubase) {
            SRC_CHECK(src->ubuf != nullptr, "src->ubuf != NIL(char)");
            // Taken from the top down, so the character pushed back last is read first.
            chr = src->ubuf[l.utop--];
        } else if (l.stype == SRC_FILE) {
            SRC_CHECK(CSRC.file != nullptr, "CSRC.file != NIL(FILE)");
            int c = getc(l.file);
            if (c == EOF) {
                srcinp_pop(src);
                continue;
            }
            chr = (char)c;
        } else {
            SRC_CHECK(CSRC.stype == SRC_BUF || CSRC.stype == SRC_NCBUF,
                      "CSRC.stype == SRC_BUF || CSRC.stype == SRC_NCBUF");
            SRC_CHECK(CSRC.buf != nullptr && CSRC.nextc >= 0, "CSRC.buf != NIL(char) &&CSRC.nextc >= 0");
            chr = l.buf[l.nextc];
            if (chr == '\0') {
                srcinp_pop(src);
                continue;
            }
            l.nextc++;
        }
        if (chr == '\0') continue;  // NUL bytes of a file
        track(src, l, chr);
        // The cast keeps bytes above 127 positive: 0xFF comes back as 255 and not as -1 where char
        // is signed.
        return (unsigned char)chr;
    }
}

// The character goes to the current level, and its line, column and text are stepped back as if it
// had not been read. Failures return 0 before the level changes.
int srcinp_ungetc(SRC *src, int chr) {
    check(src);
    if (src->stp < 0) return 0;
    // NUL cannot be pushed back, since srcinp_getc skips it and returns 0 for the end of input.
    SRC_CHECK(src->stp < 0 || (char)chr != '\0', "src->stp < 0 || chr != '\\0'");
    SRC_LEVEL &l = CSRC;
    if (src->ubuf == nullptr) {
        src->ubuf = (char *)mtx_alloc(src->mtx, UBUF_FIRST_SIZE);
        if (src->ubuf == nullptr) return 0;
        src->ubufsize = UBUF_FIRST_SIZE;
    } else if (l.utop + 1 >= src->ubufsize) {
        // Keeps size + size / 2 within int.
        if (src->ubufsize > INT_MAX / 3 * 2) return 0;
        int size = src->ubufsize + src->ubufsize / 2;
        char *b = (char *)mtx_realloc(src->mtx, src->ubuf, (unsigned)size);
        if (b == nullptr) return 0;
        src->ubuf = b;
        src->ubufsize = size;
    }
    src->ubuf[++l.utop] = (char)chr;
    untrack(src, l, (char)chr);
    return 1;
}

int srcinp_set_line(SRC *src, int line) {
    check(src);
    if (src->stp < 0) {
        errno = EINVAL;
        return 0;
    }
    CSRC.line = line;
    return 1;
}

int srcinp_set_column(SRC *src, int column) {
    check(src);
    if (src->stp < 0 || column < 0 || column > SRC_MAX_COLUMN) {
        errno = EINVAL;
        return 0;
    }
    // Room is made first, so the column stays unchanged when memory runs out.
    if (!line_room(src->mtx, CSRC, column)) {
        errno = ENOMEM;
        return 0;
    }
    CSRC.column = column;
    return 1;
}

int srcinp_get_line(SRC *src) {
    check(src);
    return shown(src).line;
}

int srcinp_get_column(SRC *src) {
    check(src);
    return shown(src).column;
}

int srcinp_get_fileid(SRC *src) {
    check(src);
    return shown(src).nameid;
}

// Points into the live buffer: later reads and push-backs change the text, and growth may move it,
// so copy it to keep it.
const char *srcinp_get_linetext(SRC *src) {
    check(src);
    const char *t = shown(src).curline;
    return t != nullptr ? t : "";
}

const char *srcinp_get_prevtext(SRC *src) {
    check(src);
    const char *t = shown(src).prevline;
    return t != nullptr ? t : "";
}

const char *srcinp_get_filename(SRC *src) {
    check(src);
    return srcinp_fileid_name(src, shown(src).nameid);
}

// Also serves ids from levels already popped, as popping removes no names; an id that is not found
// gives null.
const char *srcinp_fileid_name(SRC *src, int id) {
    check(src);
    const char *name = nullptr;
    if (!ntbl_get_by_id(src->names, id, &name, nullptr)) return nullptr;
    return name;
}

// The first source is level 0, and -1 means everything has been read or popped.
int srcinp_get_level(SRC *src) {
    check(src);
    return src->stp;
}
