// Platform-library messages: formatting of any length and the default printer.
#include "plat/message.h"

#include "plat/Env.h"
#include "testhooks.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Every text in this module ends up here, whether from the formatters, the file printers or the
// failure reports. The pointer is never null, because message_set_printer puts the default in
// place of a null argument, so callers use it unchecked.
message_printer_t current_printer = message_default_printer;
int debug_switch = -1;  // -1 not read yet, else 0 or 1

// Size of the stack buffer, in elements. Shorter messages need no heap at all, and shrink_alloc
// gives up below it because a smaller heap buffer would hold less than the stack one.
const size_t FIRST_SIZE = 1024;
// One more than FIRST_SIZE, so a full narrow piece does not fit the stack buffer and message_print
// grows once, to 2048.
const size_t PIECE = 1025;
// Wide formatting reports no room and other faults alike; past this size the
// text is taken as malformed.
const size_t WIDE_LIMIT = size_t(1) << 26;

size_t alloc_limit = SIZE_MAX;  // tests: larger heap buffers fail

void *buffer_alloc(size_t count, size_t each) {
    // Dividing the limit instead of multiplying the count keeps the test free of overflow. With a
    // limit of 1000 and 4-byte elements, 250 elements pass and 251 fail.
    if (count > alloc_limit / each) return nullptr;
    return std::calloc(count, each);
}

const char *prefix_of(int type) {
    // Types 0 to 5 carry narrow text and 6 to 11 the same kinds as wide text, so the remainder
    // maps 3 and 9 both to the error prefix. The caller has already refused negative types.
    switch (type % 6) {
        case 2:
            return "WARNING:  ";
        case 3:
            return "ERROR:  ";
        case 4:
            return "FATAL ERROR:  ";
        default:
            return "";
    }
}

// Wide texts are written as UTF-8.
void put_utf8(const wchar_t *w, FILE *out) {
    std::string s;
    for (; *w != L'\0'; w++) {
        unsigned long c = static_cast<unsigned long>(*w);
        // Surrogates and values above the Unicode range have no valid UTF-8 form, so U+FFFD is
        // written in their place.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // U+20AC shows the split: the top four bits give E2, the middle six 82 and the low six
            // AC.
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    std::fputs(s.c_str(), out);
}

// format_type: 3 for a narrow format, 9 for a wide one.
void print_memory_failure(const void *format, int format_type) {
    // Fixed texts go straight to the printer, as message_print would need the memory that has just
    // run out. The raw format is shown because its arguments could not be expanded.
    current_printer("Not enough memory to create entire error message.\n", 3);
    current_printer("Format of error message:  ", 3);
    current_printer(format, format_type);
    current_printer("\n\n", 3);
}

// Short of memory: shrinks *want to nine tenths until a buffer of that many
// elements can be had; nil once it would fall below FIRST_SIZE.
void *shrink_alloc(size_t *want, size_t each) {
    void *heap = nullptr;
    while (heap == nullptr && *want >= FIRST_SIZE) {
        *want = *want * 9 / 10;
        // A failed request for 2048 tries 1843, 1658, 1492, 1342, 1207 and 1086. The next step,
        // 977, is under FIRST_SIZE and ends the loop with null. On success *want holds the size
        // really obtained.
        if (*want >= FIRST_SIZE) heap = buffer_alloc(*want, each);
    }
    return heap;
}

// Decodes UTF-8; a malformed sequence becomes U+FFFD, one byte at a time.
std::wstring from_utf8(const std::string &s) {
    std::wstring w;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the number of continuation bytes, 0 to 3. A stray
        // continuation byte or an impossible lead gives -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        unsigned long v = extra == 0 ? c : extra == 1 ? (c & 0x1Fu) : extra == 2 ? (c & 0x0Fu) : (c & 0x07u);
        // Checked before the loop reads ahead, so a sequence cut off by the end of the text counts
        // as malformed.
        bool ok = extra >= 0 && i + extra < s.size();
        for (int k = 1; ok && k <= extra; k++) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            ok = (d & 0xC0) == 0x80;
            // E2 82 AC starts with v = 2, becomes 130 after the second byte and 8364, which is
            // U+20AC, after the third.
            v = (v << 6) | (d & 0x3Fu);
        }
        if (!ok) {
            w += L'\xFFFD';
            i++;
            continue;
        }
        w += static_cast<wchar_t>(v);
        i += extra + 1;
    }
    return w;
}

bool read_file(const char *path, std::string *out) {
    FILE *f = path != nullptr ? std::fopen(path, "re") : nullptr;
    if (f == nullptr) {
        // The cause is saved first, because printing the message may change errno and callers read
        // it after a 0 result.
        int e = path != nullptr ? errno : EINVAL;
        message_print(3, "Could not open file %s\n", path != nullptr ? path : "(null)");
        errno = e;
        return false;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
    std::fclose(f);
    return true;
}

// Prints text in pieces of PIECE characters: full pieces with full_type, the
// last (possibly empty) piece with last_type.
void print_piece(int type, const std::string &piece) {
    // The piece is passed as an argument and not as the format, so percent signs in a file are
    // printed as they stand.
    message_print(type, "%s", piece.c_str());
}
void print_piece(int type, const std::wstring &piece) {
    message_wprint(type, L"%ls", piece.c_str());
}
template <typename Text>
void print_pieces(const Text &text, int full_type, int last_type) {
    size_t at = 0;
    // A text of 3000 characters goes out as 1025, 1025 and 950. One of exactly 1025 gives a full
    // piece and then an empty last one.
    while (text.size() - at >= PIECE) {
        print_piece(full_type, text.substr(at, PIECE));
        at += PIECE;
    }
    print_piece(last_type, text.substr(at));
}

}  // namespace

void message_print(int type, const char *format, ...) {
    if (format == nullptr) format = "";
    char first[FIRST_SIZE];
    char *text = first;
    char *heap = nullptr;
    size_t size = FIRST_SIZE;
    va_list ap;
    va_start(ap, format);
    for (;;) {
        va_list aq;
        // Each formatting attempt uses up its argument list, so every attempt works on a fresh
        // copy and ap stays usable for the next.
        va_copy(aq, ap);
        int n = std::vsnprintf(text, size, format, aq);
        va_end(aq);
        if (n < 0) {
            text[0] = '\0';
            current_printer("Error forming error message\n", 3);
            break;
        }
        // The returned length leaves out the terminator: 1023 characters fit in 1024 elements,
        // while 1024 lead to another round with 2048.
        if (static_cast<size_t>(n) < size) break;
        size_t want = size * 2;
        // Freed before the larger request, so both buffers are never held at once. The text is
        // formatted again from the start, so nothing needs copying.
        std::free(heap);
        heap = static_cast<char *>(buffer_alloc(want, 1));
        if (heap == nullptr) {
            heap = static_cast<char *>(shrink_alloc(&want, 1));
            if (heap == nullptr) {
                va_end(ap);
                print_memory_failure(format, 3);
                return;
            }
            va_copy(aq, ap);
            // The shrunken buffer may be too small for the whole text; vsnprintf then cuts it to
            // want - 1 characters and still terminates it.
            n = std::vsnprintf(heap, want, format, aq);
            va_end(aq);
            if (n < 0) {
                heap[0] = '\0';
                current_printer("Error forming error message\n", 3);
            }
            text = heap;
            break;
        }
        text = heap;
        size = want;
    }
    va_end(ap);
    current_printer(text, type);
    // The printer has had only a borrowed pointer, so a replacement printer must copy text it
    // wants to keep. Freeing null, when the stack buffer was enough, does nothing.
    std::free(heap);
}

void message_wprint(int type, const wchar_t *format, ...) {
    if (format == nullptr) format = L"";
    wchar_t first[FIRST_SIZE];
    wchar_t *text = first;
    wchar_t *heap = nullptr;
    size_t size = FIRST_SIZE;
    va_list ap;
    va_start(ap, format);
    for (;;) {
        va_list aq;
        va_copy(aq, ap);
        // vswprintf returns no needed length, so errno is cleared first to help tell failures
        // apart. A failure that leaves it 0 is taken as lack of room and doubles the buffer, up to
        // WIDE_LIMIT.
        errno = 0;
        int n = std::vswprintf(text, size, format, aq);
        int e = errno;
        va_end(aq);
        if (n >= 0) break;
        if (e != 0 || size >= WIDE_LIMIT) {
            text[0] = L'\0';
            current_printer("Error forming error message\n", 3);
            break;
        }
        size_t want = size * 2;
        std::free(heap);
        heap = static_cast<wchar_t *>(buffer_alloc(want, sizeof(wchar_t)));
        if (heap == nullptr) {
            heap = static_cast<wchar_t *>(shrink_alloc(&want, sizeof(wchar_t)));
            if (heap == nullptr) {
                va_end(ap);
                print_memory_failure(format, 9);
                return;
            }
            va_copy(aq, ap);
            n = std::vswprintf(heap, want, format, aq);
            va_end(aq);
            // A text that still does not fit is cut at the buffer's end.
            heap[want - 1] = L'\0';
            text = heap;
            break;
        }
        text = heap;
        size = want;
    }
    va_end(ap);
    current_printer(text, type);
    std::free(heap);
}

void message_default_printer(const void *text, int type) {
    // The variable only has to exist, whatever its value. It is looked up once, and the answer
    // holds until message_reset_debug_for_tests.
    if (debug_switch < 0) debug_switch = Env_Get("ZEM_DEBUG") != nullptr ? 1 : 0;
    if (text == nullptr) text = "";
    if (type < 0 || type > 11) {
        std::fprintf(stderr, "Unknown message type = %d.\n", type);
        std::fputs(static_cast<const char *>(text), stderr);
    } else if ((type == 0 || type == 6) && !debug_switch) {
        // Debug messages are suppressed.
    } else {
        FILE *out = (type == 1 || type == 7) ? stdout : stderr;
        std::fputs(prefix_of(type), out);
        if (type < 6) {
            std::fputs(static_cast<const char *>(text), out);
        } else {
            put_utf8(static_cast<const wchar_t *>(text), out);
        }
    }
    // Both streams are flushed after each message, so that output to the two keeps its order when
    // they share a terminal.
    std::fflush(stdout);
    std::fflush(stderr);
}

message_printer_t message_set_printer(message_printer_t printer) {
    message_printer_t old = current_printer;
    // Null restores the default printer. The old one is returned so that a caller can put it back
    // later.
    current_printer = printer != nullptr ? printer : message_default_printer;
    return old;
}

int message_print_file(int type, const char *path) {
    std::string text;
    if (!read_file(path, &text)) return 0;
    // Type 5 has no prefix and goes to stderr, so full pieces of a long file do not each start
    // with "ERROR:  ". Type 1 is kept, as its text belongs on stdout.
    print_pieces(text, type == 1 ? 1 : 5, type);
    return 1;
}

int message_print_wfile(int type, const char *path) {
    std::string bytes;
    if (!read_file(path, &bytes)) return 0;
    if (type < 6 || type > 11) {
        // A narrow message type takes the text as it is, in narrow pieces.
        print_pieces(bytes, type == 1 ? 1 : 5, type);
        return 1;
    }
    // Types 11 and 7 play the part that 5 and 1 play for narrow text.
    print_pieces(from_utf8(bytes), type == 7 ? 7 : 11, type);
    return 1;
}

void message_reset_debug_for_tests(void) {
    debug_switch = -1;
}

void message_test_set_alloc_limit(size_t bytes) {
    alloc_limit = bytes;
}
