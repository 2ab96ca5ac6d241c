// zem_call: calls module:function on an RFC address with typed arguments and
// prints the result.
//   zem_call [-u] [-t seconds] [-r int|bool|time|float|string|void|ids|strings] <address>
//   <module:function> [type:value]...
// The call goes over a TCP connection; -u sends it as one datagram instead.
// Argument types: int, bool, time, float, string (e.g. int:5 string:hello).
// Result lists: ids (an array of object ids, 0 ends it) and strings, printed
// one element a line.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crfc.h"
#include "dval.h"
#include "emi.h"

namespace {

// One parsed argument. The type decides which field is sent: fval for a float, text for a string,
// ival for the others. The text after the colon is kept for all types.
struct Arg {
    int type;
    long ival;
    double fval;
    std::string text;
};

// Returns the exit status for a bad command line, so main can return the call directly. A failed
// connection or call exits with 1.
int usage(void) {
    fputs(
        "usage: zem_call [-u] [-t seconds] [-r int|bool|time|float|string|void|ids|strings] <address> "
        "<module:function> "
        "[type:value]...\n  argument types: int, bool, time, float, string\n",
        stderr);
    return 2;
}

// Returns 0 for an unknown name, which the callers test for. "void" is known here because it is a
// valid result type; main refuses it for arguments.
int type_code(const std::string &name) {
    if (name == "int") return BT_INTEGER;
    if (name == "bool") return BT_BOOLEAN;
    if (name == "time") return BT_TIME;
    if (name == "float") return BT_FLOAT;
    if (name == "string") return BT_STRING;
    if (name == "void") return BT_VOID;
    return 0;
}

int parse_int(const char *t, long *out) {
    if (!*t) return 0;
    errno = 0;
    char *end = nullptr;
    // Base 0 takes C notation: "0x10" is 16 and "010" is 8. Overflow shows only in errno, so it is
    // cleared first.
    long v = strtol(t, &end, 0);
    // The upper limit is that of an unsigned 32-bit value, so 4294967295 passes and becomes -1
    // when go() casts it to int.
    if (errno || *end || v < INT_MIN || v > (long)UINT32_MAX) return 0;
    *out = v;
    return 1;
}

// Each further argument triples the versions of go() to compile, one for each C type it can add
// (int, double, const char *): 3^6 = 729 for six arguments alone.
const int kMaxArgs = 6;

// Result list kinds beside the scalar type codes.
enum { LIST_NONE, LIST_IDS, LIST_STRINGS };

// Holds borrowed pointers only; the strings, the arguments and the result variable belong to main
// and must outlive the call.
struct Call {
    const char *addr;
    int restype;
    void *res;
    const char *module, *function;
    const std::vector<Arg> *args;
    int timeout;
    int list;  // LIST_*: restype is then BT_ARRAY
};

template <typename... T>
int call_now(const Call &c, T... acc) {
    // A list result needs its element type between BT_ARRAY and the result pointer. In both forms
    // BT_VOID ends the arguments and the timeout follows it.
    if (c.list != LIST_NONE)
        return crfc_call(c.addr, BT_ARRAY, c.list == LIST_STRINGS ? BT_STRING : BT_INTEGER, c.res, c.module,
                         c.function, acc..., BT_VOID, c.timeout);
    return crfc_call(c.addr, c.restype, c.res, c.module, c.function, acc..., BT_VOID, c.timeout);
}

// Hands the arguments to the variadic builder one by one, each as its type
// code and a value of the C type that the code asks for.
template <typename... T>
int go(const Call &c, size_t k, T... acc) {
    // Two pack entries make one argument. This compile-time stop ends the recursion, which would
    // otherwise instantiate go() without end. It does not look at k, so main must refuse longer
    // lists beforehand.
    if constexpr (sizeof...(T) / 2 >= (size_t)kMaxArgs) {
        (void)k;
        // A void call passes no result pointer at all, so it can't go through call_now.
        if (c.restype == BT_VOID)
            return crfc_call(c.addr, c.restype, c.module, c.function, acc..., BT_VOID, c.timeout);
        return call_now(c, acc...);
    } else {
        if (k == c.args->size()) {
            if (c.restype == BT_VOID)
                return crfc_call(c.addr, c.restype, c.module, c.function, acc..., BT_VOID, c.timeout);
            return call_now(c, acc...);
        }
        // For int:5 string:hello the pack grows from nothing to (BT_INTEGER, 5) and then
        // (BT_INTEGER, 5, BT_STRING, "hello"); at k = 2 the call is made. The string pointer
        // refers into the vector, which must not change meanwhile.
        const Arg &a = (*c.args)[k];
        if (a.type == BT_FLOAT) return go(c, k + 1, acc..., a.type, a.fval);
        if (a.type == BT_STRING) return go(c, k + 1, acc..., a.type, a.text.c_str());
        return go(c, k + 1, acc..., a.type, (int)a.ival);
    }
}

}  // namespace

int main(int argc, char **argv) {
    int timeout = 30;
    int restype = BT_STRING;
    int datagram = 0;
    int list = LIST_NONE;
    int i = 1;
    // Options end at the first word without a leading '-'; a lone "-" counts as such a word.
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        if (strcmp(argv[i], "-u") == 0) {
            datagram = 1;
        } else if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            long t;
            if (!parse_int(argv[++i], &t) || t < -1 || t > 86400) return usage();
            timeout = (int)t;
        } else if (strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
            const char *r = argv[++i];
            list = strcmp(r, "ids") == 0 ? LIST_IDS : strcmp(r, "strings") == 0 ? LIST_STRINGS : LIST_NONE;
            restype = list != LIST_NONE ? BT_ARRAY : type_code(r);
            if (!restype) return usage();
        } else {
            return usage();
        }
    }
    if (argc - i < 2) return usage();
    const char *addr = argv[i++];
    std::string mf = argv[i++];
    size_t colon = mf.find(':');
    // Both halves must be non-empty. Only the first colon splits, so "m:f:g" means function "f:g".
    if (colon == std::string::npos || colon == 0 || colon + 1 == mf.size()) return usage();
    std::string module = mf.substr(0, colon), function = mf.substr(colon + 1);
    std::vector<Arg> args;
    for (; i < argc; i++) {
        std::string s = argv[i];
        size_t c = s.find(':');
        int t = c == std::string::npos ? 0 : type_code(s.substr(0, c));
        if (!t || t == BT_VOID) {
            fprintf(stderr, "zem_call: bad argument '%s'\n", argv[i]);
            return usage();
        }
        // The colon is known to exist by now. Later colons stay in the value, and "string:" gives
        // an empty string, while empty numbers are refused below.
        Arg a{t, 0, 0.0, s.substr(c + 1)};
        if (t == BT_FLOAT) {
            char *end = nullptr;
            errno = 0;
            a.fval = strtod(a.text.c_str(), &end);
            // Empty text needs its own test, as strtod then stops at the terminating NUL just as
            // after a full number. errno catches values out of range, such as 1e400.
            if (errno || !end || *end || a.text.empty()) {
                fprintf(stderr, "zem_call: bad float '%s'\n", a.text.c_str());
                return 2;
            }
        } else if (t != BT_STRING && !parse_int(a.text.c_str(), &a.ival)) {
            fprintf(stderr, "zem_call: bad number '%s'\n", a.text.c_str());
            return 2;
        }
        args.push_back(a);
    }
    if (args.size() > (size_t)kMaxArgs) {
        fprintf(stderr, "zem_call: at most %d arguments\n", kMaxArgs);
        return 2;
    }
    crfc_init();
    if (!datagram && !crfc_connect(addr, nullptr, 0)) {
        fprintf(stderr, "zem_call: cannot connect to %s\n", addr);
        emi_flush(0);
        return 1;
    }
    int ival = 0;
    double fval = 0;
    char *text = nullptr;
    int *ids = nullptr;
    char **texts = nullptr;
    // The variable must have the C type that the result code implies, because the call sees only a
    // void pointer. For void the pointer is set but go() never passes it.
    void *res = list == LIST_IDS       ? (void *)&ids
                : list == LIST_STRINGS ? (void *)&texts
                : restype == BT_FLOAT  ? (void *)&fval
                : restype == BT_STRING ? (void *)&text
                                       : (void *)&ival;
    Call c{addr, restype, res, module.c_str(), function.c_str(), &args, timeout, list};
    if (!go(c, 0)) {
        fprintf(stderr, "zem_call: %s:%s on %s failed\n", module.c_str(), function.c_str(), addr);
        emi_flush(0);
        return 1;
    }
    emi_clear(0);
    // Lists are tested first, since their restype is BT_ARRAY and would otherwise reach the last
    // branch and print ival. A result pointer that is still null prints no lines.
    if (list == LIST_IDS)
        for (int k = 0; ids && ids[k]; k++) printf("%d\n", ids[k]);
    else if (list == LIST_STRINGS)
        for (int k = 0; texts && texts[k]; k++) printf("%s\n", texts[k]);
    else if (restype == BT_FLOAT)
        printf("%g\n", fval);
    else if (restype == BT_STRING)
        printf("%s\n", text ? text : "");
    else if (restype != BT_VOID)
        printf("%d\n", ival);
    return 0;
}
