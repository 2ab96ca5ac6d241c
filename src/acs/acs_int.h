// Access control's shared state: the access-control pool and the points.
#pragma once
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "acs.h"

struct acs_status_row {
    int code;
    std::string name;
};
struct acs_tran_row {
    int from;
    int to;
    std::string name;
};

// A condition of a rule. part -1 compares the whole value; 0 to 3 compare
// that part of a passed to_cv_fullname value.
struct acs_cond {
    int arg;
    int part;
    std::string value;
};
struct acs_agent {
    std::string user;
    unsigned privs;
};
struct acs_rule {
    int table;
    int32_t priority;
    std::vector<acs_agent> agents;
    std::vector<std::string> opers;
    std::vector<acs_cond> conds;
    int result;
    std::string result_arg;
    int used;  // table of `use`, -1 none
    int audit;
    bool has_message;
    std::string message;
};

// Roles and rules as loaded together by one Acs_init_secur.
struct acs_rules {
    CVID admin = 0;
    std::string root;  // the root user's name, taken when the rules load
    std::unordered_map<std::string, unsigned> roles;
    bool roles_loaded = false;
    std::vector<std::string> tables;  // [0] is security_root
    std::vector<acs_rule> rules;
    // "table/operation" -> rules in ascending priority.
    std::unordered_map<std::string, std::vector<int>> index;
    // The administration object the roles came from, and what was read there
    // for the roles and for the rule tables (acs_admin_text's record), so
    // that a change made by another engine is seen.
    CVID role_admin = 0;
    std::string role_source, rule_source;
};

struct acs_pool {
    MTXID mtx = MTXID_BAD;  // contexts of method runs are its children
    std::vector<acs_status_row> statuses;
    std::vector<acs_tran_row> trans;
    std::shared_ptr<const acs_rules> rules;  // nil: not loaded
    bool enabled = false;
};
acs_pool &acs_g(void);
MTXID acs_pool_mtx(void);

extern ACS_POINTS acs_points;

// The operation table's rows and their audit-pending flags.
enum { ACS_OPER_COUNT = 18, ACS_ARG_COUNT = 14 };
extern const char *const acs_oper_names[ACS_OPER_COUNT];
extern const char *const acs_arg_names[ACS_ARG_COUNT];
extern int acs_audit_pending[ACS_OPER_COUNT];
enum {
    ACS_ARG_CV_FULLNAME = 0,
    ACS_ARG_SUBSYSTEM,
    ACS_ARG_CVTYPE,
    ACS_ARG_NAME,
    ACS_ARG_VERSION,
    ACS_ARG_STATUS,
    ACS_ARG_NEW_STATUS,
    ACS_ARG_OWNER,
    ACS_ARG_ATTRIBUTE,
    ACS_ARG_ROLE,
    ACS_ARG_RELATIONSHIP,
    ACS_ARG_TO_CVTYPE,
    ACS_ARG_TO_STATUS,
    ACS_ARG_TO_CV_FULLNAME
};

// Reads role_definitions of the administration object into roles: 1, or 0
// with messages. With source set, what was read is recorded there.
int acs_load_roles(CVID admin, std::unordered_map<std::string, unsigned> *roles,
                   std::string *source = nullptr);
// An administration attribute's text as the admin_text point gives it (1
// read, 0 none, -1 not a string), its name, answer and text appended to
// source when set.
int acs_admin_text(CVID admin, const char *name, std::string *text, std::string *source);
// Roles and rules in force are read again from their administration object
// when another engine committed since they were read and the attributes they
// came from changed; a re-read that does not load whole keeps the tables in
// force (its messages stand). Runs before the checks that use them.
void acs_policy_recheck(void);
// Called when roles or rules are loaded: the next commit another engine is
// seen to have made asks for the recheck.
void acs_watch_policy(void);

// The root user: as the rules in force took it, and as the router's posts
// give it now (the setting's name when they give none).
std::string acs_root_user(void);
std::string acs_lookup_root_user(void);

// Splits a full name at "/" into up to four parts (the fourth keeps any
// further "/").
std::vector<std::string> acs_split_fullname(const std::string &value);
// The repository's case mode applied to a copy of a name or version.
std::string acs_case(const std::string &text);
// The object-name text for messages, "requested object version" when there
// is none.
std::string acs_object_name(CVID cvid);

// The lexer: one instance per user, each over a source-input stack.
struct acs_lexer;
acs_lexer *acs_lex_new(void);
int acs_lex_open(acs_lexer *lx, const char *text);
// The next token code; *unterm set for a quoted string without its closing
// quote, *toolong for a word of more than 511 characters.
int acs_lex_next(acs_lexer *lx, bool *unterm, bool *toolong);
const std::string &acs_lex_text(const acs_lexer *lx);
bool acs_lex_is_open(const acs_lexer *lx);
void acs_lex_close(acs_lexer *lx);
