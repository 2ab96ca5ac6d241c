// Hosts for tests made of network namespaces (root only): one bridge in the
// test's own namespace (the driver's side, address .254) and one namespace
// per host, each joined to the bridge by a veth pair, with an address .1,
// .2, ... of a private /24, its own host-file (ip netns exec mounts
// /etc/netns/NS/hosts) and, for programs started through prefix(), its own
// host name. Everything made is removed by the destructor and, should the
// test process die, by a watchdog child.
//
//   multit::NetHosts net;
//   ASSERT_TRUE(net.up({"dbhost", "h1", "h2"})) << net.error;
//   net.prefix(1)  // {"ip", "netns", "exec", NS, "unshare", "--uts", ...} + command
//   net.ip(1)      // "10.231.N.2"
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/proc.h"

namespace multit {

struct NetHosts {
    int net = -1;  // third byte of the subnet 10.231.net.0/24
    int lock_fd = -1, watch_fd = -1;
    std::vector<std::string> hosts;
    std::string error;

    static bool available() { return geteuid() == 0 && access("/usr/sbin/ip", X_OK) == 0; }

    std::string tag() const { return "zm" + std::to_string(net); }
    std::string ns(size_t k) const { return tag() + "h" + std::to_string(k); }
    std::string ip(size_t k) const { return "10.231." + std::to_string(net) + "." + std::to_string(k + 1); }
    std::string driver_ip() const { return "10.231." + std::to_string(net) + ".254"; }
    std::string bridge() const { return tag() + "br"; }

    // A command line that runs argv in host k's namespace under its host name.
    std::vector<std::string> prefix(size_t k) const {
        return {"/usr/sbin/ip",
                "netns",
                "exec",
                ns(k),
                "/usr/bin/unshare",
                "--uts",
                "/bin/sh",
                "-c",
                "hostname " + hosts[k] + " && exec \"$@\"",
                "sh"};
    }

    bool ip_cmd(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"/usr/sbin/ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::ProcResult r = testsupport::run(argv);
        if (r.exit_code != 0) {
            error = "ip";
            for (const auto &a : args) error += " " + a;
            error += ": " + r.err;
        }
        return r.exit_code == 0;
    }

    // Makes the bridge and one namespace per host name; false with error set.
    bool up(const std::vector<std::string> &names) {
        if (!available()) return error = "needs root and ip(8)", false;
        // A subnet no other test process holds: a lock file per subnet.
        for (int k = 0; k < 200 && lock_fd < 0; k++) {
            int n = (int)((getpid() + k) % 200) + 20;
            int fd = open(("/tmp/zem-netns-" + std::to_string(n) + ".lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
                lock_fd = fd;
                net = n;
            } else if (fd >= 0) {
                close(fd);
            }
        }
        if (lock_fd < 0) return error = "no free subnet", false;
        hosts = names;
        watch();
        remove_all();  // left over by a process that died before its watchdog ran
        std::string hostsfile = "127.0.0.1 localhost\n" + driver_ip() + " driver\n";
        for (size_t k = 0; k < hosts.size(); k++) hostsfile += ip(k) + " " + hosts[k] + "\n";
        if (!ip_cmd({"link", "add", bridge(), "type", "bridge"}) ||
            !ip_cmd({"addr", "add", driver_ip() + "/24", "dev", bridge()}) ||
            !ip_cmd({"link", "set", bridge(), "up"}))
            return false;
        for (size_t k = 0; k < hosts.size(); k++) {
            std::string n = ns(k), v = tag() + "v" + std::to_string(k);
            if (!ip_cmd({"netns", "add", n}) ||
                !ip_cmd({"link", "add", v, "type", "veth", "peer", "name", "eth0", "netns", n}) ||
                !ip_cmd({"link", "set", v, "master", bridge(), "up"}) ||
                !ip_cmd({"-n", n, "addr", "add", ip(k) + "/24", "dev", "eth0"}) ||
                !ip_cmd({"-n", n, "link", "set", "eth0", "up"}) ||
                !ip_cmd({"-n", n, "link", "set", "lo", "up"}))
                return false;
            std::string dir = "/etc/netns/" + n;
            testsupport::run({"/bin/mkdir", "-p", dir});
            FILE *f = fopen((dir + "/hosts").c_str(), "w");
            if (!f) return error = "cannot write " + dir + "/hosts", false;
            fputs(hostsfile.c_str(), f);
            fclose(f);
        }
        return true;
    }

    // The commands that remove what up() makes (errors ignored).
    std::string removal() const {
        std::string s = "ip link del " + bridge() + " 2>/dev/null;";
        for (size_t k = 0; k < hosts.size(); k++)
            s += " ip netns del " + ns(k) + " 2>/dev/null; rm -rf /etc/netns/" + ns(k) + ";";
        return s;
    }
    void remove_all() const { testsupport::run({"/bin/sh", "-c", removal()}); }

    // A child that waits for this process to end (its pipe closes), then
    // removes the namespaces, links and host-files.
    void watch() { watch_fd = testsupport::watchdog("read x; " + removal()); }

    ~NetHosts() {
        if (net < 0) return;
        remove_all();
        if (watch_fd >= 0) close(watch_fd);
        if (lock_fd >= 0) close(lock_fd);
    }
};

}  // namespace multit
