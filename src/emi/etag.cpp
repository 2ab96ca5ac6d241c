// Tags: numbered marks on the error stack, newest first in the tag list.
#include <climits>
#include <cstdlib>

#include "emi_int.h"

static EMI_TAG *etag_head;  // newest tag
static int etag_counter;
// A few records of deleted tags kept for the next ones: every request and
// every engine call sets a tag.
static EMI_TAG *etag_spare[4];
static int etag_nspare;

EMI_TAG *etag_find(int tag) {
    if (tag == 0) return nullptr;
    for (EMI_TAG *t = etag_head; t; t = t->older)
        if (t->tag == tag) return t;
    return nullptr;
}

static void etag_unlink(EMI_TAG *t) {
    if (t->newer)
        t->newer->older = t->older;
    else
        etag_head = t->older;
    if (t->older) t->older->newer = t->newer;
    if (etag_nspare < 4)
        etag_spare[etag_nspare++] = t;
    else
        free(t);
}

int etag_new(void) {
    if (etag_counter == INT_MAX) return 0;  // numbers are never reused
    EMI_TAG *t =
        etag_nspare > 0 ? etag_spare[--etag_nspare] : static_cast<EMI_TAG *>(malloc(sizeof(EMI_TAG)));
    if (!t) {
        emi_internal_error("Ran out of memory");
        return 0;
    }
    t->older = etag_head;
    t->newer = nullptr;
    if (etag_head) etag_head->newer = t;
    etag_head = t;
    t->tag = ++etag_counter;
    t->bound = emi_stack_top;
    return t->tag;
}

void etag_delete(int tag) {
    EMI_TAG *t = etag_find(tag);
    if (t) etag_unlink(t);
}

void etag_drop_bound(const EMI_MSG *msg) {
    EMI_TAG *t = etag_head;
    while (t) {
        EMI_TAG *older = t->older;
        if (t->bound == msg) etag_unlink(t);
        t = older;
    }
}
