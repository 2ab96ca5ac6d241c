// The one report of a failed statement, the duplicate-key test, name checks
// and the internal nil guard.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emi_ids.h"
#include "dbad.h"
#include "dbs.h"
#include "emi.h"
#include "exec.h"
#include "interp.h"
#include "mtx.h"
#include "sqlc.h"

namespace {

// The client library's text for the SQL code with the error parameter in
// its "%s", without a trailing line feed.
std::string library_text(long sqlcode) {
    char fmt[257];
    sqlc_msgtext(sqlcode, fmt, sizeof fmt);
    std::string out;
    const char *p = strstr(fmt, "%s");
    if (p != nullptr) {
        out.assign(fmt, (size_t)(p - fmt));
        out += sqlc_ca.sqlerrm;
        out += p + 2;
    } else {
        out = fmt;
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    // A refused connection names the server's reason (a standby that takes
    // no writes, a refused account), its lines joined.
    if (sqlcode == SQLC_E_CONNECT && sqlc_ca.errtext[0]) {
        std::string why = sqlc_ca.errtext;
        while (!why.empty() && why.back() == '\n') why.pop_back();
        for (size_t i = 0; (i = why.find('\n', i)) != std::string::npos;) why.replace(i, 1, "; ");
        out += " (" + why + ")";
    }
    return out;
}

bool lost_connection(long sql) {
    return sql == -349 || sql == -408 || sql == -457 || sql == -459 || sql == -912;
}

}  // namespace

void dbad_fatalerr(const char *name) {
    long sql = sqlc_ca.sqlcode, isam = sqlc_ca.sqlerrd[1];
    std::string sqltext = std::to_string(sql), isamtext = std::to_string(isam);
    std::string lib = library_text(sql);
    const char *args[4] = {lib.c_str(), name, sqltext.c_str(), isamtext.c_str()};
    if (isam == -129) {
        EMI(2, EMI_DB_TOO_MANY_USERS);
    } else if (sql == -239) {
        EMI(2, EMI_DB_DUPLICATE_KEY);
    } else if (sql == -529) {
        EMI(2, EMI_DB_NOT_ONLINE, sqltext.c_str());
    } else if (sql == -908) {
        EMI(1, EMI_DB_INFORMIX_ERROR, args[0], args[1], args[2], args[3]);
    } else if (lost_connection(sql)) {
        EMI(2, EMI_DB_INFORMIX_ERROR, args[0], args[1], args[2], args[3]);
        EMI(2, EMI_DB_CONNECTION_LOST);
        dbs_mark_lost();
        if (dbs_is_open()) dbad_eiserr_fatal();
    } else if (isam == -143) {
        EMI(2, EMI_DB_BUSY, name);
    } else if (isam == -131) {
        EMI(2, EMI_DB_SPACE_FULL);
    } else if (isam == -107) {
        EMI(2, EMI_DB_LOCKED);
    } else if (isam == -100) {
        EMI(2, EMI_DB_DUPLICATE_KEY);
    } else {
        EMI(2, EMI_DB_INFORMIX_ERROR, args[0], args[1], args[2], args[3]);
    }
}

void dbad_eiserr_fatal(void) {
    // A handler whose own statements find the connection lost again would
    // call itself without end: the inner report does not call it.
    static bool running = false;
    if (running || !exec_objset_registered()) return;
    running = true;
    // The context stays open: the handler may keep what it allocates there.
    MTXID ctx = MTX_OPEN();
    interp_call(ctx, 17, "eiserr", "Eiserr_handler_fatal", 17);
    running = false;
}

int dbad_is_dup_key(void) {
    if (sqlc_ca.sqlerrd[1] == -129) return 0;
    if (sqlc_ca.sqlcode == -239) return 1;
    if (sqlc_ca.sqlerrd[1] == -100) return 1;
    return 0;
}

int dbad_valid_name(const char *name, const char *allowed, int max, int quiet) {
    if (name == nullptr || name[0] == '\0') {
        if (!quiet) EMI(2, EMI_DB_NAME_EMPTY, name ? name : "");
        return 0;
    }
    if (strlen(name) > (size_t)(max < 0 ? 0 : max)) {
        if (!quiet) {
            std::string m = std::to_string(max);
            EMI(2, EMI_DB_NAME_TOO_LONG, name, m.c_str());
        }
        return 0;
    }
    for (const char *p = name; *p; p++) {
        unsigned char c = (unsigned char)*p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  (allowed != nullptr && strchr(allowed, c) != nullptr);
        if (!ok) {
            if (!quiet) {
                char one[2] = {(char)c, '\0'};
                EMI(2, EMI_DB_NAME_BAD_CHAR, one);
            }
            return 0;
        }
    }
    return 1;
}

int dbad_valid_name_msg(const char *name, const char *allowed, int max) {
    return dbad_valid_name(name, allowed, max, 0);
}

int dbad_valid_name_quiet(const char *name, const char *allowed, int max) {
    return dbad_valid_name(name, allowed, max, 1);
}

void *dbad_check_nil(void *p, const char *file, int line) {
    if (p == nullptr) {
        fprintf(stderr, "Illegal nil pointer: file %s, line %d\n", file, line);
        abort();
    }
    return p;
}
