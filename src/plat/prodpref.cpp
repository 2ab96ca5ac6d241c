// Product preferences: the process's preference store and its files.
#include "plat/prodpref.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "plat/Env.h"
#include "plat/Path.h"
#include "plat/prod.h"
#include "testhooks.h"

namespace {

// The one store of the process, null until first use. The pref_ functions reach it through
// pref_GetStore, which builds it on demand, so callers need no explicit pref_Init.
Pref_t *g_store = nullptr;

std::string &user_file() {
    // A function-local static exists before its first use, even during static initialisation. An
    // empty path means that no user file has been chosen.
    static std::string path;
    return path;
}

// Value of ZEM_HOME for child engines: the home without a leading drive
// ("X:"), with '/' separators.
std::string engine_home(const char *home) {
    std::string h = home ? home : "";
    // "C:\zem\rel" becomes "/zem/rel". The length is tested first, so an empty or one-letter home
    // is left alone.
    if (h.size() >= 2 && h[1] == ':' && ((h[0] >= 'A' && h[0] <= 'Z') || (h[0] >= 'a' && h[0] <= 'z')))
        h.erase(0, 2);
    for (char &c : h)
        if (c == '\\') c = '/';
    return h;
}

struct Triple {
    // Borrowed pointers, not copies. They only have to last for the pref_Init call whose arguments
    // they came from.
    const char *section, *name, *value;
};

int pref_init(const std::vector<Triple> &extra) {
    char host[65];
    // Nothing has been created yet at this point, so a failure leaves g_store null and the next
    // use starts again.
    if (gethostname(host, sizeof host) != 0) return 0;
    host[sizeof host - 1] = '\0';
    const char *home = prod_GetHome();
    std::string zemhome = engine_home(home);
    const char *login = Env_GetLogin();
    const char *uhome = Path_GetHome(nullptr);
    std::string userhome = uhome ? uhome : "";

    Pref_t *store = nullptr;
    // The arguments are triples of section, name and value. The list ends with a null where a
    // section would stand, and it is cast because a bare NULL passed to a variadic function may
    // not have pointer size.
    if (!Pref_Create(&store, "Options", "database", "/database", "Options", "focus_asm", "IDS/model/IDS/1",
                     "Options", "initial_role", "", "Options", "verbosity", "0", "Options", "ui_database_dir",
                     "", "Options", "pt_only_mode", "FALSE", "Options", "engine_host", host, "Options",
                     "Proj.width", "610", "Options", "Proj.height", "400", "Options", "Message.width", "500",
                     "Options", "Message.height", "300", "Options", "Hist.width", "600", "Options",
                     "Hist.height", "400", "Options", "Object.shadowThickness", "1", "Startup information",
                     "EngineType", "NT", "UNIX information", "User", login ? login : "", "Options",
                     "remote_client", "TRUE", "Options", "DefaultFontHeight", "14", "Startup information",
                     "Command", "${ZEM_HOME}/bin/util/zem_seng %s %s %s %s", "Options", "option_separators",
                     "- /", "Options", "make_format", "nmake", "UNIX information", "Home", userhome.c_str(),
                     "Engine environment variables", "ZEM_HOME", zemhome.c_str(), (const char *)nullptr))
        return 0;
    // The caller's triples are applied after the defaults and before either file is read.
    for (const Triple &t : extra) {
        if (!Pref_Set(store, t.section, t.name, t.value, 0)) {
            // Saved across Pref_Destroy, so the caller sees why the set failed and not a result of
            // the clean-up.
            int e = errno;
            Pref_Destroy(store);
            errno = e;
            return 0;
        }
    }
    // Published only when the defaults and all triples are in, so a half-built store is never
    // visible to other functions.
    g_store = store;

    std::string sysfile = home;
    // Avoids a double slash when the home is "/", which gives "/etc/zem.ini".
    if (sysfile.empty() || sysfile.back() != '/') sysfile += '/';
    sysfile += "etc/zem.ini";
    // A name chosen earlier with pref_SetFileName is kept, so a program that wants its own file
    // must set it before the first preference access. If no default can be found, the name stays
    // empty and the user file is skipped.
    if (user_file().empty()) pref_SetFileName(nullptr);
    // Missing or unreadable files leave the defaults in force.
    Pref_Read(store, sysfile.c_str(), "Options", 0);
    if (!user_file().empty()) Pref_Read(store, user_file().c_str(), "Options", 1);
    return 1;
}

}  // namespace

int pref_Init(const char *section, ...) {
    std::vector<Triple> extra;
    va_list ap;
    va_start(ap, section);
    try {
        // Only a null in the section place ends the list; a null name or value does not. A null
        // first argument means no triples, which is how pref_GetStore asks for the plain defaults.
        for (const char *sec = section; sec; sec = va_arg(ap, const char *)) {
            const char *name = va_arg(ap, const char *);
            const char *value = va_arg(ap, const char *);
            extra.push_back(Triple{sec, name, value});
        }
    } catch (const std::bad_alloc &) {
        // va_end must run on this way out too, so the exception is turned into ENOMEM here instead
        // of leaving the function.
        va_end(ap);
        errno = ENOMEM;
        return 0;
    }
    va_end(ap);
    if (!g_store) return pref_init(extra);
    // Already created: only the further triples are set.
    for (const Triple &t : extra)
        if (!Pref_Set(g_store, t.section, t.name, t.value, 0)) return 0;
    return 1;
}

Pref_t *pref_GetStore(void) {
    // With no store, the wrappers below return 0 or null, so those results can also mean that the
    // store could not be created. The next call tries again.
    if (!g_store && !pref_Init(nullptr)) return nullptr;
    return g_store;
}

int pref_SetFileName(const char *path) {
    std::string file;
    if (!path) {
        // USERPROFILE is asked first, then HOME, then the path library. An empty value counts as
        // unset at each step.
        const char *dir = Env_Get("USERPROFILE");
        if (!dir || !*dir) dir = Env_Get("HOME");
        if (!dir || !*dir) dir = Path_GetHome(nullptr);
        if (!dir || !*dir) {
            errno = ENOENT;
            return 0;
        }
        const char *joined = Path_AddName(dir, "zem");
        if (!joined) return 0;
        // With "/home/u" as directory the default file is "/home/u/zem.ini".
        file = std::string(joined) + ".ini";
    } else {
        // Made absolute so that a later change of the working directory does not move the file.
        const char *abs = Path_MakeAbsolute(path);
        if (!abs) return 0;
        file = abs;
    }
    // Checked before anything is stored, so a path that is too long leaves the previous name in
    // force.
    if (file.size() > PREF_USER_PATH_MAX) {
        errno = ENAMETOOLONG;
        return 0;
    }
    user_file() = file;
    // Exported so that child processes can find the same file. The file is not read here; that
    // happens when the store is created.
    return Env_Set("ZEM_PREF_FILE", file.c_str());
}

const char *pref_GetFileName(void) {
    return user_file().c_str();
}

int pref_Write(const char *path) {
    Pref_t *s = pref_GetStore();
    if (!s) return 0;
    // Looked up after pref_GetStore, because creating the store may be what chooses the default
    // user file.
    if (!path || !*path) path = user_file().c_str();
    return Pref_Write(s, path);
}

const char *pref_Get(const char *section, const char *name) {
    Pref_t *s = pref_GetStore();
    if (!s || !name) return nullptr;
    if (prod_GetModeTty() == 1 && strlen(name) <= 251) {
        // In tty mode 1 a lookup of "verbosity" tries "Cli.verbosity" first and then the plain
        // name. The typed getters below do not make this extra lookup.
        std::string cli = std::string("Cli.") + name;
        if (const char *v = Pref_Get(s, section, cli.c_str())) return v;
    }
    return Pref_Get(s, section, name);
}

int pref_IsThere(const char *section, const char *name) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_IsThere(s, section, name) : 0;
}

int pref_GetBoolean(const char *section, const char *name) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_GetBoolean(s, section, name) : 0;
}

int pref_GetBooleanDefault(const char *section, const char *name, int def) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_GetBooleanDefault(s, section, name, def) : 0;
}

int pref_GetInteger(const char *section, const char *name) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_GetInteger(s, section, name) : 0;
}

int pref_GetType(const char *section, const char *name) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_GetType(s, section, name) : 0;
}

int pref_Set(const char *section, const char *name, const char *value, int savemode) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_Set(s, section, name, value, savemode) : 0;
}

int pref_SetBoolean(const char *section, const char *name, int flag, int savemode) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_SetBoolean(s, section, name, flag, savemode) : 0;
}

int pref_SetInteger(const char *section, const char *name, int value, int savemode) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_SetInteger(s, section, name, value, savemode) : 0;
}

const char *pref_GetOffset(const char *section, int index) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_GetOffset(s, section, index) : nullptr;
}

const char *pref_GetOffsetName(const char *section, int index) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_GetOffsetName(s, section, index) : nullptr;
}

const char *pref_GetOffsetValue(const char *section, int index) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_GetOffsetValue(s, section, index) : nullptr;
}

int pref_GetCount(const char *section) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_GetCount(s, section) : 0;
}

char **pref_GetSectionArray(const char *section) {
    Pref_t *s = pref_GetStore();
    return s ? Pref_GetSectionArray(s, section) : nullptr;
}

int pref_FreeArray(char **array) {
    // Works on the array alone, so it does not create a store as the other calls may.
    return Pref_FreeArray(array);
}

int pref_FixDatabase(void) {
    if (!pref_GetStore()) return 0;
    const char *v = pref_Get("Options", "database");
    if (!v) return 1;
    // Copied because the text is changed below and the original belongs to the store.
    std::string db = v;
    size_t p = db.find_last_of("/\\");
    std::string last = p == std::string::npos ? db : db.substr(p + 1);
    // Makes a second call harmless: "/database" becomes "/database/db" once and is then left
    // alone. Only a whole last component counts, so "/mydb" still gets "/db" added.
    if (last == "db") return 1;
    // A path that already ends in a separator gets only the name: "/data/" becomes "/data/db".
    if (!db.empty() && (db.back() == '/' || db.back() == '\\'))
        db += "db";
    else
        db += "/db";
    return pref_Set("Options", "database", db.c_str(), 1);
}

void pref_TestReset(void) {
    Pref_Destroy(g_store);
    g_store = nullptr;
    // Clearing the name as well makes the next creation choose the default user file again.
    user_file().clear();
}
