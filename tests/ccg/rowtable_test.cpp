// The module rows as a whole: every entry of the sixteen modules with its
// signature, transcribed once. Each row that exists must sit once in its
// module's table, and its handler must refuse another argument count (3900)
// and another type code at any position (3901) before its worker runs. Rows
// whose modules are still being built are named in kNotBuilt; a row that
// lands is removed from that list.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../idr/exec_fixture.h"
#include "ccalls.h"
#include "ccg.h"
#include "emi.h"

using namespace exectest;

namespace {

// One expected row, transcribed by hand and held against the built tables. The three strings are
// literals, so pointers into kRows stay good for the whole run and nothing here needs freeing.
struct RowSig {
    // Must be spelled, case included, as in kModules and as the part before the colon in the built
    // row's name.
    const char *module;
    // The name without its module. A handler reports this same text in the result's name, which
    // expect_refused compares.
    const char *entry;
    // Only words that word_code knows may stand here. An entry without arguments starts at the
    // arrow, as in "-> int"; several are split at commas.
    const char *signature;  // argument words, "->", the result word
};

// In the master table's module order; within a module in the order of the
// module's own listing.
const RowSig kRows[] = {
    {"idrio", "Idrio_print", "string -> void"},
    {"idrio", "Idrio_fopen", "string, string -> int"},
    {"idrio", "Idrio_fread", "int, int -> string"},
    {"idrio", "Idrio_fread_bin", "int, int -> binary"},
    {"idrio", "Idrio_set_NTFS_modtime", "string, int, int -> int"},
    {"idrio", "Idrio_echo_off", "int -> void"},
    {"idrio", "Idrio_fgets", "int -> string"},
    {"idrio", "Idrio_fgetsnb", "int -> string"},
    {"idrio", "Idrio_fgetpassword", "int -> string"},
    {"idrio", "Idrio_interrupt_fgetsnb", "-> void"},
    {"idrio", "Idrio_fwrite", "int, string -> int"},
    {"idrio", "Idrio_fwrite_bin", "int, binary -> int"},
    {"idrio", "Idrio_fputs", "int, string -> int"},
    {"idrio", "Idrio_fclose", "int -> int"},
    {"idrio", "Idrio_flush", "int -> int"},
    {"idrio", "Idrio_stdin", "-> int"},
    {"idrio", "Idrio_stdout", "-> int"},
    {"idrio", "Idrio_stderr", "-> int"},
    {"idrio", "Idrio_read_file", "string -> string"},
    {"idrio", "Idrio_read_file_bin", "string -> binary"},
    {"idrio", "Idrio_write_file", "string, string -> int"},
    {"idrio", "Idrio_write_file_bin", "string, binary -> int"},
    {"idrio", "Idrio_dump_data", "any, int -> void"},
    {"idrio", "Idrio_data_size", "any -> int"},
    {"idrio", "Idrio_log_message", "int, string -> void"},
    {"idrio", "Idrio_checksum", "string -> int"},
    {"idrio", "Idrio_set_stdout_bin", "-> int"},
    {"idrio", "Idrio_scan_bnry", "binary, binary, int -> int"},
    {"idrio", "Idrio_fileName_hash", "string -> int"},
    {"idrio", "Idrio_set_personal_logfile", "string -> void"},
    {"idrlib", "Idrlib_exec_cmd", "string -> string"},
    {"idrlib", "Idrlib_exec_sync", "string, string[] -> string"},
    {"idrlib", "Idrlib_exec_system", "string -> int"},
    {"idrlib", "Idrlib_exec_system_hide", "string -> int"},
    {"idrlib", "Idrlib_exec_system2", "string -> int"},
    {"idrlib", "Idrlib_exec_async", "string, string[], string, string -> int"},
    {"idrlib", "Idrlib_exec_async_append", "string, string[], string, string -> int"},
    {"idrlib", "Idrlib_exec_async_hide", "string, string[], string, string -> int"},
    {"idrlib", "Idrlib_exec_async_ex", "string, string[], string, string, string[] -> int"},
    {"idrlib", "Idrlib_exec_async_str", "string, string, string -> int"},
    {"idrlib", "Idrlib_exec_serial", "string, string[], string, string -> int"},
    {"idrlib", "Idrlib_exec_serial_append", "string, string[], string, string -> int"},
    {"idrlib", "Idrlib_open_pipe", "string, int -> int"},
    {"idrlib", "Idrlib_put_pipe", "string, int -> void"},
    {"idrlib", "Idrlib_get_pipe", "int, int -> string"},
    {"idrlib", "Idrlib_pipe_out_stream", "int, string -> int"},
    {"idrlib", "Idrlib_pipe_eof", "int -> int"},
    {"idrlib", "Idrlib_close_pipe", "int -> int"},
    {"idrlib", "Idrlib_exec_cmd_input", "string, string -> string"},
    {"idrlib", "Idrlib_exec_pipe", "string, string -> int"},
    {"idrlib", "Idrlib_get_time", "-> int"},
    {"idrlib", "Idrlib_get_time_ms", "-> int"},
    {"idrlib", "Idrlib_time2string", "int, string -> string"},
    {"idrlib", "Idrlib_string2time", "string -> int"},
    {"idrlib", "Idrlib_dtptest", "string[] -> string"},
    {"idrlib", "Idrlib_file_mtime", "string -> int"},
    {"idrlib", "Idrlib_file_atime", "string -> int"},
    {"idrlib", "Idrlib_file_size", "string -> int"},
    {"idrlib", "Idrlib_file_mode", "string -> int"},
    {"idrlib", "Idrlib_file_owner", "string -> string"},
    {"idrlib", "Idrlib_file_group", "string -> string"},
    {"idrlib", "Idrlib_file_info", "string -> string"},
    {"idrlib", "Idrlib_is_local_file", "string -> int"},
    {"idrlib", "Idrlib_NFS_sync", "string -> void"},
    {"idrlib", "Idrlib_mapfilename", "string -> string"},
    {"idrlib", "Idrlib_rpath", "string, string -> string"},
    {"idrlib", "Idrlib_scan_dir", "string, string -> string[]"},
    {"idrlib", "Idrlib_scan_dir_ext", "string, string -> string[]"},
    {"idrlib", "Idrlib_lscan_dir_ext", "string, string -> string[]"},
    {"idrlib", "Idrlib_comp_rules", "string[] -> int"},
    {"idrlib", "Idrlib_del_rules", "int -> void"},
    {"idrlib", "Idrlib_start_scan", "int, string -> int"},
    {"idrlib", "Idrlib_end_scan", "int -> void"},
    {"idrlib", "Idrlib_next_token", "int -> string"},
    {"idrlib", "Idrlib_token_text", "int -> string"},
    {"idrlib", "Idrlib_keyword_replace", "string, any -> string"},
    {"idrlib", "Idrlib_host_id", "-> string"},
    {"idrlib", "Idrlib_create_signed_message", "string, string -> string"},
    {"idrlib", "Idrlib_read_signed_message", "string, string, int -> string"},
    {"idrlib", "Idrlib_get_errno", "-> int"},
    {"idrlib", "Idrlib_get_errtxt", "int -> string"},
    {"idrlib", "Idrlib_get_libraries", "-> string[]"},
    {"idrlib", "Idrlib_get_modules", "-> string[]"},
    {"idrlib", "Idrlib_have_library", "string -> int"},
    {"idrlib", "Idrlib_have_module", "string -> int"},
    {"idrlib", "Idrlib_have_function", "string, string -> int"},
    {"idrlib", "Idrlib_function_form", "string, string -> string"},
    {"idrlib", "Idrlib_add_slib", "string -> int"},
    {"idrlib", "Idrlib_add_idslib", "string -> int"},
    {"idrlib", "Idrlib_start_dump", "-> void"},
    {"idrlib", "Idrlib_stop_dump", "-> void"},
    {"idrlib", "Idrlib_dump_is_set", "-> int"},
    {"idrlib", "Idrlib_start_trace", "-> void"},
    {"idrlib", "Idrlib_stop_trace", "-> void"},
    {"idrlib", "Idrlib_trace_is_set", "-> int"},
    {"idrlib", "Idrlib_start_ftrace", "string -> int"},
    {"idrlib", "Idrlib_stop_ftrace", "string -> int"},
    {"idrlib", "Idrlib_ftrace_is_set", "string -> int"},
    {"idrlib", "Idrlib_traced_funcs", "-> string[]"},
    {"idrlib", "Idrlib_set_trace_length", "int -> void"},
    {"idrlib", "Idrlib_get_trace_length", "-> int"},
    {"idrlib", "Idrlib_start_profile", "int -> void"},
    {"idrlib", "Idrlib_stop_profile", "-> void"},
    {"idrlib", "Idrlib_clear_profile", "-> void"},
    {"idrlib", "Idrlib_dump_profile", "int, int -> void"},
    {"idrlib", "Idrlib_mtx_dump", "int, string -> int"},
    {"idrlib", "Idrlib_trace_abort", "-> void"},
    {"idrlib", "Idrlib_set_verbose", "int -> void"},
    {"idrlib", "Idrlib_signal_notify", "int, string, string -> void"},
    {"idrlib", "Idrlib_process_notify", "int, string, string -> void"},
    {"idrlib", "Idrlib_C_job_monitor", "int, any, any -> void"},
    {"clib", "Clib_exit", "int -> void"},
    {"clib", "Clib_getcwd", "-> string"},
    {"clib", "Clib_getenv", "string -> string"},
    {"clib", "Clib_inenv", "string -> int"},
    {"clib", "Clib_putenv", "string -> void"},
    {"clib", "Clib_getlogin", "-> string"},
    {"clib", "Clib_getosuser", "-> string"},
    {"clib", "Clib_getpw", "int -> string"},
    {"clib", "Clib_mktemp", "string -> string"},
    {"clib", "Clib_sleep", "int -> void"},
    {"clib", "Clib_system", "string -> int"},
    {"emi", "Emi_push", "int, string, int, int, int, string, string, string -> void"},
    {"emi", "Emi_append", "int, int, string, int, int, int, string, string, string -> void"},
    {"emi", "Emi_gettop", "int -> string"},
    {"emi", "Emi_pop", "int -> int"},
    {"emi", "Emi_top", "int -> int"},
    {"emi", "Emi_empty", "int -> int"},
    {"emi", "Emi_clear", "int -> void"},
    {"emi", "Emi_get", "int, string, string, string -> string"},
    {"emi", "Emi_topsev", "int -> int"},
    {"emi", "Emi_flush", "int -> int"},
    {"rfc", "Irfc_event_loop", "int -> int"},
    {"rfc", "Irfc_call_by_name", "string, string, string, any, any -> int"},
    {"rfc", "Irfc_call_by_name2", "string, string, string, any, int -> string"},
    {"rfc", "Irfc_call_by_name2_with_priv", "string, string, string, any, int, int -> string"},
    {"rfc", "Irfc_caller_addr", "-> string"},
    {"rfc", "Irfc_set_caller", "string -> void"},
    {"rfc", "Irfc_master_addr", "-> string"},
    {"rfc", "Irfc_set_master", "string -> void"},
    {"rfc", "Irfc_self_addr", "-> string"},
    {"rfc", "Irfc_set_perm_role", "string -> void"},
    {"rfc", "Irfc_set_perm_user", "string -> void"},
    {"rfc", "Irfc_host_name", "-> string"},
    {"rfc", "Irfc_host_addr", "-> string"},
    {"rfc", "Irfc_host_unalias", "string -> string"},
    {"rfc", "Irfc_listen", "int, string -> int"},
    {"rfc", "Irfc_rfc_connect", "string, string -> int"},
    {"rfc", "Irfc_rfc_connect_esd_engine", "string, string, string, string, string, string, string -> int"},
    {"rfc", "Irfc_rfc_terminate_esd", "string -> int"},
    {"rfc", "Irfc_rfc_send_ESD_engine_failed_msg", "int, string -> int"},
    {"rfc", "Irfc_rfc_init", "int, int, int -> int"},
    {"rfc", "Irfc_rfc_init1", "string, int, int -> int"},
    {"rfc", "Irfc_rfc_connected", "string -> int"},
    {"rfc", "Irfc_rfc_free_conn", "string -> int"},
    {"rfc", "Irfc_rfc_free_all_conns", "-> void"},
    {"rfc", "Irfc_set_timestamp", "string, string, int -> void"},
    {"rfc", "Irfc_unset_timestamp", "-> void"},
    {"rfc", "Irfc_set_timeout", "int -> int"},
    {"rfc", "Irfc_get_timeout", "-> int"},
    {"rfc", "Irfc_hostaddr_from_name", "string -> string"},
    {"rfc", "Irfc_get_addr_port", "string -> int"},
    {"rfc", "Irfc_addrs_equal", "string, string -> int"},
    {"rfc", "Irfc_zemrc_write_password", "string, string -> int"},
    {"rfc", "Irfc_get_active_privilege", "-> int"},
    {"rfc", "Irfc_set_Rfc_dump", "int -> int"},
    {"unix", "Unix_utime", "string, int, int -> int"},
    {"unix", "Unix_chdir", "string -> int"},
    {"unix", "Unix_chmod", "string, int -> int"},
    {"unix", "Unix_chgrp", "string, int -> int"},
    {"unix", "Unix_getpid", "-> int"},
    {"unix", "Unix_getuid", "-> int"},
    {"unix", "Unix_geteuid", "-> int"},
    {"unix", "Unix_groupid", "string -> int"},
    {"unix", "Unix_ingroup", "string -> int"},
    {"unix", "Unix_whoami", "-> string"},
    {"unix", "Unix_kill", "int, int -> int"},
    {"unix", "Unix_mkdir", "string, int -> int"},
    {"unix", "Unix_close", "int -> int"},
    {"unix", "Unix_open", "string, int, int -> int"},
    {"unix", "Unix_read", "int, int -> string"},
    {"unix", "Unix_write", "int, string -> int"},
    {"unix", "Unix_rename", "string, string -> int"},
    {"unix", "Unix_rmdir", "string -> int"},
    {"unix", "Unix_symlink", "string, string -> int"},
    {"unix", "Unix_unlink", "string -> int"},
    {"unix", "Unix_link", "string, string -> int"},
    {"unix", "Unix_access", "string, int -> int"},
    {"unix", "Unix_readlink", "string -> string"},
    {"unix", "Unix_get_fd_max", "-> int"},
    {"unix", "Unix_set_fd_limit", "int -> int"},
    {"unix", "Unix_ruserok", "string, int, string, string -> int"},
    {"unix", "Unix_lstat", "string -> int"},
    {"unix", "Unix_switch_files", "string, string, string, int -> int"},
    {"options", "Get_option", "string -> string"},
    {"options", "Opt_set_tty_mode", "int -> void"},
    {"options", "Opt_in_tty_mode", "-> int"},
    {"options", "Dflt_get_value", "string, string -> string"},
    {"options", "Dflt_set_value", "string, string -> int"},
    {"options", "Dflt_save", "string -> int"},
    {"options", "Dflt_load", "string -> int"},
    {"FileSys", "Fs_MakeDirSecure", "string, int -> int"},
    {"FileSys", "Fs_MakeFileSecure", "string, int -> int"},
    {"FileSys", "Fs_MakeUnsecure", "string -> int"},
    {"FileSys", "Fs_IsDirSecure", "string, int -> int"},
    {"FileSys", "Fs_IsFileSecure", "string, int -> int"},
    {"FileSys", "Fs_mksecuredir", "string, int -> int"},
    {"FileSys", "Fs_IsNTFS", "string -> int"},
    {"Path", "Path_Ccall_Destroy", "string -> int"},
    {"Path", "Path_Ccall_IsThere", "string -> int"},
    {"Path", "Path_Ccall_GetType", "string -> int"},
    {"Path", "Path_Ccall_GetTypeL", "string -> int"},
    {"Path", "Path_Ccall_IsAbsolute", "string -> int"},
    {"Path", "Path_Ccall_IsUNC", "string -> int"},
    {"Path", "Path_Ccall_IsRoot", "string -> int"},
    {"Path", "Path_Ccall_IsFile", "string -> int"},
    {"Path", "Path_Ccall_IsDir", "string -> int"},
    {"Path", "Path_Ccall_IsLink", "string -> int"},
    {"Path", "Path_Ccall_IsReadable", "string -> int"},
    {"Path", "Path_Ccall_IsWritable", "string -> int"},
    {"Path", "Path_Ccall_IsExecutable", "string -> int"},
    {"Path", "Path_Ccall_GetTimeAccess", "string -> int"},
    {"Path", "Path_Ccall_GetTimeModify", "string -> int"},
    {"Path", "Path_Ccall_GetTimeCreate", "string -> int"},
    {"Path", "Path_Ccall_IsSeparated", "string -> int"},
    {"Path", "Path_Ccall_IsHidden", "string -> int"},
    {"Path", "Path_Ccall_MakeHidden", "string -> int"},
    {"Path", "Path_Ccall_GetOwner", "string -> string"},
    {"Path", "Path_Ccall_Normalize", "string -> string"},
    {"Path", "Path_Ccall_MakeLcd", "string -> string"},
    {"Path", "Path_Ccall_MakeAbsolute", "string -> string"},
    {"Path", "Path_Ccall_RemoveNameLast", "string -> string"},
    {"Path", "Path_Ccall_RemoveNameFirst", "string -> string"},
    {"Path", "Path_Ccall_GetNameLast", "string -> string"},
    {"Path", "Path_Ccall_GetNameFirst", "string -> string"},
    {"Path", "Path_Ccall_GetHome", "string -> string"},
    {"Path", "Path_Ccall_MakeUnique", "string -> string"},
    {"Path", "Path_Ccall_GetTempUniquePrefix", "string -> string"},
    {"Path", "Path_Ccall_Expand", "string -> string"},
    {"Path", "Path_Ccall_GetAlternate", "string -> string"},
    {"Path", "Path_Ccall_Create", "string, int -> int"},
    {"Path", "Path_Ccall_Delete", "string, int -> int"},
    {"Path", "Path_Ccall_SetTimeAccess", "string, int -> int"},
    {"Path", "Path_Ccall_SetTimeModify", "string, int -> int"},
    {"Path", "Path_Ccall_IsIdentical", "string, string -> int"},
    {"Path", "Path_Ccall_IsEquivalent", "string, string -> int"},
    {"Path", "Path_Ccall_IsSubpath", "string, string -> int"},
    {"Path", "Path_Ccall_AddName", "string, string -> string"},
    {"Path", "Path_Ccall_GetSubpath", "string, string -> string"},
    {"Path", "Path_Ccall_SetTime", "string, int, int -> int"},
    {"Path", "Path_Ccall_GetSeparator", "-> string"},
    {"Path", "Path_Ccall_GetCurrent", "-> string"},
    {"Path", "Path_Ccall_GetTemp", "-> string"},
    {"Path", "Path_Ccall_GetTempUnique", "-> string"},
    {"Path", "Path_Ccall_GetNull", "-> string"},
    {"Path", "Path_Ccall_PushCurrent", "-> int"},
    {"Path", "Path_Ccall_PopCurrent", "-> int"},
    {"Path", "Path_Ccall_Pop", "-> int"},
    {"Path", "Path_Ccall_SaveCurrent", "-> int"},
    {"Path", "Path_Ccall_GetCaseMode", "-> int"},
    {"Path", "Path_Ccall_RestoreCurrent", "int -> int"},
    {"Path", "Path_Ccall_Free", "int -> int"},
    {"Path", "Path_Ccall_SetCaseMode", "int -> int"},
    {"Env", "Env_Ccall_Unset", "string -> int"},
    {"Env", "Env_Ccall_Set", "string, string -> int"},
    {"Env", "Env_Ccall_SetTraditional", "string -> int"},
    {"Env", "Env_Ccall_Get", "string -> string"},
    {"Env", "Env_Ccall_GetFirst", "-> string"},
    {"Env", "Env_Ccall_GetNext", "-> string"},
    {"Env", "Env_Ccall_PrependPath", "string, string -> string"},
    {"Env", "Env_Ccall_PostpendPath", "string, string -> string"},
    {"Env", "Env_Ccall_GetPathFirst", "string -> string"},
    {"Env", "Env_Ccall_GetPathNext", "-> string"},
    {"Env", "Env_Ccall_GetOs", "-> int"},
    {"Env", "Env_Ccall_GetOsSpecific", "-> int"},
    {"Env", "Env_Ccall_GetOsVersionMajor", "-> int"},
    {"Env", "Env_Ccall_GetOsVersionMinor", "-> int"},
    {"Env", "Env_Ccall_Expand", "string -> string"},
    {"Net", "Net_Ccall_AddEncodedPassword", "string -> int"},
    {"Net", "Net_Ccall_GetEncodedPassword", "int -> string"},
    {"Net", "Net_Ccall_GetPort", "string, string -> int"},
    {"pref", "pref_Ccall_Write", "string -> int"},
    {"pref", "pref_Ccall_IsThere", "string, string -> int"},
    {"pref", "pref_Ccall_GetType", "string, string -> int"},
    {"pref", "pref_Ccall_Get", "string, string -> string"},
    {"pref", "pref_Ccall_GetOffset", "string, int -> string"},
    {"pref", "pref_Ccall_GetOffsetName", "string, int -> string"},
    {"pref", "pref_Ccall_GetOffsetValue", "string, int -> string"},
    {"pref", "pref_Ccall_GetInteger", "string, string -> int"},
    {"pref", "pref_Ccall_GetBoolean", "string, string -> int"},
    {"pref", "pref_Ccall_Set", "string, string, string, int -> int"},
    {"pref", "pref_Ccall_SetInteger", "string, string, int, int -> int"},
    {"pref", "pref_Ccall_SetBoolean", "string, string, int, int -> int"},
    {"prod", "prod_Ccall_GetHome", "-> string"},
    {"prod", "prod_Ccall_GetModeTty", "-> int"},
    {"prod", "prod_Ccall_SetModeTty", "int -> void"},
    {"prod", "prod_Ccall_GetVersion", "int -> string"},
    {"prod", "prod_Ccall_GetProductName", "-> string"},
    {"prod", "prod_Ccall_GetBuildnum", "int -> string"},
    {"prod", "prod_Ccall_GetReleaseInfoForPrint", "-> string"},
    {"prod", "prod_Ccall_GetCopyrightInfoForPrint", "-> string"},
    {"prod", "prod_Ccall_GetRestrictedInfoForPrint", "-> string"},
    {"prod", "prod_Ccall_GetAdminUserName", "-> string"},
    {"prod", "prod_Ccall_GetQualifiedAdminUserName", "-> string"},
    {"prod", "prod_Ccall_GetChangeUserName", "-> string"},
    {"prod", "prod_Ccall_SaveChangeUserInfo", "string, string -> int"},
    {"prod", "prod_Ccall_ClearChangeUserInfo", "-> void"},
    {"res", "res_Ccall_CheckEss", "string -> int"},
    {"dbi", "Dbi_init", "string -> int"},
    {"dbi", "Dbi_open", "string -> int"},
    {"dbi", "Dbi_close", "-> int"},
    {"dbi", "Dbi_cancel_tx", "int -> int"},
    {"dbi", "Dbi_commit_tx", "int -> int"},
    {"dbi", "Dbi_start_tx", "-> int"},
    {"dbi", "Dbi_query_cvs", "string -> int[]"},
    {"dbi", "Dbi_query_subprojs", "int -> int[]"},
    {"dbi", "Dbi_cache_cvs", "int[] -> int"},
    {"dbi", "Dbi_query_relationships", "int, int, string -> string[]"},
    {"dbi", "Dbi_platform", "-> string"},
    {"dbi", "Dbi_uncache", "-> void"},
    {"dbi", "Dbi_version", "-> string"},
    {"dbi", "Dbi_set_perm_cache_mode", "int -> void"},
    {"dbi", "Dbi_get_perm_cache", "-> string[]"},
    {"dbi", "Dbi_set_perm_cache", "string[] -> int"},
    {"dbi", "Dbi_db_perm_cache_state", "-> int"},
    {"dbi", "Dbi_set_db_perm_cache_state", "int -> int"},
    {"dbi", "Dbi_pts_browse_query", "string, string, string -> string[]"},
    {"dbi", "Dbi_valid_cv_partname", "string, string -> int"},
    {"dbi", "Dbi_valid_cv_partname_quiet", "string, string -> int"},
    {"dbi", "Dbi_valid_attr_name", "string -> int"},
    {"dbi", "Dbi_bsites_by_cvtype", "string -> int[]"},
    {"dbi", "Dbi_children_bindtime_ary", "int, int -> string[]"},
    {"dbi", "Dbi_children_bs_count_ary", "int, int -> int[]"},
    {"dbi", "Dbi_get_project_member_info", "int, string, string[], string[], string[] -> string[]"},
    {"dbi", "Dbi_get_project_member_info_bs", "int, string, string[], string[], string[] -> string[]"},
    {"dbi", "Dbi_get_project_cachefile_info", "int -> string[]"},
    {"dbi", "Dbi_get_uniq_projnames", "string, string -> string[]"},
    {"dbi", "Dbi_get_uniq_versions", "string, string, string, string, string -> string[]"},
    {"dbi", "Dbi_get_max_instance", "string, string, string -> int"},
    {"dbi", "Dbi_child_by_name", "int, int, string -> int"},
    {"dbi", "Dbi_bsites_bindings_attrs_query", "int, int, string[] -> int"},
    {"dbi", "Dbi_bsites_bindings_attrs_getcvs", "-> int[]"},
    {"dbi", "Dbi_bsites_bindings_attrs_getbsites", "-> int[]"},
    {"dbi", "Dbi_bsites_bindings_attrs_getattrs", "-> string[]"},
    {"dbi", "Dbi_get_release_id", "string -> int"},
    {"dbi", "Dbi_get_idr_key", "string, string -> int"},
    {"dbi", "Dbi_get_max_idrkeys", "-> int"},
    {"dbi", "Dbi_get_idr_key_name", "int -> string"},
    {"dbi", "Dbi_set_local_dbid", "string -> int"},
    {"acs", "Acs_chk_access", "int, int -> int"},
    {"acs", "Acs_chk_role", "string -> int"},
    {"acs", "Acs_chk_secur", "string, int, string[], string[] -> int"},
    {"acs", "Acs_chk_tran", "int, string -> int"},
    {"acs", "Acs_enable", "int -> void"},
    {"acs", "Acs_init_access", "string[], int[], int, string[], int[], int[], int -> int"},
    {"acs", "Acs_init_secur", "int -> int"},
    {"acs", "Acs_int_to_status", "int -> string"},
    {"acs", "Acs_status_to_int", "string -> int"},
    {"acs", "Acs_token_cleanup", "-> void"},
    {"acs", "Acs_token_get", "-> int"},
    {"acs", "Acs_token_init", "string -> int"},
    {"acs", "Acs_token_text", "-> string"},
    {"acs", "Acs_get_privileges_by_role", "string -> int"},
};

// Rows not built yet.
const std::vector<std::string> kNotBuilt = {};

// Modules whose rows must also keep the listing's order inside their table.
const char *const kOrdered[] = {"dbi", "acs"};

// The position is the index into ccg_master_table, so the order counts: the rows found in table k
// must belong to kModules[k]. A table added to the master table needs its name here at the same
// place, and the literal 16 in the tests changed with it.
const char *const kModules[] = {"idrio", "idrlib", "clib", "emi",  "rfc",  "unix", "options", "FileSys",
                                "Path",  "Env",    "Net",  "pref", "prod", "res",  "dbi",     "acs"};

// Turns one signature word into its type code. The match is exact, so stray blanks or another case
// give -1, which parse_sig passes on as its failure mark. CCT_FLOAT has no word here: no listed
// row can take or return it, yet it still serves as a wrong code in the refusal test.
int word_code(const std::string &w) {
    static const std::map<std::string, int> codes = {
        {"void", CCT_NONE},      {"int", CCT_INT},           {"string", CCT_STRING}, {"binary", CCT_BINARY},
        {"int[]", CCT_INTARRAY}, {"string[]", CCT_STRARRAY}, {"any", CCT_DVAL},
    };
    // Looked up with find because the map is const and an unknown word has to be told apart from a
    // known one.
    auto it = codes.find(w);
    return it == codes.end() ? -1 : it->second;
}

// A parsed signature. Judge it by result before trusting args, since a failed parse may leave the
// arguments read so far in place.
struct Sig {
    std::vector<int> args;
    // Stays -1 on each early return of parse_sig, so a bad argument word shows up here just as a
    // bad result word does.
    int result = -1;
};

// "string, int -> string[]" as codes; result -1 when a word is unknown.
Sig parse_sig(const std::string &text) {
    // Takes the text apart at the arrow: the words on the left are split at commas and trimmed,
    // the rest is the result. For "string, int -> string[]" args becomes CCT_STRING, CCT_INT and
    // result CCT_STRARRAY.
    Sig s;
    size_t arrow = text.find("->");
    if (arrow == std::string::npos) return s;
    // Only the text before the arrow goes into the stream. For "-> int" that is an empty string,
    // the first getline fails and args stays empty.
    std::stringstream in(text.substr(0, arrow));
    std::string w;
    while (std::getline(in, w, ',')) {
        // The words after a comma carry a leading blank and the last one a trailing blank. In "
        // int " b is 1 and e is 3, so the three characters "int" are looked up.
        size_t b = w.find_first_not_of(' '), e = w.find_last_not_of(' ');
        // A piece made of blanks only, as the left side of " -> int" would be, counts as no
        // argument.
        if (b == std::string::npos) continue;
        int c = word_code(w.substr(b, e - b + 1));
        // Leaves with result still -1; the arguments before the unknown word remain in args.
        if (c < 0) return s;
        s.args.push_back(c);
    }
    // Skips the two characters of the arrow itself.
    std::string r = text.substr(arrow + 2);
    // Only leading blanks go; a trailing blank stays and makes the word unknown. When nothing but
    // blanks follows the arrow, the position is npos, the whole string is erased and the lookup of
    // "" gives -1.
    r.erase(0, r.find_first_not_of(' '));
    s.result = word_code(r);
    return s;
}

// Puts the generated tables in force for one test and indexes the transcription by the full row
// name. GoogleTest builds a new fixture object for each test, so sigs and not_built are filled
// afresh and no test sees another's changes.
struct RowTableTest : ExecTest {
    // The master table that was in force before the test; kept only to be put back.
    const CCALL_ROW *const *saved = nullptr;
    // The key has the same form as the name of a built row, so a row's name can be looked up as it
    // stands. The values point into kRows.
    std::map<std::string, const RowSig *> sigs;  // "module:entry" -> row
    // Full "module:entry" names from kNotBuilt, held as a set for the lookups in the tests.
    std::set<std::string> not_built;
    void SetUp() override {
        ExecTest::SetUp();
        // Has to be read before ccg_install, or TearDown would have nothing earlier to put back.
        saved = ccalls_get_master_table();
        ccg_install();
        // A name listed twice overwrites its first pointer, which leaves sigs smaller than kRows;
        // TranscriptionIsWhole relies on that to find duplicates.
        for (const RowSig &r : kRows) sigs[std::string(r.module) + ":" + r.entry] = &r;
        for (const std::string &n : kNotBuilt) not_built.insert(n);
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the earlier table is back before the base fixture
        // takes itself down.
        ccalls_set_master_table(saved);
        ExecTest::TearDown();
    }
};

// Checks the transcription alone, without looking at a built table. The other two tests measure
// the tables by this list, so a slip in it should be reported here as a slip in the list.
TEST_F(RowTableTest, TranscriptionIsWhole) {
    // The total is the sum of the per-module counts below: 30 + 81 + 11 + 10 + 34 + 28 + 7 + 7 +
    // 55 + 15 + 3 + 12 + 14 + 1 + 41 + 14 = 363. Adding a row means changing both totals here and
    // its module's count.
    EXPECT_EQ(std::size(kRows), 363u);
    // One duplicate name would give 362 keys for 363 rows.
    EXPECT_EQ(sigs.size(), 363u) << "an entry is listed twice";
    std::map<std::string, int> per_module;
    for (const RowSig &r : kRows) {
        per_module[r.module]++;
        Sig s = parse_sig(r.signature);
        // Catches a misspelt argument word as well as a bad result word, because parse_sig leaves
        // result at -1 for both.
        EXPECT_GE(s.result, 0) << r.entry << ": " << r.signature;
        // The arrays in expect_refused have CCALLS_MAX_ARGS + 1 slots. This limit is what leaves
        // room there for the call with one argument too many.
        EXPECT_LE(s.args.size(), (size_t)CCALLS_MAX_ARGS) << r.entry;
    }
    // Counts per module catch what the total cannot: an entry filed under the wrong module keeps
    // the sum at 363 but shifts two of these numbers.
    const std::map<std::string, int> counts = {
        {"idrio", 30},  {"idrlib", 81}, {"clib", 11}, {"emi", 10}, {"rfc", 34}, {"unix", 28},
        {"options", 7}, {"FileSys", 7}, {"Path", 55}, {"Env", 15}, {"Net", 3},  {"pref", 12},
        {"prod", 14},   {"res", 1},     {"dbi", 41},  {"acs", 14},
    };
    // Comparing whole maps also fails on a module name that is not among the sixteen, for instance
    // one with a typing error.
    EXPECT_EQ(per_module, counts);
    // A misspelt name in the pending list would excuse no row and go unnoticed otherwise. With the
    // list empty the loop does nothing.
    for (const std::string &n : not_built) EXPECT_TRUE(sigs.count(n)) << "not a row: " << n;
}

// Every row of the tables is a listed row, once, in its own module's table;
// every listed row is there unless it is named as not built.
TEST_F(RowTableTest, EveryRowOnceInItsModule) {
    // Kept across the tables and not per table, so a row that sits in two modules is reported as
    // well as one repeated within a single module.
    std::set<std::string> found;
    // Declared outside the loop because the number of tables passed is checked after it.
    int k = 0;
    // The master table ends with a null pointer.
    for (; ccg_master_table[k]; k++) {
        // Fatal on purpose: a seventeenth table would make kModules[k] read past its end.
        ASSERT_LT(k, 16);
        // The names of this table in the order they stand, gathered for the comparison with the
        // listing.
        std::vector<std::string> order;
        // A row with a null name ends each module's table.
        for (const CCALL_ROW *r = ccg_master_table[k]; r->name; r++) {
            auto it = sigs.find(r->name);
            if (it == sigs.end()) {
                ADD_FAILURE() << "row not in the listing: " << r->name;
                // There is no entry to compare with, and it must not be dereferenced at end(). The
                // failure is not fatal, so the remaining rows are still checked.
                continue;
            }
            // Compares the text, since the two module names are separate literals whose addresses
            // need not agree.
            EXPECT_STREQ(it->second->module, kModules[k]) << r->name;
            // insert reports false in second when the name was already there, that is, at its
            // second appearance.
            EXPECT_TRUE(found.insert(r->name).second) << "twice: " << r->name;
            // Keeps the pending list honest: a row may not be built and excused at once, so
            // landing a row means deleting its name from kNotBuilt.
            EXPECT_FALSE(not_built.count(r->name)) << "built, remove it from kNotBuilt: " << r->name;
            // Rows missing from the listing never get here, so they are reported once above and do
            // not upset the order check with their own names.
            order.push_back(r->name);
        }
        // Does its work only when the current table is one named in kOrdered; the rows of the
        // other modules may stand in any order.
        for (const char *m : kOrdered) {
            if (strcmp(m, kModules[k]) != 0) continue;
            // The expected sequence: the module's entries as kRows has them, with the pending ones
            // left out. While rows are still missing, those already built must therefore keep
            // their relative order.
            std::vector<std::string> listed;
            for (const RowSig &r : kRows)
                if (strcmp(r.module, m) == 0 && !not_built.count(std::string(m) + ":" + r.entry))
                    listed.push_back(std::string(m) + ":" + r.entry);
            // Equality of the vectors needs the same length as well as the same order, so a
            // missing or doubled row shows here too.
            EXPECT_EQ(order, listed) << m << " rows out of order";
        }
    }
    // Completes the check in the loop: more than sixteen tables stop there, fewer are caught here.
    EXPECT_EQ(k, 16);
    // The opposite direction to the loop above. That one finds rows the listing lacks, this one
    // finds listed rows that no table holds.
    for (const RowSig &r : kRows) {
        std::string n = std::string(r.module) + ":" + r.entry;
        if (!not_built.count(n)) {
            EXPECT_TRUE(found.count(n)) << "missing row: " << n;
        }
    }
}

// Safe words for each code, so that a handler that wrongly ran its worker
// hands it empty values rather than garbage.
struct ArgWords {
    // The members are the storage behind the pointers that word hands out, so the object must
    // outlive the handler call that uses them. An empty string stands for text, not a null
    // pointer.
    const char *text = "";
    int ints[1] = {0};
    char *strs[1] = {nullptr};
    bnry bin = {};
    DVAL cell = {};
    // Gives the argument word for one code. Strings, binaries, arrays and cells travel as an
    // address cast to intptr_t; the other codes carry a plain 0. The cases are chosen by the code
    // being passed, not by the one the row expects, so code and word agree even in a wrong call.
    intptr_t word(int code) {
        switch (code) {
            case CCT_STRING:
                return (intptr_t)text;
            case CCT_BINARY:
                return (intptr_t)&bin;
            case CCT_INTARRAY:
                return (intptr_t)ints;
            case CCT_STRARRAY:
                return (intptr_t)strs;
            case CCT_DVAL:
                return (intptr_t)&cell;
            // Covers CCT_NONE, CCT_INT and CCT_FLOAT, for which there is nothing to point to.
            default:
                return 0;
        }
    }
};

// The codes tried at each argument position. One of the eight is the right one there and is
// skipped, which leaves seven wrong calls per position. A code missing from this array is never
// tried.
const int kAllCodes[] = {CCT_NONE,   CCT_INT,      CCT_FLOAT,    CCT_STRING,
                         CCT_BINARY, CCT_INTARRAY, CCT_STRARRAY, CCT_DVAL};

// Calls the handler with the given codes; expects a refusal with exactly the
// one message and no result, naming the entry.
void expect_refused(const CCALL_ROW &row, const std::vector<int> &codes, int msg, const std::string &what) {
    // Lives to the end of this function, and so past the handler call that receives its addresses.
    ArgWords w;
    // One slot more than a row may have, for the call with an extra argument. A caller may pass at
    // most CCALLS_MAX_ARGS + 1 codes; nothing here checks it.
    int types[CCALLS_MAX_ARGS + 1] = {};
    intptr_t vals[CCALLS_MAX_ARGS + 1] = {};
    for (size_t i = 0; i < codes.size(); i++) {
        types[i] = codes[i];
        vals[i] = w.word(codes[i]);
    }
    // Fresh for each call, so what an earlier handler left behind cannot satisfy the checks below.
    ccall_result res = {nullptr, 0, 0, MTXID_BAD};
    // The part after the colon: "dbi:Dbi_init" gives "Dbi_init". A name without a colon would make
    // strchr return null, but the test only passes rows found in sigs, whose keys all have one.
    std::string entry = strchr(row.name, ':') + 1;
    // The handler returns 0 for a refused call.
    EXPECT_EQ(row.handler(&res, (int)codes.size(), types, vals), 0) << row.name << " " << what;
    EXPECT_EQ(res.type, 0) << row.name << " " << what;
    // Fatal because the next line reads the name as a string. Inside a helper it leaves only the
    // helper; the calling test goes on with its next call.
    ASSERT_NE(res.name, nullptr) << row.name;
    EXPECT_EQ(entry, res.name);
    // The whole list is compared, so no message, a second message or a different number each fail.
    EXPECT_EQ(take_msgs(), std::vector<int>{msg}) << row.name << " " << what;
}

// Makes one mistake per call, so that a refusal can have only one cause. A row with n arguments
// gets one call with an argument too many, one with an argument too few when n is above 0, and 7n
// calls with a wrong code. For "string, int -> int" that is 1 + 1 + 14 = 16 calls; for "-> int" it
// is one.
TEST_F(RowTableTest, HandlersRefuseWrongCountsAndCodesBeforeTheWorker) {
    // Guards against a test that passes because it looked at too few rows.
    int checked = 0;
    for (int k = 0; ccg_master_table[k]; k++) {
        for (const CCALL_ROW *r = ccg_master_table[k]; r->name; r++) {
            auto it = sigs.find(r->name);
            if (it == sigs.end()) continue;  // reported by EveryRowOnceInItsModule
            Sig s = parse_sig(it->second->signature);
            std::vector<int> more = s.args;
            // The codes before it are all right, so only the count is wrong. For a row without
            // arguments this is its one refused call.
            more.push_back(CCT_INT);
            expect_refused(*r, more, EMI_CCALL_ARG_COUNT, "one argument more");
            // A row without arguments cannot be called with fewer.
            if (!s.args.empty()) {
                // Drops the last argument and keeps the others right; a row with one argument is
                // called with none.
                std::vector<int> fewer(s.args.begin(), s.args.end() - 1);
                expect_refused(*r, fewer, EMI_CCALL_ARG_COUNT, "one argument less");
            }
            for (size_t i = 0; i < s.args.size(); i++) {
                for (int c : kAllCodes) {
                    // The right code would make the call valid and the worker would run, with
                    // whatever effect it has. For an "any" argument the right code is CCT_DVAL
                    // alone: the value inside the cell may vary, but a bare int or string must be
                    // refused.
                    if (c == s.args[i]) continue;
                    // Copied anew for each try, so the other positions keep their right codes and
                    // position i is the only wrong one.
                    std::vector<int> codes = s.args;
                    codes[i] = c;
                    // The count is right here, so the type message is expected and not the count
                    // message. The text names the position counting from 1.
                    expect_refused(*r, codes, EMI_CCALL_ARG_TYPE,
                                   "code " + std::to_string(c) + " at " + std::to_string(i + 1));
                }
            }
            // Only rows known to the listing are counted, after their calls are done.
            checked++;
        }
    }
    // With nothing pending this is 363 - 0. A listed row missing from the tables makes the number
    // fall short, so it cannot slip through as a row that was never called.
    EXPECT_EQ(checked, (int)(std::size(kRows) - kNotBuilt.size()));
}

}  // namespace
