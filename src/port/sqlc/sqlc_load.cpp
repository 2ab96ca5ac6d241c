// Client libraries opened on first use: a process that never opens a data
// base of a kind never maps that backend's library (and its dependencies).
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "sqlc_int.h"

int sqlc_lib_open(sqlc_lib *lib, const sqlc_sym *syms, size_t n) {
    if (lib->handle) return 0;
    const char *soname = lib->test_soname[0] ? lib->test_soname : lib->soname;
    std::string why;
    void *h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!h) why = dlerror();
    for (size_t i = 0; h && i < n; i++) {
        void *p = dlsym(h, syms[i].name);
        if (!p) {
            why = std::string(soname) + " has no " + syms[i].name;
            dlclose(h);
            h = nullptr;
            break;
        }
        memcpy(syms[i].slot, &p, sizeof p);
    }
    if (!h) {
        std::string text = std::string("the ") + lib->what + " client library could not be loaded: " + why;
        return sqlc_ca_set(SQLC_E_CONNECT, 0, soname, text.c_str());
    }
    lib->handle = h;
    return 0;
}
