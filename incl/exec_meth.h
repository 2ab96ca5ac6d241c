// Built-in methods in the interpreter: the handler rows, the frame every
// method body runs in, and the registration of the compver and bindsite
// methods by the managers.
#pragma once
#include "exec.h"
#include "tinst.h"

// One method call while its body runs. The frame has decoded the receiver,
// checked the arguments by the row and opened the context; the body does the
// work and leaves its result in res. The frame then pops the arguments and
// pushes the result (opcode of the row) or drops it (its P-twin).
struct METH_CALL {
    XCON *xcon;
    MTXID mtx;     // the execution context's memory context: results live here
    DVAL *recv;    // the receiver; changed in place by the methods that change it
    DVAL *arg[9];  // the arguments in order, pointer cells followed
    int keep;      // the result is pushed (not dropped)
    int has;       // a result is made: preset from the row, cleared by a body without one
    DVAL res;      // the result (preset: an empty cell)
};
typedef int (*exec_meth_body)(METH_CALL *call);

// Argument i (from 0) of a call as an integer or boolean, or as a text (a
// string argument, which the frame has checked to be set).
inline int32_t exec_meth_int(const METH_CALL *c, int i) {
    return dval_int_of(c->arg[i]);
}
const char *exec_meth_text(const METH_CALL *c, int i);

// A handler row: the method as the list describes it, and its body.
struct EXEC_METH {
    TINST_METH meth;      // name, receiver, id, result-pushing opcode, arguments, result
    int flags;            // TINST_RECV_UNSET, TINST_ARGS_STAY
    unsigned need;        // bit i: argument i + 1 must be set (strings, keys and
                          // arrays of the receiver's type must be set anyway)
    exec_meth_body body;  // 1 done, 0 failed with a message on the error stack
};

// Compver and bindsite methods. The managers add their rows to METH_LIST
// with kind MGR (so they stand in `tinst_meths` for the load check, tracing
// and the compiler), expand the rows of their receiver into EXEC_METH rows
// with their bodies, ended by a row whose name is nil, and install the table
// once at start-up (the points cv_methods and bsite_methods of points.h).
// exec_op_cv and exec_op_bsite then run a registered row in the frame above;
// an id without one fails with EMI_XO_NOT_AVAILABLE. A later row for the same
// receiver and id replaces an earlier one. A table holding a row of another
// receiver is refused whole (0); the rows must live as long as the process.
int exec_register_methods(const EXEC_METH *rows);

// ---- results of the registered (manager) rows ----
// A failed registered row always leaves a message: when its body failed and
// pushed none, the frame pushes EMI_XO_METHOD_FAILED naming the method.

// The result as a scalar of basetype bt (boolean, integer, time, compver,
// bindsite): set, no owner.
void exec_meth_put_scalar(METH_CALL *c, int bt, int32_t v);
// Stores a compver or bindsite id into the receiver (the replacing methods).
void exec_meth_put_receiver(METH_CALL *c, int bt, uint32_t id);
// The result as a string made in the call's context; nil gives "". 0 when
// no string could be made.
int exec_meth_put_text(METH_CALL *c, const char *text);
// A 0-terminated id list made in the call's context as an array of bt, or a
// nil-ended text list as an array of strings; the list block is freed from
// the context. A nil list or a failed conversion gives 0.
int exec_meth_put_ids(METH_CALL *c, int32_t *ids, int bt);
int exec_meth_put_texts(METH_CALL *c, char **texts);
// The result as a generic holding void; and the mark of a generic result
// that an operation filled.
void exec_meth_put_void(METH_CALL *c);
void exec_meth_mark_generic(METH_CALL *c);

// The handler row of a receiver's method id; nil when none.
const EXEC_METH *exec_find_method(int receiver, int methid);
// Runs the method instruction at the pc by its row in the frame; a nil row
// fails with the operand message.
int exec_run_method(XCON *xcon, const EXEC_METH *m);
// TABLE or PTABLE at the pc of a built-in table method whose one argument is
// a key (delete, exists), while nothing is traced, on a set table of the
// running module's data with a set value on top that is no pointer: the
// frame's steps for this shape alone, with the same checks passed and the
// same body run. 1 done (the pc advanced), 0 failed (its message given), -1
// for any other shape (nothing changed).
int exec_run_key_method(XCON *xcon);

// The bodies of the built-in rows: exec_meth_<tok>.
#define EXEC_DECL_BODY(tok) int exec_meth_##tok(METH_CALL *call);
#define EXEC_DECL_HIDDEN(tok) EXEC_DECL_BODY(tok)
#define EXEC_DECL_OWN(tok)
#define EXEC_DECL_MGR(tok)
#define EXEC_DECL(kind, tok, ...) EXEC_DECL_##kind(tok)
METH_LIST(EXEC_DECL)
#undef EXEC_DECL
#undef EXEC_DECL_MGR
#undef EXEC_DECL_OWN
#undef EXEC_DECL_HIDDEN
#undef EXEC_DECL_BODY
