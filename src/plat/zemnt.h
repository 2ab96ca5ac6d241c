// The built-in support library: its exported functions by name.
#pragma once

// Address of the library function with this name; NULL when it has none.
void *zemnt_lookup(const char *name);
