// Router client: the router's address from the installation, registrations,
// lookups and the trusted-client token check.
#include "idrrfc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "crfc.h"
#include "dval.h"
#include "emi.h"
#include "plat/Fdio.h"
#include "testhooks.h"
#include "zemcrypt.h"

namespace {

std::string g_addr;  // empty: not read or unreadable
// Set only by idrrfc_register after the router has said yes; from then on that function returns 1
// without any traffic.
int g_registered = 0;
// Passed as the last argument of each router call.
int g_timeout = IDRRFC_DEFAULT_TIMEOUT;

// Result storage of the lookups.
struct PairStore {
    // Owns the characters. The pairs point into these strings and ptrs points at the pairs, so
    // neither of the first two may grow or move once the next level is built.
    std::vector<std::string> texts;
    std::vector<idrrfc_pair> pairs;
    std::vector<idrrfc_pair *> ptrs;
};
// One store for all callers: a result of idrrfc_attributes_new holds until the next answer
// replaces it.
PairStore g_attr_store;
// The pair pointers of all registrations in one row, each registration's run ended by a null.
// g_query_regs points at the start of each run.
std::vector<idrrfc_pair *> g_query_ptrs;
std::vector<idrrfc_pair **> g_query_regs;
std::vector<idrrfc_pair> g_query_pairs;
std::vector<std::string> g_query_texts;
std::vector<std::string> g_locate_texts;
std::vector<char *> g_locate_ptrs;

// The flat attribute list of a request: the pairs, then process, user, pid.
bool build_attrs(const idrrfc_reginfo *req, std::vector<const char *> &out) {
    out.clear();
    if (req && req->attrs) {
        for (idrrfc_pair **p = req->attrs; *p; p++) {
            out.push_back((*p)->name ? (*p)->name : "");
            out.push_back((*p)->value ? (*p)->value : "");
            // Ends the walk through an overlong list early; the check after the three extra fields
            // is the one that refuses it.
            if (out.size() > IDRRFC_MAX_TEXTS) break;
        }
    }
    if (req && req->process) {
        out.push_back("process");
        out.push_back(req->process);
    }
    if (req && req->user) {
        out.push_back("user");
        out.push_back(req->user);
    }
    if (req && req->pid) {
        out.push_back("pid");
        out.push_back(req->pid);
    }
    if (out.size() > IDRRFC_MAX_TEXTS) {
        fprintf(stderr, "Router attribute list over %d texts refused\n", IDRRFC_MAX_TEXTS);
        out.clear();
        return false;
    }
    // The terminator is added after the size check and does not count towards the limit.
    out.push_back(nullptr);
    return true;
}

// Reads the file only while no address is known, so a changed file goes unnoticed here.
bool have_address(void) {
    if (g_addr.empty()) idrrfc_read_router_address();
    return !g_addr.empty();
}

bool connect_router(void) {
    // An open connection is reused; a second one is not made.
    if (crfc_connected(g_addr.c_str())) return true;
    return crfc_connect(g_addr.c_str(), nullptr, 0) != 0;
}

// A call whose answer is yes/no; 0 on failure. The call's messages are
// printed: nothing of this client stays on the error stack.
int call_yesno(const char *function, const char *const *list, const char *text, int with_text) {
    int yes = 0;
    int ok;
    // The argument list of a variadic call is fixed when it is written, so the form with the extra
    // text needs a call of its own.
    if (with_text)
        ok = crfc_call(g_addr.c_str(), BT_BOOLEAN, &yes, "router", function, BT_ARRAY, BT_STRING, list,
                       BT_STRING, text ? text : "", BT_VOID, g_timeout);
    else
        ok = crfc_call(g_addr.c_str(), BT_BOOLEAN, &yes, "router", function, BT_ARRAY, BT_STRING, list,
                       BT_VOID, g_timeout);
    if (!ok) {
        // Empties the error stack here, so that a failed router call does not show up later as
        // someone else's error.
        emi_flush(0);
        return 0;
    }
    return yes != 0;
}

// Returns 0 both when the router says no and when the call fails; the caller can't tell the two
// apart.
int register_with(const idrrfc_reginfo *req) {
    std::vector<const char *> list;
    if (!build_attrs(req, list)) return 0;
    return call_yesno("register_new", list.data(), crfc_self_addr(), 1);
}

}  // namespace

// Takes the text up to the first NUL, blank, tab or line feed: "host:1234 x" gives "host:1234".
// Returns 0 and leaves out untouched when the result is empty or too long.
int idrrfc_parse_address(const char *bytes, int len, char *out, int outsize) {
    if (!bytes || len < 0 || !out || outsize < 1) return 0;
    int n = 0;
    while (n < len && bytes[n]) n++;
    int cut = n;
    for (int i = 0; i < n; i++) {
        if (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n') {
            // White space at the very start does not cut; the scan ends there and the length stays
            // n.
            if (i > 0) cut = i;
            break;
        }
    }
    // A carriage return before a line end belongs to the line end.
    if (cut > 0 && bytes[cut - 1] == '\r' && (cut == n || bytes[cut] == '\n')) cut--;
    // The terminator needs a byte too: an address of 9 characters wants an outsize of at least 10.
    if (cut == 0 || cut > IDRRFC_ADDR_MAX || cut >= outsize) return 0;
    memcpy(out, bytes, (size_t)cut);
    out[cut] = '\0';
    return 1;
}

void idrrfc_read_router_address(void) {
    // Cleared first, so every failure below leaves an empty address, which is what the other
    // functions test for.
    g_addr.clear();
    const char *home = getenv("ZEM_HOME");
    if (!home) {
        printf("Unknown ZEM_HOME environment variable.\n");
        return;
    }
    std::string path = std::string(home) + "/etc/_router.adr";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Cannot open router address file: %s\n", path.c_str());
        return;
    }
    char buf[IDRRFC_ADDR_READ];
    int got = 0;
    // A read may bring fewer bytes than asked for, so it is repeated until the buffer is full or
    // the file ends. An interrupted read is tried again.
    while (got < (int)sizeof buf) {
        ssize_t r = read(fd, buf + got, sizeof buf - (size_t)got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (int)r;
    }
    close(fd);
    char addr[IDRRFC_ADDR_MAX + 1];
    if (idrrfc_parse_address(buf, got, addr, sizeof addr)) g_addr = addr;
}

// The pointer belongs to g_addr and is good only until the address is read again. Null when there
// is none.
const char *idrrfc_router_address(void) {
    if (g_addr.empty()) idrrfc_read_router_address();
    return g_addr.empty() ? nullptr : g_addr.c_str();
}

// Looks only at the address already known and does not read the file, so it is 0 before the first
// read.
int idrrfc_router_connected(void) {
    return !g_addr.empty() && crfc_connected(g_addr.c_str());
}

int idrrfc_router_disconnect(void) {
    if (g_addr.empty()) return 0;
    crfc_disconnect(g_addr.c_str());
    return 1;
}

// Registers at most once per process. As long as it has not succeeded, each call reads the address
// file again and tries anew.
int idrrfc_register(const idrrfc_reginfo *req) {
    if (g_registered) return 1;
    if (!crfc_init()) {
        printf("Cannot initialize crfc lib !!\n");
        return 0;
    }
    idrrfc_read_router_address();
    // Without a process name there is nothing to register: the library is set up, the address has
    // been looked for, and g_registered stays 0.
    if (!req || !req->process) return 1;
    if (g_addr.empty() || !connect_router()) {
        emi_flush(0);
        return 0;
    }
    if (!register_with(req)) return 0;
    g_registered = 1;
    return 1;
}

// Unlike idrrfc_register it neither checks nor sets g_registered, so each call sends a
// registration. A null req only makes the connection.
int idrrfc_register_new(const idrrfc_reginfo *req) {
    idrrfc_read_router_address();
    if (g_addr.empty()) return 0;
    if (!crfc_init() || !connect_router()) {
        emi_flush(0);
        return 0;
    }
    if (!req) return 1;
    return register_with(req);
}

// Sends the registration again to the address already known, without setting up the library or the
// connection itself.
int idrrfc_register_again(const idrrfc_reginfo *req) {
    if (!have_address()) return 0;
    return register_with(req);
}

int idrrfc_add_new_attrs_new(const idrrfc_reginfo *req) {
    if (!have_address()) return 0;
    std::vector<const char *> list;
    if (!build_attrs(req, list)) return 0;
    return call_yesno("add_new_attrs_new", list.data(), crfc_self_addr(), 1);
}

int idrrfc_delete_attrs(char **names) {
    if (!have_address()) return 0;
    // A null names is sent as an empty list.
    static const char *const empty[] = {nullptr};
    return call_yesno("delete_attrs", names ? names : empty, crfc_self_addr(), 1);
}

char **idrrfc_locate_new(const idrrfc_reginfo *req) {
    if (!have_address()) return nullptr;
    std::vector<const char *> list;
    if (!build_attrs(req, list)) return nullptr;
    char **answer = nullptr;
    if (!crfc_call(g_addr.c_str(), BT_ARRAY, BT_STRING, &answer, "router", "locate_new", BT_ARRAY, BT_STRING,
                   list.data(), BT_VOID, g_timeout)) {
        emi_flush(0);
        return nullptr;
    }
    // The answer lies in the call's memory, which the next crfc_call closes, so the texts are
    // copied into storage that lasts until the next lookup of this kind.
    g_locate_texts.clear();
    g_locate_ptrs.clear();
    for (char **p = answer; p && *p; p++) g_locate_texts.push_back(*p);
    // Pointers are taken only after the last text is in: a growing vector moves its strings, and
    // short ones carry their characters with them.
    for (auto &s : g_locate_texts) g_locate_ptrs.push_back(s.data());
    g_locate_ptrs.push_back(nullptr);
    return g_locate_ptrs.data();
}

idrrfc_pair **idrrfc_attributes_new(const char *text) {
    if (!have_address()) return nullptr;
    char **answer = nullptr;
    if (!crfc_call(g_addr.c_str(), BT_ARRAY, BT_STRING, &answer, "router", "attributes_new", BT_STRING,
                   text ? text : "", BT_VOID, g_timeout)) {
        emi_flush(0);
        return nullptr;
    }
    size_t n = 0;
    while (answer && answer[n]) n++;
    // Names and values alternate, so an odd count can't be paired; 5 texts would leave a name
    // without a value.
    if (n % 2 || n / 2 > IDRRFC_MAX_ATTRS) return nullptr;
    PairStore &st = g_attr_store;
    st.texts.clear();
    st.pairs.clear();
    st.ptrs.clear();
    st.texts.assign(answer, answer + n);
    // Only saves reallocations; the pointers are taken in a later loop, when the pairs no longer
    // move.
    st.pairs.reserve(n / 2);
    for (size_t i = 0; i + 1 < st.texts.size(); i += 2)
        st.pairs.push_back({st.texts[i].data(), st.texts[i + 1].data()});
    for (auto &p : st.pairs) st.ptrs.push_back(&p);
    st.ptrs.push_back(nullptr);
    return st.ptrs.data();
}

// Cuts the flat answer at each IDRRFC_NEXT into a null-ended list of null-ended pair lists. The
// result lies in the g_query stores and holds until the next split.
idrrfc_pair ***idrrfc_split_query(char **texts) {
    size_t n = 0;
    while (texts && texts[n]) n++;
    // Parts between separators, each an even run of texts.
    std::vector<std::pair<size_t, size_t>> parts;
    size_t start = 0;
    size_t npairs = 0;
    // Runs one step past the last text so that the final part is closed too; i == n is tested
    // first, which keeps the null end of the list out of strcmp.
    for (size_t i = 0; i <= n; i++) {
        if (i == n || strcmp(texts[i], IDRRFC_NEXT) == 0) {
            // An empty part counts when a separator ends it, but not at the end of the list, so a
            // trailing separator adds no registration.
            if (i > start || i < n) {
                if ((i - start) % 2) return nullptr;
                parts.push_back({start, i});
                // The extra one is the null that ends each run. For a, 1, IDRRFC_NEXT, b, 2 the
                // parts are {0, 2} and {3, 5} and npairs is 4.
                npairs += (i - start) / 2 + 1;
            }
            start = i + 1;
        }
    }
    if (n == 0) parts.clear(), npairs = 0;
    if (parts.size() > IDRRFC_MAX_REGS || npairs > IDRRFC_MAX_PAIRS) {
        fprintf(stderr, "Router query answer too large: %zu registrations\n", parts.size());
        return nullptr;
    }
    g_query_texts.assign(texts, texts + n);
    g_query_pairs.clear();
    // Must cover every pair: the loop below stores the address of each new one, and a reallocation
    // would leave those pointers dangling. n / 2 is the most that n texts can form.
    g_query_pairs.reserve(n / 2 + 1);
    g_query_ptrs.clear();
    g_query_ptrs.reserve(npairs + 1);
    g_query_regs.clear();
    // Starts are kept as indexes and turned into pointers once g_query_ptrs is complete. In the
    // example above they are 0 and 2.
    std::vector<size_t> heads;
    for (auto &part : parts) {
        heads.push_back(g_query_ptrs.size());
        for (size_t i = part.first; i < part.second; i += 2) {
            g_query_pairs.push_back({g_query_texts[i].data(), g_query_texts[i + 1].data()});
            g_query_ptrs.push_back(&g_query_pairs.back());
        }
        g_query_ptrs.push_back(nullptr);
    }
    for (size_t h : heads) g_query_regs.push_back(&g_query_ptrs[h]);
    g_query_regs.push_back(nullptr);
    return g_query_regs.data();
}

idrrfc_pair ***idrrfc_query_all_new(const idrrfc_reginfo *req) {
    if (!have_address()) return nullptr;
    std::vector<const char *> list;
    if (!build_attrs(req, list)) return nullptr;
    char **answer = nullptr;
    if (!crfc_call(g_addr.c_str(), BT_ARRAY, BT_STRING, &answer, "router", "query_all_new", BT_ARRAY,
                   BT_STRING, list.data(), BT_VOID, g_timeout)) {
        emi_flush(0);
        return nullptr;
    }
    return idrrfc_split_query(answer);
}

int idrrfc_verify_trusted_client_token(const char *text1, const char *text2, const char *token) {
    // A token without the expected tag is turned down here, without asking the router.
    if (!token || strncmp(token, IDRRFC_TRUSTED_TAG, strlen(IDRRFC_TRUSTED_TAG)) != 0) return 0;
    if (!have_address()) return 0;
    int answer = 0;
    if (!crfc_call(g_addr.c_str(), BT_INTEGER, &answer, "router", "verify_trusted_client_token", BT_STRING,
                   text1 ? text1 : "", BT_STRING, text2 ? text2 : "", BT_STRING, token, BT_VOID, g_timeout)) {
        emi_flush(0);
        return 0;
    }
    // The router's integer is handed on unchanged; 0 also stands for a failed call.
    return answer;
}

// With -1 it serves events for one round; with a positive value until that many seconds have
// passed; with 0 until the connection is gone. Returns 1 while still connected and 0 once it is
// lost.
int idrrfc_wait_router(int seconds) {
    if (!idrrfc_router_connected()) return 0;
    time_t start = time(nullptr);
    for (;;) {
        // Waits in short rounds so that the connection and the clock are looked at in between.
        crfc_wait(1);
        if (!idrrfc_router_connected()) return 0;
        if (seconds == -1) return 1;
        if (seconds > 0 && time(nullptr) - start >= seconds) return 1;
    }
}

namespace {
// The token checker's time to answer.
const int kCheckerMs = 10000;

// Sends the length in five digits and then the text: "hello" goes out as "00005hello". Both writes
// share one deadline.
bool write_msg(int fd, const char *text) {
    char head[16];
    size_t len = strlen(text);
    snprintf(head, sizeof head, "%05u", (unsigned)len);
    // The checker's pipe is non-blocking: a full pipe is waited for, up to the checker's time.
    long long deadline = fdio_deadline(kCheckerMs);
    auto put = [fd, deadline](const char *p, size_t n) { return fdio_write_all(fd, p, n, deadline) == 1; };
    // A longer text would need a sixth digit and break the fixed header, so it is refused before a
    // byte is written.
    if (len > 99999 || !put(head, 5)) {
        printf("Failed to write message length (0x%8.8X)\n", (unsigned)errno);
        return false;
    }
    if (!put(text, len)) {
        printf("Failed to write message (0x%8.8X)\n", (unsigned)errno);
        return false;
    }
    return true;
}

}  // namespace

// Returns 1 only when all three messages were written and the checker ended normally with exit
// code 0. Blocks the caller while the checker runs.
int idrrfc_verify_token(const char *token) {
    if (getenv("ZEM_NO_SSO")) return 0;
    if (!token) return 0;
    CRYPTER_PIPE in;
    if (!crypter_make_pipe(&in)) {
        printf("unable to create pipe (0x%8.8X)\n", (unsigned)errno);
        return 0;
    }
    // Taken before the start, so the checker's time includes its launch and the writing of the
    // messages.
    long long t0 = fdio_now_ms();
    static const char *const args[] = {"-c", nullptr};
    pid_t pid = crypter_start("MacUtilities", args, &in, nullptr);
    if (pid < 0) {
        printf("Create javaw process failed (0x%8.8X)\n", (unsigned)errno);
        crypter_close_pipe(&in);
        return 0;
    }
    // A checker that stops reading must not stop the engine.
    signal(SIGPIPE, SIG_IGN);
    const char *addr = idrrfc_router_address();
    // Stays 0 when there is no router address or it has no colon; the checker is still asked.
    unsigned port = 0;
    const char *colon = addr ? strchr(addr, ':') : nullptr;
    if (colon) port = (unsigned)strtoul(colon + 1, nullptr, 10);
    char portbuf[16];
    snprintf(portbuf, sizeof portbuf, "%u", port);
    int result = 0;
    // The order is part of the exchange: port, token, then the last text. The first failed write
    // skips the rest.
    bool written = write_msg(in.wr, portbuf) && write_msg(in.wr, token) && write_msg(in.wr, "300000");
    // Closed before the wait, so that a checker reading to the end of its input is not held up by
    // our end of the pipe.
    crypter_close_pipe(&in);
    if (!written) kill(pid, SIGKILL);
    // Keeps the loop from sending the signal again; a killed child must still be collected by
    // waitpid.
    bool killed = !written;
    for (;;) {
        int st = 0;
        // Does not block, so the time limit can be checked between polls.
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            // An exit code of 0 does not count if the checker did not get the whole input.
            result = written && WIFEXITED(st) && WEXITSTATUS(st) == 0;
            break;
        }
        if (w < 0 && errno != EINTR) {
            printf("Error waiting for process completion (0x%8.8X)\n", (unsigned)errno);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            result = 0;
            break;
        }
        if (!killed && fdio_now_ms() - t0 > kCheckerMs) {
            // No break here: the loop goes on until waitpid has collected the child, or it would
            // stay behind as a zombie.
            kill(pid, SIGKILL);
            killed = true;
        }
        // Polls every 20 ms instead of spinning.
        usleep(20000);
    }
    return result;
}

int idrrfc_set_timeout(int seconds) {
    if (seconds < 1) return 0;
    g_timeout = seconds;
    return 1;
}
int idrrfc_get_timeout(void) {
    return g_timeout;
}

// Forgets the registration and the address only; an open connection, the timeout and the lookup
// results stay.
void idrrfc_test_reset(void) {
    g_registered = 0;
    g_addr.clear();
}
