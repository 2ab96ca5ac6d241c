// Links: a module's references to other modules' data and functions and to
// built-in functions, resolved at run time.
#include "obj_int.h"
#include "osym.h"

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

int link_elmtsize(void) {
    return LINK_FILE_SIZE;
}

int link_get_linktype(const LINK *l) {
    OBJ_NILCHK(l);
    return l->kind;
}
int32_t link_get_msym(const LINK *l) {
    OBJ_NILCHK(l);
    return l->msym;
}
int32_t link_get_lsym(const LINK *l) {
    OBJ_NILCHK(l);
    return l->lsym;
}
int link_is_linked(const LINK *l) {
    OBJ_NILCHK(l);
    return l->linked;
}
void *link_get_cfunc(const LINK *l) {
    OBJ_NILCHK(l);
    return l->cfunc;
}
int32_t link_get_objid(const LINK *l) {
    OBJ_NILCHK(l);
    return l->objid;
}
int32_t link_get_index(const LINK *l) {
    OBJ_NILCHK(l);
    return l->index;
}
char *link_get_mname(const LINK *l) {
    OBJ_NILCHK(l);
    return l->mname;
}
char *link_get_fname(const LINK *l) {
    OBJ_NILCHK(l);
    return l->fname;
}
int link_set_linked(LINK *l, int linked) {
    OBJ_NILCHK(l);
    l->linked = linked;
    return 1;
}
int link_set_cfunc(LINK *l, void *cfunc) {
    OBJ_NILCHK(l);
    l->cfunc = cfunc;
    return 1;
}
int link_set_objid(LINK *l, int32_t objid) {
    OBJ_NILCHK(l);
    l->objid = objid;
    return 1;
}
int link_set_index(LINK *l, int32_t index) {
    OBJ_NILCHK(l);
    l->index = index;
    return 1;
}
int link_set_mname(LINK *l, char *mname) {
    OBJ_NILCHK(l);
    l->mname = mname;
    return 1;
}
int link_set_fname(LINK *l, char *fname) {
    OBJ_NILCHK(l);
    l->fname = fname;
    return 1;
}

static const char *const link_names[] = {"DATA", "TYPE", "FUNC", "CFUNC", "RFUNC"};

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
