// Router client: finds the router's RFC address in the installation
// ($ZEM_HOME/etc/_router.adr), registers the process under attributes, looks
// registrations up, and checks trusted-client tokens through the Java class
// MacUtilities. Calls go to the router's RFC module "router" through the
// client call builder, each bounded by the router call time limit.
// Nothing goes on the error stack: texts are printed and the functions
// answer 0 or nil. Lookup results stay valid until the next call of the same
// function. Main thread only.
#pragma once

struct idrrfc_pair {
    char *name;
    char *value;
};

// Registration request; every field may be nil. attrs ends with nil.
struct idrrfc_reginfo {
    const char *process;
    const char *user;
    const char *pid;
    idrrfc_pair **attrs;
};

#define IDRRFC_ADDR_MAX 255
#define IDRRFC_ADDR_READ 256
#define IDRRFC_MAX_TEXTS 1024
#define IDRRFC_MAX_ATTRS 512
#define IDRRFC_MAX_REGS 512
#define IDRRFC_MAX_PAIRS 51200
#define IDRRFC_DEFAULT_TIMEOUT 30
// Separator of registrations in a query answer.
#define IDRRFC_NEXT "== next =="
// Tag that begins a trusted-client token.
#define IDRRFC_TRUSTED_TAG "ZEMTRUSTCLIENT"

int idrrfc_register(const idrrfc_reginfo *req);
int idrrfc_register_new(const idrrfc_reginfo *req);
int idrrfc_register_again(const idrrfc_reginfo *req);
int idrrfc_add_new_attrs_new(const idrrfc_reginfo *req);
int idrrfc_delete_attrs(char **names);
char **idrrfc_locate_new(const idrrfc_reginfo *req);
idrrfc_pair **idrrfc_attributes_new(const char *text);
idrrfc_pair ***idrrfc_query_all_new(const idrrfc_reginfo *req);
int idrrfc_verify_trusted_client_token(const char *text1, const char *text2, const char *token);

void idrrfc_read_router_address(void);
const char *idrrfc_router_address(void);
int idrrfc_router_connected(void);
int idrrfc_router_disconnect(void);
int idrrfc_wait_router(int seconds);
int idrrfc_verify_token(const char *token);

// Time limit of every router call in seconds (>= 1; default 30). 0 for a
// value out of range.
int idrrfc_set_timeout(int seconds);
int idrrfc_get_timeout(void);

// Helpers shared with the router program and tests.
// Cuts the router address out of the first bytes of the address file; 0
// when it is empty or longer than IDRRFC_ADDR_MAX.
int idrrfc_parse_address(const char *bytes, int len, char *out, int outsize);
// Splits a query answer (nil-terminated texts) into registrations; nil when
// it exceeds the result storage or a part has an odd count.
idrrfc_pair ***idrrfc_split_query(char **texts);
