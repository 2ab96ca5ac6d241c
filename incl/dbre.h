// Relations between object versions (rows of relate) and the version
// history: "successor" rows from a predecessor to its successor.
#pragma once
#include <cstdint>

#include "dbad.h"
#include "mtx.h"

typedef uint32_t CVID;

int dbre_relate(CVID source, const char *name, CVID target);
int dbre_relate_create(CVID source, const char *name, CVID target);
int dbre_relate_nochk(CVID source, const char *name, CVID target);
int dbre_relate_exists(CVID source, const char *name, CVID target);
int dbre_relation_create_time(CVID source, const char *name, CVID target, int32_t *time);
int dbre_set_relation_create_time(CVID source, const char *name, CVID target, int32_t time);
int dbre_unrelate(CVID source, const char *name, CVID target);
int dbre_unrelate_all(CVID cv);
char **dbre_relationships(CVID cv, MTXID ctx);
entid_list dbre_related_cvs(CVID cv, const char *name, int forwards, MTXID ctx);
// Three texts per row (source, target, name); nil on failure. With
// MTXID_BAD the result lives until the next call.
char **dbre_query_relationships(CVID source, CVID target, const char *name, MTXID ctx);

int dbre_add_pred(CVID cv, CVID pred);
int dbre_add_pred_nochk(CVID cv, CVID pred);
int dbre_delete_pred(CVID cv, CVID pred);
entid_list dbre_predecessors(CVID cv, MTXID ctx);
entid_list dbre_successors(CVID cv, MTXID ctx);
// The object version and every transitive predecessor or successor, each once.
entid_list dbre_all_predecessors(CVID cv, MTXID ctx);
entid_list dbre_all_successors(CVID cv, MTXID ctx);
int dbre_is_predecessor_of(CVID a, CVID b, MTXID ctx);

// The modify-time update after dbre_unrelate_all (1 done, 0 failed); nil
// restores the default, which answers 1 until the managers set theirs.
typedef int (*DBRE_TOUCH)(CVID cv);
void dbre_set_touch(DBRE_TOUCH fn);
