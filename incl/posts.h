// Router message board: named text messages that any process of the
// installation can post, read and delete, kept by the router. Each function
// connects for the one call when no router connection exists.
#pragma once

// The router's integer answer; 0 when the call failed.
int posts_PostMessage(const char *name, const char *text, int flags);
// 1 when the text was copied into buffer (*size must exceed its length);
// *size becomes the text's length plus 1 after a successful call.
int posts_GetMessage(const char *name, char *buffer, int *size, int flags);
int posts_DelMessage(const char *name, int flags);
