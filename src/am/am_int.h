// Helpers shared by the attribute reading operations and the default
// attribute methods: result cells, the object's full name in messages, and
// internal reads of type configuration.
#pragma once
#include <string>

#include "am.h"

namespace am {

constexpr CVID kBadCv = 0xffffffffu;

inline bool bad_type(CVID type) {
    return type == 0 || type == kBadCv;
}

// A void generic: INIT and the generic bit set, as the method frame's
// failure cell is.
void put_void(DVAL *out);
// A plain string copied into mtx; 0 when it cannot be made.
int put_string(MTXID mtx, const char *text, DVAL *out);
void put_time(int32_t t, DVAL *out);
// A generic holding one of the integral basetypes, or a float.
void put_generic_int(int bt, int32_t v, DVAL *out);
void put_generic_float(double v, DVAL *out);

// 1 when a name is given; else 13712 naming the operation.
bool named(const char *name, const char *op);
// 1 when the object version exists; else 0 with a message.
bool existing(CVID cv);

// Raises id with the attribute name and the object's full name; answers 0.
int no_attr(int id, const char *name, CVID cv);

// The stored value of an attribute read for the manager's own use: no access
// or security check, no audit, a method attribute's text not run. 1 with the
// value in out (a void generic when there is no such attribute), 0 on failure.
int internal_value(CVID cv, const char *name, int inherit, MTXID mtx, DVAL *out);

// The security check and the audit of an attribute operation: their
// argument lists are {"attribute"} and the attribute's name.
int secur(const char *op, CVID cv, const char *name);
int audit(const char *op, CVID cv, const char *name);

// The read of an is_protected / is_dependency flag of a type object: the
// type's own attribute read internally; failure, void and non-booleans
// answer 1 (non-booleans with msg).
int type_flag(CVID type, const char *attribute, int msg);

// is_protected (protect) or is_dependency of an attribute type: a built-in
// type's row, else the type object's own flag (type_flag).
int attype_flag(CVID type, bool protect);

// 1 when value is a generic that an attribute of basetype bt may hold (any
// generic for idr_data).
bool holds_basetype(const DVAL *value, int bt);

}  // namespace am
