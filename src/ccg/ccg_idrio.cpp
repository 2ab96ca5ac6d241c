// Glue of the idrio module: stream handles, the personal log file, time
// stamps and value dumps.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ccg.h"
#include "dutl.h"
#include "emi.h"
#include "trace.h"

namespace {

// Handle table: handle = generation << 12 | (slot + 1). Slots 0-2 are the
// standard streams.
struct HSLOT {
    FILE *stream;
    int gen;
};
std::vector<HSLOT> g_slots;
const int SLOT_BITS = 12;
const int SLOT_MAX = (1 << SLOT_BITS) - 1;

void init_slots() {
    if (!g_slots.empty()) return;
    g_slots.push_back({stdin, 1});
    g_slots.push_back({stdout, 1});
    g_slots.push_back({stderr, 1});
}

int make_handle(int slot) {
    return (g_slots[slot].gen << SLOT_BITS) | (slot + 1);
}

bool g_have_logname = false;
std::string g_logname;
FILE *g_logstream = nullptr;

}  // namespace

int idrio_handle_register(FILE *stream) {
    init_slots();
    if (stream == nullptr) return 0;
    for (size_t i = 3; i < g_slots.size(); i++) {
        if (g_slots[i].stream == nullptr) {
            g_slots[i].stream = stream;
            return make_handle((int)i);
        }
    }
    if ((int)g_slots.size() >= SLOT_MAX) return 0;
    g_slots.push_back({stream, 1});
    return make_handle((int)g_slots.size() - 1);
}

FILE *idrio_handle_stream(int handle) {
    init_slots();
    int slot = (handle & SLOT_MAX) - 1;
    if (handle <= 0 || slot < 0 || slot >= (int)g_slots.size()) return nullptr;
    if (g_slots[slot].stream == nullptr || (handle >> SLOT_BITS) != g_slots[slot].gen) return nullptr;
    return g_slots[slot].stream;
}

int idrio_handle_release(int handle) {
    if (idrio_handle_stream(handle) == nullptr) return 0;
    int slot = (handle & SLOT_MAX) - 1;
    if (slot < 3) return 1;  // the standard streams stay
    g_slots[slot].stream = nullptr;
    g_slots[slot].gen = g_slots[slot].gen >= 0x7FFFF ? 1 : g_slots[slot].gen + 1;
    return 1;
}

int Idrio_stdin(void) {
    init_slots();
    return make_handle(0);
}
int Idrio_stdout(void) {
    init_slots();
    return make_handle(1);
}
int Idrio_stderr(void) {
    init_slots();
    return make_handle(2);
}

FILE *Idrio_log_stream(FILE *deflt) {
    if (!g_have_logname) return deflt;
    if (g_logstream == nullptr) g_logstream = fopen(g_logname.c_str(), "ae");
    // A log file that cannot be opened leaves the default stream in use.
    return g_logstream ? g_logstream : deflt;
}

const char *Idrio_timestamp(int local) {
    return exec_timestamp(local);
}

void Idrio_set_personal_logfile(const char *name) {
    if (g_logstream != nullptr) fclose(g_logstream);
    g_logstream = nullptr;
    g_logname = name ? name : "";
    g_have_logname = true;
}

// Reads one line from a stream as a password: a terminal does not echo, the line end is dropped. "" with a
// message when nothing can be read, the line is longer than the buffer or holds a NUL (a cut password would
// be another one). The call trace never shows it.
const char *Idrio_fgetpassword(int stream) {
    static char buf[1024];
    explicit_bzero(buf, sizeof buf);
    FILE *f = idrio_handle_stream(stream);
    if (f == nullptr) {
        EMI(2, EMI_IDRIO_PASSWORD, "bad stream");
        return buf;
    }
    int fd = fileno(f);
    struct termios old;
    bool tty = fd >= 0 && isatty(fd) && tcgetattr(fd, &old) == 0;
    if (tty) {
        struct termios quiet = old;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    size_t n = 0;
    int c = 0;
    bool nul = false, too_long = false;
    while ((c = fgetc(f)) != EOF && c != '\n') {
        if (c == '\0') nul = true;
        if (n + 1 < sizeof buf)
            buf[n++] = (char)c;
        else
            too_long = true;
    }
    if (tty) {
        tcsetattr(fd, TCSAFLUSH, &old);
        fputc('\n', stderr);
    }
    if (n > 0 && buf[n - 1] == '\r') n--;
    buf[n] = '\0';
    if (nul || too_long || (c == EOF && n == 0)) {
        explicit_bzero(buf, sizeof buf);
        EMI(2, EMI_IDRIO_PASSWORD, nul ? "it holds a NUL byte" : too_long ? "it is too long" : "no line");
    }
    return buf;
}

void Idrio_dump_data(DVAL *value, int stream) {
    FILE *f = idrio_handle_stream(stream);
    if (f == nullptr || !dutl_dump(value, 0, f)) ccalls_abort_requested = 1;
}

extern const CCALL_ROW CCG_idrio[] = {
    CCG_ROW("idrio", Idrio_stdin, Idrio_stdin),
    CCG_ROW("idrio", Idrio_stdout, Idrio_stdout),
    CCG_ROW("idrio", Idrio_stderr, Idrio_stderr),
    CCG_ROW("idrio", Idrio_dump_data, Idrio_dump_data),
    CCG_ROW("idrio", Idrio_set_personal_logfile, Idrio_set_personal_logfile),
    CCG_ROW("idrio", Idrio_fgetpassword, Idrio_fgetpassword),
    CCG_END,
};
