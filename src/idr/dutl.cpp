// Value operations over whole cells.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "bnry.h"
#include "cpst.h"
#include "dary.h"
#include "dint.h"
#include "dutl.h"
#include "dtparse.h"
#include "emi.h"
#include "gnrc.h"
#include "htbl.h"
#include "tabl.h"

namespace {
// The one result cell shared by conv_imm and conv_body. A further cast overwrites it, so a caller
// must use or copy the result before casting again.
DVAL conv_cell;
// Holds the text dutl_typename returns; the pointer is good until the next call.
std::string type_name;
DUTL_PTR_MOVED ptr_moved_hook = nullptr;
DUTL_PTR_GONE ptr_gone_hook = nullptr;

// Template registry: entries are never removed; a hash index finds a key text.
struct REG_ENTRY {
    // The encoded text of the unset template or pair, owned by the entry. The hash index is keyed
    // by it.
    char *key;
    // The element or key template, then the value template; the second is an unset BT_VOID cell
    // when the entry was made from a single template.
    DVAL cells[2];
};
// Opened by reg_open on first use. Entries, keys and composite bodies all live in this context, so
// template pointers stay good while it is open.
MTXID reg_mtx = MTXID_BAD;
HTBLID reg_index = HTBLID_BAD;
int reg_count = 0;
}  // namespace

void dutl_set_ptr_hooks(DUTL_PTR_MOVED moved, DUTL_PTR_GONE gone) {
    // Both hooks are replaced together; null turns a notice off.
    ptr_moved_hook = moved;
    ptr_gone_hook = gone;
}
void dutl_ptr_moved(void *start, void *end, void *new_start) {
    // A block that stayed in place, or an empty range, moves no pointers, so the hook is not
    // called.
    if (ptr_moved_hook != nullptr && start != new_start && start != end)
        ptr_moved_hook(start, end, new_start);
}
void dutl_ptr_gone(void *start, void *end) {
    if (ptr_gone_hook != nullptr && start != end) ptr_gone_hook(start, end);
}

int dutl_lblc2bt(int label) {
    // Keeps the low five bits, so the result is 0 to 31 and letter case drops out: 'A' (65) and
    // 'a' (97) both give 1.
    return label & 31;
}

// ---- compare ----

int dutl_compare(const DVAL *a, const DVAL *b) {
    // Answers are -1, 0 or 1 for an order and 2 for "different, with no order". Two unset values
    // are equal; a set and an unset one differ.
    if (!dval_is_init(a)) return dval_is_init(b) ? 2 : 0;
    if (!dval_is_init(b)) return 2;
    // The type comes from a alone and b is read as the same type, so callers must pair cells of
    // one type. The generic case below checks the held types itself.
    int bt = dval_bt_of(a);
    switch (bt) {
        case BT_INTEGER:
        case BT_ENUM:
        case BT_BSITE:
        case BT_COLL:
        case BT_CONN:
        case BT_CV:
        case BT_PROC:
        case BT_PROD:
        case BT_TIME: {
            // Compared rather than subtracted: the difference of INT32_MIN and 1 would overflow.
            int32_t x = dval_int_of(a), y = dval_int_of(b);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        case BT_BOOLEAN:
            return dval_int_of(a) == dval_int_of(b) ? 0 : 2;
        case BT_FLOAT: {
            float x = dval_float_of(a), y = dval_float_of(b);
            if (x == y) return 0;
            if (x > y) return 1;
            return -1;  // less, or unordered
        }
        case BT_STRING: {
            // A missing body equals another missing body and nothing else.
            if (a->ptrval == nullptr || b->ptrval == nullptr) return a->ptrval == b->ptrval ? 0 : 2;
            int c = strcmp(dstr_text((const dstr *)a->ptrval), dstr_text((const dstr *)b->ptrval));
            return c < 0 ? -1 : c > 0 ? 1 : 0;
        }
        case BT_ARRAY:
            return dary_compare(a, b);
        case BT_TABLE:
            // Tables have no comparison: even a set table against itself gives 2.
            return 2;
        case BT_GENERIC: {
            if (dval_gbt_of(a) != dval_gbt_of(b)) return 2;
            // The generic bit is taken off both cells so that the recursive call sees the held
            // type, then put back. The cells are written for that moment although they come in as
            // const, so neither may lie in read-only memory or be read by another thread
            // meanwhile.
            DVAL *x = (DVAL *)a, *y = (DVAL *)b;
            // Read before the bits are cleared: b may be a plain value, which must not come back
            // generic, and b may be the same cell as a.
            int gb = dval_is_generic(b);
            x->tword &= ~DVAL_GENERIC_BIT;
            y->tword &= ~DVAL_GENERIC_BIT;
            int r = dutl_compare(x, y);
            x->tword |= DVAL_GENERIC_BIT;
            if (gb) y->tword |= DVAL_GENERIC_BIT;
            return r;
        }
        case BT_COMP:
            return cpst_compare(a, b);
        case BT_VOID:
            return 0;
        case BT_BINARY: {
            const bnry *x = (const bnry *)a->ptrval, *y = (const bnry *)b->ptrval;
            if (x == nullptr || y == nullptr) return x == y ? 0 : 2;
            // The length check comes first, which keeps memcmp inside both bodies.
            if (x->length != y->length) return 2;
            return memcmp(bnry_data(x), bnry_data(y), x->length) == 0 ? 0 : 2;
        }
        default:
            DVAL_ASSERT(!"comparable basetype");
            return 2;
    }
}

// ---- copy, assign, free, move ----

int dutl_copy(MTXID mtx, const DVAL *src, DVAL *dst) {
    // Makes dst an independent copy of src with its bodies in mtx. What dst held is overwritten,
    // not freed, so a live value must be freed by the caller first.
    int bt = dval_bt_of(src);
    switch (bt) {
        case BT_STRING:
        case BT_BINARY: {
            DVAL s = *src;
            // The filler bits belong to the destination cell and survive the copy. So dst->tword
            // is read even for a new cell, and callers with a local cell set it to 0 beforehand.
            uint32_t keep = dst->tword & DVAL_FILLER_MASK;
            if (dval_is_init(&s) && s.ptrval != nullptr) {
                void *nb = bt == BT_STRING ? (void *)dstr_dup(mtx, (const dstr *)s.ptrval)
                                           : (void *)bnry_dup(mtx, (const bnry *)s.ptrval);
                // dst has not been touched yet, so a failed duplicate leaves it as it was.
                if (nb == nullptr) return 0;
                s.ptrval = nb;
            }
            *dst = s;
            // The copy is a plain value even when the source carried the generic bit; dutl_cast
            // sets the bit again where it wants a generic.
            dst->tword = (s.tword & ~(DVAL_FILLER_MASK | DVAL_GENERIC_BIT)) | keep;
            dst->utlval = mtx;
            return 1;
        }
        case BT_ARRAY:
            return dary_copy(mtx, src, dst);
        case BT_TABLE:
            return tabl_copy(mtx, src, dst);
        case BT_GENERIC:
            return gnrc_copy(mtx, src, dst);
        case BT_COMP:
            return cpst_copy(mtx, src, dst, nullptr);
        case BT_POINTER:
        case BT_BAD:
            DVAL_ASSERT(!"copyable basetype");
            return 0;
        default:
            if (bt > BT_LAST) DVAL_ASSERT(!"copyable basetype");
            *dst = *src;
            // Values of these types sit in the cell itself, so copying the cell is the whole job.
            return 1;
    }
}

int dutl_assign(DVAL *dst, DVAL *src, int copy) {
    // The destination's type picks the handler, so a generic destination goes to gnrc_assign
    // whatever the source is.
    int bt = dval_bt_of(dst);
    // Without this test the branch below could free the very value it is about to read.
    if (dst == src) return 1;
    // An unset source leaves an unset value of the destination's type.
    if (!dval_is_init(src) && (bt == BT_STRING || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_BINARY) &&
        dval_gbt_of(src) == bt) {
        // The old value is freed first, then the source cell is taken over, including the template
        // pointer an unset array or table carries. Owner context and filler bits stay the
        // destination's.
        dutl_free(dst);
        MTXID owner = dst->utlval;
        uint32_t keep = dst->tword & DVAL_FILLER_MASK;
        *dst = *src;
        dst->tword = (src->tword & ~(DVAL_FILLER_MASK | DVAL_GENERIC_BIT)) | keep;
        dst->utlval = owner;
        return 1;
    }
    switch (bt) {
        case BT_STRING:
            return dstr_assign(dst, src, copy);
        case BT_ARRAY:
            return dary_assign(dst, src, copy);
        case BT_TABLE:
            return tabl_assign(dst, src, copy);
        case BT_GENERIC:
            return gnrc_assign(dst, src, copy);
        case BT_COMP:
            return cpst_assign(dst, src, copy);
        case BT_BINARY:
            return bnry_assign(dst, src, copy);
        case BT_POINTER:
        case BT_BAD:
            DVAL_ASSERT(!"assignable basetype");
            return 0;
        default:
            if (bt > BT_LAST) DVAL_ASSERT(!"assignable basetype");
            *dst = *src;
            // A plain destination must not turn generic because its source was.
            dst->tword &= ~DVAL_GENERIC_BIT;
            return 1;
    }
}

int dutl_free(DVAL *cell) {
    // An unset cell owns no body; the pointer in an unset array or table is its template, which
    // must not be freed here.
    if (!dval_is_init(cell)) return 1;
    switch (dval_bt_of(cell)) {
        case BT_STRING:
            // The cell itself keeps its flags and its old pointer, so after this call it has to be
            // overwritten or dropped. Freeing it twice would free the body twice.
            if (dval_is_absp(cell)) dstr_free(cell->utlval, (dstr *)cell->ptrval);
            return 1;
        case BT_ARRAY:
            return dary_free(cell);
        case BT_TABLE:
            return tabl_free(cell);
        case BT_GENERIC:
            return gnrc_free(cell);
        case BT_COMP:
            return cpst_free(cell, 1);
        case BT_BINARY:
            if (dval_is_absp(cell) && cell->ptrval) bnry_free(cell->utlval, (bnry *)cell->ptrval);
            return 1;
        default:
            return 1;
    }
}

int dutl_move(MTXID mtx, DVAL *src, DVAL *dst) {
    // dst starts as a bitwise copy of src, so the two must be different cells. The body is then
    // moved to mtx and the source pointer is cleared at the end.
    DVAL_ASSERT(src != dst);
    *dst = *src;
    int ok = 1;
    // Switches on the held type, so a generic string moves its body just as a plain string does.
    switch (dval_gbt_of(src)) {
        case BT_STRING:
            if (dval_is_init(src) && src->ptrval) ok = dstr_move(mtx, src->utlval, (dstr *)src->ptrval);
            dst->utlval = mtx;
            break;
        case BT_BINARY:
            if (dval_is_init(src) && src->ptrval) ok = bnry_move(mtx, src->utlval, (bnry *)src->ptrval);
            dst->utlval = mtx;
            break;
        case BT_ARRAY:
            if (dval_is_init(src) && src->ptrval)
                ok = dary_move(mtx, dst);
            else
                dst->utlval = mtx;
            break;
        case BT_TABLE:
            if (dval_is_init(src) && src->ptrval)
                ok = tabl_move(mtx, dst);
            else
                dst->utlval = mtx;
            break;
        case BT_COMP:
            // A composite is copied into mtx and its source freed, instead of moving its block.
            if (!dutl_copy(mtx, src, dst)) return 0;
            dutl_free(src);
            break;
        default:
            // An immediate generic has no body to move, but its cell still records an owner
            // context.
            if (dval_is_generic(src)) dst->utlval = mtx;
            break;
    }
    // On failure src keeps its pointer while dst already holds the same one, so the caller must
    // not free both.
    if (!ok) return 0;
    // One body, one owner: the source lets go of it.
    if (dval_is_absp(src)) src->ptrval = nullptr;
    return 1;
}

// ---- types ----

int dutl_is_type(const DVAL *cell, int basetype, int subtype) {
    // The subtype counts for two types: the held type of a generic and the element type of an
    // array. For others it is ignored.
    int bt = dval_bt_of(cell);
    if (bt != basetype) return 0;
    if (bt == BT_GENERIC) return dval_gbt_of(cell) == subtype;
    if (bt == BT_ARRAY) {
        // The element type comes from the template, so an array cell without a pointer matches no
        // subtype.
        if (!dval_is_absp(cell) || cell->ptrval == nullptr) return 0;
        return dval_bt_of(dary_template(cell)) == subtype;
    }
    return 1;
}

int dutl_sametype(const DVAL *a, const DVAL *b) {
    int bt = dval_bt_of(a);
    // Two generics are the same type whatever they hold, since the comparison uses the outer type.
    // Arrays, tables and composites go on to compare what they are made of.
    if (bt != dval_bt_of(b)) return 0;
    switch (bt) {
        case BT_ARRAY:
            // With a template missing on either side there is nothing to compare, so equal
            // pointers decide: two nulls match, a null and a template do not.
            if (!dval_is_absp(a) || !dval_is_absp(b) || !a->ptrval || !b->ptrval)
                return a->ptrval == b->ptrval;
            return dary_sametype(a, b);
        case BT_TABLE:
            if (!dval_is_absp(a) || !dval_is_absp(b) || !a->ptrval || !b->ptrval)
                return a->ptrval == b->ptrval;
            return tabl_sametype(a, b);
        case BT_COMP:
            return cpst_sametype(a, b);
        default:
            return 1;
    }
}

int dutl_invalidate_ptrs(const DVAL *cell) {
    if (!dval_is_init(cell)) return 1;
    // Generics are left alone before the switch looks at the held type, so an array inside a
    // generic is not walked.
    if (dval_is_generic(cell)) return 1;
    switch (dval_gbt_of(cell)) {
        case BT_ARRAY:
            return dval_is_absp(cell) ? dary_invalidate_ptrs(cell) : 1;
        case BT_TABLE:
            return dval_is_absp(cell) ? tabl_invalidate_ptrs(cell) : 1;
        case BT_COMP:
            return cpst_invalidate_ptrs(cell);
        default:
            return 1;
    }
}

// ---- casts ----

static DVAL *conv_imm(int bt, int32_t v) {
    // Cleared first so that no bit of an earlier result, such as the generic bit set by a caller,
    // stays in the shared cell.
    conv_cell.tword = 0;
    dval_set(&conv_cell, bt, INIT, MTXID_BAD, v);
    return &conv_cell;
}

static DVAL *conv_body(int bt, MTXID mtx, void *body) {
    // Lets callers pass the result of a create call straight in: a failed allocation comes out as
    // a null cast result.
    if (body == nullptr) return nullptr;
    conv_cell.tword = 0;
    dval_set(&conv_cell, bt, INIT | ABSP, mtx, 0);
    conv_cell.ptrval = body;
    return &conv_cell;
}

static DVAL *conv_text(MTXID mtx, const char *text, int length = 0) {
    // Length 0 means strlen, so a text that is not NUL-terminated must come with its length.
    return conv_body(BT_STRING, mtx, dstr_create(mtx, text, length));
}

// Text to integer: white space, sign, base by prefix; clamped when it does not fit.
int dutl_text_to_int(const char *s, int32_t *value) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    int base = 10;
    // The prefix counts as hexadecimal only when a hex digit follows. "0x1f" is 31, while "0xg" is
    // read as octal: the 0 is taken and x ends the number.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
        ((s[2] >= '0' && s[2] <= '9') || (s[2] >= 'a' && s[2] <= 'f') || (s[2] >= 'A' && s[2] <= 'F'))) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        // The leading zero is not skipped; it is read as the first digit. "017" gives 15 and "09"
        // gives 0, because 9 is no octal digit.
        base = 8;
    }
    int64_t v = 0;
    for (;; s++) {
        int d;
        char c = *s;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            d = c - 'A' + 10;
        else
            break;
        // The first character that is no digit in this base ends the number; text after it is
        // ignored, and no digits at all give 0.
        if (d >= base) break;
        v = v * base + d;
        // INT32_MAX + 1 must pass, as its negative is INT32_MIN. Anything larger is held at
        // INT32_MAX + 2, which stays out of range with either sign and keeps further digits from
        // overflowing the 64-bit value.
        if (v > (int64_t)INT32_MAX + 1) v = (int64_t)INT32_MAX + 2;  // past either limit
    }
    if (neg) v = -v;
    // Tells the caller whether the number was in range; *value is set either way, to the nearer
    // limit when it was not.
    int fits = v >= INT32_MIN && v <= INT32_MAX;
    *value = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
    return fits;
}

static int32_t text_to_int(const char *s) {
    int32_t v = 0;
    dutl_text_to_int(s, &v);
    return v;
}

// Longest decimal floating-point prefix after white space; 0 when none.
static float text_to_float(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    const char *b = s;
    if (*s == '+' || *s == '-') s++;
    const char *digits = s;
    while (*s >= '0' && *s <= '9') s++;
    // A digit is required on at least one side of the point: "5." and ".5" are numbers, "." is
    // not.
    bool any = s > digits;
    if (*s == '.') {
        const char *f = ++s;
        while (*s >= '0' && *s <= '9') s++;
        any = any || s > f;
    }
    if (!any) return 0.0f;
    if (*s == 'e' || *s == 'E') {
        const char *e = s + 1;
        if (*e == '+' || *e == '-') e++;
        // An exponent is taken only with a digit in it: "1e+" is read as 1 and the "e+" is left
        // over.
        if (*e >= '0' && *e <= '9') {
            while (*e >= '0' && *e <= '9') e++;
            s = e;
        }
    }
    // std::from_chars does not accept a leading plus, so it is dropped. Unlike strtod it also
    // ignores the locale.
    std::string t(*b == '+' ? b + 1 : b, s);
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec == std::errc::result_out_of_range) d = (t[0] == '-') ? -HUGE_VAL : HUGE_VAL;
    return (float)d;
}

static void put_le32(unsigned char *o, uint32_t v) {
    // The byte order is fixed, lowest byte first, so a binary made from a number is the same on
    // all machines; get_le32 reads it back.
    o[0] = (unsigned char)v;
    o[1] = (unsigned char)(v >> 8);
    o[2] = (unsigned char)(v >> 16);
    o[3] = (unsigned char)(v >> 24);
}

static uint32_t get_le32(const bnry *b) {
    // Short bodies are filled up with zero bytes and anything after the fourth byte is ignored:
    // the single byte 0x05 gives 5.
    unsigned char t[4] = {0, 0, 0, 0};
    int n = bnry_length(b) < 4 ? bnry_length(b) : 4;
    memcpy(t, bnry_data(b), (size_t)n);
    return (uint32_t)t[0] | ((uint32_t)t[1] << 8) | ((uint32_t)t[2] << 16) | ((uint32_t)t[3] << 24);
}

// "%.16g" of a float widened to double, independent of the locale.
static int float_text(float f, char *buf, size_t size) {
    // The digits are those of the widened value, so 0.1f comes out as 0.1000000014901161.
    double d = f;
    if (std::isnan(d)) return snprintf(buf, size, "nan");
    if (std::isinf(d)) return snprintf(buf, size, d < 0 ? "-inf" : "inf");
    // to_chars writes no terminator, so one byte of the buffer is held back for it.
    auto r = std::to_chars(buf, buf + size - 1, d, std::chars_format::general, 16);
    *r.ptr = '\0';
    return (int)(r.ptr - buf);
}

// Indexed by tm_wday and tm_mon, both counted from 0. Fixed names keep the text independent of the
// locale, as strftime would not.
static const char *const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const mon_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

static DVAL *time_to_string(MTXID mtx, int32_t t) {
    // Writes local time in the form "Thu Jan 01 00:00:00 1970", which is time 0 in UTC. A time
    // that cannot be broken down gives an empty string, not a failure.
    time_t tt = (time_t)t;
    struct tm tm;
    char buf[64];
    if (localtime_r(&tt, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11)
        buf[0] = '\0';
    else
        snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %04d", day_names[tm.tm_wday],
                 mon_names[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return conv_text(mtx, buf);
}

static DVAL *dary_from_cpst(MTXID mtx, DVAL *src, const DVAL *target) {
    DVAL *b = cpst_body(src);
    // The first cell of a composite body holds the body's length in cells, itself included.
    // Members start at b + 1 and cpst_next steps from one to the next, so the walks end at b + n.
    int n = dval_int_of(b);
    DVAL_ASSERT(n >= 1 && n <= CPST_MAX_CELLS);
    // A set array is asked for its template; an unset one carries the template in ptrval.
    const DVAL *T = dval_is_init(target) ? dary_template(target) : (const DVAL *)target->ptrval;
    if (dval_gbt_of(T) == BT_COMP && !dval_is_generic(T)) {
        EMI(2, EMI_ARY_CPST_ARRAY);
        return nullptr;
    }
    // Counted beforehand to give dary_init a size. Members and cells can differ in number, so n -
    // 1 would not do.
    int members = 0;
    for (DVAL *m = b + 1; m < b + n; m = cpst_next(m)) members++;
    DVAL t;
    t.tword = 0;
    dval_set(&t, BT_ARRAY, ABSP, mtx, 0);
    t.ptrval = (void *)T;
    if (!dary_init(&t, members)) return nullptr;
    int i = 0;
    for (DVAL *m = b + 1; m < b + n; m = cpst_next(m), i++) {
        // The members must all match the element type; at the first that does not, the array built
        // so far is freed and the cast fails.
        if (!dutl_sametype(m, T)) {
            dary_free(&t);
            EMI(2, EMI_ARY_CAST_TYPE);
            return nullptr;
        }
        DVAL *e = dary_elmt(&t, i, 1);
        MTXID em = dary_elmt_mtx(&t);
        // The copy goes into the array's element context when it has one, otherwise into the
        // caller's.
        if (e == nullptr || !dutl_copy(em != MTXID_BAD ? em : mtx, m, e)) {
            // The slot exists but its value was not made. It is reset to the template first, so
            // that dary_free does not take it for a filled element.
            if (e != nullptr) dval_copyn(dary_template(&t), e, 1);
            dary_free(&t);
            return nullptr;
        }
    }
    return dval_tmp(&t);
}

static DVAL *tabl_from_cpst(MTXID mtx, DVAL *src, const DVAL *target) {
    DVAL *b = cpst_body(src);
    int n = dval_int_of(b);
    int members = 0;
    for (DVAL *m = b + 1; m < b + n; m = cpst_next(m)) members++;
    // Members are read as key, value, key, value: four of them make two entries, three cannot be
    // paired.
    if (members % 2 != 0) {
        EMI(2, EMI_TBL_ODD_COUNT);
        return nullptr;
    }
    // Starts from the target cell, which for an unset table already carries the templates; the
    // owner becomes mtx.
    DVAL t = *target;
    t.tword &= ~DVAL_GENERIC_BIT;
    t.utlval = mtx;
    if (dval_is_init(&t)) {
        // A set table given as the type: its templates make the new one.
        DVAL *k, *v;
        tabl_templates(target, &k, &v);
        // The pair comes from the registry, so it does not depend on the target table staying
        // alive.
        t.ptrval = dutl_template(k, v);
        if (t.ptrval == nullptr) return nullptr;
        // Drops INIT: tabl_init starts from an unset table whose pointer names its templates.
        dval_put_flags(&t, ABSP);
    }
    if (!tabl_init(&t)) return nullptr;
    DVAL *kt, *vt;
    tabl_templates(&t, &kt, &vt);
    for (DVAL *m = b + 1; m < b + n; m = cpst_next(m)) {
        DVAL *val = cpst_next(m);
        // Basetypes alone are compared here, for key and value both, before a slot is made for the
        // pair.
        if (dval_bt_of(m) != dval_bt_of(kt) || dval_bt_of(val) != dval_bt_of(vt)) {
            tabl_free(&t);
            EMI(2, EMI_TBL_CAST_TYPE);
            return nullptr;
        }
        DVAL *slot = tabl_lookup(&t, m, 1);
        // Assigned as a copy, so the composite keeps its own members.
        if (slot == nullptr || !dutl_assign(slot, val, 1)) {
            tabl_free(&t);
            return nullptr;
        }
        // m moves to the value here and the loop's step moves past it, so a round uses up two
        // members.
        m = val;
    }
    return dval_tmp(&t);
}

DVAL *dutl_cast(MTXID mtx, DVAL *src, const DVAL *target, int copy) {
    // The result may be src itself, the shared conversion cell or a temporary from dval_tmp,
    // depending on the types and on copy. Callers must not assume it is a new value they own.
    int S = dval_bt_of(src), T = dval_bt_of(target);
    // Composites are left out because two of them can differ in their members; cpst_cast handles
    // that pair below.
    if (S == T && S != BT_COMP) {
        if (!dutl_sametype(src, target)) return nullptr;
        if (!copy) return src;
        DVAL t;
        t.tword = 0;
        if (!dutl_copy(mtx, src, &t)) return nullptr;
        return dval_tmp(&t);
    }
    if (T == BT_GENERIC && ((S >= BT_INTEGER && S <= BT_TABLE) || S == BT_COMP || S == BT_BINARY)) {
        if (!copy) {
            // Without copy the source cell itself becomes the generic and is returned, so the
            // caller's value changes type.
            src->tword |= DVAL_GENERIC_BIT;
            return src;
        }
        DVAL t;
        t.tword = 0;
        if (!dutl_copy(mtx, src, &t)) return nullptr;
        DVAL *r = dval_tmp(&t);
        r->tword |= DVAL_GENERIC_BIT;
        return r;
    }
    if (S == BT_GENERIC && ((T >= BT_INTEGER && T <= BT_TABLE) || T == BT_COMP || T == BT_BINARY))
        return gnrc_cast(mtx, src, target, copy);
    // The raw 32 bits of the cell, read for all source types but used below just for those stored
    // in the cell. For a float it is the bit pattern, not the number.
    int32_t v = dval_int_of(src);
    switch (S) {
        case BT_INTEGER:
            if (T == BT_BOOLEAN) return conv_imm(T, v != 0);
            // A range test: it relies on the numeric order of the BT_ constants from BT_ENUM to
            // BT_TIME.
            if (T >= BT_ENUM && T <= BT_TIME) return conv_imm(T, v);
            if (T == BT_FLOAT) {
                DVAL *c = conv_imm(T, 0);
                dval_put_float(c, (float)v);
                return c;
            }
            if (T == BT_STRING) {
                // The longest value, "-2147483648", takes 11 characters. No terminator is written,
                // so the length is passed on.
                char buf[16];
                char *end = std::to_chars(buf, buf + sizeof buf, v).ptr;
                return conv_text(mtx, buf, (int)(end - buf));
            }
            if (T == BT_BINARY) {
                unsigned char o[4];
                put_le32(o, (uint32_t)v);
                return conv_body(T, mtx, bnry_create(mtx, o, 4));
            }
            break;
        case BT_BOOLEAN:
            // The other casts of a boolean are those of the integer-like types, so control falls
            // through to them.
            if (T == BT_STRING) return conv_text(mtx, v ? "TRUE" : "FALSE");
            [[fallthrough]];
        case BT_ENUM:
        case BT_BSITE:
        case BT_COLL:
        case BT_CONN:
        case BT_CV:
        case BT_PROC:
        case BT_PROD:
        case BT_TIME:
            if (T == BT_INTEGER) return conv_imm(T, v);
            if (S == BT_TIME && T == BT_STRING) return time_to_string(mtx, v);
            break;
        case BT_FLOAT: {
            float f = dval_float_of(src);
            if (T == BT_INTEGER) {
                // Truncated toward zero; out of range clamps, NaN gives 0.
                double d = std::trunc((double)f);
                // NaN is tested first because it fails both range tests and converting it to an
                // integer is undefined. So -1.7 gives -1 and 3.0e9 gives INT32_MAX.
                int32_t r = std::isnan(d)        ? 0
                            : d >= 2147483647.0  ? INT32_MAX
                            : d <= -2147483648.0 ? INT32_MIN
                                                 : (int32_t)d;
                return conv_imm(T, r);
            }
            if (T == BT_STRING) {
                char buf[48];
                float_text(f, buf, sizeof buf);
                return conv_text(mtx, buf);
            }
            if (T == BT_BINARY) {
                unsigned char o[4];
                // Stores the float's bit pattern. The cast from binary to float puts the same bits
                // back, so the round trip is exact.
                put_le32(o, (uint32_t)v);
                return conv_body(T, mtx, bnry_create(mtx, o, 4));
            }
            break;
        }
        case BT_STRING: {
            const char *s = src->ptrval ? dstr_text((const dstr *)src->ptrval) : "";
            if (T == BT_INTEGER) return conv_imm(T, text_to_int(s));
            if (T == BT_BOOLEAN) {
                // The spelling must match exactly: "True" or " yes" is not in the list and gives
                // false.
                static const char *const yes[] = {"TRUE", "true", "T", "t", "YES", "yes", "Y", "y", "1"};
                for (const char *y : yes)
                    if (strcmp(s, y) == 0) return conv_imm(T, 1);
                return conv_imm(T, 0);
            }
            // The date parser's answer as it is: -1 for a text it cannot read.
            if (T == BT_TIME) return conv_imm(T, dtparse_parse(s));
            if (T == BT_FLOAT) {
                DVAL *c = conv_imm(T, 0);
                dval_put_float(c, text_to_float(s));
                return c;
            }
            // strlen is the length, so the binary gets the bytes before the terminator and not the
            // terminator itself.
            if (T == BT_BINARY) return conv_body(T, mtx, bnry_create(mtx, s, (int)strlen(s)));
            break;
        }
        case BT_BINARY: {
            const bnry *b = (const bnry *)src->ptrval;
            // A binary without a body has no bytes to convert and ends in the bad-cast message.
            if (b == nullptr) break;
            if (T == BT_INTEGER) return conv_imm(T, (int32_t)get_le32(b));
            if (T == BT_FLOAT) return conv_imm(T, (int32_t)get_le32(b));
            if (T == BT_STRING) {
                // Room is reserved first and the bytes are added raw, so NUL bytes inside the
                // binary are kept and an empty binary gives an empty string.
                dstr *d = dstr_create(mtx, nullptr, bnry_length(b));
                if (d != nullptr)
                    d = dstr_append_raw(mtx, d, (const char *)bnry_data(b), (size_t)bnry_length(b));
                return conv_body(T, mtx, d);
            }
            break;
        }
        case BT_COMP:
            if (T == BT_COMP) return cpst_cast(mtx, src, target, copy);
            if (T == BT_ARRAY) return dary_from_cpst(mtx, src, target);
            if (T == BT_TABLE) return tabl_from_cpst(mtx, src, target);
            break;
        default:
            break;
    }
    // Reached by pairs of types with no conversion. Failed allocations and mismatched types were
    // returned as null earlier, without this message.
    EMI(2, EMI_DVAL_BAD_CAST);
    return nullptr;
}

// ---- template registry ----

static bool reg_open(void) {
    if (reg_mtx != MTXID_BAD) return true;
    MTXID m = mtx_open(__FILE__, __LINE__);
    if (m == MTXID_BAD) return false;
    // The globals are set only once both context and index exist, so after a failure the next call
    // tries again from the start.
    HTBLID h = htbl_create(m);
    if (h == HTBLID_BAD) {
        mtx_close(m);
        return false;
    }
    reg_mtx = m;
    reg_index = h;
    return true;
}

int dutl_template_count(void) {
    return reg_count;
}

// Copies a template into a run of cells (an inline composite with its body).
static bool to_run(const DVAL *c, std::basic_string<DVAL> &run) {
    // Flattens an inline composite to one run: the head cell, then its n body cells. With n = 3
    // that is 4 cells. Later steps can change the run freely, since the caller's cells are not
    // touched.
    if (dval_gbt_of(c) == BT_COMP && !dval_is_generic(c) && dval_is_init(c)) {
        const DVAL *b = cpst_body(c);
        int n = dval_int_of(b);
        run.resize((size_t)n + 1);
        run[0] = *c;
        dval_put_flags(&run[0], INIT | RELP);
        // The body now starts one cell after the head, and the offset says so in place of a
        // pointer.
        run[0].ival = 1;
        memcpy((void *)&run[1], b, (size_t)n * sizeof(DVAL));
    } else {
        run.assign(1, *c);
    }
    return true;
}

// Stores a run in the registry: a composite gets a body block of its own.
static bool reg_store(const DVAL *run, DVAL *out) {
    // The reverse of to_run: the body cells go to a block in the registry's context and the head
    // points to it again.
    if (dval_gbt_of(run) == BT_COMP && !dval_is_generic(run) && dval_is_relp(run)) {
        int n = dval_int_of(run + 1);
        DVAL *b = (DVAL *)mtx_copy(reg_mtx, run + 1, (unsigned)((size_t)n * sizeof(DVAL)));
        if (b == nullptr) return false;
        *out = run[0];
        dval_put_flags(out, INIT | ABSP);
        out->utlval = reg_mtx;
        out->ptrval = b;
        // Starts at 1 to skip the length cell. Members that own a body or are composites must name
        // the registry as owner, not the context of the caller's template.
        for (int i = 1; i < n; i++)
            if (dval_gbt_of(b + i) == BT_COMP || dint_owns_body(b + i)) b[i].utlval = reg_mtx;
        return true;
    }
    *out = run[0];
    if (dint_owns_body(out) || dval_gbt_of(out) == BT_COMP) out->utlval = reg_mtx;
    return true;
}

// Equal templates share one registered entry, so the returned cells may be kept and must not be
// changed or freed. The arguments are copied, made unset and encoded; the encoded text is the
// identity looked up in the index.
DVAL *dutl_template(const DVAL *first, const DVAL *second) {
    if (!reg_open()) return nullptr;
    std::basic_string<DVAL> r1, r2;
    to_run(first, r1);
    // Done before encoding so that the values in the cells do not enter the key. For an array or
    // table it calls dutl_template again, so inner templates are registered before the outer one.
    if (!dint_make_unset(r1.data())) return nullptr;
    if (second != nullptr) {
        to_run(second, r2);
        if (!dint_make_unset(r2.data())) return nullptr;
    }
    dstr *key = dint_encode(reg_mtx, nullptr, r1.data(), 0);
    // The second template is encoded onto the end of the first, so one text identifies the pair.
    if (key != nullptr && second != nullptr) key = dint_encode(reg_mtx, key, r2.data(), 0);
    if (key == nullptr) return nullptr;
    HTBL_VALUE hv = htbl_get(reg_index, dstr_text(key));
    if (hv != 0) {
        dstr_free(reg_mtx, key);
        return ((REG_ENTRY *)hv)->cells;
    }
    REG_ENTRY *e = (REG_ENTRY *)mtx_alloc(reg_mtx, sizeof(REG_ENTRY));
    if (e == nullptr) {
        dstr_free(reg_mtx, key);
        return nullptr;
    }
    memset((void *)e, 0, sizeof *e);
    // Copied with its terminator into a plain block, because the string body it was built in is
    // freed next.
    e->key = (char *)mtx_copy(reg_mtx, dstr_text(key), (unsigned)dstr_length(key) + 1);
    dstr_free(reg_mtx, key);
    dval_set(&e->cells[1], BT_VOID, 0, MTXID_BAD, 0);
    if (e->key == nullptr || !reg_store(r1.data(), &e->cells[0]) ||
        (second != nullptr && !reg_store(r2.data(), &e->cells[1])) ||
        !htbl_set(reg_index, e->key, (HTBL_VALUE)e))
        return nullptr;
    // Counted only after the entry is complete and in the index.
    reg_count++;
    return e->cells;
}

// Turns a cell into a template in place: the type stays, the value goes. Returns 0 when an array
// or table has no template to take, or when registering one fails.
int dint_make_unset(DVAL *c) {
    if (dval_is_generic(c)) {
        // A generic template accepts any held type, so the type it happens to hold is replaced by
        // BT_VOID.
        dval_set_gnrcbt(c, BT_VOID);
        dval_put_flags(c, 0);
        c->ival = 0;
        return 1;
    }
    switch (dval_gbt_of(c)) {
        case BT_ARRAY: {
            if (!dval_is_absp(c) || c->ptrval == nullptr) return 0;
            DVAL *t = dutl_template(dary_template(c), nullptr);
            if (t == nullptr) return 0;
            // ABSP without INIT marks the pointer as a template from the registry instead of an
            // array body.
            dval_put_flags(c, ABSP);
            c->ptrval = t;
            return 1;
        }
        case BT_TABLE: {
            if (!dval_is_absp(c) || c->ptrval == nullptr) return 0;
            DVAL *k, *v;
            tabl_templates(c, &k, &v);
            DVAL *t = dutl_template(k, v);
            if (t == nullptr) return 0;
            dval_put_flags(c, ABSP);
            c->ptrval = t;
            return 1;
        }
        case BT_COMP: {
            // Expects the run made by to_run, with the body right behind the head. The members are
            // made unset one by one; the head keeps its INIT flag because the body is still there.
            DVAL_ASSERT(dval_is_relp(c));
            DVAL *b = c + 1;
            int n = dval_int_of(b);
            for (DVAL *m = b + 1; m < b + n; m = cpst_next(m))
                if (!dint_make_unset(m)) return 0;
            return 1;
        }
        case BT_POINTER:
            return 1;
        default:
            dval_put_flags(c, 0);
            c->ival = 0;
            return 1;
    }
}

int dint_is_template(const DVAL *c) {
    // A composite template is itself a set cell, so its members decide: all of them must be
    // templates. For other types being unset is enough.
    if (dval_gbt_of(c) == BT_COMP && !dval_is_generic(c)) {
        const DVAL *b = cpst_body(c);
        int n = dval_int_of(b);
        for (const DVAL *m = b + 1; m < b + n; m = cpst_next((DVAL *)m))
            if (!dint_is_template(m)) return 0;
        return 1;
    }
    return !dval_is_init(c);
}

// ---- size, dump, type name ----

int dutl_size(const DVAL *cell) {
    switch (dval_gbt_of(cell)) {
        case BT_STRING:
            return dstr_size(cell);
        case BT_ARRAY:
            return dval_is_init(cell) ? dary_size_bytes(cell) : 12;
        case BT_TABLE:
            return dval_is_init(cell) ? tabl_size_bytes(cell) : 12;
        case BT_COMP:
            return dval_is_init(cell) ? cpst_size_bytes(cell) : 12;
        case BT_BINARY:
            return bnry_size_bytes(cell);
        default:
            return 12;
    }
}

int dutl_dump(const DVAL *cell, int indent, FILE *stream) {
    // The cell's own line comes first, then its contents one level deeper. Arrays and tables are
    // followed while they have a pointer, set or not.
    dval_dump(cell, indent, stream);
    switch (dval_gbt_of(cell)) {
        case BT_STRING:
            return dstr_dump(cell, indent + 1, stream);
        case BT_ARRAY:
            return dval_is_absp(cell) && cell->ptrval ? dary_dump(cell, indent + 1, stream) : 1;
        case BT_TABLE:
            return dval_is_absp(cell) && cell->ptrval ? tabl_dump(cell, indent + 1, stream) : 1;
        case BT_COMP:
            return dval_is_init(cell) ? cpst_dump(cell, indent + 1, stream) : 1;
        case BT_BINARY:
            return bnry_dump(cell, indent + 1, stream);
        default:
            return 1;
    }
}

static void name_of(const DVAL *c, int bt) {
    // Appends to the shared type_name and calls itself for nested types, so the caller clears it
    // first. Element, key and value, or member types follow in parentheses, separated by commas.
    type_name += dval_btname(bt);
    if (bt == BT_ARRAY && dval_is_absp(c) && c->ptrval) {
        type_name += '(';
        const DVAL *t = dary_template(c);
        name_of(t, dval_bt_of(t));
        type_name += ')';
    } else if (bt == BT_TABLE && dval_is_absp(c) && c->ptrval) {
        DVAL *k, *v;
        tabl_templates(c, &k, &v);
        type_name += '(';
        name_of(k, dval_bt_of(k));
        type_name += ',';
        name_of(v, dval_bt_of(v));
        type_name += ')';
    } else if (bt == BT_COMP && dval_is_init(c)) {
        DVAL *b = cpst_body(c);
        int n = dval_int_of(b);
        type_name += '(';
        for (DVAL *m = b + 1; m < b + n; m = cpst_next(m)) {
            if (m != b + 1) type_name += ',';
            name_of(m, dval_bt_of(m));
        }
        type_name += ')';
    }
}

const char *dutl_typename(const DVAL *cell) {
    type_name.clear();
    // The outermost cell is named by its held type, even when it is generic. Nested cells are
    // named by their outer type, so a generic element shows as generic.
    name_of(cell, dval_gbt_of(cell));
    return type_name.c_str();
}

// ---- plain-array conversions ----

static bool start_array(MTXID mtx, DVAL *cell, int bt, DVAL *tmpl, int hint) {
    // The template is the caller's local cell, so it must stay alive through dary_init, which
    // reads it through the array cell.
    tmpl->tword = 0;
    dval_set(tmpl, bt, 0, MTXID_BAD, 0);
    cell->tword = 0;
    dval_set(cell, BT_ARRAY, ABSP, mtx, 0);
    cell->ptrval = tmpl;
    return dary_init(cell, hint) != 0;
}

int dutl_strs2array(MTXID mtx, const char *const *strings, DVAL *cell) {
    // The list ends at its null pointer; a null list counts as empty and gives an empty array.
    int n = 0;
    while (strings != nullptr && strings[n] != nullptr) n++;
    DVAL T;
    if (!start_array(mtx, cell, BT_STRING, &T, n)) return 0;
    MTXID em = dary_elmt_mtx(cell);
    for (int i = 0; i < n; i++) {
        DVAL *e = dary_elmt(cell, i, 1);
        dstr *d = e ? dstr_create(em, strings[i], 0) : nullptr;
        if (d == nullptr) {
            // The slot was made but got no string; resetting it to the template leaves no
            // half-made element in the array.
            if (e) dval_copyn(dary_template(cell), e, 1);
            return 0;
        }
        dint_set_body(e, BT_STRING, em, d);
    }
    return 1;
}

int dutl_vals2array(MTXID mtx, const int32_t *values, int basetype, DVAL *cell) {
    // The list ends at the first 0, so 0 itself cannot be passed as a value: {5, 7, 0} makes two
    // elements.
    int n = 0;
    while (values != nullptr && values[n] != 0) n++;
    DVAL T;
    if (!start_array(mtx, cell, basetype, &T, n)) return 0;
    for (int i = 0; i < n; i++) {
        DVAL *e = dary_elmt(cell, i, 1);
        if (e == nullptr) return 0;
        if (basetype == BT_GENERIC) {
            // A generic element needs the array's element context as owner; the other types are
            // plain numbers with none.
            dval_set(e, BT_GENERIC, INIT, dary_elmt_mtx(cell), values[i]);
        } else {
            dval_set(e, basetype, INIT, MTXID_BAD, values[i]);
        }
    }
    return 1;
}

int dutl_ascs2array(MTXID mtx, const char *const *texts, int count, DVAL *cell) {
    DVAL T;
    // The count is given because null entries are allowed within the list and become set BT_VOID
    // values.
    if (count < 0 || !start_array(mtx, cell, BT_GENERIC, &T, count)) return 0;
    MTXID em = dary_elmt_mtx(cell);
    for (int i = 0; i < count; i++) {
        DVAL *e = dary_elmt(cell, i, 1);
        if (e == nullptr) return 0;
        if (texts[i] == nullptr) {
            dval_set(e, BT_VOID, INIT, em, 0);
        } else if (dutl_asc2dval(em, texts[i], e) == nullptr) {
            dval_copyn(dary_template(cell), e, 1);
            return 0;
        }
        // Parsing yields a plain value of its own type; the bit makes it fit the generic array,
        // and the owner must be the context its body was made in.
        e->tword |= DVAL_GENERIC_BIT;
        e->utlval = em;
    }
    return 1;
}

char **dutl_array2strs(MTXID mtx, const DVAL *cell, int *count) {
    DVAL_ASSERT(dval_get_basetype(cell) == BT_ARRAY);
    int n = dary_size(cell);
    // One pointer more than elements, for the closing null. The list and the texts are separate
    // blocks in mtx.
    char **r = (char **)mtx_alloc(mtx, (unsigned)(((size_t)n + 1) * sizeof(char *)));
    if (r == nullptr) return nullptr;
    for (int i = 0; i < n; i++) {
        // Slots are numbered from 1, so element i is slot i + 1.
        const DVAL *e = dary_slot(dary_body(cell), i + 1);
        // An unset element or one without a body becomes an empty text, so a null in the list can
        // only be its end.
        const char *t = dval_is_init(e) && e->ptrval ? dstr_text((const dstr *)e->ptrval) : "";
        r[i] = (char *)mtx_copy(mtx, t, (unsigned)strlen(t) + 1);
        if (r[i] == nullptr) return nullptr;
    }
    r[n] = nullptr;
    if (count) *count = n;
    return r;
}

void **dutl_array2ptrs(MTXID mtx, const DVAL *cell, int *count) {
    DVAL_ASSERT(dval_get_basetype(cell) == BT_ARRAY);
    int n = dary_size(cell);
    void **r = (void **)mtx_alloc(mtx, (unsigned)(((size_t)n + 1) * sizeof(void *)));
    if (r == nullptr) return nullptr;
    // The pointers are handed out as they are, with no copies, and stay good only as long as what
    // they point to. A null element looks like the end of the list, so count is the reliable
    // length.
    for (int i = 0; i < n; i++) r[i] = dary_slot(dary_body(cell), i + 1)->ptrval;
    r[n] = nullptr;
    if (count) *count = n;
    return r;
}

float *dutl_array2floats(MTXID mtx, const DVAL *cell, int *count) {
    DVAL_ASSERT(dval_get_basetype(cell) == BT_ARRAY);
    int n = dary_size(cell);
    // An unset array has no body to ask, so its template gives the element type.
    int btype = dval_is_init(cell) ? dary_elmt_type(cell) : dval_bt_of(dary_template(cell));
    DVAL_ASSERT(btype == BT_FLOAT);
    // No closing value is written, since 0 is a valid float; the caller needs count. An empty
    // array still gets room for one float, so the request is not for 0 bytes.
    float *r = (float *)mtx_alloc(mtx, (unsigned)((size_t)(n > 0 ? n : 1) * sizeof(float)));
    if (r == nullptr) return nullptr;
    for (int i = 0; i < n; i++) r[i] = dval_float_of(dary_slot(dary_body(cell), i + 1));
    if (count) *count = n;
    return r;
}

int *dutl_array2ints(MTXID mtx, const DVAL *cell, int *count) {
    DVAL_ASSERT(dval_get_basetype(cell) == BT_ARRAY);
    int n = dary_size(cell);
    int btype = dval_is_init(cell) ? dary_elmt_type(cell) : dval_bt_of(dary_template(cell));
    DVAL_ASSERT(btype >= BT_INTEGER && btype <= BT_FLOAT);
    int *r = (int *)mtx_alloc(mtx, (unsigned)(((size_t)n + 1) * sizeof(int)));
    if (r == nullptr) return nullptr;
    for (int i = 0; i < n; i++) r[i] = dval_int_of(dary_slot(dary_body(cell), i + 1));
    // A closing 0 is added for callers that scan the list. Elements may be 0 as well, so count is
    // needed when they can be.
    r[n] = 0;
    if (count) *count = n;
    return r;
}
