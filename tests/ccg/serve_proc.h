// The engine running the sample library's service:serve on a repository, on
// a loopback port the test picks; its standard output and error in files.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rfc/engine_proc.h"
#include "support/proc.h"

namespace ccgtest {

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string errfile, outfile;
    Server(const std::string &repo, const std::string &dir, const std::string &role,
           const std::string &user = "alice") {
        errfile = dir + "/err";
        outfile = dir + "/out";
        for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
            port = testsupport::free_port();
            std::string cmd = std::string("exec '") + ZEM_ENGINE_PATH + "' -l '" + rfce::sample_lib() +
                              "' -d '" + repo + "' service serve " + std::to_string(port) + " " + user + " " +
                              role + " >'" + outfile + "'";
            std::vector<std::string> args = {"/bin/sh", "-c", cmd};
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid = rfce::spawn_logged(argv.data(), environ, errfile);
            if (pid > 0 && !rfce::wait_accepting(pid, port)) rfce::kill_reap(pid);
        }
    }
    // Waits for the engine to end by itself; its exit code, -1 after 20 s.
    int wait_exit() {
        for (int i = 0; i < 200 && pid > 0; i++) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(100000);
        }
        return -1;
    }
    ~Server() { rfce::kill_reap(pid); }
};

}  // namespace ccgtest
