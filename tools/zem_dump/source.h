// The dumper's source mode: one module in the assembler's text form.
#pragma once
#include <cstdio>

#include "oimg.h"

// Prints img as assembler text on out; 1, or 0 for code outside any function.
int dump_source(OIMG *img, FILE *out);
