// Names of basetypes and declaration flags, as the dumps print them.
#pragma once

const char *decl_btname(int basetype);
int decl_bt_by_name(const char *name);
int decl_is_btname(const char *name);
const char *decl_flagsname(int flags);
const char *decl_scopename(int flags);
const char *decl_accessname(int flags);
const char *decl_constname(int flags);
const char *decl_passname(int flags);
// The short names of the constness and passing groups.
const char *decl_constshort(int flags);
const char *decl_passshort(int flags);
