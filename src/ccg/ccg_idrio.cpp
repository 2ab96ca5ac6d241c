// Glue of the idrio module: stream handles, whole-file reads and writes, line
// input from the console or a pipe that keeps the engine serving, the personal
// log file, time stamps, value dumps, a byte checksum and a name hash.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ccg.h"
#include "dutl.h"
#include "emi.h"
#include "plat/Env.h"
#include "plat/Fdio.h"
#include "rfcsrv.h"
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

// The stream of a handle, or nil after a message.
FILE *stream_of(const char *entry, int handle) {
    FILE *f = idrio_handle_stream(handle);
    if (f == nullptr) EMI(2, EMI_IDRIO_BAD_STREAM, entry, std::to_string(handle).c_str());
    return f;
}

// Refuses a size above the read limit with E2BIG and a message.
bool size_ok(const char *entry, const char *what, long long size) {
    size_t limit = idrio_read_limit();
    if (size >= 0 && (unsigned long long)size <= limit) return true;
    EMI(2, EMI_IDRIO_TOO_BIG, entry, what, std::to_string(limit).c_str());
    errno = E2BIG;
    return false;
}

// Opens a regular file named by a script for reading whole; -1 after a
// message for a special file or one above the read limit.
int open_whole(const char *entry, const char *name, off_t *size) {
    if (name == nullptr) return -1;
    int fd = fdio_open_regular(name);
    if (fd < 0) {
        if (errno == EINVAL) EMI(2, EMI_IDRIO_NOT_REGULAR, entry, name);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !size_ok(entry, name, (long long)st.st_size)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    *size = st.st_size;
    return fd;
}

// Reads the whole descriptor (the file may have grown since its size was
// taken: the limit still holds). 1, or 0 after a message.
bool read_whole(const char *entry, const char *name, int fd, off_t size, std::string &out) {
    out.clear();
    out.reserve((size_t)size);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!size_ok(entry, name, (long long)(out.size() + (size_t)n))) return false;
        out.append(buf, (size_t)n);
    }
}

bool write_all(FILE *f, const void *data, size_t len) {
    return fwrite(data, 1, len, f) == len;
}

// Creates or truncates a file named by a script without waiting on a FIFO.
int write_file(const char *name, const void *data, size_t len) {
    if (name == nullptr) return 0;
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return 0;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    bool ok = fdio_write_all(fd, data, len, fdio_deadline(INT_MAX)) == 1;
    return close(fd) == 0 && ok ? 1 : 0;
}

// Results of the text and binary readers, replaced by the next call.
std::string g_text;
std::vector<unsigned char> g_bin;
bnry g_empty_bin = {0, 0};

const bnry *binary_result(const std::string &bytes) {
    if (bytes.empty()) return &g_empty_bin;
    g_bin.resize(sizeof(bnry) + bytes.size());
    bnry head = {(uint32_t)bytes.size(), (uint32_t)bytes.size()};
    memcpy(g_bin.data(), &head, sizeof head);
    memcpy(g_bin.data() + sizeof head, bytes.data(), bytes.size());
    return (const bnry *)g_bin.data();
}

const unsigned char *bin_bytes(const bnry *b) {
    return (const unsigned char *)(b + 1);
}

// ---- console and pipe line input ----
int g_echo_off = 0;
volatile int g_interrupt = 0;
// Bytes read from a pipe or file past the last line handed out.
std::string g_pending;
bool g_pending_eof = false;
// The rest of a refused line is dropped up to its newline.
bool g_skip_line = false;

// A terminal in non-canonical mode without echo, restored at the end of the
// outermost read (a request served during a read may read too) and at exit.
struct termios g_saved_tty;
bool g_tty_raw = false;
int g_tty_depth = 0;

void restore_at_exit(void) {
    if (g_tty_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
    g_tty_raw = false;
}

void restore_tty(void) {
    if (g_tty_depth > 0 && --g_tty_depth == 0) restore_at_exit();
}

bool raw_tty(void) {
    static bool registered = false;
    if (g_tty_depth > 0) {
        g_tty_depth++;
        return true;
    }
    if (tcgetattr(STDIN_FILENO, &g_saved_tty) != 0) return false;
    struct termios raw = g_saved_tty;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (!registered) {
        atexit(restore_at_exit);
        registered = true;
    }
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    g_tty_raw = true;
    g_tty_depth = 1;
    return true;
}

void echo(bool on, const char *text) {
    if (!on) return;
    fputs(text, stdout);
    fflush(stdout);
}

// One pass's wait: up to 10 ms for input, then one RFC poll.
bool input_ready(void) {
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, 10);
    rfc_wait(nullptr, 0, -1);
    return r > 0;
}

// Key input on a terminal. 1 with the characters and a newline, 0 failed.
bool console_line(bool echo_on, std::string &line) {
    bool raw = raw_tty();
    bool ok = false;
    while (!g_interrupt) {
        if (!input_ready()) continue;
        unsigned char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        if (c == 4) {
            echo(echo_on, "\n");
            break;
        }
        if (c == 13 || c == 10) {
            ok = true;
            break;
        }
        if (c == 8 || c == 127) {
            if (!line.empty()) {
                line.pop_back();
                echo(echo_on, "\b \b");
            }
            continue;
        }
        char s[2] = {(char)c, 0};
        echo(echo_on, s);
        line += (char)c;
        if (line.size() == IDRIO_CONSOLE_MAX) {
            ok = true;
            break;
        }
    }
    if (raw) restore_tty();
    if (!ok || g_interrupt) {
        line.clear();
        return false;
    }
    line += '\n';
    echo(echo_on, "\n");
    return true;
}

// Line input from a pipe or file: a half line stays pending and the engine
// keeps serving. 1 with the line (its newline kept), 0 failed.
bool pipe_line(std::string &line) {
    for (;;) {
        if (g_skip_line) {
            size_t end = g_pending.find('\n');
            g_pending.erase(0, end == std::string::npos ? std::string::npos : end + 1);
            g_skip_line = end == std::string::npos && !g_pending_eof;
        }
        if (!g_skip_line) {
            size_t nl = g_pending.find('\n');
            if (nl != std::string::npos || g_pending.size() >= IDRIO_LINE_MAX ||
                (g_pending_eof && !g_pending.empty())) {
                size_t n = nl != std::string::npos && nl < IDRIO_LINE_MAX ? nl + 1 : g_pending.size();
                if (n > IDRIO_LINE_MAX) n = IDRIO_LINE_MAX;
                line = g_pending.substr(0, n);
                g_pending.erase(0, n);
                return true;
            }
            if (g_pending_eof) return true;  // end of input: the empty text
        }
        if (g_interrupt) return false;
        if (!input_ready()) continue;
        char buf[4096];
        ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) {
            fprintf(stderr, "read error: %s\n", strerror(errno));
            return true;
        }
        if (r == 0) g_pending_eof = true;
        g_pending.append(buf, (size_t)r);
    }
}

// The line is built per call, so a request served meanwhile that reads too
// cannot change it; it is copied to the entry's buffer at return. A line
// holding a NUL is refused (a cut text would be another one), and so is a
// password longer than the buffer.
const char *read_line(const char *entry, int stream, bool password, char (&buffer)[IDRIO_CONSOLE_BUF]) {
    g_interrupt = 0;
    buffer[0] = '\0';
    if (idrio_handle_stream(stream) != stdin) {
        if (password)
            EMI(2, EMI_IDRIO_PASSWORD, "it reads only the standard input");
        else
            EMI(2, EMI_IDRIO_NOT_STDIN, entry);
        return buffer;
    }
    rfc_wait(nullptr, 0, -1);
    std::string line;
    bool tty = isatty(STDIN_FILENO);
    bool ok = tty ? console_line(!password && !g_echo_off, line) : pipe_line(line);
    if (!ok || g_interrupt) line.clear();
    const char *refused = nullptr;
    if (line.find('\0') != std::string::npos) {
        refused = "holds a NUL byte";
    } else if (password && (tty ? line.size() > IDRIO_CONSOLE_MAX
                                : line.size() >= IDRIO_LINE_MAX && line.back() != '\n')) {
        refused = "is too long";
        g_skip_line = !tty;
    } else if (password && ok && line.empty()) {
        refused = "has ended";
    }
    if (refused) {
        if (password)
            EMI(2, EMI_IDRIO_PASSWORD, (std::string("the line ") + refused).c_str());
        else
            EMI(2, EMI_IDRIO_BAD_LINE, entry, refused);
        line.clear();
    }
    memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\0';
    explicit_bzero(line.data(), line.size());
    return buffer;
}

// Standard library mode letters: r, w or a, then + and b in either order.
bool mode_ok(const char *mode, int *flags) {
    if (mode == nullptr) return false;
    const char *p = mode;
    switch (*p++) {
        case 'r':
            *flags = O_RDONLY;
            break;
        case 'w':
            *flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case 'a':
            *flags = O_WRONLY | O_CREAT | O_APPEND;
            break;
        default:
            return false;
    }
    bool plus = false, b = false;
    for (; *p; p++) {
        if (*p == '+' && !plus)
            plus = true;
        else if (*p == 'b' && !b)
            b = true;
        else
            return false;
    }
    if (plus) *flags = (*flags & ~O_ACCMODE) | O_RDWR;
    return true;
}

}  // namespace

void Idrio_print(const char *text) {
    FILE *f = Idrio_log_stream(stdout);
    if (text) fputs(text, f);
    fflush(f);
}

int Idrio_fopen(const char *name, const char *mode) {
    int flags = 0;
    if (name == nullptr) return 0;
    if (!mode_ok(mode, &flags)) {
        EMI(2, EMI_IDRIO_BAD_MODE, "Idrio_fopen", mode ? mode : "");
        return 0;
    }
    // Opened without waiting: a FIFO without a peer does not stop the engine.
    int fd = open(name, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return 0;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE *f = fdopen(fd, mode);
    if (f == nullptr) {
        close(fd);
        return 0;
    }
    int h = idrio_handle_register(f);
    if (h == 0) fclose(f);
    return h;
}

const char *Idrio_fread(int stream, int n) {
    g_text.clear();
    if (n < 1) return "";
    FILE *f = stream_of("Idrio_fread", stream);
    if (f == nullptr || !size_ok("Idrio_fread", "the count", n)) return "";
    std::string buf((size_t)n, '\0');
    size_t got = fread(buf.data(), 1, buf.size(), f);
    g_text.assign(buf.c_str(), strnlen(buf.c_str(), got));
    return g_text.c_str();
}

const bnry *Idrio_fread_bin(int stream, int n) {
    if (n < 1) return &g_empty_bin;
    FILE *f = stream_of("Idrio_fread_bin", stream);
    if (f == nullptr || !size_ok("Idrio_fread_bin", "the count", n)) return &g_empty_bin;
    std::string buf((size_t)n, '\0');
    buf.resize(fread(buf.data(), 1, buf.size(), f));
    return binary_result(buf);
}

// The second argument is not followed (scripts pass 0).
int Idrio_set_NTFS_modtime(const char *name, int unused, int when) {
    (void)unused;
    if (name == nullptr) return 0;
    struct utimbuf t;
    t.actime = t.modtime = (time_t)(unsigned)when;
    return utime(name, &t) == 0 ? 1 : 0;
}

void Idrio_echo_off(int flag) {
    g_echo_off = flag;
}

const char *Idrio_fgets(int stream) {
    g_text.clear();
    FILE *f = stream_of("Idrio_fgets", stream);
    if (f == nullptr) return "";
    char buf[2000];
    if (fgets(buf, 1999, f) == nullptr) return "";
    g_text = buf;
    return g_text.c_str();
}

const char *Idrio_fgetsnb(int stream) {
    static char buffer[IDRIO_CONSOLE_BUF];
    return read_line("Idrio_fgetsnb", stream, false, buffer);
}

void Idrio_interrupt_fgetsnb(void) {
    g_interrupt = 1;
}

int Idrio_fwrite(int stream, const char *text) {
    FILE *f = stream_of("Idrio_fwrite", stream);
    if (f == nullptr || text == nullptr) return 0;
    return write_all(f, text, strlen(text)) ? 1 : 0;
}

int Idrio_fwrite_bin(int stream, const bnry *data) {
    FILE *f = stream_of("Idrio_fwrite_bin", stream);
    if (f == nullptr || data == nullptr) return 0;
    return write_all(f, bin_bytes(data), data->length) ? 1 : 0;
}

// The standard streams stay open.
int Idrio_fclose(int stream) {
    FILE *f = stream_of("Idrio_fclose", stream);
    if (f == nullptr) return EOF;
    if (f == stdin || f == stdout || f == stderr) {
        EMI(2, EMI_IDRIO_STD_STREAM, "Idrio_fclose");
        return EOF;
    }
    idrio_handle_release(stream);
    return fclose(f);
}

int Idrio_flush(int stream) {
    FILE *f = stream_of("Idrio_flush", stream);
    return f ? fflush(f) : EOF;
}

const char *Idrio_read_file(const char *name) {
    g_text.clear();
    off_t size = 0;
    int fd = open_whole("Idrio_read_file", name, &size);
    if (fd < 0) return "";
    std::string bytes;
    bool ok = read_whole("Idrio_read_file", name, fd, size, bytes);
    close(fd);
    if (ok) g_text.assign(bytes.c_str(), strnlen(bytes.c_str(), bytes.size()));
    return g_text.c_str();
}

const bnry *Idrio_read_file_bin(const char *name) {
    off_t size = 0;
    int fd = open_whole("Idrio_read_file_bin", name, &size);
    if (fd < 0) return &g_empty_bin;
    std::string bytes;
    bool ok = read_whole("Idrio_read_file_bin", name, fd, size, bytes);
    close(fd);
    return ok ? binary_result(bytes) : &g_empty_bin;
}

int Idrio_write_file(const char *name, const char *text) {
    return text ? write_file(name, text, strlen(text)) : 0;
}

int Idrio_write_file_bin(const char *name, const bnry *data) {
    return data ? write_file(name, bin_bytes(data), data->length) : 0;
}

int Idrio_data_size(DVAL *value) {
    return dutl_size(value);
}

void Idrio_log_message_entry(int stream, const char *text) {
    FILE *f = stream_of("Idrio_log_message", stream);
    if (f != nullptr) Idrio_log_message(f, text);
}

int Idrio_checksum(const char *name) {
    off_t size = 0;
    int fd = open_whole("Idrio_checksum", name, &size);
    if (fd < 0) return 0;
    unsigned sum = 0;
    unsigned char buf[4095];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) sum += buf[i];
    }
    close(fd);
    return (int)(sum % 256);
}

// Output is always binary here: the previous mode is binary too.
int Idrio_set_stdout_bin(void) {
    return IDRIO_MODE_BINARY;
}

int Idrio_scan_bnry(const bnry *data, const bnry *set, int count) {
    if (data == nullptr || set == nullptr) return 0;
    int n = 0;
    for (uint32_t i = 0; i < data->length; i++)
        for (uint32_t j = 0; j < set->length; j++)
            if (bin_bytes(data)[i] == bin_bytes(set)[j]) {
                if (!count) return 1;
                n++;
            }
    return n;
}

int Idrio_fileName_hash(const char *text) {
    uint32_t h = 0;
    for (const char *p = text ? text : ""; *p; p++) {
        h = (h << 4) + (uint32_t)(int32_t)(signed char)*p;
        uint32_t g = h & 0xF0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~0xF0000000u;
    }
    return (int)h;
}

// Read at each use, so that a change of the setting takes effect at once.
size_t idrio_read_limit(void) {
    size_t limit = IDRIO_READ_MAX;
    const char *v = Env_Get("ZEM_READ_FILE_MAX");
    if (v && *v) {
        char *end = nullptr;
        errno = 0;
        unsigned long long n = strtoull(v, &end, 10);
        if (errno == 0 && *end == '\0' && n >= 1 && n <= BNRY_MAX_CAPACITY) limit = (size_t)n;
    }
    return limit;
}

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

void Idrio_log_message(FILE *stream, const char *text) {
    exec_log_message(stream, text);
}

void Idrio_set_personal_logfile(const char *name) {
    if (g_logstream != nullptr) fclose(g_logstream);
    g_logstream = nullptr;
    g_logname = name ? name : "";
    g_have_logname = true;
}

// Never echoed, and the call trace never shows the result.
const char *Idrio_fgetpassword(int stream) {
    static char buffer[IDRIO_CONSOLE_BUF];
    explicit_bzero(buffer, sizeof buffer);
    return read_line("Idrio_fgetpassword", stream, true, buffer);
}

void Idrio_dump_data(DVAL *value, int stream) {
    FILE *f = idrio_handle_stream(stream);
    if (f == nullptr || !dutl_dump(value, 0, f)) ccalls_abort_requested = 1;
}

void idrio_reset_input(void) {
    g_pending.clear();
    g_pending_eof = false;
    g_skip_line = false;
    g_interrupt = 0;
}

extern const CCALL_ROW CCG_idrio[] = {
    CCG_ROW("idrio", Idrio_print, Idrio_print),
    CCG_ROW("idrio", Idrio_fopen, Idrio_fopen),
    CCG_ROW("idrio", Idrio_fread, Idrio_fread),
    CCG_ROW("idrio", Idrio_fread_bin, Idrio_fread_bin),
    CCG_ROW("idrio", Idrio_set_NTFS_modtime, Idrio_set_NTFS_modtime),
    CCG_ROW("idrio", Idrio_echo_off, Idrio_echo_off),
    CCG_ROW("idrio", Idrio_fgets, Idrio_fgets),
    CCG_ROW("idrio", Idrio_fgetsnb, Idrio_fgetsnb),
    CCG_ROW("idrio", Idrio_fgetpassword, Idrio_fgetpassword),
    CCG_ROW("idrio", Idrio_interrupt_fgetsnb, Idrio_interrupt_fgetsnb),
    CCG_ROW("idrio", Idrio_fwrite, Idrio_fwrite),
    CCG_ROW("idrio", Idrio_fwrite_bin, Idrio_fwrite_bin),
    CCG_ROW("idrio", Idrio_fputs, Idrio_fwrite),
    CCG_ROW("idrio", Idrio_fclose, Idrio_fclose),
    CCG_ROW("idrio", Idrio_flush, Idrio_flush),
    CCG_ROW("idrio", Idrio_stdin, Idrio_stdin),
    CCG_ROW("idrio", Idrio_stdout, Idrio_stdout),
    CCG_ROW("idrio", Idrio_stderr, Idrio_stderr),
    CCG_ROW("idrio", Idrio_read_file, Idrio_read_file),
    CCG_ROW("idrio", Idrio_read_file_bin, Idrio_read_file_bin),
    CCG_ROW("idrio", Idrio_write_file, Idrio_write_file),
    CCG_ROW("idrio", Idrio_write_file_bin, Idrio_write_file_bin),
    CCG_ROW("idrio", Idrio_dump_data, Idrio_dump_data),
    CCG_ROW("idrio", Idrio_data_size, Idrio_data_size),
    CCG_ROW("idrio", Idrio_log_message, Idrio_log_message_entry),
    CCG_ROW("idrio", Idrio_checksum, Idrio_checksum),
    CCG_ROW("idrio", Idrio_set_stdout_bin, Idrio_set_stdout_bin),
    CCG_ROW("idrio", Idrio_scan_bnry, Idrio_scan_bnry),
    CCG_ROW("idrio", Idrio_fileName_hash, Idrio_fileName_hash),
    CCG_ROW("idrio", Idrio_set_personal_logfile, Idrio_set_personal_logfile),
    CCG_END,
};
