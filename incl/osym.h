// Symbol, link, source-reference and index-list segments of a compiled module.
#pragma once
#include <cstdint>
#include "oseg.h"

// Symbol flags (DSYM, FSYM, TSYM).
#define SF_PASS_MASK 0x003
#define SF_REF 0x001
#define SF_VAL 0x002
#define SF_ACCESS_MASK 0x00c
#define SF_PUBLIC 0x004
#define SF_PRIVATE 0x008
#define SF_CONST_MASK 0x030
#define SF_CONST 0x010
#define SF_VAR 0x020
#define SF_SCOPE_MASK 0x1c0
#define SF_EXT 0x000
#define SF_LOCAL 0x040
#define SF_FORMAL 0x080
#define SF_GLOBAL 0x0c0
#define SF_MEMBER 0x100

struct MSYM {
    int32_t name, tlst, dlst, flst, mlst;
};
struct DSYM {
    int32_t flags, name, tspec, loc;
};
struct FSYM {
    int32_t flags, name, tspec, inst, flst, llst;
};
struct TSYM {
    int32_t flags, name, tspec;
};
struct TSPC {
    int32_t builtin, name, alst, dvalinx;
};
struct SREF {
    int32_t file, line, instoff;
};

enum LINK_TYPE { LT_DATA = 0, LT_TYPE = 1, LT_FUNC = 2, LT_CFUNC = 3, LT_RFUNC = 4 };
#define LT_LAST LT_RFUNC

// In memory the handler and the names are pointers; on file every field is one
// 32-bit word and the run-time fields are written as 0 / -1.
struct LINK {
    int32_t kind;
    int32_t msym;
    int32_t lsym;
    int32_t linked;
    void *cfunc;
    int32_t objid;
    int32_t index;
    char *mname;
    char *fname;
};
#define LINK_FILE_SIZE 36

// Element makers (one element in mtx; nil when no memory).
MSYM *msym_create(MTXID mtx, int32_t name, int32_t tlst, int32_t dlst, int32_t flst, int32_t mlst);
DSYM *dsym_create(MTXID mtx, int32_t flags, int32_t name, int32_t tspec, int32_t loc);
FSYM *fsym_create(MTXID mtx, int32_t flags, int32_t name, int32_t tspec, int32_t inst, int32_t flst,
                  int32_t llst);
TSYM *tsym_create(MTXID mtx, int32_t flags, int32_t name, int32_t tspec);
TSPC *tspc_create(MTXID mtx, int32_t builtin, int32_t name, int32_t alst, int32_t dvalinx);
SREF *sref_create(MTXID mtx, int32_t file, int32_t line, int32_t instoff);
LINK *link_create(MTXID mtx, int32_t kind, int32_t msym, int32_t lsym);

// Accessors.
int32_t dsym_get_tspec(const DSYM *e);
int32_t fsym_get_name(const FSYM *e);
int32_t fsym_get_tspec(const FSYM *e);
int32_t fsym_get_inst(const FSYM *e);
int32_t fsym_get_flst(const FSYM *e);
int32_t fsym_get_llst(const FSYM *e);
int32_t tspc_get_dvalinx(const TSPC *e);
int link_get_linktype(const LINK *l);
int32_t link_get_msym(const LINK *l);
int32_t link_get_lsym(const LINK *l);
int link_is_linked(const LINK *l);
void *link_get_cfunc(const LINK *l);
int32_t link_get_objid(const LINK *l);
int32_t link_get_index(const LINK *l);
char *link_get_mname(const LINK *l);
char *link_get_fname(const LINK *l);
int link_set_linked(LINK *l, int linked);
int link_set_cfunc(LINK *l, void *cfunc);
int link_set_objid(LINK *l, int32_t objid);
int link_set_index(LINK *l, int32_t index);
int link_set_mname(LINK *l, char *mname);
int link_set_fname(LINK *l, char *fname);
const char *link_typename(int kind);  // "DATA" ... "RFUNC"; "" out of range

// Text of a name field: the NUL-terminated name at that STRS element; nil when
// the index lies outside the segment.
const char *strs_text(const OSEG *strs, int32_t inx);

// Lookups (linear, first match wins, exact names).
FSYM *fsym_lookup(OSEG *fsyms, OSEG *strs, const char *name, int all);
DSYM *dsym_lookup(OSEG *dsyms, OSEG *strs, const char *name);
FSYM *fsym_by_inst(OSEG *fsyms, int32_t inst);
SREF *sref_find(OSEG *srefs, int32_t instoff);
oseginx ilst_add(OSEG *ilst, oseginx inx);
oseginx ilst_concat(OSEG *dst, OSEG *src);

// Dumps (heading line, then one line per element).
void msym_dump_segment(OSEG *seg, OSEG *strs, FILE *out);
void dsym_dump_segment(OSEG *seg, OSEG *strs, FILE *out);
void fsym_dump_segment(OSEG *seg, OSEG *strs, FILE *out);
void tsym_dump_segment(OSEG *seg, OSEG *strs, FILE *out);
void tspc_dump_segment(OSEG *seg, OSEG *strs, FILE *out);
void ilst_dump_segment(OSEG *seg, FILE *out);
void link_dump_segment(OSEG *seg, FILE *out);
void sref_dump_segment(OSEG *seg, OSEG *strs, FILE *out);
