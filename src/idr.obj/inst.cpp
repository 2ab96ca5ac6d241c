// Instruction words: fields, byte order, names and dumps.
#include "inst.h"

#include <cstring>

#include "obj_int.h"

// Packs opcode, count, addressing mode and basetype into one 32-bit word beside a 32-bit operand,
// and unpacks, converts and prints such pairs. Constructors go through make_word and setters
// through set_field, so both keep a value to eight bits; the getters shift the same bytes back
// out. They expect host order, so a segment in network order must pass through inst_ntoh first.
// The dump functions turn the fields into names with these tables.
static const char *const opcode_names[OPC_COUNT] = {
    "POP",     "PUSH",    "IPUSH",   "FPUSH", "LPUSH",  "CPUSH",   "SPUSH",  "MKCOMP", "APUSH",  "INC",
    "PINC",    "DEC",     "PDEC",    "ADD",   "NPADD",  "SUB",     "MUL",    "DIV",    "MOD",    "CONCAT",
    "NEGATE",  "PAT",     "MATCH",   "LESS",  "GTR",    "LEQ",     "GEQ",    "EQUAL",  "NEQ",    "NOT",
    "AND",     "OR",      "XOR",     "CMPL",  "ASSIGN", "PASSIGN", "PARRAY", "ARRAY",  "PTABLE", "TABLE",
    "PSTRING", "STRING",  "BSITE",   "COLL",  "CONN",   "CV",      "PROC",   "CAST",   "JUMP",   "FCALL",
    "PFCALL",  "RFCALL",  "PRFCALL", "FRET",  "CCALL",  "PCCALL",  "INIT",   "2ASC",   "FLOAT",  "RPUSH",
    "PROD",    "GENERIC", "PPUSH",   "TCAST", "BINARY", "PBINARY",
};

static const char *const mode_names[8] = {"UNK", "IMM", "STK", "FRM", "REL", "SEG", "POP", "PUSH"};

// Each value is cut to its low eight bits, so 256 becomes 0. Opcode 2, count 1, mode 3 and type 4
// give 0x02010304.
static uint32_t make_word(int opcode, int count, int mode, int type) {
    return ((uint32_t)(opcode & 0xff) << 24) | ((uint32_t)(count & 0xff) << 16) |
           ((uint32_t)(mode & 0xff) << 8) | (uint32_t)(type & 0xff);
}

INST *inst_create(MTXID mtx, int opcode, int count, int mode, int type, int32_t operand) {
    INST *i = (INST *)mtx_alloc(mtx, sizeof(INST));
    if (!i) return nullptr;
    i->word = make_word(opcode, count, mode, type);
    i->operand = operand;
    return i;
}

INST *inst_make(int opcode, int count, int mode, int type, int32_t operand) {
    // One shared record: the next call overwrites it, so a caller that keeps the instruction must
    // copy it.
    static INST one;
    one.word = make_word(opcode, count, mode, type);
    one.operand = operand;
    return &one;
}

int inst_get_opcode(const INST *i) {
    OBJ_NILCHK(i);
    return (int)(i->word >> 24);
}
int inst_get_count(const INST *i) {
    OBJ_NILCHK(i);
    return (int)((i->word >> 16) & 0xff);
}
int inst_get_admode(const INST *i) {
    OBJ_NILCHK(i);
    return (int)((i->word >> 8) & 0xff);
}
int inst_get_btype(const INST *i) {
    OBJ_NILCHK(i);
    return (int)(i->word & 0xff);
}
int32_t inst_get_operand(const INST *i) {
    OBJ_NILCHK(i);
    return i->operand;
}

static int set_field(INST *i, int shift, int v) {
    OBJ_NILCHK(i);
    // Clears the byte and then fills it, leaving the other three alone: 5 at shift 16 turns
    // 0x02010304 into 0x02050304.
    i->word = (i->word & ~(0xffu << shift)) | ((uint32_t)(v & 0xff) << shift);
    return 1;
}
int inst_set_opcode(INST *i, int opcode) {
    return set_field(i, 24, opcode);
}
int inst_set_count(INST *i, int count) {
    return set_field(i, 16, count);
}
int inst_set_admode(INST *i, int mode) {
    return set_field(i, 8, mode);
}
int inst_set_btype(INST *i, int type) {
    return set_field(i, 0, type);
}

int inst_elmtsize(void) {
    return 8;
}

int inst_index(OSEG *seg, const INST *i) {
    OBJ_NILCHK(seg);
    OBJ_NILCHK(i);
    // The pointer must lie within this segment's elements; a distance of 24 bytes gives index 3.
    return (int)(((const char *)i - (const char *)seg->elmts) / 8);
}

static uint32_t swap32(uint32_t v) {
    const unsigned char *p = (const unsigned char *)&v;
    return oseg_get_be32(p);
}

// Both directions share this routine, as reversing the byte order twice restores the value. It
// works in place, so a second call in the same direction would undo the first.
static int swap_seg(OSEG *seg) {
    OBJ_NILCHK(seg);
    OBJ_ASSERT(seg->segid == OSID_INST);
    INST *in = (INST *)seg->elmts;
    for (int k = 0; k < seg->numused; k++) {
        in[k].word = swap32(in[k].word);
        in[k].operand = (int32_t)swap32((uint32_t)in[k].operand);
    }
    return 1;
}
int inst_ntoh(OSEG *seg) {
    return swap_seg(seg);
}
int inst_hton(OSEG *seg) {
    return swap_seg(seg);
}

const char *inst_opcode_name(int opcode) {
    OBJ_ASSERT(opcode >= 0 && opcode <= OPC_LAST);
    return opcode_names[opcode];
}

// Returns -1 for an unknown name, since 0 is POP. The table has no nil end, so the count bounds
// the loop; name must not be nil.
int inst_opcode_by_name(const char *name) {
    for (int k = 0; k < OPC_COUNT; k++)
        if (strcmp(opcode_names[k], name) == 0) return k;
    return -1;
}

const char *inst_admode_name(int mode) {
    // The longest text, PUSH+IND+OFF+INX+NP, has 19 characters and fits. The storage is static, so
    // the result must be used before the next call.
    static char buf[32];
    snprintf(buf, sizeof buf, "%s%s%s%s%s", mode_names[inst_adm_type(mode)], (mode & AMM_IND) ? "+IND" : "",
             (mode & AMM_OFF) ? "+OFF" : "", (mode & AMM_INX) ? "+INX" : "", (mode & AMM_NP) ? "+NP" : "");
    return buf;
}

static const char *opname_safe(int opcode) {
    // Dumps accept an opcode past the table, where inst_opcode_name would stop at its assertion.
    return opcode <= OPC_LAST ? opcode_names[opcode] : "(unknown)";
}

void inst_dump_segment(OSEG *seg, FILE *out) {
    OBJ_NILCHK(seg);
    fprintf(out, "  Dump of INST segment (%d):\n", seg->segid);
    INST *in = (INST *)seg->elmts;
    for (int k = 0; k < seg->numused; k++) {
        fprintf(out, "    inst(0x%x): opc = %s (%d)", (unsigned)k, opname_safe(inst_get_opcode(&in[k])),
                inst_get_count(&in[k]));
        fprintf(out, " adm = %s (%d) operand = 0x%x\n", inst_admode_name(inst_get_admode(&in[k])),
                inst_get_btype(&in[k]), (unsigned)in[k].operand);
    }
}

void inst_dump(OSEG *seg, const INST *i, FILE *out) {
    OBJ_NILCHK(i);
    // The segment serves only to work out the index and may be nil.
    if (seg) fprintf(out, "inst(0x%x): ", (unsigned)inst_index(seg, i));
    fprintf(out, "op = %s (%d)", opname_safe(inst_get_opcode(i)), inst_get_count(i));
    fprintf(out, " adm = %s (%d) operand = 0x%x\n", inst_admode_name(inst_get_admode(i)), inst_get_btype(i),
            (unsigned)i->operand);
}
