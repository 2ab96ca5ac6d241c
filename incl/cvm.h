// Object-version manager: the type helpers that the other managers read.
#pragma once
#include <cstdint>

typedef uint32_t CVID;

// 1 when the object is one of the three root types (the types of types:
// IDS/cvtype/cvtype, attype and bstype, version 1); 0 otherwise or on failure.
int Cvm_is_meta_type(CVID cvid);
// The next object up the super-type chain: the object's type for an ordinary
// object, the stored super type for a type object (0 when none); 0 for id 0
// and for a root type; all ones when the type cannot be read.
CVID Cvm_super_type(CVID cvid);
