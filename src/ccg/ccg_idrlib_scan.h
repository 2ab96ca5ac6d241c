// Workers of the idrlib rows of clocks and time texts, file status, directory
// scans, relative paths, keyword replacement, the host identifier and the
// runtime library's error number and texts.
#pragma once
#include "dval.h"

int Idrlib_get_time(void);
int Idrlib_get_time_ms(void);
const char *Idrlib_time2string(int time, const char *format);
int Idrlib_file_mtime(const char *path);
int Idrlib_file_atime(const char *path);
int Idrlib_file_size(const char *path);
int Idrlib_file_mode(const char *path);
const char *Idrlib_file_owner(const char *path);
const char *Idrlib_file_group(const char *path);
const char *Idrlib_file_info(const char *path);
void Idrlib_NFS_sync(const char *path);
const char *Idrlib_mapfilename(const char *path);
const char *Idrlib_rpath(const char *path, const char *base);
char **Idrlib_scan_dir(const char *dir, const char *pattern);
char **Idrlib_scan_dir_ext(const char *dir, const char *pattern);
char **Idrlib_lscan_dir_ext(const char *dir, const char *pattern);
const char *Idrlib_keyword_replace(const char *text, DVAL *table);
const char *Idrlib_host_id(void);
int Idrlib_get_errno(void);
const char *Idrlib_get_errtxt(int number);
