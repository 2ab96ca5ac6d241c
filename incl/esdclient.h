// Engine start through the start-up daemon (client side): the daemon starts
// an engine, hands the first connection over to it, and the engine's console
// output arrives on a second connection that a log thread copies into a file.
// Main thread only (the log thread touches only its own socket and file).
#pragma once
#include <cstdint>

#include "rfc.h"

#define ESD_START_BUF 1024  // body buffer of the engine start (bodies of at most 1023 bytes)
#define ESD_ENV_SECTION "Engine environment variables"

// 0 started and connected; 1 the start failed after the daemon was reached;
// -1 the daemon cannot be reached. Everything opened is closed on failure.
int Rfc_connect_esd_engine(const char *first_item, const char *daemon, const char *user, const char *password,
                           const char *database, const char *logfile, RFC_CONNFN callback, intptr_t data);
// Asks the daemon to end ("!ENDNOW!"); 1 sent, 0 on failure.
int Rfc_terminate_esd(const char *daemon);
int Rfc_send_esd_failed(int sock, const char *message);
// Started by the daemon: "!WEBUIE!" with "SUCCESS" and the own address on the
// daemon socket; otherwise nothing. 1 or the send result.
int Rfc_send_esd_success(void);
// Stores the diagnostic variables into the engine environment section, then
// sends one "!ENGINE!" item per entry (except ZEM_HOME) and the empty item.
int esd_send_engine_env(int sock);

// Overall deadline of one engine start in seconds (default 120; >= 1).
int Rfc_set_esd_deadline(int seconds);
// Log threads still running (tests).
int rfc_esd_log_threads(void);
// Tests only: the home directory of the default log file (nullptr: the account's).
void rfc_esd_test_set_home(const char *dir);
