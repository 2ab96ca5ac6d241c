// Per-module test resets: each puts its module's process-wide state back to
// the state of a fresh process, so that one test program can run many cases.
// Only tests call them; the engine's own code never does.
#pragma once

// Platform library.
void Switch_ResetForTest(void);            // forgets every parsed switch
void Path_TestResetUnique(void);           // the unique-name counter starts again at 0
void prod_TestReset(void);                 // forgets every cached answer and the tty mode
void pref_TestReset(void);                 // drops the store and forgets the user file's path
void message_reset_debug_for_tests(void);  // the next message reads the debug switch again

// Foundation.
void automnt_reset_for_test(void);  // the next automnt_fix reads the environment again

// Interpreter.
void ccalls_reset_slibs(void);  // forgets every registered library

// Data-base layer.
void dbcv_cache_test_reset(void);  // empties the object-version cache, size back to 512

// Remote calls.
void rfc_test_reset_host(void);  // the host lookup runs again
void idrrfc_test_reset(void);    // forgets the registered flag and the address

// Data base.
void infdbut_test_reset(void);      // forgets the kept administrator account
void dbu_test_reset(void);          // forgets the debug switch and the kept texts
void dbat_cache_test_reset(void);   // an empty attribute cache of the first size
void dbs_test_set_verbose(int on);  // the ZEMDB_VERBOSE flag that dbs_init reads

// Access control.
void acs_test_reset(void);
void cvm_test_reset(void);  // the root types are identified again
void am_test_reset(void);   // an empty lookup cache, unbound built-in tables, the chain bound back at 256  //
                            // checking off, no tables, roles or rules, default points and root user
