// Built-in method table: receiver, method id, opcode, arguments and result of
// every method that scripts call on values of the built-in types.
#include <cstring>

#include "dval.h"
#include "inst.h"

#define NOA               \
    {                     \
        { nullptr, 0, 0 } \
    }
#define A1(r1, b1)        \
    {                     \
        {"a", r1, b1}, {  \
            nullptr, 0, 0 \
        }                 \
    }
#define A2(r1, b1, r2, b2)              \
    {                                   \
        {"a", r1, b1}, {"b", r2, b2}, { \
            nullptr, 0, 0               \
        }                               \
    }
#define A3(r1, b1, r2, b2, r3, b3)                     \
    {                                                  \
        {"a", r1, b1}, {"b", r2, b2}, {"c", r3, b3}, { \
            nullptr, 0, 0                              \
        }                                              \
    }

#define INIT_ROW(bt) \
    { "init", bt, 33, OPC_INIT, 0, NOA, 0, BT_BOOLEAN }
#define ASC_ROW(bt) \
    { "to_ascii", bt, 33, OPC_2ASC, 0, NOA, 0, BT_STRING }
#define FLOAT_ROW(n, id) \
    { n, BT_FLOAT, id, OPC_FLOAT, 0, NOA, 0, BT_FLOAT }

const TINST_METH tinst_meths[] = {
    // strings
    {"length", BT_STRING, 0, OPC_STRING, 0, NOA, 0, BT_INTEGER},
    {"substr", BT_STRING, 1, OPC_STRING, 0, A2(0, BT_INTEGER, 0, BT_INTEGER), 0, BT_STRING},
    {"parse", BT_STRING, 2, OPC_STRING, 0, A2(0, BT_STRING, 0, BT_BOOLEAN), 2, BT_STRING},
    {"rest", BT_STRING, 3, OPC_STRING, 0, A1(0, BT_INTEGER), 0, BT_STRING},
    {"chop", BT_STRING, 4, OPC_STRING, 1, A1(0, BT_STRING), 0, BT_STRING},
    {"replace", BT_STRING, 5, OPC_STRING, 1, A3(0, BT_STRING, 0, BT_STRING, 0, BT_BOOLEAN), 0, BT_STRING},
    {"index", BT_STRING, 6, OPC_STRING, 0, A1(0, BT_STRING), 0, BT_INTEGER},
    {"rindex", BT_STRING, 7, OPC_STRING, 0, A1(0, BT_STRING), 0, BT_INTEGER},
    {"regindex", BT_STRING, 8, OPC_STRING, 0, A1(0, BT_STRING), 0, BT_INTEGER},
    {"rregindex", BT_STRING, 9, OPC_STRING, 0, A1(0, BT_STRING), 0, BT_INTEGER},
    {"extract", BT_STRING, 10, OPC_STRING, 1, A2(0, BT_STRING, 0, BT_BOOLEAN), 0, BT_STRING},
    {"split", BT_STRING, 11, OPC_STRING, 0, A1(0, BT_STRING), 2, BT_STRING},
    {"to_idral", BT_STRING, 34, OPC_STRING, 0, NOA, 0, BT_GENERIC},
    {"hex2bin", BT_STRING, 160, OPC_STRING, 0, NOA, 0, BT_BINARY},
    {"getCharCount", BT_STRING, 201, OPC_STRING, 0, NOA, 0, BT_INTEGER},
    {"lengthInACP", BT_STRING, 202, OPC_STRING, 0, NOA, 0, BT_INTEGER},
    {"substr_in_chars", BT_STRING, 203, OPC_STRING, 0, A2(0, BT_INTEGER, 0, BT_INTEGER), 0, BT_STRING},
    // binaries
    {"length", BT_BINARY, 0, OPC_BINARY, 0, NOA, 0, BT_INTEGER},
    {"concatenate", BT_BINARY, 148, OPC_BINARY, 0, A1(0, BT_BINARY), 0, BT_BINARY},
    {"bin2hex", BT_BINARY, 159, OPC_BINARY, 0, NOA, 0, BT_STRING},
    {"slice", BT_BINARY, 161, OPC_BINARY, 0, A2(0, BT_INTEGER, 0, BT_INTEGER), 0, BT_BINARY},
    // generics
    {"base_type", BT_GENERIC, 140, OPC_GENERIC, 0, NOA, 0, BT_STRING},
    // init and to_ascii
    INIT_ROW(BT_STRING),
    ASC_ROW(BT_STRING),
    INIT_ROW(BT_ARRAY),
    ASC_ROW(BT_ARRAY),
    INIT_ROW(BT_TABLE),
    ASC_ROW(BT_TABLE),
    INIT_ROW(BT_ENUM),
    ASC_ROW(BT_ENUM),
    INIT_ROW(BT_INTEGER),
    ASC_ROW(BT_INTEGER),
    INIT_ROW(BT_FLOAT),
    ASC_ROW(BT_FLOAT),
    INIT_ROW(BT_BOOLEAN),
    ASC_ROW(BT_BOOLEAN),
    INIT_ROW(BT_TIME),
    ASC_ROW(BT_TIME),
    INIT_ROW(BT_GENERIC),
    ASC_ROW(BT_GENERIC),
    INIT_ROW(BT_BSITE),
    ASC_ROW(BT_BSITE),
    INIT_ROW(BT_COLL),
    ASC_ROW(BT_COLL),
    INIT_ROW(BT_CONN),
    ASC_ROW(BT_CONN),
    INIT_ROW(BT_CV),
    ASC_ROW(BT_CV),
    INIT_ROW(BT_PROC),
    ASC_ROW(BT_PROC),
    INIT_ROW(BT_PROD),
    ASC_ROW(BT_PROD),
    INIT_ROW(BT_BINARY),
    ASC_ROW(BT_BINARY),
    ASC_ROW(BT_COMP),
    // floats: the method id is the FLOAT selector
    FLOAT_ROW("sin", 96),
    FLOAT_ROW("cos", 97),
    FLOAT_ROW("tan", 98),
    FLOAT_ROW("asin", 99),
    FLOAT_ROW("acos", 100),
    FLOAT_ROW("atan", 101),
    FLOAT_ROW("log", 102),
    FLOAT_ROW("exp", 103),
    FLOAT_ROW("sqrt", 104),
    FLOAT_ROW("abs", 105),
    // arrays
    {"join", BT_ARRAY, 12, OPC_ARRAY, 0, A1(0, BT_STRING), 0, BT_STRING},
    {"push", BT_ARRAY, 13, OPC_ARRAY, 1, A1(3, BT_VOID), 0, BT_INTEGER},
    {"pop", BT_ARRAY, 14, OPC_ARRAY, 1, NOA, 3, BT_VOID},
    {"size", BT_ARRAY, 15, OPC_ARRAY, 0, NOA, 0, BT_INTEGER},
    {"min", BT_ARRAY, 16, OPC_ARRAY, 0, NOA, 0, BT_INTEGER},
    {"max", BT_ARRAY, 17, OPC_ARRAY, 0, NOA, 0, BT_INTEGER},
    {"insert", BT_ARRAY, 18, OPC_ARRAY, 1, A2(0, BT_INTEGER, 3, BT_VOID), 0, BT_INTEGER},
    {"delete", BT_ARRAY, 19, OPC_ARRAY, 1, A1(0, BT_INTEGER), 3, BT_VOID},
    {"shift", BT_ARRAY, 20, OPC_ARRAY, 1, NOA, 3, BT_VOID},
    {"unshift", BT_ARRAY, 21, OPC_ARRAY, 1, A1(3, BT_VOID), 0, BT_INTEGER},
    {"clear", BT_ARRAY, 22, OPC_ARRAY, 1, NOA, 0, BT_VOID},
    {"sort", BT_ARRAY, 23, OPC_ARRAY, 0, NOA, 1, BT_VOID},
    {"concatenate", BT_ARRAY, 148, OPC_ARRAY, 1, A1(1, BT_VOID), 0, BT_VOID},
    // tables
    {"index", BT_TABLE, 6, OPC_TABLE, 0, A1(0, BT_INTEGER), 4, BT_VOID},
    {"delete", BT_TABLE, 24, OPC_TABLE, 1, A1(4, BT_VOID), 5, BT_VOID},
    {"exists", BT_TABLE, 25, OPC_TABLE, 0, A1(4, BT_VOID), 0, BT_BOOLEAN},
    {"clear", BT_TABLE, 26, OPC_TABLE, 1, NOA, 0, BT_VOID},
    {"set_default", BT_TABLE, 27, OPC_TABLE, 1, A1(5, BT_VOID), 0, BT_VOID},
    {"keys", BT_TABLE, 28, OPC_TABLE, 0, NOA, 6, BT_VOID},
    {"values", BT_TABLE, 29, OPC_TABLE, 0, NOA, 7, BT_VOID},
    {"size", BT_TABLE, 30, OPC_TABLE, 0, NOA, 0, BT_INTEGER},
    {"set_size", BT_TABLE, 147, OPC_TABLE, 1, A1(0, BT_INTEGER), 0, BT_VOID},
    // enums: the operand is the enum value itself
    {"first", BT_ENUM, 31, OPC_PUSH, 0, NOA, 1, BT_VOID},
    {"last", BT_ENUM, 32, OPC_PUSH, 0, NOA, 1, BT_VOID},
    {nullptr, 0, 0, 0, 0, NOA, 0, 0},
};

const TINST_METH *tinst_find(int receiver, int methid, int opcode) {
    for (const TINST_METH *m = tinst_meths; m->name; m++)
        if (m->receiver == receiver && m->methid == methid && m->opcode == opcode) return m;
    return nullptr;
}
