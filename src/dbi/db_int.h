// Shared inside the data-base session: the statement trace line.
#pragma once

// With the statement trace on, prints "<fn> <text>" on standard output.
void dbs_trace(const char *fn, const char *text);
