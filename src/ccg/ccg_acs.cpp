// Glue of the acs module: access control for scripts.
#include "acs.h"
#include "ccg.h"
#include "emi.h"

namespace {

// Counts the entries before the closing null pointer; a null array counts as 0.
int strings_in(char **a) {
    int n = 0;
    while (a && a[n]) n++;
    return n;
}
// Integer arrays arrive ended by their first 0.
int ints_in(const int *a) {
    // A 0 inside the data also ends the count: {3, 5, 0} gives 2, but {3, 0, 5} gives 1 and then
    // fails a count of 3.
    int n = 0;
    while (a && a[n]) n++;
    return n;
}

// A count that scripts pass beside an array must match the array.
bool count_matches(const char *fn, int count, int length) {
    // A negative count never matches, since both counting helpers start at 0 and only go up.
    if (count == length) return true;
    EMI(2, EMI_ACS_COUNT_MISMATCH, fn, std::to_string(count).c_str(), std::to_string(length).c_str());
    return false;
}

// Scripts pass object ids as int; the cast keeps the bits, so -1 becomes the all-ones id.
int chk_access(int cvid, int rights) {
    return Acs_chk_access((CVID)cvid, rights);
}
int chk_secur(const char *op, int cvid, char **names, char **values) {
    return Acs_chk_secur(op, (CVID)cvid, names, values);
}
int chk_tran(int cvid, const char *status) {
    return Acs_chk_tran((CVID)cvid, status);
}
int init_access(char **snames, const int *scodes, int scount, char **tnames, const int *from, const int *to,
                int tcount) {
    const char *fn = "Acs_init_access";
    // The checks stop at the first mismatch, so one call gives at most one message and nothing is
    // initialised. With scount 2, two names and codes {4, 0}, the codes count as 1 and the call
    // returns 0.
    if (!count_matches(fn, scount, strings_in(snames)) || !count_matches(fn, scount, ints_in(scodes)) ||
        !count_matches(fn, tcount, strings_in(tnames)) || !count_matches(fn, tcount, ints_in(from)) ||
        !count_matches(fn, tcount, ints_in(to)))
        return 0;
    return Acs_init_access(snames, scodes, scount, tnames, from, to, tcount);
}
int init_secur(int admin) {
    return Acs_init_secur((CVID)admin);
}

}  // namespace

// A const array is local to its file in C++ unless declared extern, so the keyword lets other
// files link to the table. Rows name a wrapper where ids need a cast or counts a check; the others
// name the Acs function directly.
extern const CCALL_ROW CCG_acs[] = {
    CCG_ROW("acs", Acs_chk_access, chk_access),
    CCG_ROW("acs", Acs_chk_role, Acs_chk_role),
    CCG_ROW("acs", Acs_chk_secur, chk_secur),
    CCG_ROW("acs", Acs_chk_tran, chk_tran),
    CCG_ROW("acs", Acs_enable, Acs_enable),
    CCG_ROW("acs", Acs_init_access, init_access),
    CCG_ROW("acs", Acs_init_secur, init_secur),
    CCG_ROW("acs", Acs_int_to_status, Acs_int_to_status),
    CCG_ROW("acs", Acs_status_to_int, Acs_status_to_int),
    CCG_ROW("acs", Acs_token_cleanup, Acs_token_cleanup),
    CCG_ROW("acs", Acs_token_get, Acs_token_get),
    CCG_ROW("acs", Acs_token_init, Acs_token_init),
    CCG_ROW("acs", Acs_token_text, Acs_token_text),
    CCG_ROW("acs", Acs_get_privileges_by_role, Acs_get_privileges_by_role),
    CCG_END,
};
