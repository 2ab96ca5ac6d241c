// Status codes: the status and transition tables, the status of an object
// version, the access-right check, the transition check with the static
// rule, the stored status change and the legal next statuses.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acs_int.h"
#include "dbcv.h"
#include "dbt.h"
#include "emi.h"
#include "plat/String.h"
#include "rfc.h"

namespace {

// The names of the right bits, as message 7115 gives them.
const char *const kRightNames[8] = {"read",   "write",   "bind", "derive",
                                    "static", "private", "eval", "default"};

// Remembers the last status that Acs_cv_status_code read. A cvid of 0 marks it empty, and that
// cannot clash with a real key because the function turns 0 away before it looks here.
struct {
    CVID cvid = 0;
    int code = -1;
} g_status_cache;

// A status column holds a decimal code and nothing else.
bool parse_code(const char *text, int *code) {
    if (text == nullptr || *text == '\0') return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good code.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    // *end must be the terminator, so "12" gives 12 while "12x", "0x10" and " 12" are refused.
    if (errno != 0 || *end != '\0' || end == text || text[0] == ' ' || text[0] == '+') return false;
    // A long long can hold more than an int: 3000000000 parses but is refused here instead of
    // being cut by the cast.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *code = (int)v;
    return true;
}

bool has_admin_privilege() {
    return (acs_session_privileges() & ACS_PRIV_ADMIN) != 0;
}

// The static rule for a change into a static status.
int static_rule(CVID cvid) {
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    if (e == nullptr) return 0;
    // Both fields are copied out at once, so the cache entry is not used again after the calls
    // below that read other versions.
    CVID model = e->has_model;
    int is_asm = e->is_asm;
    // The admin privilege skips only the model test; the member test further down still applies.
    if (!has_admin_privilege()) {
        if (model == 0) return 0;
        int mcode = Acs_cv_status_code(model);
        if (mcode == -1) return 0;
        if (!(mcode & ACS_STATIC)) {
            EMI(2, EMI_ACS_STATIC_MODEL);
            return 0;
        }
    }
    if (!is_asm) return 1;
    std::vector<CVID> members;
    if (!acs_points.members(cvid, &members)) return 0;
    for (CVID m : members) {
        // The version itself still has its old status at this point, so counting it as a member
        // could make the change block itself.
        if (m == cvid) continue;
        int c = Acs_cv_status_code(m);
        if (c == -1) return 0;
        if (!(c & ACS_STATIC)) {
            EMI(2, EMI_ACS_STATIC_MEMBERS);
            return 0;
        }
    }
    return 1;
}

}  // namespace

// The pool is built on the first call, so code that runs during static initialization can use it
// too.
acs_pool &acs_g(void) {
    static acs_pool pool;
    return pool;
}

// Opens the pool's memory on first need. If that yields MTXID_BAD the field stays unset and the
// next call tries again.
MTXID acs_pool_mtx(void) {
    acs_pool &g = acs_g();
    if (g.mtx == MTXID_BAD) g.mtx = MTX_OPEN();
    return g.mtx;
}

// Checks all the input, builds both tables aside and only then replaces the old ones, so a refused
// call leaves statuses, transitions and rules as they were. Null arrays are accepted when their
// count is 0, and a null name is stored as "".
int Acs_init_access(char **status_names, const int *status_codes, int status_count, char **tran_names,
                    const int *from_codes, const int *to_codes, int tran_count) {
    if (!acs_policy_allowed("Acs_init_access")) return 0;
    if (status_count < 0 || tran_count < 0 || (status_count > 0 && (!status_names || !status_codes)) ||
        (tran_count > 0 && (!tran_names || !from_codes || !to_codes))) {
        EMI(2, EMI_ACS_COUNT_MISMATCH, "Acs_init_access", std::to_string(status_count).c_str(), "0");
        return 0;
    }
    // Bit 31 is no status bit: refused before anything is emptied.
    for (int i = 0; i < status_count; i++)
        if (status_codes[i] < 0) {
            EMI(2, EMI_ACS_CODE_OUT_OF_RANGE, std::to_string(status_codes[i]).c_str(),
                status_names[i] ? status_names[i] : "");
            return 0;
        }
    for (int i = 0; i < tran_count; i++)
        if (from_codes[i] < 0 || to_codes[i] < 0) {
            EMI(2, EMI_ACS_CODE_OUT_OF_RANGE,
                std::to_string(from_codes[i] < 0 ? from_codes[i] : to_codes[i]).c_str(),
                tran_names[i] ? tran_names[i] : "");
            return 0;
        }
    acs_pool &g = acs_g();
    acs_pool_mtx();
    std::vector<acs_status_row> st;
    std::vector<acs_tran_row> tr;
    try {
        for (int i = 0; i < status_count; i++)
            st.push_back({status_codes[i], status_names[i] ? status_names[i] : ""});
        for (int i = 0; i < tran_count; i++)
            tr.push_back({from_codes[i], to_codes[i], tran_names[i] ? tran_names[i] : ""});
    } catch (const std::bad_alloc &) {
        EMI(2, EMI_NO_MEMORY);  // the old tables stay
        return 0;
    }
    // Names that Acs_int_to_status returned earlier point into the old rows and must not be used
    // after this.
    g.statuses = std::move(st);
    g.trans = std::move(tr);
    // Roles and rules count as not loaded until Acs_init_secur runs again.
    g.rules.reset();
    return 1;
}

// Returns either a pointer into the status table or the static buffer, which the next unknown code
// overwrites; callers that keep the text must copy it. Code 0 gives "" before the table is
// searched.
const char *Acs_int_to_status(int code) {
    static char buf[16];
    if (code == 0) return "";
    for (const acs_status_row &r : acs_g().statuses)
        if (r.code == code) return r.name.c_str();
    // Code 18 without a row gives "0x0012". The failure code -1 gives "0xFFFFFFFF", 11 bytes with
    // the terminator, so the buffer is large enough.
    snprintf(buf, sizeof buf, "0x%04X", (unsigned)code);
    return buf;
}

// -1 is free to mean null or unknown, because Acs_init_access refuses negative codes.
int Acs_status_to_int(const char *name) {
    if (name == nullptr) return -1;
    for (const acs_status_row &r : acs_g().statuses)
        if (r.name == name) return r.code;
    return -1;
}

int Acs_cv_status_code(CVID cvid) {
    if (cvid == 0) return -1;
    if (cvid == 0xffffffffu) {
        EMI(2, EMI_ACS_BAD_CVID, "-1");
        return -1;
    }
    if (cvid == g_status_cache.cvid) return g_status_cache.code;
    const char *text = dbcv_status(cvid);
    if (text == nullptr) return -1;
    int code;
    if (!parse_code(text, &code)) {
        EMI(2, EMI_ACS_BAD_STATUS_TEXT, text, std::to_string(cvid).c_str());
        return -1;
    }
    static bool hooked = false;
    if (!hooked) {
        // Another engine may change the status.
        dbt_on_changes(Acs_reset_status_cache);
        hooked = true;
    }
    // Only a parsed code gets here; failures are not remembered and are read again on the next
    // call.
    g_status_cache.cvid = cvid;
    g_status_cache.code = code;
    return code;
}

const char *Acs_cv_status_name(CVID cvid) {
    return Acs_int_to_status(Acs_cv_status_code(cvid));
}

void Acs_reset_status_cache(void) {
    g_status_cache.cvid = 0;
    g_status_cache.code = -1;
}

// An unreadable status is refused before the privilege is looked at, so the admin privilege does
// not help there.
int Acs_chk_access(CVID cvid, int rights) {
    if (!acs_g().enabled) return 1;
    if (cvid == 0) return 1;
    int code = Acs_cv_status_code(cvid);
    if (code == -1) return 0;
    unsigned want = (unsigned)rights, have = (unsigned)code;
    // All wanted bits must be present: want 3 (read and write) against have 1 (read) fails, and
    // the loop below then reports "write".
    if ((want & have) == want) return 1;
    if (has_admin_privilege()) return 1;
    // The private bit gives the owner every right, not only the missing ones.
    if (have & ACS_PRIVATE) {
        const char *owner = dbcv_owner(cvid);
        const char *user = Rfc_get_user();
        if (owner && *owner && user && strcmp(owner, user) == 0) return 1;
    }
    std::string name = acs_object_name(cvid);
    for (int bit = 0; bit <= 30; bit++) {
        unsigned b = 1u << bit;
        if (!(want & b) || (have & b)) continue;
        if (bit < 8)
            EMI(2, EMI_ACS_NO_ACCESS, kRightNames[bit], name.c_str());
        else
            EMI(2, EMI_ACS_NO_ACCESS);
    }
    return 0;
}

int Acs_chk_tran(CVID cvid, const char *new_status) {
    int cur = Acs_cv_status_code(cvid);
    if (cur == -1) return 0;
    int to = Acs_status_to_int(new_status);
    if (to == -1) {
        EMI(2, EMI_ACS_UNKNOWN_STATUS, new_status ? new_status : "");
        return 0;
    }
    // A version in the create status may go to any known status without a row in the transition
    // table; the static rule below still applies.
    if (cur != ACS_CREATE_STATUS) {
        bool legal = false;
        for (const acs_tran_row &t : acs_g().trans) legal = legal || (t.from == cur && t.to == to);
        if (!legal) {
            // Copied because the returned text may sit in the shared static buffer.
            std::string from = Acs_int_to_status(cur);
            EMI(2, EMI_ACS_BAD_TRANSITION, from.c_str(), new_status);
            return 0;
        }
    }
    if (!(to & ACS_STATIC)) return 1;
    return static_rule(cvid);
}

int Acs_set_status(CVID cvid, const char *new_status) {
    if (cvid == 0) return 0;
    int tx = acs_points.tx_start();
    if (tx <= 0) return 0;
    // The transition is checked on the row as it stands, locked against other
    // engines' changes; a row gone fails the check below.
    int locked = dbcv_lock_rows(cvid, 0);
    if (locked == 0) dbcv_cache_invalidate(cvid);
    // Makes Acs_chk_tran read the status again after the lock instead of using a code remembered
    // from before it.
    Acs_reset_status_cache();
    bool ok = locked >= 0 && Acs_chk_tran(cvid, new_status) == 1;
    if (ok) {
        std::string code = std::to_string(Acs_status_to_int(new_status));
        ok = dbcv_set_status(cvid, code.c_str()) == 1;
    }
    // Drops the code that the check has just remembered; it is out of date once the new status is
    // stored.
    Acs_reset_status_cache();
    if (!ok) {
        acs_points.tx_cancel(tx);
        return 0;
    }
    return acs_points.tx_commit(tx) == 1 ? 1 : 0;
}

char **Acs_legal_states(CVID cvid, MTXID mtx) {
    int cur = Acs_cv_status_code(cvid);
    if (cur == -1) return nullptr;
    const acs_pool &g = acs_g();
    // Each transition adds at most one name, so this is an upper bound plus the closing null. With
    // rows 1→2, 1→4 and 2→4 and a current code of 1, four slots are allocated and at most three
    // used. List and names live in mtx.
    char **out = (char **)mtx_alloc(mtx, (unsigned)((g.trans.size() + 1) * sizeof(char *)));
    if (out == nullptr) return nullptr;
    size_t n = 0;
    for (const acs_tran_row &t : g.trans) {
        if (t.from != cur) continue;
        for (const acs_status_row &s : g.statuses) {
            if (s.code != t.to) continue;
            char *p = (char *)mtx_alloc(mtx, (unsigned)s.name.size() + 1);
            if (p == nullptr) return nullptr;
            memcpy(p, s.name.c_str(), s.name.size() + 1);
            out[n++] = p;
            break;
        }
    }
    out[n] = nullptr;
    return out;
}

// ---- helpers shared by the checks ----

std::vector<std::string> acs_split_fullname(const std::string &value) {
    std::vector<std::string> parts;
    size_t pos = 0;
    // At most three slashes split the text, and the rest stays whole: "a/b/c/d/e" gives "a", "b",
    // "c" and "d/e". An empty value gives one empty part.
    while (parts.size() < 3) {
        size_t slash = value.find('/', pos);
        if (slash == std::string::npos) break;
        parts.push_back(value.substr(pos, slash - pos));
        pos = slash + 1;
    }
    parts.push_back(value.substr(pos));
    return parts;
}

std::string acs_case(const std::string &text) {
    // Str_ConvertCase changes a C string in place, so it gets a writable, terminated copy.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    Str_ConvertCase(buf.data());
    return buf.data();
}

std::string acs_object_name(CVID cvid) {
    const char *n = acs_points.objectname(cvid);
    return n ? n : "requested object version";
}
