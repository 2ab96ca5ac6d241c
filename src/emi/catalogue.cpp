// Built-in message catalogue: {id, text}, ended by {0, nullptr}, built from
// the layers' message lists (incl/msgs/*.def).
// Texts use %N for the N-th argument; a backslash followed by n is a line
// break, any other backslash makes the next character literal.
#include "emi.h"

const EMI_CATROW emi_catalogue[] = {
#define X(name, id, text) {name, text},
#include "msgs/all.def"
#undef X
    {0, nullptr},
};

int emi_catalogue_count(void) {
    int n = 0;
    while (emi_catalogue[n].id != 0) n++;
    return n;
}
