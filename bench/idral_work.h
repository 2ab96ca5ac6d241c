// Idral workloads shared by the interpreter benchmarks: the declarations
// they use and the functions that are the same in each.
#pragma once
#include <unistd.h>

#include <string>

namespace benchwork {

// The module and file lines and the shared declarations.
inline std::string head(const std::string &module) {
    return "module " + module + "\nfile \"" + module + ".ids\"\n" + R"(tspec int_t name=integer builtin
var str_tmpl string
const empty string ""
const kprefix string "k"
const pat99 string "99"
var elem_t integer
array arr elem_t
var key_t string
var val_t integer
table tab key_t
link emiempty CFUNC emi Emi_empty
)";
}

// Recursive fib(n).
const char *const kFib = R"(
function fib glob+public tspec=int_t
param n frml+val tspec=int_t
line 1
    PUSH frm-1
    LESS #2
    JUMP/2 @rec
    FRET frm-1
rec:
    PUSH frm-1
    SUB #1
    FCALL/1 @fib
    PUSH frm-1
    SUB #2
    FCALL/1 @fib
    ADD stk0
    FRET stk0
)";

// A string of n digits built by appending, then 50 searches for "99".
const char *const kStrs = R"(
function strs glob+public tspec=int_t
param n frml+val tspec=int_t
line 20
    PUSH @empty
    PUSH #1
    PUSH #0
sloop:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @ssearch
    PUSH frm1
    MOD #10
    CAST @str_tmpl
    CONCAT/1 frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @sloop
ssearch:
    PUSH #1
    PASSIGN frm1
s2loop:
    PUSH frm1
    LEQ #50
    JUMP/2 @sdone
    PUSH @pat99
    STRING/6 frm0
    ADD frm2
    PASSIGN frm2
    PINC/1 frm1
    JUMP @s2loop
sdone:
    STRING/0 frm0
    ADD frm2
    FRET stk0
)";

// n calls of a trivial built-in function.
const char *const kBuiltin = R"(
function builtin glob+public tspec=int_t
param n frml+val tspec=int_t
line 50
    PUSH #0
    PUSH #1
bloop:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @bdone
    PUSH #0
    CCALL/1 @emiempty integer
    ADD frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @bloop
bdone:
    FRET frm0
)";

// The directory of the running program (the build's bin directory).
inline std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string p = buf;
    return p.substr(0, p.rfind('/'));
}

}  // namespace benchwork
