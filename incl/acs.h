// Access control: status codes with their access rights and transitions,
// roles and their privilege sets, the security rule language and its
// tables, the security check and the audit of named operations.
//
// Everything lives in one process-wide access-control pool. Checking is off
// at start (Acs_enable); while it is off the security check, the audit and
// the access-right check allow everything, while the transition table and
// the static rule of status changes still apply.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dval.h"
#include "interp.h"
#include "mtx.h"

typedef uint32_t CVID;

// Access-right bits of a status code.
enum {
    ACS_READ = 0x1,
    ACS_WRITE = 0x2,
    ACS_BIND = 0x4,
    ACS_DERIVE = 0x8,
    ACS_STATIC = 0x10,
    ACS_PRIVATE = 0x20,
    ACS_EVAL = 0x40,
    ACS_DEFAULT = 0x80,
};
// The status a new object version starts with: every change from it is legal.
#define ACS_CREATE_STATUS 225

// Privilege sets.
#define ACS_PRIV_ADMIN 0x2000u        // PRIVILEGE_TRADITIONAL_ZEM_ADMIN
#define ACS_PRIV_ALL 0x7fff3fffu      // "*"
#define ACS_PRIV_UNKNOWN 0x80000000u  // an unknown privilege name

// Token codes of the rule lexer.
enum {
    ACS_TOK_END = 0,
    ACS_TOK_WORD = 1,
    ACS_TOK_QUOTED = 2,
    ACS_TOK_EQUAL = 3,
    ACS_TOK_COLON = 5,
    ACS_TOK_SEMI = 6,
    ACS_TOK_COMMA = 7
};
// Result and audit codes of the rules.
enum { ACS_YES = 1, ACS_NO = 2, ACS_MAYBE = 3, ACS_EVALRES = 4, ACS_USE = 5, ACS_QUIET_NO = 6 };
enum { ACS_ALWAYS = 1, ACS_NEVER = 2, ACS_IFYES = 3, ACS_IFNO = 4, ACS_AUDIT_MAYBE = 5 };

// ---- status access rights and transitions ----
int Acs_init_access(char **status_names, const int *status_codes, int status_count, char **tran_names,
                    const int *from_codes, const int *to_codes, int tran_count);
const char *Acs_int_to_status(int code);
int Acs_status_to_int(const char *name);
int Acs_cv_status_code(CVID cvid);
const char *Acs_cv_status_name(CVID cvid);
void Acs_reset_status_cache(void);
int Acs_chk_access(CVID cvid, int rights);
int Acs_chk_tran(CVID cvid, const char *new_status);
int Acs_set_status(CVID cvid, const char *new_status);
// compver.legal_states: names in mtx, ended by nil; nil when the status
// cannot be read.
char **Acs_legal_states(CVID cvid, MTXID mtx);

// ---- roles and privileges ----
int Acs_init_roles(CVID admin);
unsigned Acs_privilege_bit(const char *name);
int Acs_get_privileges_by_role(const char *role);
int Acs_chk_role(const char *role);
// The privileges checks use: the active privilege, or the session role's
// when it is -1 (not set).
unsigned acs_session_privileges(void);

// ---- rule language and tables ----
int Acs_init_secur(CVID admin);
// Inside a transaction whose checks decide a write on the rows of a and b (0:
// none), before those rows are locked: on PostgreSQL, with checking on, the
// administration objects that the roles and rules in force came from are read
// with FOR SHARE, so that a change of them another engine holds open ends
// first (they come first in the id order; one among a and b is left to their
// lock). 1 done or nothing to do; 0 failed (with its message).
int Acs_share_policy(CVID a, CVID b);
// After those rows are locked: the texts the roles and rules in force came
// from are read again past the caches and the tables loaded again (whole, or
// the old ones kept) when they changed, so that the checks decide on the
// policy as it stands and not on what another engine's commit replaced.
void Acs_refresh_policy(void);
int Acs_token_init(const char *text);
int Acs_token_get(void);
const char *Acs_token_text(void);
void Acs_token_cleanup(void);
int Acs_oper_code(const char *name);
int Acs_arg_code(const char *name);
int Acs_result_code(const char *word);
int Acs_audit_code(const char *word);

// ---- security check and audit ----
void Acs_enable(int flag);
int Acs_enabled(void);
int Acs_chk_secur(const char *operation, CVID cvid, char **names, char **values);
int Acs_audit(const char *operation, CVID cvid, char **names, char **values, int success);
// The root user's name when the router's posts name none (default "zem_root").
void Acs_set_root_user_default(const char *name);

// 1 when a policy change may run now: outside every request, or with the
// administrator privilege active. Otherwise 0 with a message naming what.
int acs_policy_allowed(const char *what);

// ---- what access control takes from the managers above it ----
// Results of admin_method.
enum { ACS_METH_ERROR = -1, ACS_METH_ABSENT = 0, ACS_METH_RAN = 1, ACS_METH_FAILED = 2 };
struct ACS_POINTS {
    // The string value of an attribute of the administration object, read with
    // its super types: 1 with the text, 0 none (void or a failed read), -1 a
    // value of another type. Default: the object's own attribute row.
    int (*admin_text)(CVID admin, const char *attribute, std::string *text);
    // Looks up the method attribute on the administration object itself and
    // runs it with args, the result's body in mtx: one of ACS_METH_*.
    // Default: absent when there is no such attribute, else failed (method
    // attributes cannot run yet).
    int (*admin_method)(CVID admin, const char *name, idrargs *args, MTXID mtx, DVAL *result);
    // The object-name text of an object version; nil on failure.
    const char *(*objectname)(CVID cvid);
    // The members of a project (each once): 1 or 0. Default: fails with a message.
    int (*members)(CVID project, std::vector<CVID> *out);
    // A manager transaction around the stored status change. Default: the
    // data-base layer's own levels.
    int (*tx_start)(void);
    int (*tx_commit)(int handle);
    int (*tx_cancel)(int handle);
};
// Installs every member that p sets; the others keep their defaults.
int acs_set_points(const ACS_POINTS *p);
