// zem_dbadmin: makes and maintains repository directories.
//   zem_dbadmin create [--server NAME [--host H --port P | --service S]]
//                      [--case lower|keep] [--sample] DIR
//   zem_dbadmin check DIR | repair DIR | stats DIR
//   zem_dbadmin unload [--compress] DIR OUT | load DIR IN
//   zem_dbadmin lock DIR -- COMMAND [ARG...]
//   zem_dbadmin post-admin USER      (the password is read from standard input)
//   zem_dbadmin reset-password DIR   (the new password is read from standard input)
// Exit status 0 done, 1 failed (with its message), 2 usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbschema.h"
#include "dbu.h"
#include "infdbut.h"
#include "plat/Path.h"
#include "plat/Spawn.h"
#include "plat/message.h"
#include "plat/prod.h"
#include "prodadm.h"
#include "sqlc.h"

namespace {

const char *const usage_text =
    "usage: zem_dbadmin create [--server NAME [--host H --port P | --service S]]\n"
    "                          [--case lower|keep] [--sample] DIR\n"
    "       zem_dbadmin check DIR\n"
    "       zem_dbadmin repair DIR\n"
    "       zem_dbadmin stats DIR\n"
    "       zem_dbadmin unload [--compress] DIR OUT\n"
    "       zem_dbadmin load DIR IN\n"
    "       zem_dbadmin lock DIR -- COMMAND [ARG...]\n"
    "       zem_dbadmin post-admin USER   (password on standard input)\n"
    "       zem_dbadmin reset-password DIR   (new password on standard input)\n";

struct create_options {
    std::string server;  // empty: SQLite
    infdbut_server entry{};
    bool have_entry = false;
    bool lower = false;
    bool sample = false;
    std::string dir;
};

int usage(void) {
    fputs(usage_text, stderr);
    return 2;
}

int fail(const char *format, const char *arg) {
    message_print(MSG_ERROR, format, arg);
    return 1;
}

// Writes a new private file with the text; refuses one that exists.
bool write_new_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        message_print(MSG_ERROR, "Cannot create file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (close(fd) != 0) ok = false;
    if (!ok) message_print(MSG_ERROR, "Cannot write file %s.\n", path.c_str());
    return ok;
}

// The name the utility connection opens for a repository directory.
bool repository_dbname(const std::string &dir, std::string &out) {
    char word[INFDBUT_NAME_MAX + 1];
    if (!Infdbut_read_dbname(dir.c_str(), word)) return false;
    const char *at = strchr(word, '@');
    if (!at || strcmp(at + 1, INFDBUT_SERVER_SQLITE) == 0)
        out = dir + "/db/" + std::string(word, at ? (size_t)(at - word) : strlen(word));
    else
        out = word;
    return true;
}

bool open_repository(const std::string &dir) {
    std::string name;
    if (!repository_dbname(dir, name)) {
        message_print(MSG_ERROR, "Could not determine INFORMIX name of database %s.\n", dir.c_str());
        return false;
    }
    return dbu_open_msg(name.c_str(), 0) == 1;
}

// PostgreSQL: CREATE DATABASE (or DROP DATABASE) over the server's
// maintenance data base. The name is one made by this tool.
bool pg_database(const std::string &name, const std::string &server, bool create) {
    if (!dbu_open_msg(("postgres@" + server).c_str(), 0)) return false;
    std::string s = create ? "create database " + name +
                                 " encoding 'SQL_ASCII' lc_collate 'C' lc_ctype 'C' template template0"
                           : "drop database " + name;
    bool ok = dbu_exec(s.c_str()) == 1;
    dbu_close();
    return ok;
}

int cmd_create(const create_options &o) {
    const char *abs_p = Path_MakeAbsolute(o.dir.c_str());
    if (!abs_p) return fail("Bad repository path %s.\n", o.dir.c_str());
    std::string abs = abs_p;
    // The path goes into DBINFO's one line: no line ends or other controls.
    for (unsigned char c : abs)
        if (c < 0x20 || c == 0x7f) return fail("Bad repository path %s.\n", "(control characters)");
    bool sqlite = o.server.empty() || o.server == INFDBUT_SERVER_SQLITE;
    char word_buf[INFDBUT_NAME_MAX + 1];
    if (!Infdbut_create_database_name(abs.c_str(), o.server.c_str(), word_buf, sizeof word_buf))
        return fail("Bad repository path %s.\n", abs.c_str());
    std::string word = word_buf, name = word.substr(0, word.find('@'));
    if (!o.server.empty()) {
        infdbut_server e;
        if (o.have_entry && !Infdbut_write_server(o.server.c_str(), &o.entry)) return 1;
        if (!o.have_entry && !Infdbut_lookup_server(o.server.c_str(), &e)) return 1;
    }
    struct stat st;
    bool made_dir = false;
    if (lstat(abs.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail("%s exists and is not a directory.\n", abs.c_str());
        if (lstat((abs + "/db").c_str(), &st) == 0)
            return fail("%s already holds a repository.\n", abs.c_str());
    } else {
        if (mkdir(abs.c_str(), 0700) != 0) return fail("Cannot create directory %s.\n", abs.c_str());
        made_dir = true;
    }
    std::string db = abs + "/db";
    bool ok = mkdir(db.c_str(), 0700) == 0 && chmod(abs.c_str(), 0700) == 0;
    if (!ok) message_print(MSG_ERROR, "Cannot create directory %s.\n", db.c_str());
    ok = ok && write_new_file(db + "/informixdb", word + "\n");
    ok = ok && write_new_file(db + "/dbmode.inf", o.lower ? "CASE=LOWER\n" : "CASE=KEEP\n");
    ok = ok && write_new_file(abs + "/DBINFO", "DBPATH=" + abs + "\n");
    if (ok && sqlite) ok = write_new_file(db + "/" + name + ".sqlite", "");
    bool made_db = ok && !sqlite && pg_database(name, o.server, true);
    if (!sqlite) ok = made_db;
    if (ok) ok = open_repository(abs);
    if (ok) {
        ok = dbu_make_repository(abs.c_str(), o.sample) == 1;
        dbu_close();
    }
    if (!ok) {
        if (made_db) pg_database(name, o.server, false);
        // Nothing half made is left behind in the directory.
        if (made_dir)
            Path_Destroy(abs.c_str());
        else {
            unlink((db + "/" + name + ".sqlite").c_str());
            unlink((db + "/informixdb").c_str());
            unlink((db + "/dbmode.inf").c_str());
            unlink((abs + "/DBINFO").c_str());
            rmdir(db.c_str());
        }
        message_print(MSG_ERROR, "Could not create repository %s.\n", abs.c_str());
        return 1;
    }
    printf("Created repository %s (%s)\n", abs.c_str(), word.c_str());
    return 0;
}

int cmd_check(const std::string &dir) {
    if (!open_repository(dir)) return 1;
    int missing_tables = 0, corrupted = 0, missing = 0, ok = 1;
    for (const db_table *t = dbtbl_schema; t->name; t++) {
        int count = 0;
        if (!dbtbl_check_existence(t->table_id, &count)) ok = 0;
        if (count == 0) missing_tables++;
    }
    if (!check_index_existence_all(&corrupted, &missing)) ok = 0;
    dbu_close();
    printf("Tables missing: %d\nIndexes missing: %d\nIndexes corrupted: %d\n", missing_tables, missing,
           corrupted);
    return ok && missing_tables == 0 && missing == 0 && corrupted == 0 ? 0 : 1;
}

int cmd_repair(const std::string &dir) {
    if (!open_repository(dir)) return 1;
    int ok = repair_index_all();
    dbu_close();
    if (!ok) return fail("Could not repair the indexes of %s.\n", dir.c_str());
    printf("Repaired the indexes of %s\n", dir.c_str());
    return 0;
}

int cmd_stats(const std::string &dir) {
    if (!open_repository(dir)) return 1;
    int ok = dbu_update_statistics(1);
    dbu_close();
    return ok ? 0 : 1;
}

// Posts the administrator's data-base account on the installation's router,
// where engines and this tool read it before they open a server repository.
// The password comes from the first line of standard input, never from the
// command line, where every user of the host could read it.
// The first line of standard input, its line end dropped.
std::string read_secret_line(void) {
    std::string line;
    int c;
    while ((c = getchar()) != EOF && c != '\n') line.push_back((char)c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

int cmd_post_admin(const char *user) {
    std::string password = read_secret_line();
    int ok = prodadm_PostAdminUserInfo("", user, password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    if (!ok)
        return fail("Could not post the administrator account %s. Check if the router is running.\n", user);
    printf("Posted the administrator account %s\n", user);
    return 0;
}

// Sets the password of the server account named like the repository
// directory; the new password is the first line of standard input.
int cmd_reset_password(const char *dir) {
    std::string password = read_secret_line();
    int ok = Infdbut_reset_oracle_password(dir, password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    if (ok) printf("Reset the password of the account of %s\n", dir);
    return ok ? 0 : 1;
}

int cmd_unload(const std::string &dir, const std::string &out, int compressed) {
    if (!open_repository(dir)) return 1;
    int ok = dbu_unload_dir(out.c_str(), compressed);
    dbu_close();
    if (ok) printf("Unloaded %s into %s\n", dir.c_str(), out.c_str());
    return ok ? 0 : 1;
}

int cmd_load(const std::string &dir, const std::string &in) {
    if (!open_repository(dir)) return 1;
    int ok = dbu_load_dir(in.c_str());
    dbu_close();
    if (ok) printf("Loaded %s from %s\n", dir.c_str(), in.c_str());
    return ok ? 0 : 1;
}

// Announces the lock, holds the share locks while the command runs, then
// unlocks. The lock belongs to this process, so the command runs beside it.
int cmd_lock(const std::string &dir, char **command) {
    std::string name;
    if (!repository_dbname(dir, name)) {
        message_print(MSG_ERROR, "Could not determine INFORMIX name of database %s.\n", dir.c_str());
        return 1;
    }
    const char *last = Path_GetNameLast(command[0]);
    std::string cmd_name = last && *last ? last : command[0];  // a static buffer
    Infdbut_lock_db(dir.c_str(), cmd_name.c_str());
    int level = Infdbut_lock(name.c_str());
    if (level < 0) {
        dbu_close();
        return fail("Could not lock database %s.\n", dir.c_str());
    }
    Spawn_Options o;
    o.search_path = true;
    pid_t pid = spawn_start(command, &o);
    int status = 0;
    bool ran = pid > 0 && spawn_wait(pid, &status);
    if (!ran) message_print(MSG_ERROR, "Cannot run %s: %s\n", command[0], strerror(errno));
    Infdbut_unlock(level);
    dbu_close();
    if (!ran) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    message_print(MSG_ERROR, "%s ended by signal %d.\n", command[0], WTERMSIG(status));
    return 1;
}

// Parses create's options; false for a usage error.
bool parse_create(int argc, char **argv, create_options &o) {
    std::string host, port, service, mode;
    int i = 2;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        std::string a = argv[i];
        bool takes = a == "--server" || a == "--host" || a == "--port" || a == "--service" || a == "--case";
        if (takes && i + 1 >= argc) return false;
        if (a == "--server")
            o.server = argv[++i];
        else if (a == "--host")
            host = argv[++i];
        else if (a == "--port")
            port = argv[++i];
        else if (a == "--service")
            service = argv[++i];
        else if (a == "--case")
            mode = argv[++i];
        else if (a == "--sample")
            o.sample = true;
        else
            return false;
    }
    if (i + 1 != argc || !*argv[i]) return false;
    o.dir = argv[i];
    if (!mode.empty() && mode != "lower" && mode != "keep") return false;
    o.lower = mode == "lower";
    if (!o.server.empty() && !Infdbut_valid_name(o.server.c_str())) return false;
    if ((!host.empty() || !port.empty()) && !service.empty()) return false;
    if (host.empty() != port.empty()) return false;
    if ((!host.empty() || !service.empty()) && (o.server.empty() || o.server == INFDBUT_SERVER_SQLITE))
        return false;
    if (!host.empty()) {
        char *end;
        long p = strtol(port.c_str(), &end, 10);
        if (*end || p < 1 || p > 65535 || host.size() >= sizeof o.entry.host) return false;
        snprintf(o.entry.host, sizeof o.entry.host, "%s", host.c_str());
        o.entry.port = (int)p;
        o.have_entry = true;
    } else if (!service.empty()) {
        if (service.size() >= sizeof o.entry.service) return false;
        snprintf(o.entry.service, sizeof o.entry.service, "%s", service.c_str());
        o.have_entry = true;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    std::string cmd = argv[1];
    if (cmd == "create") {
        create_options o;
        if (!parse_create(argc, argv, o)) return usage();
        return cmd_create(o);
    }
    if (cmd == "lock") {
        if (argc < 5 || strcmp(argv[3], "--") != 0 || !*argv[2] || !*argv[4]) return usage();
        return cmd_lock(argv[2], argv + 4);
    }
    if (cmd == "unload" || cmd == "load") {
        int compressed = cmd == "unload" && argc == 5 && strcmp(argv[2], "--compress") == 0;
        if (argc != 4 + compressed || !*argv[argc - 2] || !*argv[argc - 1]) return usage();
        return cmd == "load" ? cmd_load(argv[2], argv[3])
                             : cmd_unload(argv[argc - 2], argv[argc - 1], compressed);
    }
    if (argc != 3 || !*argv[2]) return usage();
    if (cmd == "post-admin") return cmd_post_admin(argv[2]);
    if (cmd == "reset-password") return cmd_reset_password(argv[2]);
    if (cmd == "check") return cmd_check(argv[2]);
    if (cmd == "repair") return cmd_repair(argv[2]);
    if (cmd == "stats") return cmd_stats(argv[2]);
    return usage();
}
