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
//   flags     TINST_RECV_UNSET: the receiver may be unset (it is fetched for
//             writing);
//             TINST_ARGS_STAY: the arguments are read and left on the stack;
//             TINST_NEED(bits): exactly the arguments of bits must be set
//             (bit i: argument i + 1), strings included.
// Rows are listed in the order of `tinst_meths`.
#pragma once
#include "dval.h"
#include "inst.h"

// These flags fill the low byte of a row's flags column, and the argument mask of TINST_NEED sits
// in the bits from 8 up. A new flag therefore has to be one unused bit between 0x8 and 0x80. A
// flag of 0x100 would be dropped by TINST_FLAGS and would read back as "the first argument must be
// set". For cv_derive the two parts combine as 0x3c00 | 0x4 | 0x1 = 0x3c05.
enum {
    // This bit is independent of the changes column, so neither can be derived from the other.
    // array_size carries it with changes 0, string_chop and array_pop have changes 1 without it,
    // and array_push has both. Rows such as array_push, table_set_default and cv_identify need it
    // because they can give a value to a receiver that had none; without it such a call on a fresh
    // variable would count as use of an unset value.
    TINST_RECV_UNSET = 0x1,
    // In this list the bit is carried by table_index_stay alone. That row matches table_index in
    // name, receiver, opcode and argument, but has id 146 instead of 6 and leaves the position on
    // the stack under the result. The stack depth after the call therefore differs between the two
    // ids, so a handler must not treat them as interchangeable: popping the argument for 146 would
    // take away a value that the following object code still expects.
    TINST_ARGS_STAY = 0x2,
    // TINST_NEED sets this bit, and it is not meant to be written in a row by itself. It keeps "no
    // argument has to be set" apart from "this row has no list". TINST_NEED(0x0) gives 0x4, as in
    // cv_children, whose argument may be unset, while string_chop has plain 0 and so states no
    // list. Without the bit both rows would hold 0 and could not be told apart.
    TINST_NEED_LISTED = 0x4,
};
// The flags of a row whose set arguments are listed; the bits stand above
// the flags (TINST_NEED_BITS gives them back).
#define TINST_NEED(bits) (TINST_NEED_LISTED | ((bits) << 8))
// The result is 0 both for TINST_NEED(0x0) and for a row without a list, so test TINST_NEED_LISTED
// before relying on it. For cv_derive, 0x3c05 >> 8 gives 0x3c, binary 111100: bits 2 to 5, hence
// the third to sixth arguments, the four strings, must be set, while the two compvers in front and
// the boolean at the end may be unset. The cast to unsigned makes the shift bring in zeros from
// above.
#define TINST_NEED_BITS(fl) ((unsigned)(fl) >> 8)
// Drops the argument mask and keeps the flag bits, TINST_NEED_LISTED included, so a row with a
// list does not compare equal to a bare TINST_RECV_UNSET. For bsite_create, 0x905 becomes 0x05.
// The parentheses around fl matter because rows write the column as TINST_NEED(0x9) |
// TINST_RECV_UNSET: & binds tighter than |, so without them the mask would apply to the last
// operand only and the upper bits would survive.
#define TINST_FLAGS(fl) ((fl)&0xff)

// Argument lists: relation and basetype of each argument, named "a", "b" ...
// clang-format off
#define TINST_A0 {{nullptr, 0, 0}}
// A list ends at the entry whose name is null, so the row needs no argument count and a reader has
// to stop there. Braces do not shield commas from the preprocessor as parentheses do. A row macro
// still receives the list as one argument, since arguments are separated before they are expanded,
// but if it hands the list on to a second macro, that one sees it split at each comma unless it
// takes "...".
#define TINST_A1(r1, b1) {{"a", r1, b1}, {nullptr, 0, 0}}
// The one argument of set_ui_info is named "b".
#define TINST_B1(r1, b1) {{"b", r1, b1}, {nullptr, 0, 0}}
// The pairs are written in source order, so "b" is on top of the stack and a body that pops its
// arguments meets it first. For array_insert that is the new element, with the integer position
// "a" below it. The bits of TINST_NEED count from the other end: bit 0 is "a" and bit 1 is "b".
// cv_attribute_values has 0x2, so its array of strings must be set while its boolean may be unset.
#define TINST_A2(r1, b1, r2, b2) {{"a", r1, b1}, {"b", r2, b2}, {nullptr, 0, 0}}
// Each argument takes two macro parameters, first the relation and then the basetype, so three
// arguments need six. Leaving out half of a pair stops the build, because the macro is then called
// with too few parameters. In cv_attr_create_setval the arguments are a string, a compver and a
// generic with TINST_NEED(0x1): the string must be set, and the other two may arrive unset, so its
// body has to cope with that.
#define TINST_A3(r1, b1, r2, b2, r3, b3) {{"a", r1, b1}, {"b", r2, b2}, {"c", r3, b3}, {nullptr, 0, 0}}
// Used by cv_identify and cv_traverse, which both take four strings with TINST_NEED(0xf). The mask
// is binary 1111, one bit for each of "a" to "d", so an unset part has to be refused before the
// body runs. When an argument is added to such a row, both the list macro and the mask have to
// change, since nothing here checks that the mask agrees with the length of the list.
#define TINST_A4(r1, b1, r2, b2, r3, b3, r4, b4) {{"a", r1, b1}, {"b", r2, b2}, {"c", r3, b3}, {"d", r4, b4}, {nullptr, 0, 0}}
// The five-argument rows show why the mask is needed beside the types. cv_create has 0xf: its four
// strings must be set and the compver "e" may be unset. bsite_create has 0x9, binary 1001: the
// strings "a" and "d" must be set, while the compvers "b" and "c" and the bindsite "e" may be
// unset. The optional arguments still occupy their stack places, so the number of values popped
// stays five.
#define TINST_A5(r1, b1, r2, b2, r3, b3, r4, b4, r5, b5) \
    {{"a", r1, b1}, {"b", r2, b2}, {"c", r3, b3}, {"d", r4, b4}, {"e", r5, b5}, {nullptr, 0, 0}}
// The longest list, used by cv_derive and cv_dflt_derive. With the closing entry it has eight
// elements, so an array member that stores argument lists needs room for at least eight; a smaller
// one would not compile, and one of exactly seven would have no place for the end mark. There is
// no macro for six arguments, so a row of that length needs a new one with the names "a" to "f".
#define TINST_A7(r1, b1, r2, b2, r3, b3, r4, b4, r5, b5, r6, b6, r7, b7) \
    {{"a", r1, b1}, {"b", r2, b2}, {"c", r3, b3}, {"d", r4, b4}, {"e", r5, b5}, {"f", r6, b6}, {"g", r7, b7}, \
     {nullptr, 0, 0}}
// clang-format on

// Type relations of arguments and results.
enum {
    // The basetype column is taken literally, whatever the receiver is: string_length gives
    // BT_INTEGER. Under this relation BT_VOID is a real answer, as for array_clear, whereas rows
    // with a receiver-based relation carry BT_VOID merely as a filler. Because the value is 0, the
    // closing entry of an argument list also reads as TREL_GIVEN, so the end has to be recognised
    // by the null name and not by the relation.
    TREL_GIVEN = 0,    // the basetype given
    // Stands for the whole type of the receiver, not just its basetype. Sorting an array of
    // strings gives an array of strings, and array_concatenate accepts an argument of the same
    // array type as its receiver; BT_ARRAY under TREL_GIVEN would lose the element type.
    // enum_first and enum_last use it too, because their result belongs to the particular enum
    // they were called on.
    TREL_RECV = 1,     // the receiver's own type
    // The basetype column names the element, not the result itself: string_split with BT_STRING
    // gives an array of strings. It serves arguments as well, such as the array of generics that
    // cv_attr_eval takes second. Code that looks only at the basetype would mistake such a value
    // for a single string or generic, so the relation has to be read first. One level is all it
    // can express; an array of arrays has no form here.
    TREL_ARRAY = 2,    // an array of the basetype given
    // Makes sense only for an array receiver, since the type is looked up in the receiver. For an
    // array of strings, array_push takes a string and array_pop returns one, yet the result of
    // array_push is still an integer, because that column uses TREL_GIVEN. The BT_VOID beside this
    // relation is not the element type and must not be used as one.
    TREL_ELEMENT = 3,  // the receiver's element type
    // Needs a table receiver, whose key type is then used. On a table from string to integer,
    // table_exists and table_delete take a string, and table_index turns an integer position into
    // the string key found there. The argument of table_index is therefore TREL_GIVEN with
    // BT_INTEGER even when the keys are of another type: it is a position, not a key.
    TREL_KEY = 4,      // the receiver's key type
    // The counterpart of TREL_KEY for the other half of a table type. table_delete uses both in
    // one row: on a table from string to float it takes the string key and returns a float.
    // table_set_default takes its argument through this relation, so the default has the type of
    // the stored values and a lookup that falls back on it does not change the type of the
    // expression.
    TREL_VALUE = 5,    // the receiver's value type
    // Used for the result of table_keys. TREL_ARRAY cannot replace it, because there the element
    // type comes from the basetype column, while here it depends on the receiver: a table from
    // string to integer gives an array of strings, and one from integer to string an array of
    // integers. The result type thus has to be built for each receiver type and cannot be a
    // constant of the row.
    TREL_KEYS = 6,     // an array of the key type
    // Used for the result of table_values; a table from string to integer gives an array of
    // integers. It is the last of the eight relations, numbered 0 to 7 without gaps. A new
    // relation is best added after it, and whatever code resolves relations to types has to learn
    // it as well, since a row in the list is only a description and does not carry out the lookup
    // itself.
    TREL_VALUES = 7,   // an array of the value type
};

// init and to_ascii of a basetype: the INIT and 2ASC instructions.
#define TINST_INIT_ASC(X, tok, bt)                                                       \
    X(OWN, tok##_init, "init", bt, 33, OPC_INIT, 0, TINST_A0, TREL_GIVEN, BT_BOOLEAN, 0) \
    X(OWN, tok##_to_ascii, "to_ascii", bt, 33, OPC_2ASC, 0, TINST_A0, TREL_GIVEN, BT_STRING, 0)

// Float methods: the method id is the FLOAT selector.
#define TINST_FLOAT(X, tok, name, id) \
    X(OWN, float_##tok, name, BT_FLOAT, id, OPC_FLOAT, 0, TINST_A0, TREL_GIVEN, BT_FLOAT, 0)

// Object versions (receiver compver): the operations of the object-version
// and attribute managers. The replacing methods fetch their receiver for
// writing; every row lists the arguments that must be set.
// clang-format off
#define TINST_CV_METHS(X) \
    X(MGR, cv_identify, "identify", BT_CV, 35, OPC_CV, 1, TINST_A4(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0xf) | TINST_RECV_UNSET) \
    X(MGR, cv_identify_fullname, "identify_fullname", BT_CV, 175, OPC_CV, 1, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1) | TINST_RECV_UNSET) \
    X(MGR, cv_traverse, "traverse", BT_CV, 133, OPC_CV, 1, TINST_A4(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_INTEGER, TINST_NEED(0xf) | TINST_RECV_UNSET) \
    X(MGR, cv_next, "next", BT_CV, 63, OPC_CV, 1, TINST_A1(TREL_GIVEN, BT_INTEGER), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0) | TINST_RECV_UNSET) \
    X(MGR, cv_exists, "exists", BT_CV, 172, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, cv_fullname, "fullname", BT_CV, 149, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, cv_objectname, "objectname", BT_CV, 173, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, cv_dflt_objectname, "dflt_objectname", BT_CV, 174, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, cv_displayname, "displayname", BT_CV, 176, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, cv_dflt_displayname, "dflt_displayname", BT_CV, 177, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, cv_type_cv, "type_cv", BT_CV, 38, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_super_type, "super_type", BT_CV, 166, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_model, "model", BT_CV, 64, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_model_types, "model_types", BT_CV, 54, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_ARRAY, BT_CV, TINST_NEED(0x1)) \
    X(MGR, cv_type_by_name, "type_by_name", BT_CV, 141, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_CV, TINST_NEED(0x3)) \
    X(MGR, cv_create, "create", BT_CV, 51, OPC_CV, 1, TINST_A5(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0xf) | TINST_RECV_UNSET) \
    X(MGR, cv_dflt_create, "dflt_create", BT_CV, 88, OPC_CV, 1, TINST_A5(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0xf) | TINST_RECV_UNSET) \
    X(MGR, cv_derive, "derive", BT_CV, 65, OPC_CV, 1, TINST_A7(TREL_GIVEN, BT_CV, TREL_GIVEN, BT_CV, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_BOOLEAN), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x3c) | TINST_RECV_UNSET) \
    X(MGR, cv_dflt_derive, "dflt_derive", BT_CV, 90, OPC_CV, 1, TINST_A7(TREL_GIVEN, BT_CV, TREL_GIVEN, BT_CV, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_BOOLEAN), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x3c) | TINST_RECV_UNSET) \
    X(MGR, cv_delete, "delete", BT_CV, 52, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, cv_dflt_delete, "dflt_delete", BT_CV, 89, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, cv_copy_parts, "copy_parts", BT_CV, 155, OPC_CV, 0, TINST_A3(TREL_GIVEN, BT_CV, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_INTEGER), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, cv_dflt_set_status, "dflt_set_status", BT_CV, 92, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_legal_states, "legal_states", BT_CV, 139, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, cv_ui_info, "ui_info", BT_CV, 76, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_GENERIC, TINST_NEED(0x0)) \
    X(MGR, cv_set_ui_info, "set_ui_info", BT_CV, 77, OPC_CV, 0, TINST_B1(TREL_GIVEN, BT_GENERIC), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, cv_asm_root, "asm_root", BT_CV, 37, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_children, "children", BT_CV, 44, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_CV), TREL_ARRAY, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_parents, "parents", BT_CV, 45, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_CV), TREL_ARRAY, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_asm_parents, "asm_parents", BT_CV, 46, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_asm_members, "asm_members", BT_CV, 112, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_asm_children, "asm_children", BT_CV, 152, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_binding_sites, "binding_sites", BT_CV, 49, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_BSITE, TINST_NEED(0x0)) \
    X(MGR, cv_ordered_bsites, "ordered_bsites", BT_CV, 79, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_BSITE, TINST_NEED(0x0)) \
    X(MGR, cv_tagged_bsites, "tagged_bsites", BT_CV, 153, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_ARRAY, BT_BSITE, TINST_NEED(0x1)) \
    X(MGR, cv_bound_bsites, "bound_bsites", BT_CV, 187, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_CV), TREL_ARRAY, BT_BSITE, TINST_NEED(0x0)) \
    X(MGR, cv_set_wa_times, "set_wa_times", BT_CV, 193, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_TIME), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_set_sync_times, "set_sync_times", BT_CV, 194, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_TIME), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_add_predecessor, "add_predecessor", BT_CV, 66, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, cv_delete_predecessor, "delete_predecessor", BT_CV, 67, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, cv_predecessors, "predecessors", BT_CV, 69, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_successors, "successors", BT_CV, 70, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_all_predecessors, "all_predecessors", BT_CV, 188, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_all_successors, "all_successors", BT_CV, 189, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_is_predecessor_of, "is_predecessor_of", BT_CV, 190, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, cv_relate, "relate", BT_CV, 162, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_unrelate, "unrelate", BT_CV, 163, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_relate, "dflt_relate", BT_CV, 195, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_unrelate, "dflt_unrelate", BT_CV, 196, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_relate_nomodtime, "relate_nomodtime", BT_CV, 197, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_unrelate_nomodtime, "unrelate_nomodtime", BT_CV, 198, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_related_cvs, "related_cvs", BT_CV, 164, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_BOOLEAN), TREL_ARRAY, BT_CV, TINST_NEED(0x1)) \
    X(MGR, cv_relationships, "relationships", BT_CV, 165, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, cv_relation_create_time, "relation_create_time", BT_CV, 199, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_TIME, TINST_NEED(0x1)) \
    X(MGR, cv_set_relation_create_time, "set_relation_create_time", BT_CV, 200, OPC_CV, 0, TINST_A3(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV, TREL_GIVEN, BT_TIME), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_attr_exists, "attr_exists", BT_CV, 25, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_BOOLEAN), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_attr_value, "attr_value", BT_CV, 36, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_GENERIC, TINST_NEED(0x1)) \
    X(MGR, cv_attr_set_value, "attr_set_value", BT_CV, 50, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_GENERIC), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_attr_create_setval, "attr_create_setval", BT_CV, 185, OPC_CV, 0, TINST_A3(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV, TREL_GIVEN, BT_GENERIC), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_attr_create, "attr_create", BT_CV, 71, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_attr_delete, "attr_delete", BT_CV, 72, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_attr_set_name, "attr_set_name", BT_CV, 135, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x3)) \
    X(MGR, cv_attributes, "attributes", BT_CV, 53, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_BOOLEAN), TREL_ARRAY, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, cv_attr_type_cv, "attr_type_cv", BT_CV, 56, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_CV, TINST_NEED(0x1)) \
    X(MGR, cv_attr_owner, "attr_owner", BT_CV, 122, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_CV, TINST_NEED(0x1)) \
    X(MGR, cv_attr_is_dependency, "attr_is_dependency", BT_CV, 118, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_attr_is_protected, "attr_is_protected", BT_CV, 119, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_attr_edit, "attr_edit", BT_CV, 57, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_BOOLEAN), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_attr_edit_type, "attr_edit_type", BT_CV, 73, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_INTEGER, TINST_NEED(0x1)) \
    X(MGR, cv_attr_eval, "attr_eval", BT_CV, 78, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_ARRAY, BT_GENERIC), TREL_GIVEN, BT_GENERIC, TINST_NEED(0x1)) \
    X(MGR, cv_attr_mod_time, "attr_mod_time", BT_CV, 80, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_TIME, TINST_NEED(0x1)) \
    X(MGR, cv_attr_set_mod_time, "attr_set_mod_time", BT_CV, 157, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_TIME), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x3)) \
    X(MGR, cv_attr_string, "attr_string", BT_CV, 137, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_STRING, TINST_NEED(0x1)) \
    X(MGR, cv_attr_file, "attr_file", BT_CV, 114, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_STRING, TINST_NEED(0x1)) \
    X(MGR, cv_attr_file_name, "attr_file_name", BT_CV, 179, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_STRING, TINST_NEED(0x1)) \
    X(MGR, cv_sourcename, "sourcename", BT_CV, 178, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, cv_attr_delete_file, "attr_delete_file", BT_CV, 116, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x3)) \
    X(MGR, cv_attr_copy, "attr_copy", BT_CV, 136, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_CV, TREL_ARRAY, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, cv_attribute_values, "attribute_values", BT_CV, 167, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_BOOLEAN, TREL_ARRAY, BT_STRING), TREL_ARRAY, BT_GENERIC, TINST_NEED(0x2)) \
    X(MGR, cv_attr_compile, "attr_compile", BT_CV, 120, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_BOOLEAN), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x3)) \
    X(MGR, cv_dflt_attr_value, "dflt_attr_value", BT_CV, 81, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_GENERIC, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_attr_set_value, "dflt_attr_set_value", BT_CV, 82, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_GENERIC), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_attr_create_setval, "dflt_attr_create_setval", BT_CV, 186, OPC_CV, 0, TINST_A3(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV, TREL_GIVEN, BT_GENERIC), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_attr_create, "dflt_attr_create", BT_CV, 83, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_attr_delete, "dflt_attr_delete", BT_CV, 84, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_attr_set_name, "dflt_attr_set_name", BT_CV, 156, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x3)) \
    X(MGR, cv_dflt_attr_edit, "dflt_attr_edit", BT_CV, 85, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_BOOLEAN), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_attr_mod_time, "dflt_attr_mod_time", BT_CV, 87, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_TIME, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_attr_set_mod_time, "dflt_attr_set_mod_time", BT_CV, 158, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_TIME), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x3)) \
    X(MGR, cv_dflt_attr_string, "dflt_attr_string", BT_CV, 138, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_STRING, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_attr_file, "dflt_attr_file", BT_CV, 115, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_STRING, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_attr_file_name, "dflt_attr_file_name", BT_CV, 180, OPC_CV, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_STRING, TINST_NEED(0x1)) \
    X(MGR, cv_dflt_attr_delete_file, "dflt_attr_delete_file", BT_CV, 117, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x3)) \
    X(MGR, cv_dflt_attr_change_status, "dflt_attr_change_status", BT_CV, 86, OPC_CV, 0, TINST_A3(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, cv_processors, "processors", BT_CV, 113, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_PROC, TINST_NEED(0x0)) \
    X(MGR, cv_collectors, "collectors", BT_CV, 121, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_COLL, TINST_NEED(0x0)) \
    X(MGR, cv_bgraph_cv, "bgraph_cv", BT_CV, 150, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_CV, TINST_NEED(0x0)) \
    X(MGR, cv_bg_elements, "bg_elements", BT_CV, 151, OPC_CV, 0, TINST_A0, TREL_ARRAY, BT_GENERIC, TINST_NEED(0x0))
// clang-format on

// Binding sites (receiver bindsite): the operations of the binding-site
// manager and rebinding. create and last fetch their receiver for writing;
// every row lists the arguments that must be set.
// clang-format off
#define TINST_BSITE_METHS(X) \
    X(MGR, bsite_create, "create", BT_BSITE, 51, OPC_BSITE, 1, TINST_A5(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_CV, TREL_GIVEN, BT_CV, TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_BSITE), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x9) | TINST_RECV_UNSET) \
    X(MGR, bsite_delete, "delete", BT_BSITE, 52, OPC_BSITE, 0, TINST_A0, TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, bsite_type_cv, "type_cv", BT_BSITE, 38, OPC_BSITE, 0, TINST_A0, TREL_GIVEN, BT_CV, TINST_NEED(0x0)) \
    X(MGR, bsite_owner, "owner", BT_BSITE, 122, OPC_BSITE, 0, TINST_A0, TREL_GIVEN, BT_CV, TINST_NEED(0x0)) \
    X(MGR, bsite_tag, "tag", BT_BSITE, 39, OPC_BSITE, 0, TINST_A0, TREL_GIVEN, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, bsite_descriptor, "descriptor", BT_BSITE, 40, OPC_BSITE, 0, TINST_A0, TREL_GIVEN, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, bsite_set_tag, "set_tag", BT_BSITE, 58, OPC_BSITE, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, bsite_set_descriptor, "set_descriptor", BT_BSITE, 59, OPC_BSITE, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, bsite_ui_info, "ui_info", BT_BSITE, 76, OPC_BSITE, 0, TINST_A0, TREL_GIVEN, BT_GENERIC, TINST_NEED(0x0)) \
    X(MGR, bsite_set_ui_info, "set_ui_info", BT_BSITE, 77, OPC_BSITE, 0, TINST_B1(TREL_GIVEN, BT_GENERIC), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, bsite_last, "last", BT_BSITE, 32, OPC_BSITE, 1, TINST_A1(TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0) | TINST_RECV_UNSET) \
    X(MGR, bsite_previous, "previous", BT_BSITE, 134, OPC_BSITE, 1, TINST_A0, TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, bsite_next, "next", BT_BSITE, 63, OPC_BSITE, 1, TINST_A0, TREL_GIVEN, BT_BSITE, TINST_NEED(0x0)) \
    X(MGR, bsite_set_next, "set_next", BT_BSITE, 62, OPC_BSITE, 0, TINST_A1(TREL_GIVEN, BT_BSITE), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, bsite_is_bound, "is_bound", BT_BSITE, 41, OPC_BSITE, 0, TINST_A1(TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, bsite_binding, "binding", BT_BSITE, 42, OPC_BSITE, 0, TINST_A1(TREL_GIVEN, BT_CV), TREL_GIVEN, BT_CV, TINST_NEED(0x0)) \
    X(MGR, bsite_bind, "bind", BT_BSITE, 60, OPC_BSITE, 0, TINST_A2(TREL_GIVEN, BT_CV, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, bsite_dflt_bind, "dflt_bind", BT_BSITE, 94, OPC_BSITE, 0, TINST_A2(TREL_GIVEN, BT_CV, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, bsite_rebind, "rebind", BT_BSITE, 168, OPC_BSITE, 0, TINST_A2(TREL_GIVEN, BT_CV, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, bsite_dflt_rebind, "dflt_rebind", BT_BSITE, 169, OPC_BSITE, 0, TINST_A2(TREL_GIVEN, BT_CV, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, bsite_rebind_async, "rebind_async", BT_BSITE, 204, OPC_BSITE, 0, TINST_A2(TREL_GIVEN, BT_CV, TREL_GIVEN, BT_CV), TREL_GIVEN, BT_INTEGER, TINST_NEED(0x0)) \
    X(MGR, bsite_candidates, "candidates", BT_BSITE, 74, OPC_BSITE, 0, TINST_A0, TREL_ARRAY, BT_CV, TINST_NEED(0x0)) \
    X(MGR, bsite_dflt_candidates, "dflt_candidates", BT_BSITE, 91, OPC_BSITE, 0, TINST_A0, TREL_ARRAY, BT_CV, TINST_NEED(0x0)) \
    X(MGR, bsite_labels, "labels", BT_BSITE, 75, OPC_BSITE, 0, TINST_A0, TREL_ARRAY, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, bsite_dflt_labels, "dflt_labels", BT_BSITE, 93, OPC_BSITE, 0, TINST_A0, TREL_ARRAY, BT_STRING, TINST_NEED(0x0)) \
    X(MGR, bsite_dflt_set_descriptor, "dflt_set_descriptor", BT_BSITE, 95, OPC_BSITE, 0, TINST_A1(TREL_GIVEN, BT_STRING), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x1)) \
    X(MGR, bsite_get_bind_time, "get_bind_time", BT_BSITE, 181, OPC_BSITE, 0, TINST_A1(TREL_GIVEN, BT_CV), TREL_GIVEN, BT_TIME, TINST_NEED(0x0)) \
    X(MGR, bsite_set_bind_time, "set_bind_time", BT_BSITE, 182, OPC_BSITE, 0, TINST_A2(TREL_GIVEN, BT_CV, TREL_GIVEN, BT_TIME), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, bsite_get_sync_time, "get_sync_time", BT_BSITE, 183, OPC_BSITE, 0, TINST_A1(TREL_GIVEN, BT_CV), TREL_GIVEN, BT_TIME, TINST_NEED(0x0)) \
    X(MGR, bsite_set_sync_time, "set_sync_time", BT_BSITE, 184, OPC_BSITE, 0, TINST_A2(TREL_GIVEN, BT_CV, TREL_GIVEN, BT_TIME), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x0)) \
    X(MGR, bsite_get_wa_time, "get_wa_time", BT_BSITE, 192, OPC_BSITE, 0, TINST_A1(TREL_GIVEN, BT_CV), TREL_GIVEN, BT_TIME, TINST_NEED(0x1)) \
    X(MGR, bsite_set_wa_time, "set_wa_time", BT_BSITE, 191, OPC_BSITE, 0, TINST_A2(TREL_GIVEN, BT_CV, TREL_GIVEN, BT_TIME), TREL_GIVEN, BT_BOOLEAN, TINST_NEED(0x3))
// clang-format on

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
    X(OWN, enum_last, "last", BT_ENUM, 32, OPC_PUSH, 0, TINST_A0, TREL_RECV, BT_VOID, 0) \
    /* object versions */ \
    TINST_CV_METHS(X) \
    /* binding sites */ \
    TINST_BSITE_METHS(X)
// clang-format on

// The method ids by name: METH::string_length, METH::table_index ...
struct METH {
    // The names are unique but the values are not. string_length and binary_length are both 0,
    // string_index and table_index both 6, and cv_create and bsite_create both 51, so an id means
    // something only together with its opcode or receiver. A switch that lists two names of equal
    // value does not compile. The enum is unscoped inside a struct, so the names need METH:: in
    // front and still convert to int, as the methid of tinst_known requires.
    enum : int {
// Picks the token and the id out of a row and lets "..." swallow the rest, so columns can be added
// after the id without a change here, but not before it. The string_substr row becomes
// "string_substr = 1,". The kind is ignored, which is why HIDDEN and OWN rows get names too. Two
// rows with the same token would define one enumerator twice and stop the build.
#define METH_ID_ROW(kind, tok, name, recv, id, ...) tok = id,
        // The row macro is passed by name and expands only once it stands before a row's
        // parentheses; the nested lists for compver and bindsite receive the same macro. Ids are
        // written out in the rows, so inserting or moving a row renumbers nothing here, although
        // it does change the order of tinst_meths. TINST_INIT_ASC(X, enum, BT_ENUM) yields
        // enum_init and enum_to_ascii, both 33: the pasting makes ordinary names out of a keyword.
        // Notes inside the list must be block comments, as a double slash would swallow all the
        // joined lines after it.
        METH_LIST(METH_ID_ROW)
#undef METH_ID_ROW
    };
};

// Whether the list has a method of this id under the result-pushing opcode
// (rows without a table row included): what object code may use.
bool tinst_known(int opcode, int methid);
