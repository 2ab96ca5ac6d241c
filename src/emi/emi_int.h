// Records of the error-message stack and the tag list, shared by the stack and
// tag modules of this library only.
#pragma once
#include "emi.h"

// One message on the stack (heap record).
struct EMI_MSG {
    int sev;
    char *file;  // heap copy, may be nil when the copy failed
    int line;
    int extra;
    int mesg_id;
    EMI_ARG *args;  // oldest argument first
    EMI_MSG *older;
    EMI_MSG *newer;
};

// A tag: marks the message that was on top when it was made.
struct EMI_TAG {
    int tag;
    EMI_MSG *bound;  // nil when made on an empty stack
    EMI_TAG *older;
    EMI_TAG *newer;
};

extern EMI_MSG *emi_stack_top;

EMI_TAG *etag_find(int tag);
// Drops every tag bound to the message (called when it leaves the stack).
void etag_drop_bound(const EMI_MSG *msg);
