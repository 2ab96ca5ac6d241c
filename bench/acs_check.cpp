// Security checks per second: 1000 rules over 10 tables against 100 rules
// over the same 10 tables, in one run. security_root uses every table; each
// table holds rules of other users spread over the operations, so a check
// walks only the rules that its operation's index entry lists.
//   bench_acs_check [--rounds N]
// Prints both rates and the ratio of the times (goal: at most 2).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "acs.h"
#include "rfc.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> g_attrs;

int attr_text(CVID, const char *attr, std::string *text) {
    auto it = g_attrs.find(attr);
    if (it == g_attrs.end()) return 0;
    *text = it->second;
    return 1;
}

const char *const kOps[] = {"attr_create", "attr_delete",  "attr_modify",   "attr_set_value", "attr_value",
                            "bsite_bind",  "bsite_create", "bsite_delete",  "bsite_modify",   "cv_create",
                            "cv_delete",   "cv_modify",    "cv_set_status", "cv_relate",      "cv_unrelate"};

// Rules in all, spread over 10 tables; loads them and answers checks per second.
double rate(int rules, int rounds) {
    g_attrs.clear();
    std::string root;
    for (int t = 0; t < 10; t++) root += "*/*:*::use t" + std::to_string(t) + ";\n";
    g_attrs["security_root"] = root;
    g_attrs["role_definitions"] = "";
    for (int i = 0; i < rules; i++) {
        std::string &text = g_attrs["t" + std::to_string(i % 10)];
        text += std::to_string(i % 50) + ":user" + std::to_string(i) + "/*:" + kOps[i % 15] +
                ":subsystem=IDS,name=n" + std::to_string(i) + ":no:ifno:'rule " + std::to_string(i) + "';\n";
    }
    if (Acs_init_secur(110) != 1) {
        fprintf(stderr, "rules did not load\n");
        exit(1);
    }
    Acs_enable(1);
    char n0[] = "subsystem", n1[] = "name", v0[] = "IDS", v1[] = "prog";
    char *names[] = {n0, n1, nullptr}, *values[] = {v0, v1, nullptr};
    long allowed = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; r++) allowed += Acs_chk_secur(kOps[r % 15], 0, names, values);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    Acs_enable(0);
    if (allowed != rounds) {
        fprintf(stderr, "a check was refused\n");
        exit(1);
    }
    return rounds / s;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 200000;
    if (argc == 3 && strcmp(argv[1], "--rounds") == 0) rounds = atoi(argv[2]);
    ACS_POINTS p = {};
    p.admin_text = attr_text;
    acs_set_points(&p);
    Acs_set_root_user_default("nobody");
    Rfc_set_user("alice");
    Rfc_set_active_privilege(0x8);
    double small = 0, big = 0;
    for (int k = 0; k < 3; k++) {  // alternating rounds, the best of each
        double s = rate(100, rounds), b = rate(1000, rounds);
        small = s > small ? s : small;
        big = b > big ? b : big;
    }
    printf(
        "100 rules:  %.0f checks/s\n1000 rules: %.0f checks/s\nratio (time 1000 / time 100): %.2f (goal <= "
        "2)\n",
        small, big, small / big);
    return 0;
}
