// Project member lists: for a project, its members in walk order (the root
// member, then below each directory its members) with the work-area path and
// cache file of each member and requested attribute, expanded from keyword
// templates ("%name" or "%{name}") chosen by "type:attribute".
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbbs.h"

// Longest keyword name plus one: names of this many characters or more are
// refused.
#define BSM_MAX_KEYWORD_LEN 128

// Rows of 8 texts (9 with the binding-site column): id, attribute, path,
// cache file, subsystem, type, name, version[, site]; the list ends with
// nil and stays valid until the next list is made. Nil on failure.
char **Bsm_get_project_member_info(CVID project, const char *cachedir, char **attrs, char **cache_templates,
                                   char **path_templates);
char **Bsm_get_project_member_info_bs(CVID project, const char *cachedir, char **attrs,
                                      char **cache_templates, char **path_templates);
// The cache-file list of the last member list (always empty); nil before
// the first.
char **Bsm_get_project_cachefile_info(void);
char **Bsm_member_info(CVID project, const char *cachedir, char **attrs, char **cache_templates,
                       char **path_templates, int with_site);

// One member list being built (the walk's state).
struct BSM_MEMBER_LIST;
// Adds the rows of the members below parent (whose path is parent_path),
// descending into directories. 1, 0 on failure.
int Bsm_member_walk(BSM_MEMBER_LIST *list, const char *cachedir, char **attrs, char **cache_templates,
                    char **path_templates, CVID project, CVID parent, const char *parent_path, int with_site);

// The template with its keywords replaced by their values ("%%" is "%"; an
// unknown name gives nothing). Valid until the next expansion; nil with a
// message for a keyword name of BSM_MAX_KEYWORD_LEN characters or more.
const char *Bsm_expand_keywords(const char *templ);
// Sets (or overwrites) a keyword; keywords are found by hash, then name.
int Bsm_kw_set(const char *name, const char *value);
// The value of a keyword; nil when it is not set.
const char *Bsm_kw_find(const char *name);
uint32_t Bsm_kw_hash(const char *name, size_t len);
// The template of the first key equal to key in a key/template array.
const char *Bsm_template_lookup(char **templates, const char *key);
