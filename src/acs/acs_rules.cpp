// The security rule language: the operation and argument tables, the
// parser of rule texts into rule tables, the rule index, and the lexer as a
// tokenizer for scripts.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "acs_int.h"
#include "dbat.h"
#include "dbcv.h"
#include "dbt.h"
#include "emi.h"
#include "sqlc.h"

// Compiles rule texts into rule tables, keeps them current and lends the same lexer to scripts.
// init_secur reads the roles, then walks a list of tables that starts with security_root; a rule
// with the result "use" appends its table to that list, so it is loaded in turn. build_index maps
// table and operation to ordered rules, and the finished object is swapped into the shared pool.
// Commits by other engines raise a flag that makes acs_policy_recheck compare the source texts and
// reload on a change. In PostgreSQL write transactions Acs_share_policy and Acs_refresh_policy do
// this against the source rows.
const char *const acs_oper_names[ACS_OPER_COUNT] = {
    "attr_create",  "attr_delete",    "attr_modify",   "attr_set_value", "attr_value",  "bsite_bind",
    "bsite_create", "bsite_delete",   "bsite_modify",  "cv_build",       "cv_create",   "cv_delete",
    "cv_modify",    "cv_reconfigure", "cv_set_status", "cv_relate",      "cv_unrelate", "set_role"};
// Positions are the ACS_ARG_ codes, so this order and the enum in acs_int.h must change together.
const char *const acs_arg_names[ACS_ARG_COUNT] = {
    "cv_fullname", "subsystem", "cvtype", "name",         "version",   "status",    "new_status",
    "owner",       "attribute", "role",   "relationship", "to_cvtype", "to_status", "to_cv_fullname"};
// Indexed by operation code, like acs_oper_names. Loading a rule set clears the flags.
int acs_audit_pending[ACS_OPER_COUNT];

namespace {

// A word's position plus one is its code, so "yes" is 1 and "use" is 5; reordering either list
// changes the codes its lookup function returns.
const char *const kResults[] = {"yes", "no", "maybe", "eval", "use"};
const char *const kAudits[] = {"always", "never", "ifyes", "ifno", "maybe"};

int find_word(const char *const *words, int n, const char *w) {
    if (w == nullptr) return -1;
    for (int i = 0; i < n; i++)
        if (strcmp(words[i], w) == 0) return i;
    return -1;
}

// Created on first use and kept from then on. Any path that leaves it open makes the next
// acs_lex_open fail.
acs_lexer *rule_lexer() {
    static acs_lexer *lx = acs_lex_new();
    return lx;
}
acs_lexer *script_lexer() {
    static acs_lexer *lx = acs_lex_new();
    return lx;
}

// A syntax error found in a rule.
struct parse_error {
    int id;
    std::string text;
};

// One table's parser: reads rules from the lexer into out.
struct parser {
    // Parsing methods start with tok already on their first token. The lexer holds one token text
    // at a time, so text() must be copied before next() if it is still needed.
    acs_lexer *lx;
    acs_rules *out;
    int table;
    int tok = ACS_TOK_END;
    bool unterm = false, toolong = false;

    int next() {
        tok = acs_lex_next(lx, &unterm, &toolong);
        return tok;
    }
    const std::string &text() const { return acs_lex_text(lx); }
    // A word that is too long does not count as a word, so the caller takes its error path, and
    // err() then reports the length instead of the error it was given.
    bool word() const { return tok == ACS_TOK_WORD && !toolong; }
    parse_error err(int id) const { return {toolong ? EMI_ACS_RULE_TOO_LONG : id, text()}; }

    // A value: a word, or a quoted string without its quotes.
    bool value(std::string *v) {
        if (word()) {
            *v = text();
            return true;
        }
        // The quotes are cut off and backslashes stay as written. An unterminated string is
        // refused because its last character is not a quote and would be lost here.
        if (tok == ACS_TOK_QUOTED && !unterm) {
            *v = text().substr(1, text().size() - 2);
            return true;
        }
        return false;
    }

    int table_of(const std::string &name) {
        auto &t = out->tables;
        // Returning the existing index for a known name keeps each table in the list once, so
        // tables that use each other do not make the load run forever.
        auto it = std::find(t.begin(), t.end(), name);
        if (it != t.end()) return (int)(it - t.begin());
        t.push_back(name);
        return (int)t.size() - 1;
    }

    // Parses one rule starting at the current token (a non-end token).
    // Returns false with the error.
    bool rule(acs_rule *r, parse_error *e) {
        *r = acs_rule{table, 0, {}, {}, {}, ACS_MAYBE, "", -1, ACS_AUDIT_MAYBE, false, ""};
        if (!word()) return *e = err(EMI_ACS_RULE_SYNTAX), false;
        if (text()[0] >= '0' && text()[0] <= '9') {
            errno = 0;
            char *end = nullptr;
            long long p = strtoll(text().c_str(), &end, 10);
            // errno catches what overflows long long, the second test what fits there but not in
            // the int32_t field.
            if (errno != 0 || p > INT32_MAX) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            r->priority = (int32_t)p;
            if (next() != ACS_TOK_COLON) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            next();
        }
        for (;;) {  // agents
            if (!word()) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            // The first slash divides user and privilege: "bob/PRIVILEGE_MANAGE_RELEASES" becomes
            // user bob with bit 0x20000.
            size_t slash = text().find('/');
            if (slash == std::string::npos) return *e = err(EMI_ACS_RULE_USER_PRIV), false;
            std::string priv = text().substr(slash + 1);
            unsigned set = Acs_privilege_bit(priv.c_str());
            // An unknown privilege is reported but is no syntax error: the agent is stored with
            // ACS_PRIV_UNKNOWN and parsing goes on.
            if (set == ACS_PRIV_UNKNOWN) EMI(2, EMI_ACS_RULE_PRIV, priv.c_str(), out->tables[table].c_str());
            r->agents.push_back({text().substr(0, slash), set});
            next();
            if (tok == ACS_TOK_COLON) break;
            if (tok != ACS_TOK_COMMA) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            next();
        }
        next();
        for (;;) {  // operations
            if (!word()) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            if (text() != "*" && Acs_oper_code(text().c_str()) < 0)
                return *e = err(EMI_ACS_RULE_OPERATION), false;
            r->opers.push_back(text());
            next();
            if (tok == ACS_TOK_COLON) break;
            if (tok != ACS_TOK_COMMA) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            next();
        }
        next();
        // The list may be empty: with two colons in a row the loop body does not run and the rule
        // has no conditions.
        while (tok != ACS_TOK_COLON) {  // argument conditions
            if (!word()) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            int arg = Acs_arg_code(text().c_str());
            if (arg < 0) return *e = err(EMI_ACS_RULE_ARG_NAME), false;
            if (next() != ACS_TOK_EQUAL) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            next();
            std::string v;
            if (!value(&v)) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            add_condition(r, arg, v);
            next();
            if (tok == ACS_TOK_COLON) break;
            if (tok != ACS_TOK_COMMA) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            next();
        }
        next();
        if (!word()) return *e = err(EMI_ACS_RULE_SYNTAX), false;
        int res = Acs_result_code(text().c_str());
        // Acs_result_code gives 0 for a word it does not know.
        if (res == 0) return *e = err(EMI_ACS_RULE_RESULT), false;
        r->result = res;
        // These two results carry one more word, kept in result_arg; for "use" it is a table name.
        if (res == ACS_EVALRES || res == ACS_USE) {
            next();
            if (!word()) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            r->result_arg = text();
            if (res == ACS_USE) {
                // The table name is later read as an attribute name, so it has to fit the
                // attribute name limit.
                if (text().size() > DBAT_NAME_MAX) return *e = err(EMI_ACS_RULE_TOO_LONG), false;
            }
        }
        next();
        // Audit flag and message are both optional, but a message can only follow an audit flag.
        if (tok == ACS_TOK_COLON) {
            next();
            if (!word()) return *e = err(EMI_ACS_RULE_SYNTAX), false;
            int a = Acs_audit_code(text().c_str());
            if (a == 0) return *e = err(EMI_ACS_RULE_AUDIT_FLAG), false;
            r->audit = a;
            next();
            if (tok == ACS_TOK_COLON) {
                next();
                if (!value(&r->message)) return *e = err(EMI_ACS_RULE_SYNTAX), false;
                r->has_message = true;
                next();
            }
        }
        if (tok != ACS_TOK_SEMI) return *e = err(EMI_ACS_RULE_SYNTAX), false;
        // The table is registered only after the closing semicolon was seen, so a rule with a
        // syntax error does not pull in another table.
        if (r->result == ACS_USE) r->used = table_of(r->result_arg);
        return true;
    }

    void add_condition(acs_rule *r, int arg, const std::string &v) {
        if (arg != ACS_ARG_CV_FULLNAME && arg != ACS_ARG_TO_CV_FULLNAME) {
            // Names and versions take the repository's case mode; "*" is kept as it is.
            bool cased = arg == ACS_ARG_NAME || arg == ACS_ARG_VERSION;
            r->conds.push_back({arg, -1, cased && v != "*" ? acs_case(v) : v});
            return;
        }
        std::vector<std::string> parts = acs_split_fullname(v);
        for (int k = 0; k < (int)parts.size(); k++) {
            // Empty and "*" parts add no condition, so a value of "*" alone restricts nothing.
            if (parts[k].empty() || parts[k] == "*") continue;
            std::string pv = k >= 2 ? acs_case(parts[k]) : parts[k];
            // Adding k relies on subsystem, cvtype, name and version following each other in the
            // enum. The target object has no such codes for all its parts, so its conditions carry
            // the part number.
            if (arg == ACS_ARG_CV_FULLNAME)
                r->conds.push_back({ACS_ARG_SUBSYSTEM + k, -1, pv});
            else
                r->conds.push_back({ACS_ARG_TO_CV_FULLNAME, k, pv});
        }
    }

    // Skips the rest of a bad rule: up to and including its ";".
    void skip() {
        while (tok != ACS_TOK_SEMI && tok != ACS_TOK_END) next();
    }

    // Reads every rule of the open text; true when there was no syntax error.
    bool run() {
        bool clean = true;
        // A parsed rule leaves tok on its semicolon, so this next() moves to the first token of
        // the following rule.
        while (next() != ACS_TOK_END) {
            acs_rule r;
            parse_error e;
            if (rule(&r, &e)) {
                out->rules.push_back(std::move(r));
                continue;
            }
            // The bad rule is dropped and reading resumes after its semicolon, so one pass reports
            // errors in several rules and keeps the good ones.
            EMI_APPEND(0, 3, e.id, e.text.c_str());
            clean = false;
            skip();
            // The lexer also answers END at a character it does not accept. Without this break,
            // next() would read on behind that character.
            if (tok == ACS_TOK_END) break;
        }
        return clean;
    }
};

void build_index(acs_rules *rs) {
    for (int t = 0; t < (int)rs->tables.size(); t++) {
        for (int o = 0; o < ACS_OPER_COUNT; o++) {
            std::vector<int> list;
            for (int i = 0; i < (int)rs->rules.size(); i++) {
                const acs_rule &r = rs->rules[i];
                if (r.table != t) continue;
                for (const std::string &op : r.opers)
                    if (op == "*" || op == acs_oper_names[o]) list.push_back(i);
            }
            // Pairs without rules get no key, so a lookup must expect a missing entry.
            if (list.empty()) continue;
            // The stable sort keeps rules of equal priority in text order: rules 3, 5 and 7 with
            // priorities 20, 0 and 20 are listed as 5, 3, 7.
            std::stable_sort(list.begin(), list.end(),
                             [rs](int a, int b) { return rs->rules[a].priority < rs->rules[b].priority; });
            // The key is, for example, "security_root/cv_create"; the list holds positions in
            // rules, which must not be reordered afterwards.
            rs->index[rs->tables[t] + "/" + acs_oper_names[o]] = std::move(list);
        }
    }
}

}  // namespace

int Acs_oper_code(const char *name) {
    return find_word(acs_oper_names, ACS_OPER_COUNT, name);
}
int Acs_arg_code(const char *name) {
    return find_word(acs_arg_names, ACS_ARG_COUNT, name);
}
int Acs_result_code(const char *word) {
    // Adding one turns the -1 of an unknown word into 0, which the parser tests for.
    return find_word(kResults, 5, word) + 1;
}
int Acs_audit_code(const char *word) {
    return find_word(kAudits, 5, word) + 1;
}

namespace {

// Loads roles and rules of admin. A strict load (a re-read) fails whole,
// keeping the tables in force, where the first load goes on with messages.
int init_secur(CVID admin, bool strict) {
    if (admin == 0 || admin == 0xffffffffu) {
        EMI(2, EMI_ACS_BAD_CVID, std::to_string((int)admin).c_str());
        return 0;
    }
    acs_pool &g = acs_g();
    acs_pool_mtx();
    auto next = std::make_shared<acs_rules>();
    next->admin = admin;
    // A re-read keeps the root user's name taken earlier; a first load looks it up.
    next->root = strict && g.rules ? g.rules->root : acs_lookup_root_user();
    if (acs_load_roles(admin, &next->roles, &next->role_source)) {
        next->roles_loaded = true;
        next->role_admin = admin;
    } else if (strict && g.rules && g.rules->role_admin == admin) {
        // The roles in force came from here: a re-read that fails keeps them.
        return 0;
    } else {
        // A failed role read does not stop a first load. The fields below are overwritten
        // together, which also discards roles parsed before the failure and keeps the role record
        // matched to its object.
        EMI(1, EMI_ACS_ROLE_PRIV_INIT);
        // The old role table stays.
        next->roles_loaded = g.rules && g.rules->roles_loaded;
        next->roles = g.rules ? g.rules->roles : std::unordered_map<std::string, unsigned>{};
        next->role_admin = g.rules ? g.rules->role_admin : 0;
        next->role_source = g.rules ? g.rules->role_source : std::string();
    }
    next->tables.push_back("security_root");
    acs_lexer *lx = rule_lexer();
    // The size is tested afresh on each pass because parsing can append tables.
    for (size_t t = 0; t < next->tables.size(); t++) {
        // This must be a copy: parsing may grow the tables vector and move its strings.
        std::string name = next->tables[t];
        std::string text;
        // Records are appended in table order. source_now walks the same list in the same order,
        // so unchanged texts compare equal.
        int got = acs_admin_text(admin, name.c_str(), &text, &next->rule_source);
        if (got == -1) EMI(1, EMI_ACS_ATTR_TYPE, name.c_str(), "string");
        if (got == -1 && strict) return 0;
        if (got != 1) {
            // A missing security_root passes without a message, while a missing table named by a
            // rule is reported.
            if (t != 0) EMI(1, EMI_ACS_NO_ATTR, name.c_str());
            continue;
        }
        if (!acs_lex_open(lx, text.c_str())) {
            EMI(1, EMI_ACS_PARSE_INIT, name.c_str());
            return 0;
        }
        parser p{lx, next.get(), (int)t};
        bool clean = p.run();
        // Closed before the result is looked at, so that neither the strict return nor the next
        // table meets an open lexer.
        acs_lex_close(lx);
        if (!clean) EMI_APPEND(0, 1, EMI_ACS_ATTR_SYNTAX, name.c_str());
        if (!clean && strict) return 0;
    }
    build_index(next.get());
    // Up to here only the new object was changed, so the earlier returns leave the pool's tables
    // in force. Code still holding the old pointer keeps a complete old set.
    g.rules = std::move(next);
    for (int &f : acs_audit_pending) f = 0;
    acs_watch_policy();
    return 1;
}

bool g_recheck = false;     // another engine committed since the last look
bool g_rechecking = false;  // a recheck is reading (its reads must not start one)

void ask_recheck(void) {
    // Only notes the change; the reading waits for the next acs_policy_recheck.
    g_recheck = true;
}

// What the attributes named read now, in acs_admin_text's record.
std::string source_now(CVID admin, const std::vector<std::string> &names) {
    std::string source, text;
    for (const std::string &n : names) acs_admin_text(admin, n.c_str(), &text, &source);
    return source;
}

void recheck(void) {
    acs_pool &g = acs_g();
    // Holds the current set alive while init_secur may replace it in the pool.
    std::shared_ptr<const acs_rules> cur = g.rules;
    if (!cur) return;
    // admin is 0 when only Acs_init_roles has loaded, and then there are no rule texts to compare.
    bool rules_changed = cur->admin != 0 && source_now(cur->admin, cur->tables) != cur->rule_source;
    bool roles_changed =
        cur->role_admin != 0 && source_now(cur->role_admin, {"role_definitions"}) != cur->role_source;
    // Roles from the same object are reloaded along with the rules. If only roles from another
    // object changed, the branch below renews them alone.
    if (rules_changed || (roles_changed && cur->role_admin == cur->admin)) {
        init_secur(cur->admin, true);
    } else if (roles_changed) {
        auto next = std::make_shared<acs_rules>(*cur);
        next->role_source.clear();
        // On failure the old set stays with its old record, so the next recheck finds the
        // difference again and retries.
        if (acs_load_roles(cur->role_admin, &next->roles, &next->role_source)) g.rules = std::move(next);
    }
}

}  // namespace

// The new tables are built aside and swapped in only when they load whole;
// running out of memory keeps the old ones.
void acs_watch_policy(void) {
    dbt_on_changes(ask_recheck);
}

void acs_policy_recheck(void) {
    if (!g_recheck || g_rechecking) return;
    // Cleared before reading, so a commit noticed during the recheck raises it again for the next
    // call.
    g_recheck = false;
    g_rechecking = true;
    try {
        recheck();
    } catch (const std::bad_alloc &) {
        // The exception may have skipped the close in init_secur, and a lexer left open would
        // refuse later loads.
        acs_lex_close(rule_lexer());
        EMI(1, EMI_NO_MEMORY);
    }
    g_rechecking = false;
}

namespace {

// The policy in force when a write transaction on PostgreSQL must look at
// its source rows (SQLite's BEGIN IMMEDIATE already keeps every other writer
// out, and the outermost start sees their commits); nil otherwise.
std::shared_ptr<const acs_rules> watched_policy(void) {
    const acs_pool &g = acs_g();
    if (!g.enabled || !g.rules || sqlc_backend() != SQLC_POSTGRES || !dbt_intransac()) return nullptr;
    return g.rules;
}

// Set once the open transaction holds the policy's rows and has read their
// texts: no other engine changes them before it ends.
bool g_policy_held = false;

void policy_released(int) {
    g_policy_held = false;
}

}  // namespace

int Acs_share_policy(CVID a, CVID b) {
    std::shared_ptr<const acs_rules> rs = watched_policy();
    if (!rs || g_policy_held) return 1;
    // Taking the rows in ascending order gives engines one common order, so two of them cannot
    // each wait for the other's row. With admin 7 and role_admin 3, row 3 comes first.
    const CVID ids[2] = {std::min(rs->admin, rs->role_admin), std::max(rs->admin, rs->role_admin)};
    for (int k = 0; k < 2; k++) {
        CVID id = ids[k];
        // Skips an unset object, the second of two equal ids, and the objects the caller passed
        // in.
        if (id == 0 || (k == 1 && id == ids[0]) || id == a || id == b) continue;
        if (dbcv_share_row(id) < 0) return 0;
    }
    return 1;
}

void Acs_refresh_policy(void) {
    std::shared_ptr<const acs_rules> rs = watched_policy();
    if (!rs || g_policy_held) return;
    // From here until the transaction ends, both functions return early, so Acs_share_policy has
    // to come first to take the rows.
    g_policy_held = true;
    dbt_on_end(policy_released);
    // Each read writes the row's cache entry over, so the comparison below
    // reads the texts as stored now.
    if (rs->admin != 0)
        for (const std::string &name : rs->tables) dbat_fetch_atinfo2((int32_t)rs->admin, name.c_str());
    if (rs->role_admin != 0) dbat_fetch_atinfo2((int32_t)rs->role_admin, "role_definitions");
    // Raised by hand, so the texts are compared even if no foreign commit was noticed.
    g_recheck = true;
    acs_policy_recheck();
}

int Acs_init_secur(CVID admin) {
    if (!acs_policy_allowed("Acs_init_secur")) return 0;
    try {
        return init_secur(admin, false);
    } catch (const std::bad_alloc &) {
        acs_lex_close(rule_lexer());
        EMI(1, EMI_NO_MEMORY);
        return 0;
    }
}

// ---- the tokenizer for scripts ----

int Acs_token_init(const char *text) {
    acs_lexer *lx = script_lexer();
    // A text still open is not replaced; Acs_token_cleanup has to come first.
    if (acs_lex_is_open(lx)) {
        EMI(2, EMI_ACS_TOKEN_STATE, "Acs_token_init");
        return 0;
    }
    // A null text is read as an empty one, so the first token is ACS_TOK_END.
    return acs_lex_open(lx, text ? text : "") ? 1 : 0;
}

int Acs_token_get(void) {
    acs_lexer *lx = script_lexer();
    if (!acs_lex_is_open(lx)) {
        EMI(2, EMI_ACS_TOKEN_STATE, "Acs_token_get");
        return ACS_TOK_END;
    }
    bool unterm, toolong;
    int t = acs_lex_next(lx, &unterm, &toolong);
    // A word over 511 characters ends the answer with ACS_TOK_END; the message shows its first 511
    // characters.
    if (toolong) {
        EMI(2, EMI_ACS_RULE_TOO_LONG, acs_lex_text(lx).c_str());
        return ACS_TOK_END;
    }
    return t;
}

const char *Acs_token_text(void) {
    acs_lexer *lx = script_lexer();
    if (!acs_lex_is_open(lx)) {
        EMI(2, EMI_ACS_TOKEN_STATE, "Acs_token_text");
        return "";
    }
    // The pointer goes into the lexer's token, which the next Acs_token_get or Acs_token_cleanup
    // clears; copy the text to keep it.
    return acs_lex_text(lx).c_str();
}

void Acs_token_cleanup(void) {
    // May be called with nothing open, as acs_lex_close then only clears its strings.
    acs_lex_close(script_lexer());
}
