// The built-in methods: one list of rows, from which the named method ids,
// the method table `tinst_meths` (object code: load check, tracing, the
// compiler's view) and the interpreter's handler table are expanded.
//
// A row is X(kind, tok, name, receiver, id, opcode, changes, args, result
// relation, result basetype, flags):
//   kind      BODY    a method body exec_meth_<tok> in the interpreter and a
//                     row of `tinst_meths`;
//             HIDDEN  a method body but no row of `tinst_meths` (ids that
//                     object code uses and the table does not list);
//             OWN     a row of `tinst_meths` only: the method is the work of
//                     its own instruction (INIT, 2ASC, FLOAT, PUSH, GENERIC);
//             MGR     a row of `tinst_meths` whose body a manager registers at
//                     run time (compver and bindsite methods, see
//                     exec_register_methods in exec_meth.h).
//   tok       the row's name in code: METH::<tok> is its id;
//   opcode    the instruction that pushes the result (STRING, ARRAY ...);
//             its P-twin (PSTRING, PARRAY ...) drops it;
//   args      TINST_A0 .. TINST_A3: {relation, basetype} of each argument,
//             the last one on top of the stack;
//   flags     TINST_RECV_UNSET: the receiver may be unset;
//             TINST_ARGS_STAY: the arguments are read and left on the stack.
// Rows are listed in the order of `tinst_meths`.
#pragma once
#include "dval.h"
#include "inst.h"

enum {
    TINST_RECV_UNSET = 0x1,
    TINST_ARGS_STAY = 0x2,
};

// Argument lists: relation and basetype of each argument, named "a", "b" ...
// clang-format off
#define TINST_A0 {{nullptr, 0, 0}}
#define TINST_A1(r1, b1) {{"a", r1, b1}, {nullptr, 0, 0}}
#define TINST_A2(r1, b1, r2, b2) {{"a", r1, b1}, {"b", r2, b2}, {nullptr, 0, 0}}
#define TINST_A3(r1, b1, r2, b2, r3, b3) {{"a", r1, b1}, {"b", r2, b2}, {"c", r3, b3}, {nullptr, 0, 0}}
// clang-format on

// Type relations of arguments and results.
enum {
    TREL_GIVEN = 0,    // the basetype given
    TREL_RECV = 1,     // the receiver's own type
    TREL_ARRAY = 2,    // an array of the basetype given
    TREL_ELEMENT = 3,  // the receiver's element type
    TREL_KEY = 4,      // the receiver's key type
    TREL_VALUE = 5,    // the receiver's value type
    TREL_KEYS = 6,     // an array of the key type
    TREL_VALUES = 7,   // an array of the value type
};

// init and to_ascii of a basetype: the INIT and 2ASC instructions.
#define TINST_INIT_ASC(X, tok, bt)                                                       \
    X(OWN, tok##_init, "init", bt, 33, OPC_INIT, 0, TINST_A0, TREL_GIVEN, BT_BOOLEAN, 0) \
    X(OWN, tok##_to_ascii, "to_ascii", bt, 33, OPC_2ASC, 0, TINST_A0, TREL_GIVEN, BT_STRING, 0)

// Float methods: the method id is the FLOAT selector.
#define TINST_FLOAT(X, tok, name, id) \
    X(OWN, float_##tok, name, BT_FLOAT, id, OPC_FLOAT, 0, TINST_A0, TREL_GIVEN, BT_FLOAT, 0)

// clang-format off
#define METH_LIST(X) \
    /* strings */ \
    X(BODY, string_length, "length", BT_STRING, 0, OPC_STRING, 0, TINST_A0, TREL_GIVEN, BT_INTEGER, 0) \
    X(BODY, string_substr, "substr", BT_STRING, 1, OPC_STRING, 0, \
      TINST_A2(TREL_GIVEN, BT_INTEGER, TREL_GIVEN, BT_INTEGER), TREL_GIVEN, BT_STRING, 0) \
    X(BODY, string_parse, "parse", BT_STRING, 2, OPC_STRING, 0, \
      TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_BOOLEAN), TREL_ARRAY, BT_STRING, 0) \
    X(BODY, string_rest, "rest", BT_STRING, 3, OPC_STRING, 0, TINST_A1(TREL_GIVEN, BT_INTEGER), \
      TREL_GIVEN, BT_STRING, 0) \
    X(BODY, string_chop, "chop", BT_STRING, 4, OPC_STRING, 1, TINST_A1(TREL_GIVEN, BT_STRING), \
      TREL_GIVEN, BT_STRING, 0) \
    X(BODY, string_replace, "replace", BT_STRING, 5, OPC_STRING, 1, \
      TINST_A3(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_BOOLEAN), TREL_GIVEN, BT_STRING, 0) \
    X(BODY, string_index, "index", BT_STRING, 6, OPC_STRING, 0, TINST_A1(TREL_GIVEN, BT_STRING), \
      TREL_GIVEN, BT_INTEGER, 0) \
    X(BODY, string_rindex, "rindex", BT_STRING, 7, OPC_STRING, 0, TINST_A1(TREL_GIVEN, BT_STRING), \
      TREL_GIVEN, BT_INTEGER, 0) \
    X(BODY, string_regindex, "regindex", BT_STRING, 8, OPC_STRING, 0, TINST_A1(TREL_GIVEN, BT_STRING), \
      TREL_GIVEN, BT_INTEGER, 0) \
    X(BODY, string_rregindex, "rregindex", BT_STRING, 9, OPC_STRING, 0, TINST_A1(TREL_GIVEN, BT_STRING), \
      TREL_GIVEN, BT_INTEGER, 0) \
    X(BODY, string_extract, "extract", BT_STRING, 10, OPC_STRING, 1, \
      TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_BOOLEAN), TREL_GIVEN, BT_STRING, 0) \
    X(BODY, string_split, "split", BT_STRING, 11, OPC_STRING, 0, TINST_A1(TREL_GIVEN, BT_STRING), \
      TREL_ARRAY, BT_STRING, 0) \
    X(BODY, string_to_idral, "to_idral", BT_STRING, 34, OPC_STRING, 0, TINST_A0, TREL_GIVEN, BT_GENERIC, 0) \
    X(BODY, string_hex2bin, "hex2bin", BT_STRING, 160, OPC_STRING, 0, TINST_A0, TREL_GIVEN, BT_BINARY, 0) \
    X(BODY, string_get_char_count, "getCharCount", BT_STRING, 201, OPC_STRING, 0, TINST_A0, TREL_GIVEN, \
      BT_INTEGER, 0) \
    X(BODY, string_length_in_acp, "lengthInACP", BT_STRING, 202, OPC_STRING, 0, TINST_A0, TREL_GIVEN, \
      BT_INTEGER, 0) \
    X(BODY, string_substr_in_chars, "substr_in_chars", BT_STRING, 203, OPC_STRING, 0, \
      TINST_A2(TREL_GIVEN, BT_INTEGER, TREL_GIVEN, BT_INTEGER), TREL_GIVEN, BT_STRING, 0) \
    /* binaries */ \
    X(BODY, binary_length, "length", BT_BINARY, 0, OPC_BINARY, 0, TINST_A0, TREL_GIVEN, BT_INTEGER, 0) \
    X(BODY, binary_concatenate, "concatenate", BT_BINARY, 148, OPC_BINARY, 0, TINST_A1(TREL_GIVEN, BT_BINARY), \
      TREL_GIVEN, BT_BINARY, 0) \
    X(BODY, binary_bin2hex, "bin2hex", BT_BINARY, 159, OPC_BINARY, 0, TINST_A0, TREL_GIVEN, BT_STRING, 0) \
    X(BODY, binary_slice, "slice", BT_BINARY, 161, OPC_BINARY, 0, \
      TINST_A2(TREL_GIVEN, BT_INTEGER, TREL_GIVEN, BT_INTEGER), TREL_GIVEN, BT_BINARY, 0) \
    /* generics: every id of GENERIC gives the type name */ \
    X(OWN, generic_base_type, "base_type", BT_GENERIC, 140, OPC_GENERIC, 0, TINST_A0, TREL_GIVEN, BT_STRING, 0) \
    /* init and to_ascii */ \
    TINST_INIT_ASC(X, string, BT_STRING) \
    TINST_INIT_ASC(X, array, BT_ARRAY) \
    TINST_INIT_ASC(X, table, BT_TABLE) \
    TINST_INIT_ASC(X, enum, BT_ENUM) \
    TINST_INIT_ASC(X, integer, BT_INTEGER) \
    TINST_INIT_ASC(X, float, BT_FLOAT) \
    TINST_INIT_ASC(X, boolean, BT_BOOLEAN) \
    TINST_INIT_ASC(X, time, BT_TIME) \
    TINST_INIT_ASC(X, generic, BT_GENERIC) \
    TINST_INIT_ASC(X, bindsite, BT_BSITE) \
    TINST_INIT_ASC(X, collector, BT_COLL) \
    TINST_INIT_ASC(X, connector, BT_CONN) \
    TINST_INIT_ASC(X, compver, BT_CV) \
    TINST_INIT_ASC(X, processor, BT_PROC) \
    TINST_INIT_ASC(X, product, BT_PROD) \
    TINST_INIT_ASC(X, binary, BT_BINARY) \
    X(OWN, composite_to_ascii, "to_ascii", BT_COMP, 33, OPC_2ASC, 0, TINST_A0, TREL_GIVEN, BT_STRING, 0) \
    /* floats */ \
    TINST_FLOAT(X, sin, "sin", 96) \
    TINST_FLOAT(X, cos, "cos", 97) \
    TINST_FLOAT(X, tan, "tan", 98) \
    TINST_FLOAT(X, asin, "asin", 99) \
    TINST_FLOAT(X, acos, "acos", 100) \
    TINST_FLOAT(X, atan, "atan", 101) \
    TINST_FLOAT(X, log, "log", 102) \
    TINST_FLOAT(X, exp, "exp", 103) \
    TINST_FLOAT(X, sqrt, "sqrt", 104) \
    TINST_FLOAT(X, abs, "abs", 105) \
    /* arrays */ \
    X(BODY, array_join, "join", BT_ARRAY, 12, OPC_ARRAY, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, \
      BT_STRING, 0) \
    X(BODY, array_push, "push", BT_ARRAY, 13, OPC_ARRAY, 1, TINST_A1(TREL_ELEMENT, BT_VOID), TREL_GIVEN, \
      BT_INTEGER, TINST_RECV_UNSET) \
    X(BODY, array_pop, "pop", BT_ARRAY, 14, OPC_ARRAY, 1, TINST_A0, TREL_ELEMENT, BT_VOID, 0) \
    X(BODY, array_size, "size", BT_ARRAY, 15, OPC_ARRAY, 0, TINST_A0, TREL_GIVEN, BT_INTEGER, TINST_RECV_UNSET) \
    X(BODY, array_min, "min", BT_ARRAY, 16, OPC_ARRAY, 0, TINST_A0, TREL_GIVEN, BT_INTEGER, TINST_RECV_UNSET) \
    X(BODY, array_max, "max", BT_ARRAY, 17, OPC_ARRAY, 0, TINST_A0, TREL_GIVEN, BT_INTEGER, TINST_RECV_UNSET) \
    X(BODY, array_insert, "insert", BT_ARRAY, 18, OPC_ARRAY, 1, \
      TINST_A2(TREL_GIVEN, BT_INTEGER, TREL_ELEMENT, BT_VOID), TREL_GIVEN, BT_INTEGER, TINST_RECV_UNSET) \
    X(BODY, array_delete, "delete", BT_ARRAY, 19, OPC_ARRAY, 1, TINST_A1(TREL_GIVEN, BT_INTEGER), TREL_ELEMENT, \
      BT_VOID, 0) \
    X(BODY, array_shift, "shift", BT_ARRAY, 20, OPC_ARRAY, 1, TINST_A0, TREL_ELEMENT, BT_VOID, 0) \
    X(BODY, array_unshift, "unshift", BT_ARRAY, 21, OPC_ARRAY, 1, TINST_A1(TREL_ELEMENT, BT_VOID), TREL_GIVEN, \
      BT_INTEGER, TINST_RECV_UNSET) \
    X(BODY, array_clear, "clear", BT_ARRAY, 22, OPC_ARRAY, 1, TINST_A0, TREL_GIVEN, BT_VOID, TINST_RECV_UNSET) \
    X(BODY, array_sort, "sort", BT_ARRAY, 23, OPC_ARRAY, 0, TINST_A0, TREL_RECV, BT_VOID, 0) \
    X(BODY, array_concatenate, "concatenate", BT_ARRAY, 148, OPC_ARRAY, 1, TINST_A1(TREL_RECV, BT_VOID), \
      TREL_GIVEN, BT_VOID, TINST_RECV_UNSET) \
    /* tables */ \
    X(BODY, table_index, "index", BT_TABLE, 6, OPC_TABLE, 0, TINST_A1(TREL_GIVEN, BT_INTEGER), TREL_KEY, \
      BT_VOID, 0) \
    X(HIDDEN, table_index_stay, "index", BT_TABLE, 146, OPC_TABLE, 0, TINST_A1(TREL_GIVEN, BT_INTEGER), \
      TREL_KEY, BT_VOID, TINST_ARGS_STAY) \
    X(HIDDEN, table_max, "max", BT_TABLE, 17, OPC_TABLE, 0, TINST_A0, TREL_GIVEN, BT_INTEGER, TINST_RECV_UNSET) \
    X(BODY, table_delete, "delete", BT_TABLE, 24, OPC_TABLE, 1, TINST_A1(TREL_KEY, BT_VOID), TREL_VALUE, \
      BT_VOID, 0) \
    X(BODY, table_exists, "exists", BT_TABLE, 25, OPC_TABLE, 0, TINST_A1(TREL_KEY, BT_VOID), TREL_GIVEN, \
      BT_BOOLEAN, TINST_RECV_UNSET) \
    X(BODY, table_clear, "clear", BT_TABLE, 26, OPC_TABLE, 1, TINST_A0, TREL_GIVEN, BT_VOID, TINST_RECV_UNSET) \
    X(BODY, table_set_default, "set_default", BT_TABLE, 27, OPC_TABLE, 1, TINST_A1(TREL_VALUE, BT_VOID), \
      TREL_GIVEN, BT_VOID, TINST_RECV_UNSET) \
    X(BODY, table_keys, "keys", BT_TABLE, 28, OPC_TABLE, 0, TINST_A0, TREL_KEYS, BT_VOID, TINST_RECV_UNSET) \
    X(BODY, table_values, "values", BT_TABLE, 29, OPC_TABLE, 0, TINST_A0, TREL_VALUES, BT_VOID, TINST_RECV_UNSET) \
    X(BODY, table_size, "size", BT_TABLE, 30, OPC_TABLE, 0, TINST_A0, TREL_GIVEN, BT_INTEGER, TINST_RECV_UNSET) \
    X(BODY, table_set_size, "set_size", BT_TABLE, 147, OPC_TABLE, 1, TINST_A1(TREL_GIVEN, BT_INTEGER), \
      TREL_GIVEN, BT_VOID, TINST_RECV_UNSET) \
    /* enums: the operand of PUSH is the enum value itself */ \
    X(OWN, enum_first, "first", BT_ENUM, 31, OPC_PUSH, 0, TINST_A0, TREL_RECV, BT_VOID, 0) \
    X(OWN, enum_last, "last", BT_ENUM, 32, OPC_PUSH, 0, TINST_A0, TREL_RECV, BT_VOID, 0)
// clang-format on

// The method ids by name: METH::string_length, METH::table_index ...
struct METH {
    enum : int {
#define METH_ID_ROW(kind, tok, name, recv, id, ...) tok = id,
        METH_LIST(METH_ID_ROW)
#undef METH_ID_ROW
    };
};

// Whether the list has a method of this id under the result-pushing opcode
// (rows without a table row included): what object code may use.
bool tinst_known(int opcode, int methid);
