// Glue of the options module: the preference section "Options" and the
// command-line (tty) mode flag.
#include "ccg.h"
#include "plat/prod.h"
#include "plat/prodpref.h"

namespace {

const char k_section[] = "Options";

const char *Get_option(const char *key) {
    return pref_Get(k_section, key);
}

void Opt_set_tty_mode(int mode) {
    prod_SetModeTty(mode);
}

int Opt_in_tty_mode(void) {
    return prod_GetModeTty();
}

// The value, or "" when "Options" lacks the key. The flag argument is left as
// the script passed it: scripts ask pref_Ccall_IsThere whether the key is set.
const char *Dflt_get_value(const char *key, const char *flag) {
    (void)flag;
    if (!pref_IsThere(k_section, key)) return "";
    return pref_Get(k_section, key);
}

int Dflt_set_value(const char *key, const char *value) {
    return pref_Set(k_section, key, value, 1);
}

int Dflt_save(const char *file) {
    return pref_Write(file);
}

// Settings are read at start-up; nothing is loaded here.
int Dflt_load(const char *file) {
    (void)file;
    return 0;
}

}  // namespace

extern const CCALL_ROW CCG_options[] = {
    CCG_ROW("options", Get_option, Get_option),
    CCG_ROW("options", Opt_set_tty_mode, Opt_set_tty_mode),
    CCG_ROW("options", Opt_in_tty_mode, Opt_in_tty_mode),
    CCG_ROW("options", Dflt_get_value, Dflt_get_value),
    CCG_ROW("options", Dflt_set_value, Dflt_set_value),
    CCG_ROW("options", Dflt_save, Dflt_save),
    CCG_ROW("options", Dflt_load, Dflt_load),
    CCG_END,
};
