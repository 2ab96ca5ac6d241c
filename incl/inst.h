// Instruction words of compiled Idral code: two 32-bit words, opcode, count
// byte, mode byte and type byte in word 0, the operand in word 1.
#pragma once
#include <cstdint>
#include <cstdio>
#include "oseg.h"

struct INST {
    uint32_t word;  // opcode 24-31, count 16-23, mode 8-15, type 0-7
    int32_t operand;
};
static_assert(sizeof(INST) == 8, "INST must be 8 bytes");

enum INST_OPCODE {
    OPC_POP = 0x00,
    OPC_PUSH,
    OPC_IPUSH,
    OPC_FPUSH,
    OPC_LPUSH,
    OPC_CPUSH,
    OPC_SPUSH,
    OPC_MKCOMP,
    OPC_APUSH = 0x08,
    OPC_INC,
    OPC_PINC,
    OPC_DEC,
    OPC_PDEC,
    OPC_ADD,
    OPC_NPADD,
    OPC_SUB,
    OPC_MUL = 0x10,
    OPC_DIV,
    OPC_MOD,
    OPC_CONCAT,
    OPC_NEGATE,
    OPC_PAT,
    OPC_MATCH,
    OPC_LESS,
    OPC_GTR = 0x18,
    OPC_LEQ,
    OPC_GEQ,
    OPC_EQUAL,
    OPC_NEQ,
    OPC_NOT,
    OPC_AND,
    OPC_OR,
    OPC_XOR = 0x20,
    OPC_CMPL,
    OPC_ASSIGN,
    OPC_PASSIGN,
    OPC_PARRAY,
    OPC_ARRAY,
    OPC_PTABLE,
    OPC_TABLE,
    OPC_PSTRING = 0x28,
    OPC_STRING,
    OPC_BSITE,
    OPC_COLL,
    OPC_CONN,
    OPC_CV,
    OPC_PROC,
    OPC_CAST,
    OPC_JUMP = 0x30,
    OPC_FCALL,
    OPC_PFCALL,
    OPC_RFCALL,
    OPC_PRFCALL,
    OPC_FRET,
    OPC_CCALL,
    OPC_PCCALL,
    OPC_INIT = 0x38,
    OPC_2ASC,
    OPC_FLOAT,
    OPC_RPUSH,
    OPC_PROD,
    OPC_GENERIC,
    OPC_PPUSH,
    OPC_TCAST,
    OPC_BINARY = 0x40,
    OPC_PBINARY = 0x41,
};
#define OPC_LAST 0x41
#define OPC_COUNT 66

// Addressing modes (bits 4-6 of the mode byte) and modifiers (bits 0-3).
enum INST_ADMODE {
    AMT_UNKNOWN = 0,
    AMT_IMMEDIATE = 1,
    AMT_STACK = 2,
    AMT_FRAME = 3,
    AMT_RELATIVE = 4,
    AMT_SEGMENT = 5,
    AMT_POP = 6,
    AMT_PUSH = 7,
};
#define AMM_IND 0x1
#define AMM_OFF 0x2
#define AMM_INX 0x4
#define AMM_NP 0x8
static inline int inst_adm_type(int mode) {
    return (mode >> 4) & 7;
}

INST *inst_create(MTXID mtx, int opcode, int count, int mode, int type, int32_t operand);
INST *inst_make(int opcode, int count, int mode, int type, int32_t operand);
int inst_get_opcode(const INST *i);
int inst_get_count(const INST *i);
int inst_get_admode(const INST *i);
int inst_get_btype(const INST *i);
int32_t inst_get_operand(const INST *i);
int inst_set_opcode(INST *i, int opcode);
int inst_set_count(INST *i, int count);
int inst_set_admode(INST *i, int mode);
int inst_set_btype(INST *i, int type);
int inst_elmtsize(void);
int inst_index(OSEG *seg, const INST *i);
int inst_ntoh(OSEG *seg);
int inst_hton(OSEG *seg);
const char *inst_opcode_name(int opcode);
int inst_opcode_by_name(const char *name);  // -1 when none
const char *inst_admode_name(int mode);
void inst_dump_segment(OSEG *seg, FILE *out);
void inst_dump(OSEG *seg, const INST *i, FILE *out);

// Built-in method table: one row per method; the table ends with a nil name.
struct TINST_ARG {
    const char *name;  // nil ends the list
    int rel;           // type relation (0 given basetype, 1 receiver's type, ...)
    int bt;
};
struct TINST_METH {
    const char *name;
    int receiver;  // basetype
    int methid;
    int opcode;
    int changes;  // 1 when the method changes its receiver
    TINST_ARG args[9];
    int result_rel;
    int result_bt;
};
extern const TINST_METH tinst_meths[];
// The row of a receiver's method id under an opcode; nil when none.
const TINST_METH *tinst_find(int receiver, int methid, int opcode);
