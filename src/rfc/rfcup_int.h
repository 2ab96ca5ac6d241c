// State shared by the event loop, the request layer and outgoing calls.
#pragma once
#include <netinet/in.h>

#include "rfcsrv.h"

// Source of the datagram being dispatched (valid while rfc_dgram_src_set).
extern sockaddr_in rfc_dgram_src;
extern int rfc_dgram_src_set;

// Like rfc_save_reply, but drops a reply that did not come from where the call
// went: over the connection of connaddr, or as a datagram from src.
int rfc_save_reply_from(long seqno, const char *connaddr, const sockaddr_in *src, const char *frame,
                        int framelen);
