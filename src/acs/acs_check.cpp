// The security check of a named operation and its audit. Every check
// carries its own context (object, argument values, table states), so a
// check nested inside an evaluation method never changes an outer decision.
#include <cstdio>
#include <cstring>

#include "acs_int.h"
#include "dbcv.h"
#include "emi.h"
#include "prodadm.h"
#include "rfc.h"

namespace {

// Evaluation state of one rule table within one check.
struct table_eval {
    int state = 0;  // 0 not evaluated, 1 being evaluated, 2 evaluated
    // A table in which no rule applies keeps these starting values: it permits, asks for no audit
    // and sits at priority 32767. Lower numbers take precedence.
    int result = ACS_YES;
    int64_t rprio = 32767;
    int audit = ACS_NEVER;
    int64_t aprio = 32767;
    bool has_message = false;
    std::string message;
};

// Everything one check needs. eval_table keeps references into tables, so the vector is sized once
// before evaluation begins and must not be resized during it.
struct check_ctx {
    const acs_rules *rs;
    const char *operation;
    CVID cvid;
    char **names;
    char **values;
    bool has_value[ACS_ARG_COUNT] = {};
    std::string value[ACS_ARG_COUNT];
    std::vector<table_eval> tables;
    unsigned privs;
    std::string user;
    int depth = 0;
};

const int kMaxUseDepth = 256;

std::string g_root_default = PRODADM_DEFAULT_USER;

// The object's own text for an argument, when the object gives one.
bool object_text(const check_ctx &c, int arg, std::string *out) {
    // Without an object, the caller's argument values decide the condition instead; see
    // condition_holds.
    if (c.cvid == 0) return false;
    const char *t = nullptr;
    std::string status;
    switch (arg) {
        case ACS_ARG_SUBSYSTEM:
            t = dbcv_subsystem(c.cvid);
            break;
        case ACS_ARG_CVTYPE:
            t = dbcv_cvtype(c.cvid);
            break;
        case ACS_ARG_NAME:
            t = dbcv_name(c.cvid);
            break;
        case ACS_ARG_VERSION:
            t = dbcv_version(c.cvid);
            break;
        case ACS_ARG_OWNER:
            t = dbcv_owner(c.cvid);
            break;
        case ACS_ARG_STATUS: {
            if (Acs_cv_status_code(c.cvid) == -1) return false;
            *out = Acs_cv_status_name(c.cvid);
            return true;
        }
        default:
            return false;
    }
    if (t == nullptr) return false;
    *out = t;
    return true;
}

// The object's own text takes precedence over the value the caller passed. A condition on one part
// of a full name looks only at the caller's value. A missing value or part fails the condition,
// except that "*" holds even then.
bool condition_holds(const check_ctx &c, const acs_cond &cond) {
    if (cond.value == "*") return true;
    std::string text;
    if (cond.part >= 0) {
        if (!c.has_value[cond.arg]) return false;
        std::vector<std::string> parts = acs_split_fullname(c.value[cond.arg]);
        if (cond.part >= (int)parts.size()) return false;
        text = cond.part >= 2 ? acs_case(parts[cond.part]) : parts[cond.part];
    } else if (!object_text(c, cond.arg, &text)) {
        if (!c.has_value[cond.arg]) return false;
        text = c.value[cond.arg];
    }
    return text == cond.value;
}

// An agent with an unknown privilege bit matches nobody, even if its other bits are known.
// ACS_PRIV_ALL matches a session that holds no privilege at all; other masks need one bit in
// common.
bool agent_matches(const check_ctx &c, const acs_agent &a) {
    if (a.privs == ACS_PRIV_UNKNOWN || (a.privs & ACS_PRIV_UNKNOWN)) return false;
    if (a.user != "*" && a.user != c.user) return false;
    return a.privs == ACS_PRIV_ALL || (a.privs & c.privs) != 0;
}

// One matching agent is enough, but all conditions must hold. A rule without agents therefore
// never applies, while one without conditions applies to whoever its agents match.
bool rule_applies(const check_ctx &c, const acs_rule &r) {
    bool agent = false;
    for (const acs_agent &a : r.agents) agent = agent || agent_matches(c, a);
    if (!agent) return false;
    for (const acs_cond &cond : r.conds)
        if (!condition_holds(c, cond)) return false;
    return true;
}

// Adds the check's arguments to a method's argument list.
bool add_method_args(idrargs *args, const check_ctx &c) {
    static const char *const none[] = {nullptr};
    return interp_add_string(args, c.operation) && interp_add_int(args, (int32_t)c.cvid, BT_CV) &&
           interp_add_strary(args, c.names ? c.names : none) &&
           interp_add_strary(args, c.values ? c.values : none);
}

// Runs a method of the administration object in a child context of the
// pool that is closed after the call; ACS_METH_* with *r the result's kind:
// -1 none, else the integer or boolean value with *is_bool.
int run_admin_method(const check_ctx &c, const char *name, int success, int *value, bool *is_bool,
                     bool *other) {
    MTXID m = mtx_open(__FILE__, __LINE__);
    idrargs *args = interp_new_args(m);
    int rc = ACS_METH_FAILED;
    // A negative success marks an evaluation call and adds no further argument; an audit call gets
    // the outcome as a trailing boolean. If the arguments can't be built, the method is not run
    // and ACS_METH_FAILED is returned.
    if (args && add_method_args(args, c) &&
        (success < 0 || interp_add_int(args, success ? 1 : 0, BT_BOOLEAN))) {
        DVAL res;
        memset(&res, 0, sizeof res);
        rc = acs_points.admin_method(c.rs->admin, name, args, m, &res);
        if (rc == ACS_METH_RAN) {
            int bt = dval_is_generic(&res) ? dval_gbt_of(&res) : dval_bt_of(&res);
            *other = !(dval_is_init(&res) && (bt == BT_INTEGER || bt == BT_BOOLEAN));
            *is_bool = bt == BT_BOOLEAN;
            *value = *other ? 0 : (int)res.ival;
        }
    }
    if (args) interp_free_args(args);
    mtx_close(m);
    return rc;
}

// Anything but a clear answer counts as ACS_NO: an absent or failed method, a result of another
// type, or an integer that is none of the three result codes.
int eval_method(check_ctx &c, const acs_rule &r) {
    int v = 0;
    bool is_bool = false, other = true;
    int rc = run_admin_method(c, r.result_arg.c_str(), -1, &v, &is_bool, &other);
    if (rc == ACS_METH_ABSENT) EMI(2, EMI_ACS_NO_EVAL_ATTR, r.result_arg.c_str());
    if (rc != ACS_METH_RAN || other) return ACS_NO;
    if (is_bool) return v ? ACS_YES : ACS_NO;
    return v == ACS_YES || v == ACS_NO || v == ACS_QUIET_NO ? v : ACS_NO;
}

// The lower priority number wins, and on a tie a refusal beats a permission. YES at 10 followed by
// NO at 10 gives NO; in the reverse order the NO stays. The message is replaced only along with a
// refusal, and a used table supplies its own message rather than the rule's.
void merge_result(table_eval &t, int res, int64_t p, const acs_rule &r, const table_eval *used) {
    bool has_msg = used ? used->has_message : r.has_message;
    const std::string &msg = used ? used->message : r.message;
    if (res == ACS_YES && p < t.rprio) {
        t.result = res;
        t.rprio = p;
    } else if ((res == ACS_NO || res == ACS_QUIET_NO) && p <= t.rprio) {
        t.result = res;
        t.rprio = p;
        t.has_message = has_msg;
        t.message = msg;
    }
}

// On equal priority ACS_ALWAYS replaces what is there, ACS_NEVER replaces nothing, and ACS_IFYES
// meeting ACS_IFNO becomes ACS_ALWAYS, since together they cover both outcomes.
void merge_audit(table_eval &t, int a, int64_t p) {
    bool take = false;
    int to = a;
    switch (a) {
        case ACS_ALWAYS:
            take = p <= t.aprio;
            break;
        case ACS_NEVER:
            take = p < t.aprio;
            break;
        case ACS_IFYES:
        case ACS_IFNO:
            if (p == t.aprio &&
                ((a == ACS_IFYES && t.audit == ACS_IFNO) || (a == ACS_IFNO && t.audit == ACS_IFYES))) {
                take = true;
                to = ACS_ALWAYS;
            } else {
                take = p < t.aprio || (p == t.aprio && t.audit == ACS_NEVER);
            }
            break;
        default:
            break;
    }
    if (take) {
        t.audit = to;
        t.aprio = p;
    }
}

// Evaluates a table at most once per check; later uses read the stored result. False means an
// error was reported and the whole check must refuse.
bool eval_table(check_ctx &c, int tix) {
    table_eval &t0 = c.tables[tix];
    // Still being evaluated: the table has been reached again through its own chain of uses.
    if (t0.state == 1) {
        EMI(1, EMI_ACS_RECURSIVE_USE, c.rs->tables[tix].c_str());
        return false;
    }
    if (t0.state == 2) return true;
    if (c.depth >= kMaxUseDepth) {
        EMI(1, EMI_ACS_USE_DEPTH, c.rs->tables[tix].c_str());
        return false;
    }
    t0 = table_eval{};
    t0.state = 1;
    auto it = c.rs->index.find(c.rs->tables[tix] + "/" + c.operation);
    if (it != c.rs->index.end()) {
        for (int ri : it->second) {
            const acs_rule &r = c.rs->rules[ri];
            table_eval &t = c.tables[tix];
            // Relies on the index listing rules by ascending priority. Both limits must be passed,
            // because a rule too late to change the result may still settle the audit. Equal
            // priority goes on, as ties can change either one.
            if (r.priority > t.rprio && r.priority > t.aprio) break;
            if (!rule_applies(c, r)) continue;
            int res = r.result, audit = r.audit;
            int64_t rp = r.priority, ap = r.priority;
            const table_eval *used = nullptr;
            // Only the result comes from the method; audit setting and priorities remain the
            // rule's own.
            if (res == ACS_EVALRES) {
                res = eval_method(c, r);
            } else if (res == ACS_USE) {
                c.depth++;
                bool ok = eval_table(c, r.used);
                c.depth--;
                if (!ok) return false;
                used = &c.tables[r.used];
                res = used->result;
                audit = used->audit;
                // Priorities add up along a use. A rule at 10 using a table decided at 50 counts
                // as 60, so a later direct rule at 20 still overrides it. A used table where
                // nothing applied gives 32767 + 10 = 32777, which is too high to change the
                // starting values.
                rp = used->rprio + r.priority;
                ap = used->aprio + r.priority;
            }
            table_eval &tt = c.tables[tix];
            merge_result(tt, res, rp, r, used);
            merge_audit(tt, audit, ap);
        }
    }
    c.tables[tix].state = 2;
    return true;
}

}  // namespace

void Acs_enable(int flag) {
    if (!acs_policy_allowed("Acs_enable")) return;
    acs_g().enabled = flag != 0;
}

int Acs_enabled(void) {
    return acs_g().enabled ? 1 : 0;
}

// The loaded rules name the root user; the default serves only while no rules are loaded.
std::string acs_root_user(void) {
    const acs_pool &g = acs_g();
    return g.rules ? g.rules->root : g_root_default;
}

std::string acs_lookup_root_user(void) {
    const char *name = prodadm_GetAdminUserName();
    return name && *name ? name : g_root_default;
}

// A null or empty name restores the built-in default.
void Acs_set_root_user_default(const char *name) {
    g_root_default = name && *name ? name : PRODADM_DEFAULT_USER;
}

// Returns 1 to permit and 0 to refuse. Malformed input, an unknown operation and absent rules all
// refuse with an error message. Table 0 is the starting point, and the audit it decides on is left
// pending for Acs_audit.
int Acs_chk_secur(const char *operation, CVID cvid, char **names, char **values) {
    // Comes before the enabled flag is read, so that the flag is tested after the recheck.
    acs_policy_recheck();
    acs_pool &g = acs_g();
    if (!g.enabled) return 1;
    const char *op = operation ? operation : "";
    check_ctx c{};
    c.operation = op;
    c.cvid = cvid;
    c.names = names;
    c.values = values;
    c.user = Rfc_get_user();
    c.privs = acs_session_privileges();
    // Decided before the rules are consulted, so the root user gets through even when none are
    // loaded. Switching role needs no privilege; other operations need ACS_PRIV_ADMIN.
    if (c.user == acs_root_user() && (strcmp(op, "set_role") == 0 || (c.privs & ACS_PRIV_ADMIN))) return 1;
    int oix = Acs_oper_code(op);
    if (oix < 0) {
        EMI(1, EMI_ACS_UNKNOWN_OPER, op);
        return 0;
    }
    // The rules stay alive for this check even if an evaluation method loads new ones.
    std::shared_ptr<const acs_rules> rs = g.rules;
    if (!rs) {
        EMI(1, EMI_ACS_NO_RULES, op);
        return 0;
    }
    c.rs = rs.get();
    size_t nn = 0, nv = 0;
    while (names && names[nn]) nn++;
    while (values && values[nv]) nv++;
    if (nn != nv) {
        EMI(1, EMI_ACS_NAMES_VALUES, op, std::to_string(nn).c_str(), std::to_string(nv).c_str());
        return 0;
    }
    // If an argument name occurs twice, the last value counts. Name and version go through
    // acs_case before conditions compare them.
    for (size_t i = 0; i < nn; i++) {
        int a = Acs_arg_code(names[i]);
        if (a < 0) {
            EMI(1, EMI_ACS_BAD_ARG, names[i]);
            return 0;
        }
        c.has_value[a] = true;
        bool cased = a == ACS_ARG_NAME || a == ACS_ARG_VERSION;
        c.value[a] = cased ? acs_case(values[i]) : values[i];
    }
    c.tables.resize(rs->tables.size());
    if (!eval_table(c, 0)) return 0;
    const table_eval &root = c.tables[0];
    bool allowed = root.result == ACS_YES;
    // One flag per operation, shared with Acs_audit. It is cleared first so that a request left
    // from an earlier check does not carry over.
    int &pending = acs_audit_pending[oix];
    pending = 0;
    switch (root.audit) {
        case ACS_ALWAYS:
            pending = 1;
            break;
        case ACS_IFYES:
            pending = allowed;
            break;
        case ACS_IFNO:
            if (!allowed) {
                // A refusal is audited at once. The flag must be set before the call, because
                // Acs_audit does nothing without it and clears it again.
                pending = 1;
                Acs_audit(op, cvid, names, values, 0);
            }
            break;
        default:
            break;
    }
    // ACS_QUIET_NO refuses as well, but puts no message on the error stack.
    if (!allowed && root.result != ACS_QUIET_NO) {
        std::string reason = root.has_message ? root.message : "Security violation.";
        if (cvid == 0)
            EMI(1, EMI_ACS_NOT_ALLOWED, op, reason.c_str());
        else
            EMI(1, EMI_ACS_NOT_ALLOWED_ON, op, acs_object_name(cvid).c_str(), reason.c_str());
    }
    return allowed ? 1 : 0;
}

// Records the outcome of an operation if its last evaluated check asked for that. Returns 1 when
// auditing is disabled or nothing is pending, and 0 when the record could not be made or the audit
// method answered false.
int Acs_audit(const char *operation, CVID cvid, char **names, char **values, int success) {
    acs_policy_recheck();
    acs_pool &g = acs_g();
    if (!g.enabled) return 1;
    const char *op = operation ? operation : "";
    int oix = Acs_oper_code(op);
    if (oix < 0) {
        EMI(1, EMI_ACS_UNKNOWN_OPER, op);
        return 0;
    }
    if (!acs_audit_pending[oix]) return 1;
    // Cleared before the method runs, so one request leads to at most one attempt, even if that
    // attempt fails.
    acs_audit_pending[oix] = 0;
    std::shared_ptr<const acs_rules> rs = g.rules;
    if (!rs) {
        EMI(1, EMI_ACS_NO_RULES, op);
        return 0;
    }
    check_ctx c{};
    c.rs = rs.get();
    c.operation = op;
    c.cvid = cvid;
    c.names = names;
    c.values = values;
    int v = 0;
    bool is_bool = false, other = true;
    int rc = run_admin_method(c, "audit", success ? 1 : 0, &v, &is_bool, &other);
    // Without an audit method on the administration object, a line on standard output is the
    // record.
    if (rc == ACS_METH_ABSENT) {
        printf(success ? "AUDIT:  %s succeeded by %s as %s.\n" : "AUDIT:  %s attempt failed by %s as %s.\n",
               op, Rfc_get_user(), Rfc_get_role());
        fflush(stdout);
        return 1;
    }
    // Only a boolean answer counts; an integer result is treated as failure.
    if (rc != ACS_METH_RAN || other || !is_bool) return 0;
    return v ? 1 : 0;
}
