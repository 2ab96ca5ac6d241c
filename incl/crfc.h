// Client call builder: remote calls of script functions from engine code and
// small client programs, with plain argument and result values.
//   crfc_call(addr, restype, [elmttype if 13], [result pointer unless 17],
//             module, function, {type, value}..., 17, timeout)
// Type codes: 1, 2, 10 int; 11 double; 12 text; 13 list (texts only as an
// argument); 17 no result / end of the arguments.
#pragma once

#include "rfc.h"

// Once per process; a program's own out-of-memory hook stays installed.
int crfc_init(void);
int crfc_call(const char *addr, int restype, ...);
void crfc_wait(int timeout);
int crfc_connect(const char *addr, RFC_CONNFN callback, intptr_t data);
int crfc_connected(const char *addr);
void crfc_disconnect(const char *addr);
int crfc_free_all(void);
const char *crfc_self_addr(void);
const char *crfc_host_name(void);
const char *crfc_host_ip(void);
int crfc_get_dump(void);
void crfc_set_dump(int on);
// The out-of-memory hook crfc_init installs when the program has none: 1 to
// retry, 0 to give up.
int crfc_out_of_memory(void);
// The context that holds the results of the latest call (tests).
MTXID crfc_call_mtx(void);
