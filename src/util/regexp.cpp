// Regular expressions: a two-pass compiler into a node program and a
// backtracking matcher that keeps its choice points on a heap stack, with a
// step budget so that no pattern or text can exhaust the C++ stack or hang.
#include "regexp.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "emi.h"

// Node opcodes.
enum {
    // A node is an opcode byte, a two-byte distance to the next node, and then the operand if the
    // opcode has one.
    END = 0,
    BOL = 1,
    EOL = 2,
    ANY = 3,
    // The operands of ANYOF, ANYBUT and EXACTLY are bytes ended by a NUL, so the matcher can use
    // the C string functions on them.
    ANYOF = 4,
    ANYBUT = 5,
    // The operand is the chain of nodes of one alternative; the next link leads to the following
    // alternative, or past the last one.
    BRANCH = 6,
    BACK = 7,
    EXACTLY = 8,
    NOTHING = 9,
    // The operand of STAR and PLUS is one node that matches a single character, so repetitions can
    // be counted without running the matcher.
    STAR = 10,
    PLUS = 11,
    OPEN = 20,   // OPEN + n, n = 1..9
    CLOSE = 30,  // CLOSE + n
};

// First byte of every program, checked before a match. The nodes therefore start at offset 1.
static const unsigned char MAGIC = 0x9c;
// Keeps every distance between two nodes within the two bytes a node has for it.
static const long REGEXP_MAX_SIZE = 32767;

// Parse flags of a piece.
enum { WORST = 0, HASWIDTH = 1, SIMPLE = 2, SPSTART = 4 };

static inline int OP(const unsigned char *p) {
    return p[0];
}
// High byte first: the bytes 1 and 4 give 260. Zero means that there is no next node.
static inline unsigned NEXT(const unsigned char *p) {
    return ((unsigned)p[1] << 8) | p[2];
}
static inline unsigned char *OPERAND(unsigned char *p) {
    return p + 3;
}
static inline const unsigned char *OPERAND(const unsigned char *p) {
    return p + 3;
}
static inline bool ISMULT(char c) {
    return c == '*' || c == '+' || c == '?';
}
// The characters that end a run of literal text in regatom.
static const char META[] = "^$.[()|?+*\\";

// The program follows the REGEXP in the same block, so freeing the REGEXP frees both.
static inline unsigned char *prog_of(REGEXP *r) {
    return reinterpret_cast<unsigned char *>(r + 1);
}

// ---------------------------------------------------------------------------
// Errors

static char regpat[101];  // first 100 characters of the latest pattern

static void set_pattern(const char *pattern) {
    size_t n = pattern ? strnlen(pattern, 100) : 0;
    if (n) memcpy(regpat, pattern, n);
    regpat[n] = '\0';
}

// Raises EMI_RE_COMPILE for the latest pattern and prints the messages raised
// since the module's own tag.
static void regerror(const char *reason) {
    std::string arg = regpat;
    arg += ": ";
    arg.append(reason, strnlen(reason, 95));
    int tag = etag_new();
    EMI(4, EMI_RE_COMPILE, arg.c_str());
    if (tag != 0) {
        emi_flush(tag);
        etag_delete(tag);
    }
}

// ---------------------------------------------------------------------------
// Compilation

static const char *regparse;  // parse position
// Starts at 1 because slot 0 stands for the whole match.
static int regnpar;           // next sub-expression number
// Only its address matters: as emit position it marks the sizing pass, and as a node pointer it
// marks a node that was not written, which the linking functions skip.
static unsigned char regdummy[3];
static unsigned char *regcode;  // emit position, or regdummy while sizing
static unsigned char *regend;   // end of the program's room
static long regsize;            // bytes counted while sizing
// Emission carries on after an overrun without writing past regend; regcomp looks at this flag
// when the parse is over.
static bool regoverrun;         // emission went past the measured size

static unsigned char *reg(int paren, int *flagp);

// Appends a node with an empty link, to be filled in later by regtail. While sizing it only counts
// the three bytes.
static unsigned char *regnode(int op) {
    unsigned char *ret = regcode;
    if (ret == regdummy) {
        regsize += 3;
        return ret;
    }
    if (regend - regcode < 3) {
        regoverrun = true;
        return regdummy;
    }
    ret[0] = (unsigned char)op;
    ret[1] = ret[2] = 0;
    regcode += 3;
    return ret;
}

static void regc(int b) {
    if (regcode == regdummy) {
        regsize++;
        return;
    }
    if (regcode >= regend) {
        regoverrun = true;
        return;
    }
    *regcode++ = (unsigned char)b;
}

// Puts a node in front of the piece at opnd, which must be the last thing emitted. Links inside
// the piece are relative distances, so they survive the shift, and opnd afterwards addresses the
// new node.
static void reginsert(int op, unsigned char *opnd) {
    if (regcode == regdummy || opnd == regdummy) {
        regsize += 3;
        return;
    }
    if (regend - regcode < 3) {
        regoverrun = true;
        return;
    }
    unsigned char *src = regcode;
    regcode += 3;
    memmove(opnd + 3, opnd, (size_t)(src - opnd));
    opnd[0] = (unsigned char)op;
    opnd[1] = opnd[2] = 0;
}

static unsigned char *regnext(unsigned char *p) {
    // Nothing is linked while sizing, so the loops that follow chains end at once.
    if (p == regdummy) return nullptr;
    unsigned off = NEXT(p);
    if (off == 0) return nullptr;
    return OP(p) == BACK ? p - off : p + off;
}

static const unsigned char *regnext(const unsigned char *p) {
    unsigned off = NEXT(p);
    if (off == 0) return nullptr;
    return OP(p) == BACK ? p - off : p + off;
}

// Links the last node of the chain at p to val.
static void regtail(unsigned char *p, unsigned char *val) {
    if (p == regdummy || val == regdummy) return;
    unsigned char *scan = p;
    for (;;) {
        unsigned char *temp = regnext(scan);
        if (!temp) break;
        scan = temp;
    }
    // The distance is stored as a positive number in both directions; the opcode BACK tells
    // regnext to subtract it.
    long offset = OP(scan) == BACK ? scan - val : val - scan;
    scan[1] = (unsigned char)((offset >> 8) & 0xff);
    scan[2] = (unsigned char)(offset & 0xff);
}

// regtail on the operand chain of a BRANCH node.
static void regoptail(unsigned char *p, unsigned char *val) {
    // reg passes every node of its chain here, including OPEN and the closing node. Only a BRANCH
    // has an operand chain to link.
    if (!p || p == regdummy || OP(p) != BRANCH) return;
    regtail(OPERAND(p), val);
}

#define FAIL(m)         \
    do {                \
        regerror(m);    \
        return nullptr; \
    } while (0)

// Parses one atom and returns its first node, or null after an error. In the flags, HASWIDTH means
// that it cannot match the empty string, SIMPLE that it is one node for one character, and SPSTART
// that it begins with a * or ? piece.
static unsigned char *regatom(int *flagp) {
    unsigned char *ret;
    int flags;
    *flagp = WORST;
    switch (*regparse++) {
        case '^':
            ret = regnode(BOL);
            break;
        case '$':
            ret = regnode(EOL);
            break;
        case '.':
            ret = regnode(ANY);
            *flagp |= HASWIDTH | SIMPLE;
            break;
        case '[': {
            if (*regparse == '^') {
                ret = regnode(ANYBUT);
                regparse++;
            } else {
                ret = regnode(ANYOF);
            }
            // A ] or - in first place is an ordinary member; otherwise the ] would close the set
            // at once. The pattern []a] matches ] or a.
            if (*regparse == ']' || *regparse == '-') regc(*regparse++);
            while (*regparse != '\0' && *regparse != ']') {
                if (*regparse == '-') {
                    regparse++;
                    // A - just before the closing bracket is a plain character as well.
                    if (*regparse == ']' || *regparse == '\0') {
                        regc('-');
                    } else {
                        // The range's first byte was emitted already.
                        int cls = (unsigned char)regparse[-2] + 1;
                        // For a-d, regparse stands on d and regparse[-2] is the a, so cls runs
                        // from b to d. Both bounds are ints, so a range ending at byte 255 still
                        // terminates.
                        int clsend = (unsigned char)regparse[0];
                        // The + 1 lets a-a through, which adds nothing more. For d-a, cls is e,
                        // which is greater than b, and the range is refused.
                        if (cls > clsend + 1) FAIL("invalid [] range");
                        for (; cls <= clsend; cls++) regc(cls);
                        regparse++;
                    }
                } else {
                    regc(*regparse++);
                }
            }
            regc('\0');
            if (*regparse != ']') FAIL("unmatched []");
            regparse++;
            *flagp |= HASWIDTH | SIMPLE;
            break;
        }
        case '(':
            ret = reg(1, &flags);
            // SIMPLE is not passed up: a group is several nodes and cannot be the operand of STAR
            // or PLUS.
            if (!ret) return nullptr;
            *flagp |= flags & (HASWIDTH | SPSTART);
            break;
        case '\0':
        case '|':
        case ')':
            FAIL("internal urp");  // the callers stop before these
        case '?':
        case '+':
        case '*':
            FAIL("?+* follows nothing");
        case '\\':
            // A backslash makes the next character literal, whatever it is; there are no letter
            // escapes, so \d matches d.
            if (*regparse == '\0') FAIL("trailing \\");
            ret = regnode(EXACTLY);
            regc(*regparse++);
            regc('\0');
            *flagp |= HASWIDTH | SIMPLE;
            break;
        default: {
            // The switch already consumed the first character of the run, so it is given back
            // before measuring.
            regparse--;
            size_t len = strcspn(regparse, META);
            if (len == 0) FAIL("internal disaster");
            char ender = regparse[len];
            // For abc* the run is 3 long and followed by an operator, so it is cut to ab, and c
            // becomes the next atom, which the * then repeats.
            if (len > 1 && ISMULT(ender)) len--;  // the operator takes the last character
            *flagp |= HASWIDTH;
            if (len == 1) *flagp |= SIMPLE;
            ret = regnode(EXACTLY);
            while (len > 0) {
                regc(*regparse++);
                len--;
            }
            regc('\0');
            break;
        }
    }
    return ret;
}

// Parses an atom and an optional *, + or ?. When an operator follows, a node is inserted before
// the atom or a loop is linked behind it, and ret stays the start of the whole piece.
static unsigned char *regpiece(int *flagp) {
    int flags;
    unsigned char *ret = regatom(&flags);
    if (!ret) return nullptr;
    char op = *regparse;
    if (!ISMULT(op)) {
        *flagp = flags;
        return ret;
    }
    // Repeating something that can match nothing could loop without moving through the text, so
    // (a*)* is refused. A ? tries its operand once at most and may take it.
    if (!(flags & HASWIDTH) && op != '?') FAIL("*+ operand could be empty");
    *flagp = (op != '+') ? (WORST | SPSTART) : (WORST | HASWIDTH);

    if (op == '*' && (flags & SIMPLE)) {
        reginsert(STAR, ret);
    } else if (op == '*') {
        // x* as BRANCH(x, BACK to the branch) BRANCH(NOTHING).
        reginsert(BRANCH, ret);
        // The end of x leads to BACK, and the next line walks that same chain to BACK and points
        // it at the first BRANCH. The order matters because regoptail links whatever node is last
        // at that moment.
        regoptail(ret, regnode(BACK));
        regoptail(ret, ret);
        regtail(ret, regnode(BRANCH));
        // Emitted directly behind the second BRANCH, this node is both its operand, the way out of
        // the loop, and the node its next link leads to.
        regtail(ret, regnode(NOTHING));
    } else if (op == '+' && (flags & SIMPLE)) {
        reginsert(PLUS, ret);
    } else if (op == '+') {
        // x+ as x BRANCH(BACK to x) BRANCH(NOTHING).
        unsigned char *next = regnode(BRANCH);
        regtail(ret, next);
        // BACK directly follows the first BRANCH and so is its operand: taking that alternative
        // runs x once more.
        regtail(regnode(BACK), ret);
        regtail(next, regnode(BRANCH));
        regtail(ret, regnode(NOTHING));
    } else {
        // x? as BRANCH(x) BRANCH(NOTHING).
        reginsert(BRANCH, ret);
        regtail(ret, regnode(BRANCH));
        unsigned char *next = regnode(NOTHING);
        regtail(ret, next);
        // The end of x must also skip the second BRANCH, so both ways meet at the NOTHING node.
        regoptail(ret, next);
    }
    regparse++;
    if (ISMULT(*regparse)) FAIL("nested *?+");
    return ret;
}

// Parses pieces up to |, ) or the end of the pattern and chains them behind one BRANCH. The first
// piece needs no link, since it sits where the operand of the BRANCH begins.
static unsigned char *regbranch(int *flagp) {
    int flags;
    *flagp = WORST;
    unsigned char *ret = regnode(BRANCH);
    unsigned char *chain = nullptr;
    while (*regparse != '\0' && *regparse != '|' && *regparse != ')') {
        unsigned char *latest = regpiece(&flags);
        // A branch has width as soon as one of its pieces has; SPSTART is taken from the first
        // piece alone.
        if (!latest) return nullptr;
        *flagp |= flags & HASWIDTH;
        if (!chain)
            *flagp |= flags & SPSTART;
        else
            regtail(chain, latest);
        chain = latest;
    }
    if (!chain) regnode(NOTHING);  // an empty branch matches the empty string
    return ret;
}

// An expression, or with paren set a parenthesised sub-expression.
static unsigned char *reg(int paren, int *flagp) {
    unsigned char *ret = nullptr;
    int parno = 0;
    int flags;
    *flagp = HASWIDTH;
    if (paren) {
        // Keeps parno below NSUBEXP, so that it fits the startp and endp arrays and the opcode
        // ranges the matcher accepts.
        if (regnpar >= NSUBEXP) FAIL("too many ()");
        parno = regnpar++;
        ret = regnode(OPEN + parno);
    }
    unsigned char *br = regbranch(&flags);
    if (!br) return nullptr;
    if (ret)
        regtail(ret, br);
    else
        ret = br;
    // One alternative that can be empty makes the whole expression possibly empty.
    if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
    *flagp |= flags & SPSTART;
    while (*regparse == '|') {
        regparse++;
        br = regbranch(&flags);
        if (!br) return nullptr;
        // Appends this alternative to the chain of BRANCH nodes, which the matcher tries from left
        // to right.
        regtail(ret, br);
        if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
        *flagp |= flags & SPSTART;
    }
    unsigned char *ender = regnode(paren ? CLOSE + parno : END);
    // Ends the chain of alternatives itself; the loop below does the same for the inside of each
    // one.
    regtail(ret, ender);
    // The last node of every alternative goes to the node after them.
    for (br = ret; br; br = regnext(br)) regoptail(br, ender);
    if (paren) {
        if (*regparse++ != ')') FAIL("unmatched ()");
    } else if (*regparse != '\0') {
        if (*regparse == ')') FAIL("unmatched ()");
        FAIL("junk on end");
    }
    return ret;
}

// Runs the same parser twice, first to count bytes and then to write them, so the block can be
// allocated at its exact size. Returns null after reporting an error; on success the caller's
// context owns the block.
REGEXP *regcomp(MTXID mtx, const char *pattern) {
    int flags;
    set_pattern(pattern);
    if (!pattern) FAIL("NULL argument");

    // Sizing pass.
    regparse = pattern;
    regnpar = 1;
    regsize = 0;
    regcode = regdummy;
    regend = nullptr;
    regoverrun = false;
    // The marker byte goes through regc in both passes, so that it is part of the measured size.
    regc(MAGIC);
    if (!reg(0, &flags)) return nullptr;
    if (regsize >= REGEXP_MAX_SIZE) FAIL("regexp too big");

    REGEXP *r = static_cast<REGEXP *>(mtx_alloc(mtx, (unsigned)(sizeof(REGEXP) + regsize)));
    if (!r) FAIL("out of space");
    memset(r, 0, sizeof(REGEXP));

    // Emission pass.
    unsigned char *program = prog_of(r);
    regparse = pattern;
    regnpar = 1;
    regcode = program;
    regend = program + regsize;
    regc(MAGIC);
    if (!reg(0, &flags) || regoverrun) {
        if (regoverrun) regerror("internal disaster");
        mtx_free(mtx, r);
        return nullptr;
    }

    // Hints, only when the top level has a single branch.
    r->regstart = '\0';
    r->reganch = 0;
    r->regmust = nullptr;
    r->regmlen = 0;
    unsigned char *scan = program + 1;  // first BRANCH
    // With a|b the first BRANCH links to the second one instead of to END, and then no hint holds
    // for every match.
    if (OP(regnext(scan)) == END) {
        scan = OPERAND(scan);
        // The pattern abc gives regstart a, so regexec tries only the places where an a stands.
        // For ^abc, reganch limits it to the start of the text.
        if (OP(scan) == EXACTLY)
            r->regstart = (char)*OPERAND(scan);
        else if (OP(scan) == BOL)
            r->reganch = 1;
        // A pattern that starts with a * or ? piece has no fixed first character, so a literal
        // that every match must contain is sought instead.
        if (flags & SPSTART) {
            const char *longest = nullptr;
            size_t len = 0;
            for (; scan; scan = regnext(scan)) {
                if (OP(scan) == EXACTLY) {
                    const char *s = reinterpret_cast<const char *>(OPERAND(scan));
                    // Only nodes on the top-level chain are visited, so literals inside
                    // alternatives do not count. On equal length the later one wins: a*bc.de gives
                    // de.
                    if (strlen(s) >= len) {
                        longest = s;
                        len = strlen(s);
                    }
                }
            }
            // Points into the program, so it lives as long as the REGEXP does.
            r->regmust = longest;
            r->regmlen = (int)len;
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// Matching

static const long DEFAULT_STEP_BUDGET = 5000000;  // per regexec
static const long STEPS_PER_BYTE = 50;            // granted per byte of text
static const long DEFAULT_STACK_LIMIT = 2000000;  // entries of each stack

static long step_budget = DEFAULT_STEP_BUDGET;
static long stack_limit = DEFAULT_STACK_LIMIT;

// A value of zero or less restores the default for that limit.
void regexp_set_limits(long budget, long limit) {
    step_budget = budget > 0 ? budget : DEFAULT_STEP_BUDGET;
    stack_limit = limit > 0 ? limit : DEFAULT_STACK_LIMIT;
}

// A point to come back to: the next alternative of a BRANCH chain (node is
// that BRANCH), or the next shorter count of a STAR/PLUS (node is the STAR or
// PLUS, input the start of the repetition).
struct ReChoice {
    const unsigned char *node;
    const char *input;
    // For a STAR or PLUS, the next count to try; -1 for a BRANCH, where it is not used.
    long count;
    uint32_t trail;  // trail length when the choice was made
};

// A sub-expression boundary passed on the current path: slot 1-9 start,
// 11-19 end. They are recorded only when the whole match succeeds.
struct ReTrail {
    const char *pos;
    int slot;
};

// Clearing a vector keeps its memory, so later matches seldom allocate. Being shared, both stacks
// serve one match at a time.
static std::vector<ReChoice> rechoices;  // kept between matches
static std::vector<ReTrail> retrail;
static const char *regbol;    // start of the text
static const char *furthest;  // furthest text position looked at
static long steps_used;
static long steps_limit;

// M_FAIL lets regexec go on to the next start position, while M_ERROR ends the whole search.
enum { M_FAIL = 0, M_MATCH = 1, M_ERROR = -1 };

// Counts n steps. The budget grows with the part of the text looked at, so
// that a long text gets room for linear work without being measured first.
static bool over_budget(long n) {
    steps_used += n;
    // The usual way out; the limit is worked out again only once it has been passed.
    if (steps_used <= steps_limit) return false;
    long reach = furthest - regbol;
    // The division keeps the product from overflowing. With the default budget, having looked 1000
    // bytes into the text gives a limit of 5050000.
    if (reach < (LONG_MAX - step_budget) / STEPS_PER_BYTE)
        steps_limit = step_budget + reach * STEPS_PER_BYTE;
    else
        steps_limit = LONG_MAX;
    if (steps_used <= steps_limit) return false;
    regerror("match step budget exceeded");
    return true;
}

// Repetitions of the simple node p from s; -1 after an error.
static long regrepeat(const unsigned char *p, const char *s) {
    const char *scan = s;
    const char *opnd = reinterpret_cast<const char *>(OPERAND(p));
    switch (OP(p)) {
        case ANY:
            scan += strlen(scan);
            break;
        case EXACTLY:
            while (*scan && *opnd == *scan) scan++;
            break;
        case ANYOF:
            while (*scan && strchr(opnd, *scan)) scan++;
            break;
        case ANYBUT:
            while (*scan && !strchr(opnd, *scan)) scan++;
            break;
        default:
            regerror("internal foulup");
            return -1;
    }
    return scan - s;
}

static bool push_choice(const unsigned char *node, const char *input, long count) {
    if ((long)rechoices.size() >= stack_limit) {
        regerror("match stack limit exceeded");
        return false;
    }
    try {
        rechoices.push_back(ReChoice{node, input, count, (uint32_t)retrail.size()});
    } catch (const std::bad_alloc &) {
        regerror("out of space");
        return false;
    }
    return true;
}

static bool push_trail(const char *pos, int slot) {
    if ((long)retrail.size() >= stack_limit) {
        regerror("match stack limit exceeded");
        return false;
    }
    try {
        retrail.push_back(ReTrail{pos, slot});
    } catch (const std::bad_alloc &) {
        regerror("out of space");
        return false;
    }
    return true;
}

// Continues a STAR/PLUS at count no (counting down): picks the first count
// whose continuation may start, leaves a choice for the shorter ones, and
// gives the continuation's input; nil when no count is left.
static const char *star_step(const unsigned char *node, const char *save, long no, bool *err) {
    const unsigned char *next = regnext(node);
    // If a literal comes next, counts that do not end in front of its first character can be
    // skipped without running the matcher.
    char nextch = (next && OP(next) == EXACTLY) ? (char)*OPERAND(next) : '\0';
    long min = OP(node) == STAR ? 0 : 1;
    while (no >= min) {
        if (nextch == '\0' || save[no] == nextch) {
            // For a*ab on aaab, no starts at 3, where b stands. At 2 an a stands, so count 1 is
            // kept as a choice and the match goes on at the third a, where ab fits.
            if (no - 1 >= min && !push_choice(node, save, no - 1)) {
                *err = true;
                return nullptr;
            }
            return save + no;
        }
        no--;
    }
    return nullptr;
}

// Runs the program from prog at input; on success fills slots 1-9 of r and
// leaves the end of the match in *endp.
static int regmatch(REGEXP *r, const unsigned char *prog, const char *input, const char **endp) {
    rechoices.clear();
    retrail.clear();
    const unsigned char *scan = prog;
    const char *in = input;
    bool err = false;

    for (;;) {
        // Kept up to date before each charge, so that the budget can grow with the text reached.
        if (in > furthest) furthest = in;
        if (over_budget(1)) return M_ERROR;
        if (!scan) {
            regerror("corrupted pointers");
            return M_ERROR;
        }
        // Taken before the switch because BRANCH replaces it with its own operand.
        const unsigned char *next = regnext(scan);
        const char *opnd = reinterpret_cast<const char *>(OPERAND(scan));
        bool ok = true;
        int op = OP(scan);
        switch (op) {
            case BOL:
                ok = in == regbol;
                break;
            case EOL:
                ok = *in == '\0';
                break;
            case ANY:
                if (*in == '\0')
                    ok = false;
                else
                    in++;
                break;
            case EXACTLY: {
                // A cheap first test that also fails at the end of the text, since a literal is
                // not empty.
                if (*opnd != *in) {
                    ok = false;
                    break;
                }
                size_t len = strlen(opnd);
                if (len > 1 && strncmp(opnd, in, len) != 0) {
                    ok = false;
                    break;
                }
                in += len;
                break;
            }
            case ANYOF:
                // The end of the text is tested first: strchr would find the NUL in the set and
                // let the match run past the text.
                if (*in == '\0' || !strchr(opnd, *in))
                    ok = false;
                else
                    in++;
                break;
            case ANYBUT:
                if (*in == '\0' || strchr(opnd, *in))
                    ok = false;
                else
                    in++;
                break;
            case NOTHING:
            // Nothing to do here: regnext has already turned the link of a BACK into a step
            // backwards.
            case BACK:
                break;
            case BRANCH:
                // Alternatives after this one are tried when this one fails.
                if (next && OP(next) == BRANCH && !push_choice(next, in, -1)) return M_ERROR;
                next = OPERAND(scan);
                break;
            case STAR:
            case PLUS: {
                long no = regrepeat(OPERAND(scan), in);
                if (no < 0) return M_ERROR;
                // Raised before the charge, so that the bytes just scanned add to the budget they
                // are charged against.
                if (in + no > furthest) furthest = in + no;
                if (over_budget(no)) return M_ERROR;
                const char *at = star_step(scan, in, no, &err);
                if (err) return M_ERROR;
                if (at)
                    in = at;
                else
                    ok = false;
                break;
            }
            case END: {
                // Innermost boundaries first: an outer pass through the same
                // parentheses does not overwrite a later iteration.
                for (size_t i = retrail.size(); i-- > 0;) {
                    int slot = retrail[i].slot;
                    // Slot 3 is startp[3] and slot 13 is endp[3].
                    const char **p = slot < 10 ? &r->startp[slot] : &r->endp[slot - 10];
                    // The trail is read from its newest entry, so the first write to a slot is the
                    // one that stays. For (a|b)+ on ab, group 1 is the b.
                    if (!*p) *p = retrail[i].pos;
                }
                *endp = in;
                return M_MATCH;
            }
            default:
                if (op > OPEN && op < OPEN + NSUBEXP) {
                    if (!push_trail(in, op - OPEN)) return M_ERROR;
                } else if (op > CLOSE && op < CLOSE + NSUBEXP) {
                    if (!push_trail(in, op - CLOSE + 10)) return M_ERROR;
                } else {
                    regerror("memory corruption");
                    return M_ERROR;
                }
                break;
        }
        if (ok) {
            scan = next;
            continue;
        }

        // Back to the latest choice.
        for (;;) {
            if (rechoices.empty()) return M_FAIL;
            ReChoice c = rechoices.back();
            rechoices.pop_back();
            // Drops the boundaries passed since the choice was made, as they belong to the
            // abandoned path.
            retrail.resize(c.trail);
            // Backtracking is charged too, so a pattern that mostly fails and retries also runs
            // into the limit.
            if (over_budget(1)) return M_ERROR;
            if (OP(c.node) == BRANCH) {
                const unsigned char *nb = regnext(c.node);
                // Only the next alternative is kept as a choice; it pushes its own successor when
                // its turn comes.
                if (nb && OP(nb) == BRANCH && !push_choice(nb, c.input, -1)) return M_ERROR;
                in = c.input;
                scan = OPERAND(c.node);
                break;
            }
            const char *at = star_step(c.node, c.input, c.count, &err);
            if (err) return M_ERROR;
            if (at) {
                in = at;
                // The repetition is already accounted for in the new input position, so the match
                // goes on behind the STAR or PLUS.
                scan = regnext(c.node);
                break;
            }
        }
    }
}

static void clear_slots(REGEXP *r) {
    for (int i = 0; i < NSUBEXP; i++) r->startp[i] = r->endp[i] = nullptr;
}

// One try at s.
static int regtry(REGEXP *r, const char *s) {
    clear_slots(r);
    if (s > furthest) furthest = s;
    const char *end = nullptr;
    // The + 1 steps over the MAGIC byte to the first node.
    int rc = regmatch(r, prog_of(r) + 1, s, &end);
    if (rc == M_MATCH) {
        r->startp[0] = s;
        r->endp[0] = end;
    }
    return rc;
}

static int regexec_inner(REGEXP *prog, const char *string) {
    if (!prog || !string) {
        regerror("NULL parameter");
        return 0;
    }
    if (prog_of(prog)[0] != MAGIC) {
        regerror("corrupted program");
        return 0;
    }
    // A text without the required literal cannot match and is turned away before any step is
    // counted.
    if (prog->regmust) {
        const char *s = string;
        while ((s = strchr(s, prog->regmust[0])) != nullptr) {
            if (strncmp(s, prog->regmust, (size_t)prog->regmlen) == 0) break;
            s++;
        }
        if (!s) return 0;
    }
    // Set once per regexec, so all start positions share one budget.
    steps_used = 0;
    steps_limit = step_budget;
    regbol = furthest = string;

    if (prog->reganch) return regtry(prog, string) == M_MATCH;
    if (prog->regstart != '\0') {
        const char *s = string;
        while ((s = strchr(s, prog->regstart)) != nullptr) {
            int rc = regtry(prog, s);
            // An error also ends the search here and is returned as 0, like no match.
            if (rc != M_FAIL) return rc == M_MATCH;
            s++;
        }
        return 0;
    }
    const char *s = string;
    // The body also runs at the terminating NUL, so patterns that can match the empty string, such
    // as $ or a*, are tried at the end of the text and on an empty text.
    do {
        int rc = regtry(prog, s);
        if (rc != M_FAIL) return rc == M_MATCH;
    } while (*s++ != '\0');
    return 0;
}

// Returns 1 for a match, else 0 with all slots cleared. The slots point into text, so the
// accessors' results are usable only while text exists.
int regexec(REGEXP *prog, const char *text) {
    int rc = regexec_inner(prog, text);
    if (!rc && prog) clear_slots(prog);
    return rc;
}

int regexp_match_once(MTXID mtx, const char *pattern, const char *text) {
    REGEXP *r = regcomp(mtx, pattern);
    if (!r) return 0;
    int rc = regexec(r, text);
    // The match positions go with the program, so the caller learns only whether there was a
    // match.
    mtx_free(mtx, r);
    return rc;
}

// ---------------------------------------------------------------------------
// Accessors

int regexp_match_span(REGEXP *prog, const char **start, const char **end) {
    // Gives -1 when there is no match to report, which differs from 0, the length of an empty
    // match.
    if (!prog->startp[0] || !prog->endp[0]) return -1;
    if (start) *start = prog->startp[0];
    if (end) *end = prog->endp[0];
    return (int)(prog->endp[0] - prog->startp[0]);
}

// Counts the groups set from 1 upward and stops at the first unset one: (a)|(b) on b gives 0,
// because group 1 took no part.
int regexp_nsub(REGEXP *prog) {
    int n = 0;
    while (n < NSUBEXP - 1 && prog->startp[n + 1] && prog->endp[n + 1]) n++;
    return n;
}

// inx counts from 0, so 0 means the first parenthesis, kept in slot 1. A group that took no part
// gives -1, an empty one 0.
int regexp_subexp(REGEXP *prog, int inx, const char **start, const char **end) {
    if (inx < 0 || inx >= NSUBEXP - 1) mtx_assert_fail("inx >= 0 && inx < NSUBEXP - 1", __FILE__, __LINE__);
    const char *s = prog->startp[inx + 1];
    const char *e = prog->endp[inx + 1];
    if (!s || !e) return -1;
    if (start) *start = s;
    if (end) *end = e;
    return (int)(e - s);
}
