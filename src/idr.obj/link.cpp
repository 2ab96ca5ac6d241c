// Links: a module's references to other modules' data and functions and to
// built-in functions, resolved at run time.
#include "obj_int.h"
#include "osym.h"

// Creates link records and gives access to their fields, with kind names and a segment dump for
// diagnosis. A new link holds the caller's kind, msym and lsym but is unresolved: linked is 0,
// objid and index are -1, and the pointers are nil until the setters fill them in.
LINK *link_create(MTXID mtx, int32_t kind, int32_t msym, int32_t lsym) {
    LINK *l = (LINK *)mtx_alloc(mtx, sizeof(LINK));
    if (!l) return nullptr;
    l->kind = kind;
    l->msym = msym;
    l->lsym = lsym;
    l->linked = 0;
    l->cfunc = nullptr;
    l->objid = -1;
    l->index = -1;
    l->mname = nullptr;
    l->fname = nullptr;
    return l;
}

// The function name and the field are separate parameters because they can differ, as in
// link_get_linktype, which reads kind.
#define GETTER(T, name, field)     \
    T link_##name(const LINK *l) { \
        OBJ_NILCHK(l);             \
        return l->field;           \
    }
// Setters store the value as given and return 1; mname and fname keep the caller's pointer, so
// that text must stay valid while the link uses it.
#define SETTER(T, field)                     \
    int link_set_##field(LINK *l, T field) { \
        OBJ_NILCHK(l);                       \
        l->field = field;                    \
        return 1;                            \
    }
GETTER(int, get_linktype, kind)
GETTER(int32_t, get_msym, msym)
GETTER(int32_t, get_lsym, lsym)
GETTER(int, is_linked, linked)
GETTER(void *, get_cfunc, cfunc)
GETTER(int32_t, get_objid, objid)
GETTER(int32_t, get_index, index)
GETTER(char *, get_mname, mname)
GETTER(char *, get_fname, fname)
SETTER(int, linked)
SETTER(void *, cfunc)
SETTER(int32_t, objid)
SETTER(int32_t, index)
SETTER(char *, mname)
SETTER(char *, fname)
#undef GETTER
#undef SETTER

static const char *const link_names[] = {"DATA", "TYPE", "FUNC", "CFUNC", "RFUNC"};

// A kind out of range gives an empty text, so a dump can still list such a link.
const char *link_typename(int kind) {
    return (kind >= 0 && kind <= LT_LAST) ? link_names[kind] : "";
}

void link_dump_segment(OSEG *seg, FILE *out) {
    OBJ_NILCHK(seg);
    fprintf(out, "  Dump of LINK segment (%d):\n", seg->segid);
    LINK *e = (LINK *)seg->elmts;
    for (int i = 0; i < seg->numused; i++)
        fprintf(out, "    link(%d): %-5s msym: 0x%x lsym: 0x%x\n", i, link_typename(e[i].kind),
                (unsigned)e[i].msym, (unsigned)e[i].lsym);
}
