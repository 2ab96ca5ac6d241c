// What the files of the object-version manager share: type methods, the
// security arguments of an operation, events and the bound of chain walks.
#pragma once
#include <string>
#include <vector>

#include "cvm.h"
#include "dval.h"
#include "interp.h"

namespace cvm {

// Longest super-type or sub-type chain walked before it counts as a cycle.
constexpr int kChainBound = 256;

// Answers of a type method that gives a boolean.
enum { METH_ERROR = -1, METH_ABSENT = 0, METH_TRUE = 1, METH_FALSE = 2 };

// Arguments of a type method, the object first.
struct MethArgs {
    idrargs *args = nullptr;
    MethArgs(MTXID mtx, CVID obj);
    ~MethArgs();
    MethArgs(const MethArgs &) = delete;
    MethArgs &operator=(const MethArgs &) = delete;
    void cv(CVID id);
    void str(const char *text);
    void cell(const DVAL *value);
};

// The method name of obj (found along its type and super types) run with
// args when it exists: METH_ERROR, METH_ABSENT, METH_TRUE or METH_FALSE (a
// method that fails to run counts as FALSE).
int bool_method(CVID obj, const char *name, MethArgs &args);
// The same for a method whose result is wanted: METH_ERROR (lookup or run
// failed), METH_ABSENT, or METH_TRUE with the result in out (body in mtx).
int value_method(CVID obj, const char *name, MethArgs &args, MTXID mtx, DVAL *out);

// Named arguments of a security check: names and values ended by nil.
struct SecArgs {
    std::vector<std::string> names, values;
    std::vector<char *> n, v;
    void add(const char *name, const char *value);
    char **names_ptr();
    char **values_ptr();
};

// The pool of the manager: texts handed out and temporary contexts.
MTXID pool(void);

// The text of a string cell, generic or not; nil for another cell.
const char *cell_text(const DVAL *cell);
// A string cell made in mtx (not generic).
int string_result(MTXID mtx, const char *text, DVAL *out);

// Refuses id 0 with a message naming the operation.
bool need_object(CVID cvid, const char *op);
// Refuses a nil or empty name with a message naming the operation.
bool need_name(const char *name, const char *op);

}  // namespace cvm
