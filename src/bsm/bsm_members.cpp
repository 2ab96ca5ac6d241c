// Project member lists: the walk over a project's bindings, keyword
// expansion of path and cache-file templates, and the result lists, which
// live in one context made anew at each call.
#include "bsm_members.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "dbat.h"
#include "dbcv.h"
#include "emi.h"
#include "mtx.h"

// State of one listing, handed down through the walk. The strings in cells belong to mtx, so work
// can be closed as soon as the walk ends.
struct BSM_MEMBER_LIST {
    MTXID mtx;                  // the result context
    MTXID work;                 // binding lists of the walk
    std::vector<char *> cells;  // rows, flat
    bool all;                   // list every member ("source" alone asked)
    CVID project;
};

namespace {

struct Keyword {
    uint32_t hash;
    std::string name;
    std::string value;
};

// Adding a keyword can move the elements, so a Keyword pointer holds only until the next
// insertion. Values outlast a listing and stay until they are set again.
std::vector<Keyword> g_keywords;  // in insertion order, never removed
std::string g_expansion;
MTXID g_result = MTXID_BAD;
char **g_cachefiles = nullptr;

// The hash only sorts out most mismatches cheaply; length and bytes decide, so two names with the
// same hash stay apart.
Keyword *kw_lookup(const char *name, size_t len) {
    uint32_t h = Bsm_kw_hash(name, len);
    for (Keyword &k : g_keywords)
        if (k.hash == h && k.name.size() == len && memcmp(k.name.data(), name, len) == 0) return &k;
    return nullptr;
}

// The cast is needed because isalnum is undefined for a negative char, which a byte above 127 can
// be.
bool name_char(char c) {
    return isalnum((unsigned char)c) || c == '_';
}

// base joined with rel and resolved lexically ("." dropped, ".." taking back
// the component before it); false when rel is absolute or the result climbs
// above the start of base.
bool resolve_below(const std::string &base, const std::string &rel, std::string *out) {
    // An absolute rel is refused before joining, since behind base its leading slash would vanish
    // as an empty component. Base "a/b" with "../c" gives "a/c": ".." may leave base itself, but
    // "../../../c" finds no component left to take back and fails. On failure out is left as it
    // was.
    if (!rel.empty() && rel[0] == '/') return false;
    std::string joined = base.empty() ? rel : base + "/" + rel;
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound includes the size so that the last component, which no slash follows, passes
    // through the same steps.
    while (i <= joined.size()) {
        size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        std::string c = joined.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(c);
    }
    out->clear();
    for (const std::string &c : parts) {
        if (!out->empty()) *out += '/';
        *out += c;
    }
    return true;
}

// The extra byte is the terminating zero. The copy lives until the next listing closes the result
// context.
const char *copy(BSM_MEMBER_LIST *l, const std::string &s) {
    return (const char *)mtx_copy(l->mtx, s.c_str(), (unsigned)s.size() + 1);
}

// The four names of an object version; false when it cannot be read (a
// binding to a version that is gone), with the data-base layer's message.
struct Names {
    std::string subsystem, type, name, version;
};
bool names_of(CVID cv, Names *n) {
    const char *s = dbcv_subsystem(cv), *t = dbcv_cvtype(cv), *m = dbcv_name(cv), *v = dbcv_version(cv);
    if (!s || !t || !m || !v) {
        // Pushed only when no message is waiting, so that a more exact one from the layer below is
        // not buried.
        if (emi_empty(0)) EMI(2, EMI_BSM_MEMBER_UNREADABLE, std::to_string(cv).c_str());
        return false;
    }
    *n = {s, t, m, v};
    return true;
}

// Appends one row: id, attribute, path, cache file, the four names, then the site. The site comes
// last so that the columns before it keep their places in both row widths. A copy that fails can
// leave part of a row in cells, so the caller must give up the whole list, as the callers here do.
int add_row(BSM_MEMBER_LIST *l, CVID cv, const Names &n, const char *attr, const std::string &path,
            const std::string &cache, BSID site, int with_site) {
    const std::string cols[9] = {
        std::to_string(cv), attr, path, cache, n.subsystem, n.type, n.name, n.version, std::to_string(site)};
    for (int i = 0; i < (with_site ? 9 : 8); i++) {
        const char *c = copy(l, cols[i]);
        if (c == nullptr) return 0;
        l->cells.push_back((char *)c);
    }
    return 1;
}

// Overwrites the values of the member before. Nothing is put back after a directory's members were
// walked, so each member needs this call before its templates are expanded.
void set_cv_keywords(const Names &n) {
    Bsm_kw_set("cv_name", n.name.c_str());
    Bsm_kw_set("cv_version", n.version.c_str());
    Bsm_kw_set("cv_cvtype", n.type.c_str());
    Bsm_kw_set("cv_subsystem", n.subsystem.c_str());
}

// With all set, the attribute is not looked up at all.
bool listed(const BSM_MEMBER_LIST *l, CVID cv, const char *attr) {
    return l->all || !(dbat_get_atid(cv, attr) == dbat_null_atid);
}

// The form in which the template lists are keyed, for example "dir:source".
std::string key_of(const Names &n, const char *attr) {
    return n.type + ":" + attr;
}

// A member path that leaves the work area fails the whole list.
bool member_path(const BSM_MEMBER_LIST *l, CVID cv, const std::string &parent, const char *expansion,
                 std::string *out) {
    if (resolve_below(parent, expansion, out)) return true;
    // The message shows the path before it is resolved, with its ".." still in place, because
    // there is no resolved path to show.
    std::string shown = parent.empty() ? expansion : parent + "/" + expansion;
    EMI(2, EMI_BSM_MEMBER_PATH_OUTSIDE, std::to_string(cv).c_str(), std::to_string(l->project).c_str(),
        shown.c_str());
    return false;
}

}  // namespace

// Reads the name in words of four bytes, low byte first whatever the machine's byte order, and
// folds the one to three bytes left over in at the end. "ab" has no full word and gives 0x6261;
// "abcd" is the word 0x64636261, shifted to 0xC8C6C4C2.
uint32_t Bsm_kw_hash(const char *name, size_t len) {
    uint32_t h = 0;
    size_t n = len / 4;
    const unsigned char *p = (const unsigned char *)name;
    for (size_t i = 0; i < n; i++) {
        uint32_t w = (uint32_t)p[4 * i] | ((uint32_t)p[4 * i + 1] << 8) | ((uint32_t)p[4 * i + 2] << 16) |
                     ((uint32_t)p[4 * i + 3] << 24);
        // Shifting every other word keeps two equal neighbours, as in "abcdabcd", from cancelling
        // each other out.
        h ^= (i % 2 == 0) ? (w << 1) : w;
    }
    uint32_t tail = 0;
    for (size_t i = 4 * n; i < len; i++) tail |= (uint32_t)p[i] << (8 * (i - 4 * n));
    return h ^ tail;
}

// A null value empties the keyword but leaves it known, so Bsm_kw_find then answers an empty
// string and not null.
int Bsm_kw_set(const char *name, const char *value) {
    if (name == nullptr) return 0;
    size_t len = strlen(name);
    Keyword *k = kw_lookup(name, len);
    if (k == nullptr) {
        g_keywords.push_back({Bsm_kw_hash(name, len), name, ""});
        // Taken after the insertion, which may have moved the elements.
        k = &g_keywords.back();
    }
    k->value = value ? value : "";
    return 1;
}

// The answer points into the table: setting this keyword again or adding a new one can make it
// stale.
const char *Bsm_kw_find(const char *name) {
    if (name == nullptr) return nullptr;
    Keyword *k = kw_lookup(name, strlen(name));
    return k ? k->value.c_str() : nullptr;
}

// Replaces %name and %{name} by the keyword's value and %% by one percent sign. With cv_name
// "main", "%{cv_name}_x" gives "main_x"; without braces the name would run on to "cv_name_x". An
// unknown keyword adds nothing, a percent sign before any other character is dropped, and values
// are not expanded again.
const char *Bsm_expand_keywords(const char *templ) {
    std::string out;
    const char *p = templ ? templ : "";
    for (;;) {
        const char *q = strchr(p, '%');
        if (q == nullptr) {
            out += p;
            break;
        }
        out.append(p, q - p);
        if (q[1] == '%') {
            out += '%';
            p = q + 2;
            continue;
        }
        const char *r = q + 1;
        bool brace = *r == '{';
        if (brace) r++;
        const char *e = r;
        while (*e && name_char(*e)) e++;
        // The limit itself is already too long: the longest accepted name has one character less.
        // Null is the failure answer here, and the list builders give up on it.
        if (e - r >= BSM_MAX_KEYWORD_LEN) {
            EMI(2, EMI_BSM_KEYWORD_TOO_LONG, std::to_string(BSM_MAX_KEYWORD_LEN).c_str(), templ);
            return nullptr;
        }
        if (e > r) {
            Keyword *k = kw_lookup(r, (size_t)(e - r));
            if (k) out += k->value;
        }
        p = e;
        if (brace && *p == '}') p++;
    }
    // Built aside and stored last, so templ may itself be the previous answer. The next call
    // overwrites the text, so a caller must copy what it wants to keep.
    g_expansion = out;
    return g_expansion.c_str();
}

// The list alternates key and template and ends at a null in either place; of two equal keys the
// first wins.
const char *Bsm_template_lookup(char **templates, const char *key) {
    if (templates == nullptr || key == nullptr) return nullptr;
    for (size_t i = 0; templates[i] && templates[i + 1]; i += 2)
        if (strcmp(templates[i], key) == 0) return templates[i + 1];
    return nullptr;
}

// Adds the rows of parent's children in project, depth first: a directory's own rows come before
// those of its members. Only "dir" children are entered, so a project bound inside this one is
// listed without its members. A failure at any depth comes back as 0 and ends the whole walk.
int Bsm_member_walk(BSM_MEMBER_LIST *l, const char *cachedir, char **attrs, char **ctempl, char **ptempl,
                    CVID project, CVID parent, const char *parent_path, int with_site) {
    bindinfo *list = dbbs_cv_bindings(l->work, project, parent);
    if (list == nullptr) return 0;
    int ok = 1;
    for (bindinfo *b = list; ok && b->parent != 0; b++) {
        CVID child = (CVID)b->child;
        Names n;
        if (!names_of(child, &n)) {
            ok = 0;
            break;
        }
        set_cv_keywords(n);
        const std::string &type = n.type;
        // These three types get no cache file, so that column stays empty in their rows.
        bool no_cache = type == "dir" || type == "symlink" || type == "project";
        std::string last;  // the child's path for its last templated attribute
        for (size_t i = 0; ok && attrs && attrs[i]; i++) {
            if (!listed(l, child, attrs[i])) continue;
            std::string key = key_of(n, attrs[i]);
            const char *pt = Bsm_template_lookup(ptempl, key.c_str());
            // Below the root member an attribute without a path template gives no row.
            if (pt == nullptr) continue;
            // ex points into the shared expansion buffer, which the cache template overwrites
            // further down; member_path has put the result into path by then.
            const char *ex = Bsm_expand_keywords(pt);
            std::string path, cache;
            if (ex == nullptr || !member_path(l, child, parent_path, ex, &path)) {
                ok = 0;
                break;
            }
            if (!no_cache) {
                std::string id = std::to_string(child);
                Bsm_kw_set("cv_id", id.c_str());
                Bsm_kw_set("attr_name", attrs[i]);
                // The last two digits as text, with a leading zero kept: 12345 gives "45", 107
                // gives "07" and 7 gives "7".
                Bsm_kw_set("cv_modulo_100", id.size() > 2 ? id.c_str() + id.size() - 2 : id.c_str());
                const char *ct = Bsm_template_lookup(ctempl, key.c_str());
                if (ct != nullptr) {
                    const char *cx = Bsm_expand_keywords(ct);
                    std::string rel;
                    if (cx == nullptr) {
                        ok = 0;
                        break;
                    }
                    // Resolved against an empty base before cachedir is put in front, so ".."
                    // cannot climb out of the cache directory.
                    if (!resolve_below("", cx, &rel)) {
                        EMI(2, EMI_BSM_CACHEFILE_OUTSIDE, std::to_string(child).c_str(),
                            std::to_string(project).c_str(), cx, cachedir ? cachedir : "");
                        ok = 0;
                        break;
                    }
                    std::string dir = cachedir ? cachedir : "";
                    cache = dir.empty() ? rel : (dir.back() == '/' ? dir + rel : dir + "/" + rel);
                }
            }
            if (!add_row(l, child, n, attrs[i], path, cache, (BSID)b->bsid, with_site)) {
                ok = 0;
                break;
            }
            last = path;
        }
        if (ok && type == "dir")
            ok = Bsm_member_walk(l, cachedir, attrs, ctempl, ptempl, project, child, last.c_str(), with_site);
    }
    // Freed only after the members below were walked, so one binding list per level of depth is
    // held at a time; a failed walk comes through here too.
    mtx_free(l->work, list);
    return ok;
}

char **Bsm_member_info(CVID project, const char *cachedir, char **attrs, char **ctempl, char **ptempl,
                       int with_site) {
    // Ends the list handed out by the previous call, strings included, so a caller must be done
    // with it or have copied it.
    if (g_result != MTXID_BAD) mtx_close(g_result);
    g_cachefiles = nullptr;
    g_result = MTX_OPEN();
    if (g_result == MTXID_BAD) return nullptr;
    BSM_MEMBER_LIST l{g_result, MTX_OPEN(), {}, false, project};
    if (l.work == MTXID_BAD) return nullptr;
    char **result = nullptr;
    bindinfo *all = dbbs_bindings(project, 1);
    if (all != nullptr) {
        // The root binding: the first row whose parent is the project (rows
        // sorted by parent).
        size_t n = 0;
        while (all[n].parent != 0) n++;
        // Halving search for the first parent not below project. Parents 3, 5, 5, 9 with project
        // 5: the middle goes 2, 1, 0 and lo ends at 1, the first 5. The rows hold signed ids,
        // hence the cast before comparing.
        size_t lo = 0, hi = n;
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if ((uint32_t)all[mid].parent < project)
                lo = mid + 1;
            else
                hi = mid;
        }
        // The bound comes first because lo can end at n, the closing row. Without a root binding
        // the list is the project's own row alone.
        bool has_root = lo < n && (CVID)all[lo].parent == project;
        bindinfo root = has_root ? all[lo] : bindinfo{};
        l.all = attrs && attrs[0] && strcmp(attrs[0], "source") == 0 && attrs[1] == nullptr;

        CVID model = dbcv_model(project);
        std::string delim = ",";
        atid at = dbat_get_atid(model, "delimiter");
        if (!(at == dbat_null_atid) && !(at == dbat_bad_atid)) {
            const char *t = dbat_textval(at.id, at.table);
            // Only the last character of the text counts, so "ab" gives "b"; a missing, unreadable
            // or empty attribute leaves the comma.
            if (t && *t) delim = std::string(1, t[strlen(t) - 1]);
        }
        Bsm_kw_set("delimiter", delim.c_str());
        Names pn, mn;
        int ok = names_of(project, &pn);
        if (ok) {
            Bsm_kw_set("asm_name", pn.name.c_str());
            Bsm_kw_set("asm_version", pn.version.c_str());
            Bsm_kw_set("asm_cvtype", pn.type.c_str());
            Bsm_kw_set("asm_subsystem", pn.subsystem.c_str());
            // The project's row comes first whatever attributes were asked for, with empty paths
            // and site 0, as no binding leads to it.
            ok = add_row(&l, project, pn, "source", "", "", 0, with_site);
        }
        CVID member = (CVID)root.child;
        if (ok && has_root) ok = names_of(member, &mn);
        if (ok && has_root) {
            set_cv_keywords(mn);
            std::string last;
            // The root member differs from those below it: an attribute without a path template
            // still gets a row, with an empty path, and no cache file is worked out.
            for (size_t i = 0; ok && attrs && attrs[i]; i++) {
                if (!listed(&l, member, attrs[i])) continue;
                std::string key = key_of(mn, attrs[i]);
                const char *pt = Bsm_template_lookup(ptempl, key.c_str());
                std::string path;
                if (pt != nullptr) {
                    const char *ex = Bsm_expand_keywords(pt);
                    ok = ex != nullptr && member_path(&l, member, "", ex, &path);
                    if (!ok) break;
                    last = path;
                }
                ok = add_row(&l, member, mn, attrs[i], path, "", (BSID)root.bsid, with_site);
            }
            // The root member is entered whatever its type; its last path becomes the base for its
            // children.
            if (ok)
                ok = Bsm_member_walk(&l, cachedir, attrs, ctempl, ptempl, project, member, last.c_str(),
                                     with_site);
        }
        if (ok) {
            // One pointer more for the closing null. This is reached only when every step went
            // well, so a caller gets the full list or null, not a part of it.
            result = (char **)mtx_alloc(g_result, (unsigned)((l.cells.size() + 1) * sizeof(char *)));
            g_cachefiles = (char **)mtx_alloc(g_result, sizeof(char *));
            if (result && g_cachefiles) {
                memcpy(result, l.cells.data(), l.cells.size() * sizeof(char *));
                result[l.cells.size()] = nullptr;
                g_cachefiles[0] = nullptr;
            } else {
                result = nullptr;
                g_cachefiles = nullptr;
            }
        }
    }
    // Closed on failure as well; the rows do not depend on it.
    mtx_close(l.work);
    return result;
}

// Eight columns a row. Both this and the next function build in the same result context, so
// calling either ends the list the other returned.
char **Bsm_get_project_member_info(CVID project, const char *cachedir, char **attrs, char **ctempl,
                                   char **ptempl) {
    return Bsm_member_info(project, cachedir, attrs, ctempl, ptempl, 0);
}

char **Bsm_get_project_member_info_bs(CVID project, const char *cachedir, char **attrs, char **ctempl,
                                      char **ptempl) {
    return Bsm_member_info(project, cachedir, attrs, ctempl, ptempl, 1);
}

// Null before the first listing and after a failed one; otherwise it lives as long as that
// listing's result.
char **Bsm_get_project_cachefile_info(void) {
    return g_cachefiles;
}
