// Unload and load of a whole repository: one file per table, each row one
// record of "|"-terminated fields, and a file of the tables' next serial
// keys. Files may be gzip-compressed; reading takes either form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbschema.h"
#include "dbu.h"
#include "plat/message.h"
#include "sqlc.h"

namespace {

// Copies all tables of the repository to text files and back, going by the column lists in
// dbtbl_schema. Unloading reads each table through a cursor inside one transaction, escapes the
// values by column kind and writes the serial keys last. Loading parses the serial file first,
// then in one transaction drops the indexes, replaces the rows of each table, sets the serials and
// builds the indexes again. A failure at any step in between cancels the transaction. The writer
// and read_record must agree on the escapes, and both directions rely on the same column order.
enum col_kind { K_INT, K_FLOAT, K_TEXT, K_BYTE };

// Matches only the start of the type, so a length after it, as in varchar(32), does not matter. A
// type that matches none of the prefixes is handled as an integer.
col_kind kind_of(const char *type) {
    if (strncmp(type, "float", 5) == 0) return K_FLOAT;
    if (strncmp(type, "byte", 4) == 0) return K_BYTE;
    if (strncmp(type, "varchar", 7) == 0 || strncmp(type, "text", 4) == 0) return K_TEXT;
    return K_INT;  // integer, serial
}

int column_count(const db_table *t) {
    int n = 0;
    while (t->columns[n].name) n++;
    return n;
}

// Used for both the select and the insert, which is what makes field i of a record belong to
// column i.
std::string column_list(const db_table *t) {
    std::string s;
    for (int i = 0; t->columns[i].name; i++) s += std::string(i ? ", " : "") + t->columns[i].name;
    return s;
}

// Serial keys: the next key the table hands out.
long next_serial(const db_table *t) {
    // A table without a serial key gives -1; the caller must look at t->key to tell this from a
    // failed query.
    if (!t->key) return -1;
    std::string q;
    if (sqlc_backend() == SQLC_POSTGRES)
        q = std::string("select case when is_called then last_value + 1 else last_value end from ") +
            t->name + "_" + t->key + "_seq";
    else
        q = "select seq + 1 from sqlite_sequence where name = '" + std::string(t->name) + "'";
    return dbu_fetch_long_val(q.c_str());
}

// ---- writing -------------------------------------------------------------

struct out_file {
    gzFile gz = nullptr;
    std::string path;
    // Once false it stays false: later writes are skipped and out_close reports the failure.
    bool ok = true;
};

bool out_open(out_file &f, const std::string &path, int compressed) {
    f.path = path;
    // O_EXCL makes an existing file an error, so an earlier unload is not overwritten, and mode
    // 0600 keeps the data to its owner.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // In zlib's mode string 6 is the compression level, while T writes the bytes straight through
    // with no gzip wrapper.
    if (fd >= 0) f.gz = gzdopen(fd, compressed ? "wb6" : "wbT");
    if (!f.gz) {
        // gzdopen takes over the descriptor only when it succeeds; after a failure it must be
        // closed here.
        if (fd >= 0) close(fd);
        message_print(MSG_ERROR, "Cannot create file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Returns nothing, so a short write is only remembered in f.ok. The caller learns of it from
// out_close.
void out_put(out_file &f, const std::string &s) {
    if (f.ok && !s.empty() && gzwrite(f.gz, s.data(), (unsigned)s.size()) != (int)s.size()) f.ok = false;
}

bool out_close(out_file &f) {
    // gzclose flushes what is still buffered, so its result decides whether the file is complete.
    // After an earlier write error the && skips it and the next line closes instead, so it runs
    // exactly once.
    bool ok = f.ok && gzclose(f.gz) == Z_OK;
    if (!f.ok) gzclose(f.gz);
    f.gz = nullptr;
    if (!ok) message_print(MSG_ERROR, "Cannot write file %s.\n", f.path.c_str());
    return ok;
}

// An empty field is NULL, so an empty value is written as "\ ".
void escape_into(std::string &line, const std::string &v) {
    if (v.empty()) line += "\\ ";
    for (char c : v) {
        // The value a|b becomes a\|b. A newline keeps its place behind the backslash, so one
        // record may cover several physical lines.
        if (c == '\\' || c == '|' || c == '\n') line += '\\';
        line += c;
    }
}

// Writes two digits a byte, high half first: the byte 31 becomes 1f. An empty value gets the same
// mark as in escape_into, or it would load as NULL.
void hex_into(std::string &line, const std::string &v) {
    static const char digits[] = "0123456789abcdef";
    if (v.empty()) line += "\\ ";
    for (unsigned char c : v) {
        line += digits[c >> 4];
        line += digits[c & 15];
    }
}

bool unload_table(const db_table *t, const std::string &dir, int compressed, long *rows) {
    out_file f;
    std::string path = dir + "/" + t->name + (compressed ? ".unl.gz" : ".unl");
    if (!out_open(f, path, compressed)) return false;
    int n = column_count(t);
    std::vector<int64_t> ints(n);
    std::vector<double> floats(n);
    std::vector<std::string> texts(n);
    std::vector<int> ind(n);
    // The outputs hold pointers into ints, floats, texts and ind, so these vectors must keep their
    // size until the last fetch.
    std::vector<sqlc_out> outs(n);
    for (int i = 0; i < n; i++) {
        col_kind k = kind_of(t->columns[i].type);
        outs[i] = k == K_INT     ? sqlc_oint8(&ints[i], &ind[i])
                  : k == K_FLOAT ? sqlc_ofloat(&floats[i], &ind[i])
                                 : sqlc_oblob(&texts[i], &ind[i]);
    }
    std::string q = "select " + column_list(t) + " from " + t->name;
    if (t->key) q += std::string(" order by ") + t->key;
    bool ok = sqlc_prepare("unl_query", q.c_str()) >= 0 && sqlc_declare("unl_cursor", "unl_query") >= 0 &&
              sqlc_open("unl_cursor", nullptr, 0) >= 0;
    long count = 0;
    std::string line;
    while (ok) {
        long r = sqlc_fetch("unl_cursor", outs.data(), n);
        // 100 is SQL's code for no more rows, the normal end; a negative result is an error.
        if (r == 100) break;
        if (r < 0) {
            ok = false;
            break;
        }
        line.clear();
        for (int i = 0; i < n; i++) {
            // A negative indicator means NULL: nothing is written before the bar, and read_record
            // turns the empty field back into NULL.
            if (ind[i] >= 0) {
                col_kind k = kind_of(t->columns[i].type);
                char num[40];
                if (k == K_INT) {
                    snprintf(num, sizeof num, "%" PRId64, ints[i]);
                    line += num;
                } else if (k == K_FLOAT) {
                    // 17 significant digits are enough for a double to come back unchanged from
                    // strtod.
                    snprintf(num, sizeof num, "%.17g", floats[i]);
                    line += num;
                } else if (k == K_BYTE)
                    hex_into(line, texts[i]);
                else
                    escape_into(line, texts[i]);
            }
            line += '|';
        }
        line += '\n';
        out_put(f, line);
        if (++count % 10000 == 0) message_print(MSG_INFO, "  %s: %ld rows\n", t->name, count);
    }
    if (!ok) dbu_sqlerr("dbu_unload");
    sqlc_free("unl_cursor");
    sqlc_free("unl_query");
    *rows = count;
    // out_close stands first so that the file is closed even when the query failed.
    return out_close(f) && ok;
}

// ---- reading -------------------------------------------------------------

struct in_file {
    gzFile gz = nullptr;
    std::string path;
    long line = 1;  // physical line of the next character
};

// Tries the plain name before the .gz one, so with both present the plain file is read. The name
// does not decide the format: zlib looks at the content and passes uncompressed data through.
bool in_open(in_file &f, const std::string &dir, const char *base) {
    for (const char *ext : {".unl", ".unl.gz"}) {
        f.path = dir + "/" + base + ext;
        int fd = open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // Checks the descriptor already open, not the path, so the file tested is the very one
        // that is read. A directory or device ends the search at once.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            message_print(MSG_ERROR, "%s is not a regular file.\n", f.path.c_str());
            return false;
        }
        f.gz = gzdopen(fd, "rb");
        if (f.gz) return true;
        close(fd);
    }
    message_print(MSG_ERROR, "Cannot open file %s/%s.unl (or .unl.gz).\n", dir.c_str(), base);
    return false;
}

// The result is always false, so a caller can print the reason and clear its ok flag in one
// statement.
bool bad(const in_file &f, long line, const char *reason) {
    message_print(MSG_ERROR, "%s:%ld: %s\n", f.path.c_str(), line, reason);
    return false;
}

int refuse(const in_file &f, long line, const char *reason) {
    bad(f, line, reason);
    return -1;
}

// One field: its bytes; null when the field was empty.
struct field {
    std::string v;
    // Tells NULL from an empty value: v is empty for both, but null is cleared once the mark for
    // an empty value, or a character, has been read.
    bool null = true;
};

// Reads one record. 1 a record, 0 end of file, -1 refused (printed).
int read_record(in_file &f, std::vector<field> &fields, long *start) {
    fields.clear();
    *start = f.line;
    field cur;
    bool empty_mark = false, any = false;
    for (;;) {
        int c = gzgetc(f.gz);
        // gzgetc gives -1 both at the end of the file and on an error, hence the question to
        // gzerror. The end is normal only when no character of a new record has been read.
        if (c < 0) {
            int err = 0;
            gzerror(f.gz, &err);
            if (err != Z_OK && err != Z_STREAM_END) return refuse(f, f.line, "cannot read the file");
            if (!any) return 0;
            return refuse(f, *start, "truncated line");
        }
        any = true;
        if (c == '\n') {
            // Anything collected since the last bar means the closing bar is missing. A blank line
            // passes as a record with no fields, which the callers refuse by their field count.
            if (!cur.v.empty() || !cur.null || empty_mark) return refuse(f, *start, "truncated line");
            f.line++;
            return 1;
        }
        if (c == '|') {
            fields.push_back(cur);
            cur = field();
            empty_mark = false;
            continue;
        }
        // After the mark for an empty value only a bar may follow; the newline case was caught
        // above.
        if (empty_mark) return refuse(f, f.line, "bad escape");
        if (c == '\\') {
            int d = gzgetc(f.gz);
            if (d == ' ' && cur.null) {
                cur.null = false;
                empty_mark = true;
                continue;
            }
            if (d != '\\' && d != '|' && d != '\n') return refuse(f, f.line, "bad escape");
            // An escaped newline is data and does not end the record, but the line count for
            // messages must still move on.
            if (d == '\n') f.line++;
            c = d;
        }
        cur.v += (char)c;
        cur.null = false;
    }
}

bool parse_long(const std::string &s, int64_t *v) {
    // 20 characters hold the longest 64-bit value, -9223372036854775808, sign included.
    if (s.empty() || s.size() > 20) return false;
    char *end = nullptr;
    // strtoll reports overflow through errno but never clears it, so an old error would make a
    // good number fail.
    errno = 0;
    long long x = strtoll(s.c_str(), &end, 10);
    if (*end || errno) return false;
    *v = x;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes digits of either case and refuses an odd count or any other character. 1f gives 1 * 16 +
// 15 = 31, and an empty string gives an empty value.
bool unhex(const std::string &s, std::string &out) {
    out.clear();
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += (char)(hi * 16 + lo);
    }
    return true;
}

// Replaces the whole content of the table. It starts no transaction itself: the delete and the
// inserts are undone only by the caller's cancel.
bool load_table(const db_table *t, const std::string &dir, long *rows) {
    in_file f;
    if (!in_open(f, dir, t->name)) return false;
    int n = column_count(t);
    std::string ins = std::string("insert into ") + t->name + " (" + column_list(t) + ") values (";
    for (int i = 0; i < n; i++) ins += i ? ", ?" : "?";
    ins += ")";
    bool ok = dbu_exec(("delete from " + std::string(t->name)).c_str()) == 1 &&
              sqlc_prepare("unl_insert", ins.c_str()) >= 0;
    std::vector<field> fields;
    std::vector<sqlc_param> params(n);
    std::vector<std::string> bytes(n);
    long count = 0, start = 0;
    while (ok) {
        int r = read_record(f, fields, &start);
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        // Must come before the loop below, which reads fields[i] for each column without a further
        // bounds check.
        if ((int)fields.size() != n) {
            char why[80];
            snprintf(why, sizeof why, "%zu fields, %d expected", fields.size(), n);
            ok = bad(f, start, why);
            break;
        }
        for (int i = 0; ok && i < n; i++) {
            const field &v = fields[i];
            col_kind k = kind_of(t->columns[i].type);
            if (v.null) {
                // Even a NULL is bound with a type that fits the column; text and byte columns
                // share the string type.
                params[i] = sqlc_pnull(k == K_INT ? SQLC_INT8 : k == K_FLOAT ? SQLC_FLOAT : SQLC_STR);
                continue;
            }
            int64_t iv = 0;
            char *end = nullptr;
            // Each branch tests the kind and converts in the same condition, so a value that does
            // not convert falls through to the final else and is refused. The float branch assigns
            // the parameter first and then, after the comma, checks that strtod stopped at the end
            // of the text.
            if (k == K_INT && parse_long(v.v, &iv))
                params[i] = sqlc_pint(iv);
            else if (k == K_FLOAT && !v.v.empty() &&
                     (params[i] = sqlc_pfloat(strtod(v.v.c_str(), &end)), !*end))
                ;
            else if (k == K_BYTE && unhex(v.v, bytes[i]))
                params[i] = sqlc_pbytes(bytes[i].data(), bytes[i].size());
            else if (k == K_TEXT && v.v.find('\0') == std::string::npos) {
                params[i] = sqlc_pstr(v.v.c_str());
                params[i].len = v.v.size();
            } else {
                std::string why = std::string("bad value for column ") + t->columns[i].name;
                ok = bad(f, start, why.c_str());
            }
        }
        // Runs only when each column converted, as params may otherwise still hold values of the
        // row before.
        if (ok && sqlc_execute("unl_insert", params.data(), n) < 0) {
            dbu_sqlerr("dbu_load");
            ok = bad(f, start, "row refused by the data base");
        }
        if (ok && ++count % 10000 == 0) message_print(MSG_INFO, "  %s: %ld rows\n", t->name, count);
    }
    sqlc_free("unl_insert");
    gzclose(f.gz);
    *rows = count;
    return ok;
}

// The serial file: "table|next|" per table with a serial key.
bool load_serials(const std::string &dir, std::vector<std::pair<int, long>> &out) {
    in_file f;
    if (!in_open(f, dir, "serials")) return false;
    std::vector<field> fields;
    long start = 0;
    bool ok = true;
    for (;;) {
        int r = read_record(f, fields, &start);
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        int64_t next = 0;
        int id = fields.size() == 2 ? dbtbl_identify(fields[0].v.c_str()) : -1;
        const db_table *t = id > 0 ? dbtbl_identify_from_id(id) : nullptr;
        // The order of the tests matters: t is null unless the record has exactly two fields, so
        // fields[1] is not read from a shorter one. The upper limit keeps the later cast to int
        // from losing bits.
        if (!t || !t->key || !parse_long(fields[1].v, &next) || next < 1 || next > INT32_MAX) {
            ok = bad(f, start, "bad serial line");
            break;
        }
        out.emplace_back(id, (long)next);
    }
    gzclose(f.gz);
    return ok;
}

}  // namespace

// Returns 1 only if each table and the serial file were written and closed without error. The
// directory may exist already, but the files to be written may not.
int dbu_unload_dir(const char *dir, int compressed) {
    if (!dir || !*dir) return 0;
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory is refused as not being one.
    if (lstat(dir, &st) != 0) {
        if (mkdir(dir, 0700) != 0) {
            message_print(MSG_ERROR, "Cannot create directory %s.\n", dir);
            return 0;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        message_print(MSG_ERROR, "%s exists and is not a directory.\n", dir);
        return 0;
    }
    // One snapshot for all tables.
    int iso = dbu_get_iso_level();
    // Raised before the transaction begins and put back after it has ended, whether or not the
    // unload worked.
    dbu_set_iso_level(3);
    int level = dbu_start();
    bool ok = level > 0;
    std::string serials;
    for (const db_table *t = dbtbl_schema; ok && t->name; t++) {
        long rows = 0;
        ok = unload_table(t, dir, compressed, &rows);
        if (ok) message_print(MSG_INFO, "Unloaded %s: %ld rows\n", t->name, rows);
        // Asked inside the same transaction as the rows of the table.
        long next = next_serial(t);
        if (t->key && next < 0) next = 10001;  // SQLite: no key handed out yet
        if (t->key) serials += std::string(t->name) + "|" + std::to_string(next) + "|\n";
    }
    // Written only when all tables have been unloaded.
    if (ok) {
        out_file f;
        ok = out_open(f, std::string(dir) + (compressed ? "/serials.unl.gz" : "/serials.unl"), compressed);
        if (ok) {
            out_put(f, serials);
            ok = out_close(f);
        }
    }
    // The transaction only read, so there is nothing to commit.
    if (level > 0) dbu_cancel(level);
    dbu_set_iso_level(iso);
    if (!ok) message_print(MSG_ERROR, "Cannot unload the repository into %s.\n", dir);
    return ok ? 1 : 0;
}

int dbu_load_dir(const char *dir) {
    if (!dir || !*dir) return 0;
    std::vector<std::pair<int, long>> serials;
    // Done before the transaction starts, so a missing or malformed serial file leaves the data
    // base as it was.
    if (!load_serials(dir, serials)) {
        message_print(MSG_ERROR, "Cannot load the repository from %s.\n", dir);
        return 0;
    }
    int level = dbu_start();
    bool ok = level > 0;
    bool pg = sqlc_backend() == SQLC_POSTGRES;
    // Must be read now: loading the control table replaces this row.
    long counter = pg ? 0 : dbu_fetch_long_val("select nextid from control where id = 4");
    // The data-base path stays this repository's own.
    char dbpath[256] = "";
    ok = ok && dbu_get_control(2, dbpath, sizeof dbpath) == 1;
    // Rows go in without the indexes, which are made again over them.
    ok = ok && drop_index_all() == 1;
    for (const db_table *t = dbtbl_schema; ok && t->name; t++) {
        long rows = 0;
        ok = load_table(t, dir, &rows);
        if (ok) message_print(MSG_INFO, "Loaded %s: %ld rows\n", t->name, rows);
    }
    // Comes after the rows, because on SQLite inserting a row with a larger explicit key moves the
    // stored sequence by itself.
    for (const auto &s : serials)
        if (ok) ok = dbtbl_alter_serial(s.first, (int)s.second) == 1;
    // Engines on this data base must see that everything changed: the
    // change counter moves past both its old and its loaded value.
    if (ok) ok = dbu_set_control(2, dbpath) == 1;
    // With an old counter of 50, a loaded value of 20 gives 51 and a loaded value of 80 gives 81,
    // so the result differs from both.
    if (ok && !pg)
        ok = dbu_exec(("update control set nextid = (case when nextid > " + std::to_string(counter) +
                       " then nextid else " + std::to_string(counter) + " end) + 1 where id = 4")
                          .c_str()) == 1;
    if (ok) message_print(MSG_INFO, "Creating the indexes.\n");
    // Duplicate rows in the files come to light here, when a unique index cannot be built; the
    // whole load is then cancelled.
    ok = ok && create_index_all() == 1;
    if (ok)
        ok = dbu_commit(level) == 1;
    else if (level > 0)
        dbu_cancel(level);
    // nextval takes effect at once and is not undone by a rollback. Called before the commit, it
    // could tell other engines of a change whose rows they cannot see yet.
    if (ok && pg) dbu_fetch_long_val("select nextval('" DBU_CHANGE_SEQUENCE "')");
    if (!ok) message_print(MSG_ERROR, "Cannot load the repository from %s.\n", dir);
    return ok ? 1 : 0;
}
