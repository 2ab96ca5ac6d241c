// Attribute manager: attribute lookup along the super-type chain through a
// process cache, method attributes, and the built-in attributes and
// attribute types.
#pragma once
#include <cstdint>

#include "dbat.h"
#include "dval.h"
#include "mtx.h"

enum { AM_CACHE_SIZE = 512 };

// A built-in attribute: a column of the object-version row.
struct am_builtin_attr {
    const char *name;
    int column;
    int read_only;
    const char *type_name;
    CVID type;
    int always_present;
};
// A built-in attribute type.
struct am_attype {
    const char *name;
    int basetype;
    int is_dependency;
    int is_protected;
    int is_method;
    int edit_type;
    CVID type;
};

atid Am_lookup_attr(CVID cvid, const char *name, int inherit);
atid Am_find_attr(CVID cvid, const char *name, int inherit);
atid Am_lookup_method(CVID cvid, const char *name);
atid Am_find_method(CVID cvid, const char *name);
// The method test alone: a real reference of a method attribute, null for
// another attribute, bad on failure.
atid Am_method_only(atid a);
atid Am_cache_lookup(CVID cvid, const char *name, int inherit);
void Am_cache_store(CVID cvid, const char *name, int inherit, atid a);
void Am_clear_cache(void);
CVID Am_attr_type_of(atid a);
const am_attype *Am_attype_record(CVID type);
const am_attype *Am_builtin_attype(CVID type);
const am_builtin_attr *Am_builtin_attr_index(const char *name);
int Am_builtin_attr_present(CVID cvid, const am_builtin_attr *row);
int Am_builtin_attr_value(CVID cvid, const am_builtin_attr *row, MTXID mtx, DVAL *out);
char **Am_builtin_attr_list(CVID cvid, MTXID mtx, CVID type, int *count);
char **Am_builtin_attr_names(void);
int Am_init_builtins(void);
MTXID Am_get_mtx(void);

// The lookup cache as it stands, for tests and benchmarks: entry i (below
// the count) and the replacement position.
struct am_cache_view {
    atid a;
    CVID cvid;
    int inherit;
    const char *name;
};
int am_cache_count(void);
int am_cache_position(void);
am_cache_view am_cache_entry(int i);
// What the attribute manager gives access control: administration
// attributes read along the super-type chain, method attributes found with
// the method test.
struct ACS_POINTS;
const ACS_POINTS *am_acs_points(void);

// The bound of super-type walks (default 256).
void Am_set_chain_bound(int links);
