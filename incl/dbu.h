// The data-base utility connection: the installation and maintenance tools'
// own connection, transactions, statements, control rows, locks and
// statistics. Failures are printed, never pushed on the error stack.
#pragma once
#include <cstdio>
#include <string>

// Message types of dbu_message.
enum { DBU_DEBUG = 0, DBU_INFO = 1, DBU_WARNING = 2, DBU_ERROR = 3, DBU_FATAL = 4, DBU_PLAIN = 5 };

// Opens the data base named like db/informixdb does ("name", "name@server",
// or for SQLite a path "dir/name" to the file dir/name.sqlite). Mode 0 shared;
// other modes are refused. 1 or 0.
int dbu_open(const char *name, int mode, int quiet);
int dbu_open_msg(const char *name, int mode);
int dbu_close(void);
int dbu_is_open(void);

int dbu_set_lock_mode(int mode);  // 0, 1 wait; 2 not wait
int dbu_get_lock_mode(void);
int dbu_set_iso_level(int level);  // 0..3
int dbu_get_iso_level(void);

// Nested utility transactions: dbu_start gives the new level (0 on failure),
// dbu_commit and dbu_cancel take the level that dbu_start gave.
int dbu_start(void);
int dbu_commit(int level);
int dbu_cancel(int level);
int dbu_intransac(void);

int dbu_exec(const char *text);
int dbu_exec_codes(const char *text, long *sqlcode, long *isamcode);
long dbu_fetch_long_val(const char *query);  // -1 for NULL, no row or failure
void dbu_sqlerr(const char *function);

int dbu_get_control(int id, char *buffer, int size);
int dbu_set_control(int id, const char *text);
const char *dbu_get_dbversion(void);
const char *dbu_get_dbversion_d(void);
int dbu_set_dbversion(const char *text);
const char *dbu_get_dbpath(void);
int dbu_set_dbpath(const char *text);
const char *dbu_get_schema_version(void);
int dbu_set_schema_version(const char *text);
int dbu_is_cm(void);

int dbu_lock(const char *name);  // the level holding the share locks, or -1
int dbu_unlock(int level);
int dbu_update_statistics(int mode);  // 1 full, other low

int dbu_get_verbose(void);
int dbu_set_verbose(int flag);
void dbu_message(const char *text, int type);
// The password scrambled (platform scrambling, type 1) into buffer with its
// NUL: 1, or 0 when it does not fit (printed).
int dbu_encrypt_password(char *buffer, int size, const char *password);

// A text as an SQL string literal (quotes doubled), for the catalogue names
// that the schema operations put into their statements.
std::string dbu_quote(const char *text);
// 1 when text is a plain SQL name: a letter or "_", then letters, digits and
// "_", at most 128 characters.
int dbu_is_identifier(const char *text);

// The sequence that counts writing transactions on PostgreSQL (SQLite:
// control row 4's nextid).
#define DBU_CHANGE_SEQUENCE "repository_changes"

// Makes a repository in the open data base, in one utility transaction: the
// eight tables and 40 indexes, control rows 1-3 (version, dbpath, schema
// version), the change counter, and the seed $ZEM_HOME/etc/seed.sql (with
// sample: also etc/seed-sample.sql). 1 or 0 (printed; nothing kept).
int dbu_make_repository(const char *dbpath, int sample);
// Runs the statements of a seed file, one per line ("--" lines are
// comments): 1 or 0 (printed).
int dbu_load_seed(const char *path);

// Unload of the open repository into the directory dir (made when missing):
// per table "<table>.unl" (".unl.gz" when compressed), one record per row,
// each field ended by "|", "\" before "\", "|" and a line end inside a value,
// an empty field for NULL and "\ " for an empty value, byte values in hex;
// and "serials.unl" with "table|next key|" per serial table. Read in one
// snapshot. 1 or 0 (printed).
int dbu_unload_dir(const char *dir, int compressed);
// Replaces every table's rows with those of an unload directory (plain or
// compressed files), in one utility transaction: the indexes are made again
// over the rows, serial keys move up to the unloaded next keys, and the
// change counter moves on. Bad input is refused with its file and line and
// nothing is kept. 1 or 0 (printed).
int dbu_load_dir(const char *dir);

// Installation helpers. The server-host check: 1 when any address of the
// host of server (the server map's host, or the hosts of its libpq service;
// of several hosts any one) is an address of a local interface, loopback
// included; a socket directory is this host. 0 otherwise (printed).
int Infdbut_check_server_host(const char *name, const char *server);
// The first address of host as text into buffer: 1, or 0 (printed).
int Infdbut_host_ip(char *buffer, int size, const char *host);
// Announces to the users of the data base named by path's last name that it
// is being locked for command: runs the installation's bin/zem with
// "message", "-d", the name, the text and "1", its output to /dev/null.
// 1 sent, 0 failed (printed).
int Infdbut_lock_db(const char *path, const char *command);
// dbu_lock and dbu_unlock by data-base name.
int Infdbut_lock(const char *name);
int Infdbut_unlock(int level);
// Writes "informix" (the family of these utilities) into buffer; buffer.
char *Infdbut_dbms_name(char *buffer);
// From file's position, the value of the first white-space-delimited word
// "key=value" into buffer: 1, or 0 at the end of the file (and for a value
// that does not fit).
int Infdbut_read_dbinfo_key(FILE *file, const char *key, char *buffer, int size);
// Sets ORACLE_HOME from dir/db/DBINFO and ORACLE_SID to sid: 1 or 0 (printed).
int Infdbut_set_oracle_env(const char *dir, const char *sid);
// Sets the password of the server account named by path's last name (a
// repository on PostgreSQL) to password (at most 64 characters): the server
// keeps a SCRAM-SHA-256 verifier, the trace shows it masked, and libpq's
// password file gets the new password for the server's host and port.
// Connects as the administrator account. 1 or 0 (printed).
int Infdbut_reset_oracle_password(const char *path, const char *password);
