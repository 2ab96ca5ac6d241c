// Helpers of the data-base layer tests: the messages on the error stack and
// small repository directories.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "emi.h"

namespace dbitest {

struct Msg {
    int id;
    int sev;
    std::string text;
};

// Every message on the stack, oldest first; the stack is left empty.
inline std::vector<Msg> take_messages() {
    std::vector<Msg> out;
    while (emi_top(0) != 0) {
        out.insert(out.begin(), Msg{emi_top(0), emi_topsev(0), emi_gettop(0)});
        emi_pop(0);
    }
    return out;
}

inline std::vector<int> take_ids() {
    std::vector<int> ids;
    for (const Msg &m : take_messages()) ids.push_back(m.id);
    return ids;
}

inline void write_file(const std::string &path, const std::string &text) {
    FILE *fp = fopen(path.c_str(), "w");
    fputs(text.c_str(), fp);
    fclose(fp);
}

// A temporary repository directory <tmp>/repo with its db folder (0700).
struct RepoDir {
    std::string root, repo;
    RepoDir() {
        char t[] = "/tmp/zemdbi_XXXXXX";
        root = mkdtemp(t);
        repo = root + "/repo";
        mkdir(repo.c_str(), 0700);
        mkdir((repo + "/db").c_str(), 0700);
    }
    ~RepoDir() {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    std::string db() const { return repo + "/db"; }
};

// A log line without its local time stamp ("%m/%d/%Y %H:%M:%S "); a line
// without one comes back marked.
inline std::string without_stamp(const std::string &line) {
    static const std::regex stamp("^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    std::smatch m;
    if (!std::regex_search(line, m, stamp)) return "<no time stamp> " + line;
    return line.substr((size_t)m.length(0));
}

}  // namespace dbitest
