// Named message ids: one constant per row of the layers' message lists
// (incl/msgs/*.def), so that code raises EMI_NO_MEMORY instead of 101.
#pragma once

#define X(name, id, text) inline constexpr int name = id;
#include "msgs/all.def"
#undef X
