// Tagged messages of the start-up daemon conversation: an 8-character tag,
// the body length as 8 decimal digits ("%08d"), then the body.
// Failures print their line on standard error and put nothing on the error
// stack. Reads and writes wait at most the stream deadline (default 30 s);
// non-blocking sockets are fine.
#pragma once
#include <cstddef>

#define ESD_TAG_LEN 8
#define ESD_HEADER_LEN 16
#define ESD_BODY_MAX 99999999

int esd_send(int sock, const char *tag, const void *body, int len);
int esd_send_string(int sock, const char *tag, const char *text);
// header receives the tag as a terminated text (at least 17 bytes); the body
// is terminated, so it must be shorter than size. len receives its length.
int esd_recv(int sock, char *header, char *body, int size, int *len, const char *context);
int esd_recv_simple(int sock, char *body, int size, int *len, const char *context);

// Deadline of one send or receive in milliseconds (at least 1).
void esd_set_timeout(int ms);
int esd_get_timeout(void);
