// Roles and privileges: the privilege names, the role table read from the
// administration object's role_definitions, a role's privileges, the check
// whether the session may take a role, and the rule for policy changes.
#include <cstring>
#include <string>

#include "acs_int.h"
#include "emi.h"
#include "rfc.h"

namespace {

// Turns role definition text into sets of privilege bits and answers what the session may do with
// them. Acs_init_roles has acs_load_roles parse the text that acs_admin_text fetches, and puts the
// result into the shared pool as a new acs_rules object. Acs_get_privileges_by_role lets a pending
// policy recheck run before it looks a role up; acs_session_privileges falls back on it, and
// acs_policy_allowed builds on that. Acs_chk_role goes another way and asks the rule check, then
// the audit.
struct priv_name {
    const char *name;
    unsigned bit;
};
const priv_name kPrivileges[] = {
    {"PRIVILEGE_TRADITIONAL_DEVELOPER", 0x1},        {"PRIVILEGE_TRADITIONAL_COMPONENT_DEVELOPER", 0x2},
    {"PRIVILEGE_TRADITIONAL_TYPE_DEVELOPER", 0x4},   {"PRIVILEGE_TRADITIONAL_WRITER", 0x8},
    {"PRIVILEGE_TRADITIONAL_TESTER", 0x10},          {"PRIVILEGE_TRADITIONAL_BUILD_MGR", 0x20},
    {"PRIVILEGE_TRADITIONAL_KVD_MGR", 0x40},         {"PRIVILEGE_TRADITIONAL_GROUP_MGR", 0x80},
    {"PRIVILEGE_TRADITIONAL_ASSIGNER", 0x100},       {"PRIVILEGE_TRADITIONAL_PT_ADMIN", 0x1000},
    {"PRIVILEGE_TRADITIONAL_ZEM_ADMIN", 0x2000},     {"PRIVILEGE_MANAGE_PROCESS_RULES", 0x10000},
    {"PRIVILEGE_MANAGE_RELEASES", 0x20000},          {"PRIVILEGE_MANAGE_WORKFLOWS", 0x40000},
    {"PRIVILEGE_CREATE_OBJECTS", 0x80000},           {"PRIVILEGE_MANAGE_PROJECT_PURPOSES", 0x100000},
    {"PRIVILEGE_CREATE_AND_ASSIGN_TASKS", 0x200000}, {"PRIVILEGE_ASSIGN_FOREIGN_TASKS", 0x400000},
};

// The separators are interchangeable: "dev = A; B" and "dev A B" both split into dev, A and B.
bool is_role_sep(char c) {
    return c == ' ' || c == '\t' || c == '=' || c == ';';
}

}  // namespace

unsigned Acs_privilege_bit(const char *name) {
    if (name == nullptr) return ACS_PRIV_UNKNOWN;
    if (strcmp(name, "*") == 0) return ACS_PRIV_ALL;
    for (const priv_name &p : kPrivileges)
        if (strcmp(p.name, name) == 0) return p.bit;
    return ACS_PRIV_UNKNOWN;
}

// Reads role_definitions into roles: 1, or 0 with messages (roles then hold
// the lines before the failure).
int acs_admin_text(CVID admin, const char *name, std::string *text, std::string *source) {
    int got = acs_points.admin_text(admin, name, text);
    // The record holds name, answer and text, each closed by a zero byte. A missing attribute is
    // recorded with answer 0 and an empty one with 1, so the two still differ when recheck
    // compares records.
    if (source != nullptr) {
        *source += name;
        *source += '\0';
        *source += std::to_string(got);
        *source += '\0';
        if (got == 1) *source += *text;
        *source += '\0';
    }
    return got;
}

int acs_load_roles(CVID admin, std::unordered_map<std::string, unsigned> *roles, std::string *source) {
    roles->clear();
    (*roles)["zem_admin"] = ACS_PRIV_ADMIN;
    std::string text;
    int got = acs_admin_text(admin, "role_definitions", &text, source);
    if (got == -1) EMI(1, EMI_ACS_ATTR_TYPE, "role_definitions", "string");
    if (got != 1) {
        EMI(2, EMI_ACS_NO_ATTR, "role_definitions");
        return 0;
    }
    size_t pos = 0;
    // pos ends one past the size: for "a", newline, "b" the lines start at 0 and 2, and pos 4 ends
    // the loop. A final newline just adds an empty line, which is skipped.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        // A carriage return before the line end belongs to the line end.
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] == '#') continue;
        std::vector<std::string> tokens;
        while (i < line.size()) {
            while (i < line.size() && is_role_sep(line[i])) i++;
            size_t b = i;
            while (i < line.size() && !is_role_sep(line[i])) i++;
            if (i > b) tokens.push_back(line.substr(b, i - b));
        }
        // A line of separators alone, such as "= ;", names no role and fails the load.
        if (tokens.empty()) {
            EMI(2, EMI_ACS_ROLE_PRIV_SYNTAX, line.c_str());
            return 0;
        }
        // A later line for the same role replaces its set rather than adding to it. That could
        // strip zem_admin, so its admin bits are put back after the loop.
        unsigned set = 0;
        for (size_t k = 1; k < tokens.size(); k++) {
            unsigned bit = Acs_privilege_bit(tokens[k].c_str());
            // An unknown privilege is reported and left out; the role keeps its other bits and the
            // load goes on.
            if (bit == ACS_PRIV_UNKNOWN)
                EMI(2, EMI_ACS_ROLE_PRIV_UNKNOWN, tokens[k].c_str(), tokens[0].c_str());
            else
                set |= bit;
        }
        (*roles)[tokens[0]] = set;
    }
    (*roles)["zem_admin"] |= ACS_PRIV_ADMIN;
    return 1;
}

int Acs_init_roles(CVID admin) {
    acs_pool &g = acs_g();
    // Works on a copy, so a failed load leaves the roles in force untouched and a good one keeps
    // the rule tables and index.
    auto next = std::make_shared<acs_rules>(g.rules ? *g.rules : acs_rules{});
    if (!g.rules) next->root = acs_lookup_root_user();
    // acs_admin_text appends, so the copied record must be emptied or it would never match a later
    // read.
    next->role_source.clear();
    if (!acs_load_roles(admin, &next->roles, &next->role_source)) return 0;
    next->roles_loaded = true;
    next->role_admin = admin;
    g.rules = std::move(next);
    acs_watch_policy();
    return 1;
}

int Acs_get_privileges_by_role(const char *role) {
    acs_policy_recheck();
    const acs_pool &g = acs_g();
    if (role == nullptr || !g.rules || !g.rules->roles_loaded) return 0;
    auto it = g.rules->roles.find(role);
    // An unknown role gives 0, the same as a role defined without privileges.
    return it == g.rules->roles.end() ? 0 : (int)it->second;
}

unsigned acs_session_privileges(void) {
    int active = Rfc_get_active_privilege();
    if (active == -1) return (unsigned)Acs_get_privileges_by_role(Rfc_get_role());
    return (unsigned)active;
}

int Acs_chk_role(const char *role) {
    char name[] = "role";
    char *names[] = {name, nullptr};
    char *values[] = {const_cast<char *>(role ? role : ""), nullptr};
    // The audit runs only once the rules allow the role, and it can still turn the answer into 0.
    if (Acs_chk_secur("set_role", 0, names, values) != 1) return 0;
    return Acs_audit("set_role", 0, names, values, 1) == 1 ? 1 : 0;
}

int acs_policy_allowed(const char *what) {
    // Outside a request nothing is asked for; inside one, the session needs a bit of
    // ACS_PRIV_ADMIN.
    if (!Rfc_in_request() || (acs_session_privileges() & ACS_PRIV_ADMIN)) return 1;
    EMI(2, EMI_ACS_POLICY_IN_REQUEST, what);
    return 0;
}
