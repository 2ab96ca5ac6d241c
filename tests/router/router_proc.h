// Test helpers: the router program in a temporary installation and a raw
// second peer.
#pragma once
#include <memory>

#include "dstr.h"
#include "dutl.h"
#include "rfc/engine_proc.h"
#include "rfcsrv.h"

namespace routert {
using namespace rfce;

inline std::string bin(const char *name) {
    return std::string(ZEM_BIN_DIR) + "/" + name;
}

// Owns the process and its temporary home. A start that failed is seen only by a negative pid, so
// callers check pid before they use the rest.
struct Router {
    pid_t pid = -1;
    int port = 0;
    std::string home, errfile;
    explicit Router(const std::vector<std::string> &extra = {}) {
        home = tmpdir();
        sh("mkdir -p '" + home + "/etc'");
        errfile = home + "/router.err";
        // Another process can take the free port before the router binds it, so a start that does
        // not get ready is stopped and tried again with a new port. The loop relies on stop()
        // leaving pid negative.
        for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
            port = free_port();
            std::vector<std::string> args = {bin("zem_router")};
            for (auto &e : extra) args.push_back(e);
            args.push_back(std::to_string(port));
            // The pointers lead into the strings of args, so args must not change from here until
            // the process has been started.
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid = spawn_logged(argv.data(), environ, errfile);
            if (pid > 0 && !ready()) stop();
        }
        std::ofstream(home + "/etc/_router.adr") << addr() << "\n";
    }
    bool ready() { return wait_accepting(pid, port); }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    void stop() { kill_reap(pid); }
    // The process is stopped first, as its home and error file are removed next.
    ~Router() {
        stop();
        sh("rm -rf '" + home + "'");
    }
};

// A second peer on a raw connection: sends one request, decodes the reply.
struct Peer {
    Client c;
    MTXID m;
    explicit Peer(int port) : c(port, "127.0.0.1:" + std::to_string(free_port())) { m = MTX_OPEN(); }
    ~Peer() { mtx_close(m); }
    // The answer of router:fn(list[, text]) as texts; false when the call failed.
    bool list_call(const char *fn, const std::vector<std::string> &texts, std::vector<std::string> &out,
                   const char *text = nullptr) {
        // The pointers stay valid because texts outlives the call; the null ends the list.
        std::vector<const char *> p;
        for (auto &t : texts) p.push_back(t.c_str());
        p.push_back(nullptr);
        DVAL cell;
        cell.tword = 0;
        if (!dutl_strs2array(m, p.data(), &cell)) return false;
        std::string body = rfc_build_request(0, BT_ARRAY, "router", fn);
        dstr *d = dutl_dval2xfer(m, nullptr, &cell);
        if (!d) return false;
        body += dstr_text(d);
        if (text) {
            DVAL t;
            dstr *ts = dstr_create(m, text, (int)strlen(text));
            // The value is built by hand: the type is shifted into its place in tword, together
            // with the bit that marks it as initialised.
            t.tword = ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
            t.utlval = m;
            dval_set_ptrval(&t, ts);
            dstr *e = dutl_dval2xfer(m, nullptr, &t);
            if (!e) return false;
            body += dstr_text(e);
        }
        std::string reply = c.call(++seq, body);
        // No reply, or one that begins with an angle bracket, counts as a failed call. An empty
        // list is a success and leaves out empty.
        if (reply.empty() || reply[0] == '<') return false;
        DVAL v;
        v.tword = 0;
        if (!dutl_xfer2dval(m, reply.data(), reply.data() + reply.size(), &v)) return false;
        // Here the answer is a plain number, handed back as a single text such as 1.
        if (!want_list) {
            out.assign(1, std::to_string(dval_int_of(&v)));
            return true;
        }
        int n = 0;
        char **a = dutl_array2strs(m, &v, &n);
        if (!a) return false;
        out.assign(a, a + n);
        return true;
    }
    // Registers attrs (name, value, ...) under addr; true when the router said yes.
    bool register_attrs(const std::vector<std::string> &attrs, const std::string &addr) {
        std::vector<std::string> out;
        // Switched off only around this call, as later calls of list_call expect a list to decode.
        want_list = false;
        bool ok = list_call("register_new", attrs, out, addr.c_str());
        want_list = true;
        return ok && out.size() == 1 && out[0] == "1";
    }
    // Incremented before use, so the first request carries 101.
    long seq = 100;
    bool want_list = true;
};

}  // namespace routert
