// Load-time check of object code: every element of a segment read from a file
// is checked once, so that the interpreter can trust indexes, opcodes, modes,
// jump and call targets and link kinds.
#pragma once
#include "oseg.h"

// counts[s]: element count of the module's segment of segid s (1 to 11).
// links: the module's LINK segment, needed for INST (nil when it has none).
// 1 when sound; 0 after raising EMI_OIMG_BAD_CODE with the kind, element and reason.
int ochk_segment(const OSEG *seg, const int counts[12], const OSEG *links);
// The reason of the latest refusal (for tools that print their own errors).
const char *ochk_last_reason(void);
// The segment kind and element of the latest refusal.
void ochk_last_where(int *segid, int *elmt);
