// Remote commands against fake rexec and rsh servers on loopback. The fake
// host runs each command with /bin/sh -c in a temporary directory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plat/Net.h"

// Drives the Net_* client calls against servers that run inside the test process. A FakeServer
// listens on a loopback port, and its accept thread gives each connection a worker, which reads
// the login fields, records them, answers, and then sends prepared text or relays a real shell.
// NetTest provides the directory those shells run in and resets the passwords, host data, timeout
// and default ports that the client code keeps between calls. Tests set the server's fields, start
// it, make client calls and compare the results with what the server recorded.
extern char **environ;

namespace {

const char *kHost = "127.0.0.1";
// This user and password are what a FakeServer accepts by default. Tests that assign the server's
// password field change only its side.
const char *kUser = "alice";
const char *kPassword = "s3cret";

// Decides how the second and third login fields are judged: user and password for Rexec, two user
// names for Rsh.
enum class Kind { Rexec, Rsh };

// The mutex guards the recorded commands and passwords and the adding of workers. The settings
// below are read without it, so tests change them before Start or between client calls.
struct FakeServer {
    Kind kind;
    int lfd = -1;
    int port = 0;
    // A pipe used as a stop signal. The destructor writes one byte that no thread reads, so the
    // read end stays readable and wakes every thread that polls it.
    int stop[2] = {-1, -1};
    std::thread acceptor;
    std::mutex mu;
    // Finished workers stay in the list and are joined in the destructor.
    std::vector<std::thread> workers;
    std::vector<std::string> commands;          // commands received, in order
    std::vector<std::string> passwords;         // passwords received (rexec)
    std::map<std::string, std::string> canned;  // command -> its whole output
    std::string password = kPassword;
    std::string dir;                   // working directory of commands
    bool hang_before_reply = false;    // read the login, never answer
    bool hang_after_reply = false;     // accept the login, send nothing more
    bool strip_status_digits = false;  // rewrite "...:<digits>" at the end
    std::string banner;                // login output before the command runs

    // Binds and listens at once, so the port is known and clients can queue before the accept
    // thread exists.
    explicit FakeServer(Kind k, std::string workdir) : kind(k), dir(std::move(workdir)) {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, which getsockname reads back below; servers
        // and parallel runs do not collide.
        a.sin_port = 0;
        EXPECT_EQ(bind(lfd, (sockaddr *)&a, sizeof a), 0);
        EXPECT_EQ(listen(lfd, 16), 0);
        socklen_t len = sizeof a;
        getsockname(lfd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        EXPECT_EQ(pipe2(stop, O_CLOEXEC), 0);
    }
    // Kept apart from the constructor so that a test can set the fields before any thread reads
    // them.
    void Start() {
        acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~FakeServer() {
        if (write(stop[1], "x", 1) < 0) {
        }
        // The accept thread goes first because it is the one that adds workers; joining them while
        // it ran could miss one. The descriptors are closed last, since the threads poll them
        // until they end.
        if (acceptor.joinable()) acceptor.join();
        for (auto &t : workers) t.join();
        close(lfd);
        close(stop[0]);
        close(stop[1]);
    }
    // Waits for an event on fd, for the stop signal or for ms milliseconds, and is true only for
    // the stop signal. False therefore covers a ready descriptor, a timeout and a failed poll
    // alike.
    bool Stopped(int fd, short ev, int ms = -1) {
        pollfd p[2] = {{stop[0], POLLIN, 0}, {fd, ev, 0}};
        poll(p, 2, ms);
        return p[0].revents != 0;
    }
    void AcceptLoop() {
        for (;;) {
            if (Stopped(lfd, POLLIN)) return;
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> g(mu);
            // The worker gets its own copy of the descriptor and closes it after Serve, whichever
            // way Serve returns.
            workers.emplace_back([this, c] {
                Serve(c);
                close(c);
            });
        }
    }
    // Reads byte by byte so that nothing after the NUL is taken. What follows the fourth field is
    // input for the command and has to stay in the socket for RunShell. False means end of stream,
    // an error or a stop.
    bool ReadField(int c, std::string &out) {
        out.clear();
        for (;;) {
            if (Stopped(c, POLLIN)) return false;
            char ch;
            if (recv(c, &ch, 1, 0) != 1) return false;
            if (ch == 0) return true;
            out += ch;
        }
    }
    // The client may already have closed the connection; without MSG_NOSIGNAL the resulting
    // SIGPIPE would end the whole test process.
    void Send(int c, const std::string &s) { send(c, s.data(), s.size(), MSG_NOSIGNAL); }
    void Serve(int c) {
        std::string errport, u1, u2, cmd;
        // Both protocols send four NUL-terminated fields. The first, errport, is read to keep the
        // order but not used.
        if (!ReadField(c, errport) || !ReadField(c, u1) || !ReadField(c, u2) || !ReadField(c, cmd)) return;
        {
            // Recorded before the login is judged, so refused attempts show up in the lists too.
            // The block frees the lock before a command that may run for long.
            std::lock_guard<std::mutex> g(mu);
            commands.push_back(cmd);
            if (kind == Kind::Rexec) passwords.push_back(u2);
        }
        bool ok = kind == Kind::Rexec ? (u1 == kUser && u2 == password) : (u1 == kUser && u2 == kUser);
        if (hang_before_reply) {
            // With no event requested, incoming data does not end the wait. The connection stays
            // open and silent until the server stops or poll reports an error or hangup on it.
            Stopped(c, 0);
            return;
        }
        if (!ok) {
            // A first byte of 1 announces an error text; a zero byte, sent further down, accepts
            // the login.
            Send(c,
                 std::string("\1") + (kind == Kind::Rexec ? "Login incorrect.\n" : "Permission denied.\n"));
            return;
        }
        // Built by count, because a string made from the literal "\0" would be empty and nothing
        // would be sent.
        Send(c, std::string(1, '\0'));
        if (!banner.empty()) Send(c, banner);
        if (hang_after_reply) {
            Stopped(c, 0);
            return;
        }
        // The whole command text must match. The connection closes after the prepared output, so
        // the client sees the end of the stream.
        auto it = canned.find(cmd);
        if (it != canned.end()) {
            Send(c, it->second);
            return;
        }
        RunShell(c, cmd);
    }
    // The status after a marker becomes "ok".
    static std::string StripStatus(std::string line) {
        // The colon is searched from the marker onwards, so one in earlier output stays untouched.
        // A marker followed by ":3\n" becomes the marker followed by ":ok\n"; a line without
        // marker or colon is returned unchanged.
        size_t at = line.find(NET_STATUS_MARK);
        if (at == std::string::npos) return line;
        size_t colon = line.find(':', at);
        if (colon == std::string::npos) return line;
        size_t end = line.find('\n', colon);
        line.replace(colon + 1, (end == std::string::npos ? line.size() : end) - colon - 1, "ok");
        return line;
    }
    // Runs the command with its input and output on a socket pair that this
    // thread relays to and from the connection.
    void RunShell(int c, const std::string &cmd) {
        int sp[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // All three standard streams share one end of the pair, so error text travels with the
        // output. The duplicates survive the exec, while the originals are close-on-exec.
        posix_spawn_file_actions_adddup2(&fa, sp[1], 0);
        posix_spawn_file_actions_adddup2(&fa, sp[1], 1);
        posix_spawn_file_actions_adddup2(&fa, sp[1], 2);
        // Changes the directory of the child alone. Files that a command creates by relative name
        // land in the test's temporary directory, where Exists looks.
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        pid_t pid = -1;
        int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, (char **)argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        // As long as this process held a copy of the shell's end, recv on sp[0] would not report
        // the end of the stream after the shell exits.
        close(sp[1]);
        if (rc != 0) {
            close(sp[0]);
            return;
        }
        // Output not yet sent because its line is still incomplete; used only when the status is
        // rewritten.
        std::string held;
        bool in_open = true;
        for (;;) {
            // poll ignores a negative descriptor. Without that, a client side at its end would be
            // ready on each pass and the loop would spin.
            pollfd p[3] = {{stop[0], POLLIN, 0}, {sp[0], POLLIN, 0}, {in_open ? c : -1, POLLIN, 0}};
            poll(p, 3, -1);
            if (p[0].revents) {
                kill(pid, SIGKILL);
                break;
            }
            char buf[4096];
            if (p[2].revents) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    // Only the writing half is shut: the shell sees the end of its input while its
                    // remaining output is still read.
                    shutdown(sp[0], SHUT_WR);
                    in_open = false;
                } else {
                    send(sp[0], buf, (size_t)n, MSG_NOSIGNAL);
                }
            }
            if (p[1].revents) {
                ssize_t n = recv(sp[0], buf, sizeof buf, 0);
                if (n <= 0) break;
                if (!strip_status_digits) {
                    send(c, buf, (size_t)n, MSG_NOSIGNAL);
                    continue;
                }
                // A read may stop in the middle of the marker, so only whole lines are passed to
                // StripStatus.
                held.append(buf, (size_t)n);
                size_t nl;
                while ((nl = held.find('\n')) != std::string::npos) {
                    Send(c, StripStatus(held.substr(0, nl + 1)));
                    held.erase(0, nl + 1);
                }
            }
        }
        // A last line without a newline is still waiting here when the loop ends.
        if (!held.empty()) Send(c, StripStatus(held));
        close(sp[0]);
        int st;
        // Collects the child so that no zombie stays behind. Its status is dropped; the client
        // learns a status only from the marker in the output.
        waitpid(pid, &st, 0);
    }
    std::vector<std::string> Commands() {
        // Returns a copy made under the lock, because a worker may be adding to the list at the
        // same time.
        std::lock_guard<std::mutex> g(mu);
        return commands;
    }
    std::vector<std::string> Passwords() {
        std::lock_guard<std::mutex> g(mu);
        return passwords;
    }
};

class NetTest : public ::testing::Test {
protected:
    std::string tmp;
    void SetUp() override {
        char t[] = "/tmp/rexec_test.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        tmp = t;
        // Reset before the test as well as after it, since tests outside this fixture call the
        // same functions without cleaning up.
        Net_ClearPasswords();
        Net_TestClearHosts();
        Net_SetTimeout(NET_DEFAULT_TIMEOUT_MS);
        Net_TestSetDefaultPorts(0, 0);
    }
    void TearDown() override {
        Net_ClearPasswords();
        Net_TestClearHosts();
        Net_SetTimeout(NET_DEFAULT_TIMEOUT_MS);
        Net_TestSetDefaultPorts(0, 0);
        std::string cmd = "rm -rf '" + tmp + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    bool Exists(const std::string &name) {
        // The name is relative to the directory the fake host runs its commands in, so this finds
        // files left by a command.
        struct stat st;
        return stat((tmp + "/" + name).c_str(), &st) == 0;
    }
    // Runs a command and collects its output; gives the exit status.
    int RunCollect(FakeServer &s, const char *password, const char *command, std::string &out,
                   const char *const *env = nullptr, const char *const *excl = nullptr) {
        Net_Job *job = nullptr;
        // -100 means that the job never started, which keeps it apart from the -1 of a job that
        // ended without a readable status.
        if (!Net_Run(&job, kHost, kUser, password, s.port, command, env, excl)) return -100;
        EXPECT_NE(job, nullptr);
        char buf[7];  // small on purpose: the marker is found across reads
        long n;
        out.clear();
        // Stops at 0 for the end of output and on a negative error alike; the exit status call
        // then tells them apart. The terminator check needs n to stay below the buffer size, so at
        // most 6 bytes come per read.
        while ((n = Net_Read(job, buf, sizeof buf)) > 0) {
            EXPECT_EQ(buf[n], '\0');
            out.append(buf, (size_t)n);
        }
        int st = Net_GetExitStatus(&job);
        EXPECT_EQ(job, nullptr);
        return st;
    }
};

TEST(NetPort, ServicesAndProtocols) {
    EXPECT_EQ(Net_GetPort("exec", "tcp"), 512);
    EXPECT_EQ(Net_GetPort("shell", "tcp"), 514);
    errno = 0;
    EXPECT_EQ(Net_GetPort("exec", "udp"), 0);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(Net_GetPort("ftp", "tcp"), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST(NetNames, HostsAndUsers) {
    EXPECT_STREQ(Net_GetHostName("127.0.0.1"), "127.0.0.1");
    EXPECT_NE(Net_GetHostName(nullptr), nullptr);
    // Names under .invalid are reserved and do not resolve, so the result does not depend on the
    // network.
    EXPECT_EQ(Net_GetHostName("no-such-host.invalid"), nullptr);
    EXPECT_EQ(Net_IsHost("no-such-host.invalid"), 0);
    EXPECT_EQ(Net_GetHostName(std::string(70, 'a').c_str()), nullptr);
    EXPECT_STREQ(Net_GetUser(kHost, "bob"), "bob");
    // An empty user name is replaced by some non-empty name and is not an error.
    const char *me = Net_GetUser(kHost, "");
    ASSERT_NE(me, nullptr);
    EXPECT_GT(strlen(me), 0u);
    EXPECT_EQ(Net_GetUser(kHost, std::string(65, 'u').c_str()), nullptr);
    EXPECT_EQ(Net_IsUser(kHost, "bob"), 1);
    EXPECT_EQ(Net_IsUser("no-such-host.invalid", "bob"), 0);
}

TEST(NetPasswords, ScramblingRoundTrip) {
    const char *enc = Net_EncodePassword("pw\"x");
    ASSERT_NE(enc, nullptr);
    // The encoded form has two characters for each byte, terminator included: 4 + 1 bytes give 10
    // characters.
    EXPECT_EQ(strlen(enc), 2 * (4 + 1));
    std::string e = enc;
    EXPECT_STREQ(Net_DecodePassword(e.c_str()), "pw\"x");
    EXPECT_EQ(Net_DecodePassword(""), nullptr);
    EXPECT_EQ(Net_EncodePassword(std::string(65, 'p').c_str()), nullptr);
    // 64 characters are the longest password accepted: 65 are refused above, while 64 survive the
    // round trip.
    std::string longest = std::string(64, 'p');
    std::string enc64 = Net_EncodePassword(longest.c_str());
    EXPECT_STREQ(Net_DecodePassword(enc64.c_str()), longest.c_str());
    char buf[8];
    EXPECT_EQ(Net_GetPassword(e.c_str(), buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "pw\"x");
    // The text is 4 characters long and needs 5 bytes with its NUL, so 8 is enough and 4 is
    // refused.
    EXPECT_EQ(Net_GetPassword(e.c_str(), buf, 4), 0);
    EXPECT_EQ(Net_GetPassword(e.c_str(), nullptr, 8), 0);
    // An empty encoded text counts as an empty password here, whereas Net_DecodePassword returns
    // null for it.
    EXPECT_EQ(Net_GetPassword("", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
}

const char *UpperHook(const char *t) {
    // Static so that the returned pointer stays valid after the call; the next call overwrites the
    // text.
    static std::string s;
    s = t ? t : "";
    for (char &c : s) c = (char)toupper((unsigned char)c);
    return s.c_str();
}

TEST(NetPasswords, HooksReplaceScrambling) {
    Net_SetEncodeHook(UpperHook);
    Net_SetDecodeHook(UpperHook);
    EXPECT_STREQ(Net_EncodePassword("abc"), "ABC");
    EXPECT_STREQ(Net_DecodePassword("xyz"), "XYZ");
    // The hooks apply to the whole process. Null brings the built-in scrambling back, and without
    // it later tests would store upper-cased passwords.
    Net_SetEncodeHook(nullptr);
    Net_SetDecodeHook(nullptr);
    EXPECT_STRNE(Net_EncodePassword("abc"), "ABC");
}

TEST_F(NetTest, StoredListHoldsTenForTheirHosts) {
    for (int i = 0; i < NET_MAX_PASSWORDS; i++)
        ASSERT_EQ(Net_AddPassword(kHost, ("p" + std::to_string(i)).c_str()), 1);
    std::string tenth = Net_GetEncodedPassword(9);
    EXPECT_EQ(Net_AddPassword(kHost, "eleven"), 0);
    // The text comes from an accepted entry, so only the full list can be the reason for the
    // refusal.
    EXPECT_EQ(Net_AddEncodedPassword(kHost, tenth.c_str()), 0);
    EXPECT_EQ(Net_GetEncodedPassword(10), nullptr);
    EXPECT_EQ(Net_GetEncodedPassword(-1), nullptr);
    EXPECT_STREQ(Net_GetEncodedPassword(9), tenth.c_str());
    EXPECT_STREQ(Net_DecodePassword(Net_GetEncodedPassword(3)), "p3");
    EXPECT_STREQ(Net_GetPasswordHost(0), "127.0.0.1");
    EXPECT_EQ(Net_AddPassword("no-such-host.invalid", "x"), 0);
    Net_ClearPasswords();
    EXPECT_EQ(Net_GetEncodedPassword(0), nullptr);
}

TEST_F(NetTest, NullPasswordGivesMarkerAndRsh) {
    FakeServer rsh(Kind::Rsh, tmp);
    rsh.Start();
    // Compares the returned pointer with the marker itself, not its text.
    EXPECT_EQ(Net_Login(kHost, kUser, nullptr, rsh.port), Net_NoPassword);
    EXPECT_TRUE(rsh.Commands().empty());  // no login is tried for rsh
    char out[64];
    // The command prints "hi" and a newline, and the trailing newline is removed from the result.
    ASSERT_EQ(Net_GetOutput(kHost, kUser, nullptr, rsh.port, "echo hi", out, sizeof out), 1);
    EXPECT_STREQ(out, "hi");
    // Default port resolution picks the shell service for the marker.
    Net_TestSetDefaultPorts(1, rsh.port);
    ASSERT_EQ(Net_GetOutput(kHost, kUser, nullptr, NET_DEFAULT_PORT, "echo rsh", out, sizeof out), 1);
    EXPECT_STREQ(out, "rsh");
}

TEST_F(NetTest, LoginTriesGivenThenStoredPasswordsOfTheHostInOrder) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.password = "third";
    rx.Start();
    ASSERT_EQ(Net_AddPassword("localhost", "elsewhere"), 1);  // another host's entry
    ASSERT_EQ(Net_AddPassword(kHost, "first"), 1);
    ASSERT_EQ(Net_AddPassword(kHost, "second"), 1);
    ASSERT_EQ(Net_AddPassword(kHost, "third"), 1);
    ASSERT_EQ(Net_AddPassword(kHost, "fourth"), 1);
    // "localhost" may resolve to the same address as kHost. Its entry then belongs to that host
    // and is tried as well, so the expected list depends on this.
    bool local_is_loopback = strcmp(Net_GetPasswordHost(0), "127.0.0.1") == 0;
    const char *pw = Net_Login(kHost, kUser, "given", rx.port);
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw, "third");
    // The given password comes first, then the stored ones in the order they were added. "fourth"
    // is absent because trying ends at the first success.
    std::vector<std::string> want = {"given"};
    if (local_is_loopback) want.push_back("elsewhere");
    for (const char *p : {"first", "second", "third"}) want.push_back(p);
    EXPECT_EQ(rx.Passwords(), want);
    // Only the stored ones with the value 1.
    pw = Net_Login(kHost, kUser, NET_STORED_PASSWORDS, rx.port);
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw, "third");
    // The second login repeats all attempts except "given". With 4 entries in want, the total is 4
    // + 3 = 7, which is 4 * 2 - 1.
    EXPECT_EQ(rx.Passwords().size(), want.size() * 2 - 1);
    rx.password = "none-of-them";
    EXPECT_EQ(Net_Login(kHost, kUser, NET_STORED_PASSWORDS, rx.port), nullptr);
    EXPECT_EQ(Net_IsLogin(kHost, kUser, "wrong", rx.port), 0);
}

TEST_F(NetTest, StoredPasswordsGoOnlyToTheirHost) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.Start();
    const char *local = Net_GetHostName(nullptr);
    ASSERT_NE(local, nullptr);
    if (strcmp(local, "127.0.0.1") == 0) GTEST_SKIP() << "this host's name is the loopback address";
    ASSERT_EQ(Net_AddPassword(local, kPassword), 1);
    EXPECT_EQ(Net_Login(kHost, kUser, NET_STORED_PASSWORDS, rx.port), nullptr);
    // An empty list shows that the other host's password was not even sent, which is more than the
    // failed login proves.
    EXPECT_TRUE(rx.Passwords().empty());
}

TEST_F(NetTest, RunReadsBackExitStatus) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.Start();
    // Exits are wrapped in an inner sh because a plain exit would end the outer shell before it
    // could print the status marker. The printf cases check that the marker is found without a
    // newline before it, and that output is not altered on the way.
    struct Case {
        const char *command;
        int status;
        const char *output;
    } cases[] = {
        {"sh -c 'exit 3'", 3, ""},
        {"echo hello; sh -c 'exit 3'", 3, "hello\n"},
        {"true", 0, ""},
        {"printf 'no newline'; false", 1, "no newline"},
        {"printf '%s' '!Net@API#exit$'", 0, "!Net@API#exit$"},  // a marker look-alike is output
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(RunCollect(rx, kPassword, c.command, out), c.status) << c.command;
        EXPECT_EQ(out, c.output) << c.command;
    }
}

TEST_F(NetTest, RunOverRshWithDefaultPort) {
    FakeServer rsh(Kind::Rsh, tmp);
    rsh.Start();
    // Only the second port leads to the fake server, so success shows that the null password
    // selected the rsh side.
    Net_TestSetDefaultPorts(1, rsh.port);
    Net_Job *job = nullptr;
    ASSERT_EQ(
        Net_Run(&job, kHost, kUser, nullptr, NET_DEFAULT_PORT, "echo x; sh -c 'exit 7'", nullptr, nullptr),
        1);
    char buf[64];
    ASSERT_GT(Net_Read(job, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "x\n");
    EXPECT_EQ(Net_GetExitStatus(&job), 7);
    EXPECT_EQ(job, nullptr);
}

TEST_F(NetTest, ReplyWithoutDigitsIsFailure) {
    FakeServer rx(Kind::Rexec, tmp);
    // The marker still arrives but carries "ok" in place of a number, so the real status 0 must
    // not be reported as success.
    rx.strip_status_digits = true;
    rx.Start();
    std::string out;
    EXPECT_EQ(RunCollect(rx, kPassword, "echo a", out), -1);
    // A stream that ends without any marker is a failure too.
    EXPECT_EQ(RunCollect(rx, kPassword, "echo b; exit 0", out), -1);
}

TEST_F(NetTest, StreamEndingWithoutMarkerIsFailure) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.Start();
    std::string out;
    // The exit ends the shell before the marker is printed. The result is -1 and not 4, but the
    // output already produced is still delivered.
    EXPECT_EQ(RunCollect(rx, kPassword, "echo gone; exit 4", out), -1);
    EXPECT_EQ(out, "gone\n");
}

TEST_F(NetTest, DirectoryPresentAndMissing) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.Start();
    // The space in the name would split it into two words if it reached the shell unquoted.
    ASSERT_EQ(mkdir((tmp + "/db dir").c_str(), 0700), 0);
    EXPECT_EQ(Net_IsDir(kHost, kUser, kPassword, rx.port, (tmp + "/db dir").c_str()), 1);
    EXPECT_EQ(Net_IsDir(kHost, kUser, kPassword, rx.port, (tmp + "/missing").c_str()), 0);
    // A refused login gives 0 just as a missing directory does; the result does not tell them
    // apart.
    EXPECT_EQ(Net_IsDir(kHost, kUser, "wrong", rx.port, (tmp + "/db dir").c_str()), 0);
    EXPECT_EQ(Net_IsDir(kHost, kUser, kPassword, rx.port, ""), 0);
    EXPECT_EQ(Net_IsDir(kHost, kUser, kPassword, rx.port, std::string(600, 'd').c_str()), 0);
}

TEST_F(NetTest, InjectionInDirectoryCreatesNothing) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.Start();
    // Each name tries to leave the quoting by another route: single quote, closing bracket,
    // command substitution, backquotes, double quote and newline. The fake host uses a real shell,
    // so a name that got through would leave its pwned file behind.
    const std::string names[] = {
        "x'; touch pwned1; '", "x ]; touch pwned2; [ x", "$(touch pwned3)",
        "`touch pwned4`",      "x\"; touch pwned5; \"",  "x\ntouch pwned6",
    };
    for (const std::string &n : names)
        EXPECT_EQ(Net_IsDir(kHost, kUser, kPassword, rx.port, n.c_str()), 0) << n;
    for (int i = 1; i <= 6; i++) EXPECT_FALSE(Exists("pwned" + std::to_string(i))) << i;
    // A directory whose name holds quotes is still found.
    ASSERT_EQ(mkdir((tmp + "/it's").c_str(), 0700), 0);
    EXPECT_EQ(Net_IsDir(kHost, kUser, kPassword, rx.port, (tmp + "/it's").c_str()), 1);
}

TEST_F(NetTest, EnvironmentValuesArriveLiterally) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.Start();
    // B holds characters that a shell would expand or unquote. NOEQUALS has no value part,
    // BAD-NAME is no valid shell name, and D is valid but empty.
    const char *env[] = {"A=plain",    "B=$(touch pwned) `touch pwned` it's \"q\" \\n",
                         "C=excluded", "NOEQUALS",
                         "BAD-NAME=1", "D=",
                         nullptr};
    const char *excl[] = {"C", nullptr};
    std::string out;
    // The ${X-unset} form prints "unset" only for a variable that does not exist, so the excluded
    // C can be told from D, which exists and is empty.
    EXPECT_EQ(RunCollect(rx, kPassword, "printf '[%s|%s|%s|%s]' \"$A\" \"$B\" \"${C-unset}\" \"${D-unset}\"",
                         out, env, excl),
              0);
    EXPECT_EQ(out, "[plain|$(touch pwned) `touch pwned` it's \"q\" \\n|unset|]");
    EXPECT_FALSE(Exists("pwned"));
}

TEST_F(NetTest, WholeProcessEnvironment) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.Start();
    setenv("NET_TEST_VALUE", "from 'here'", 1);
    std::string out;
    EXPECT_EQ(RunCollect(rx, kPassword, "printf '%s' \"$NET_TEST_VALUE\"", out, NET_ENV_ALL), 0);
    EXPECT_EQ(out, "from 'here'");
    const char *excl[] = {"NET_TEST_VALUE", nullptr};
    EXPECT_EQ(RunCollect(rx, kPassword, "printf '%s' \"${NET_TEST_VALUE-none}\"", out, NET_ENV_ALL, excl), 0);
    unsetenv("NET_TEST_VALUE");
}

// A socket pair stands for the remote shell to see the exact bytes.
TEST(NetSendEnv, Bytes) {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    // An accepted entry is sent as one assignment line and a NUL. In "it's" the quote is closed,
    // an escaped quote is added and the quoting is reopened. NOEQ returns 0 but still sends a
    // newline and the NUL, while bad names and excluded ones send nothing.
    struct Case {
        const char *text;
        int result;
        std::string bytes;
    } cases[] = {
        {"PATH=/bin:/usr/bin", 1,
         std::string("PATH='/bin:/usr/bin';export PATH\n", 33) + std::string(1, '\0')},
        {"Q=a\"b", 1, std::string("Q='a\"b';export Q\n") + std::string(1, '\0')},
        {"S=it's", 1, std::string("S='it'\\''s';export S\n") + std::string(1, '\0')},
        {"NOEQ", 0, std::string("\n", 1) + std::string(1, '\0')},
        {"1X=a", 0, ""},
        {"X Y=a", 0, ""},
        {"HOME=/x", 0, ""},  // excluded
    };
    const char *excl[] = {"HOME", nullptr};
    for (const Case &c : cases) {
        EXPECT_EQ(Net_SendEnv(sp[0], c.text, excl), c.result) << c.text;
        char buf[256];
        // Some cases send nothing at all, and a blocking read would wait on them for ever.
        ssize_t n = recv(sp[1], buf, sizeof buf, MSG_DONTWAIT);
        std::string got = n > 0 ? std::string(buf, (size_t)n) : std::string();
        EXPECT_EQ(got, c.bytes) << c.text;
    }
    // The quoted value is limited to 1021 characters.
    std::string big = "V=" + std::string(1019, 'v');
    // The two enclosing quotes count: 1019 characters make 1021 and pass, one more makes 1022 and
    // is refused.
    EXPECT_EQ(Net_SendEnv(sp[0], big.c_str(), nullptr), 1);
    char drain[2048];
    // Empties the socket, so that the failing read below proves that the refused value sent no
    // bytes.
    EXPECT_GT(recv(sp[1], drain, sizeof drain, MSG_DONTWAIT), 0);
    big += "v";
    EXPECT_EQ(Net_SendEnv(sp[0], big.c_str(), nullptr), 0);
    EXPECT_LT(recv(sp[1], drain, sizeof drain, MSG_DONTWAIT), 0);
    close(sp[0]);
    close(sp[1]);
}

TEST_F(NetTest, ShellConnectionSkipsLoginOutput) {
    FakeServer rx(Kind::Rexec, tmp);
    // Login output with near misses of the delimiter before the shell runs;
    // its last "!" runs straight into the echoed delimiter.
    rx.banner = "Welcome\nmotd !Net@API#deli !!Net@API#delim$ x\nHi!";
    // Fixed uname answers make the client choose /bin/sh whatever system the tests run on.
    rx.canned["/bin/uname -s"] = "Linux\n";
    rx.canned["/bin/uname -r"] = "6.1\n";
    rx.Start();
    // A null command asks for a connection to an interactive shell. The descriptor belongs to the
    // caller, who closes it.
    int fd = Net_Execute(kHost, kUser, kPassword, rx.port, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rx.Commands().back(), "/bin/sh");
    // The exit makes the shell end, which closes the connection and lets the read loop finish.
    const char cmd[] = "echo after\nexit\n";
    ASSERT_EQ(send(fd, cmd, sizeof cmd - 1, MSG_NOSIGNAL), (ssize_t)(sizeof cmd - 1));
    std::string got;
    char buf[256];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        // Limits the wait to 10 seconds, so a shell that does not answer fails the test and does
        // not hang it.
        ASSERT_GT(poll(&p, 1, 10000), 0);
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    close(fd);
    EXPECT_EQ(got, "after\n");
}

TEST_F(NetTest, ShellConnectionEndingBeforeDelimiterFails) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.canned["/bin/uname -s"] = "Linux\n";
    rx.canned["/bin/uname -r"] = "6.1\n";
    // Takes the place of the shell: the text breaks off and the connection closes, so the
    // delimiter is never echoed.
    rx.canned["/bin/sh"] = "bye !Net@API#delim";
    rx.Start();
    EXPECT_EQ(Net_Execute(kHost, kUser, kPassword, rx.port, nullptr), -1);
}

TEST_F(NetTest, ShellTableByUname) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.Start();
    // HP-UX releases B.10 and B.11 lead to the old shell path; A.09 and Linux get /bin/sh.
    struct Case {
        const char *sys, *rel, *shell;
    } cases[] = {
        {"HP-UX", "B.11.00", "/usr/old/bin/sh"},
        {"HP-UX", "B.10.00", "/usr/old/bin/sh"},
        {"HP-UX", "A.09.05", "/bin/sh"},
        {"Linux", "6.1.0", "/bin/sh"},
    };
    for (const Case &c : cases) {
        // Without clearing, each round after the first would be answered from the remembered host
        // and not from the new uname output.
        Net_TestClearHosts();
        rx.canned["/bin/uname -s"] = std::string(c.sys) + "\n";
        rx.canned["/bin/uname -r"] = std::string(c.rel) + "\n";
        const char *sh = Net_GetShell(kHost, kUser, kPassword, rx.port);
        ASSERT_NE(sh, nullptr);
        EXPECT_STREQ(sh, c.shell) << c.sys << " " << c.rel;
    }
    // Cached: no new uname runs.
    size_t before = rx.Commands().size();
    EXPECT_STREQ(Net_GetShell(kHost, kUser, kPassword, rx.port), "/bin/sh");
    EXPECT_EQ(rx.Commands().size(), before);
    // A failing uname caches nothing.
    Net_TestClearHosts();
    EXPECT_EQ(Net_GetShell(kHost, kUser, "wrong", rx.port), nullptr);
}

TEST_F(NetTest, TimeoutsEndEveryStep) {
    Net_SetTimeout(300);
    {
        FakeServer rx(Kind::Rexec, tmp);
        rx.hang_before_reply = true;
        rx.Start();
        EXPECT_EQ(Net_TryLogin(kHost, kUser, kPassword, rx.port), 0);
        // The root directory exists, so 0 can only come from the missing reply.
        EXPECT_EQ(Net_IsDir(kHost, kUser, kPassword, rx.port, "/"), 0);
    }
    {
        FakeServer rx(Kind::Rexec, tmp);
        rx.Start();
        Net_Job *job = nullptr;
        // Starting succeeds, because the login is answered at once; it is the read that runs into
        // the 300 ms limit during the sleep. When the block ends, the server's destructor kills
        // the shell.
        ASSERT_EQ(Net_Run(&job, kHost, kUser, kPassword, rx.port, "sleep 5", nullptr, nullptr), 1);
        char buf[64];
        errno = 0;
        EXPECT_LT(Net_Read(job, buf, sizeof buf), 0);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(Net_GetExitStatus(&job), -1);
        EXPECT_EQ(job, nullptr);
    }
    {
        // Login accepted, but the shell never echoes the delimiter.
        FakeServer rx(Kind::Rexec, tmp);
        rx.canned["/bin/uname -s"] = "Linux\n";
        rx.canned["/bin/uname -r"] = "6.1\n";
        rx.Start();
        // Finds the shell while the server still answers. It is then remembered, so the hang set
        // next meets the shell connection itself and not the uname calls.
        ASSERT_STREQ(Net_GetShell(kHost, kUser, kPassword, rx.port), "/bin/sh");
        rx.hang_after_reply = true;
        EXPECT_EQ(Net_Execute(kHost, kUser, kPassword, rx.port, nullptr), -1);
    }
}

TEST_F(NetTest, RefusedLoginAndClosedPort) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.Start();
    EXPECT_EQ(Net_Execute(kHost, kUser, "wrong", rx.port, "true"), -1);
    EXPECT_EQ(Net_Execute(kHost, kUser, kPassword, 0, "true"), -1);
    Net_Job *job = nullptr;
    EXPECT_EQ(Net_Run(&job, kHost, kUser, "wrong", rx.port, "true", nullptr, nullptr), 0);
    EXPECT_EQ(job, nullptr);
    // The failed run left job null, and asking for the status of a null job gives -1.
    EXPECT_EQ(Net_GetExitStatus(&job), -1);
    // A port with no listener.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding without listening reserves a free port number. Once the socket is closed, a
    // connection to that port finds no listener.
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    int dead = ntohs(a.sin_port);
    close(s);
    EXPECT_EQ(Net_Execute(kHost, kUser, kPassword, dead, "true"), -1);
}

TEST_F(NetTest, GetOutputRefusesWhatDoesNotFit) {
    FakeServer rx(Kind::Rexec, tmp);
    rx.Start();
    // Exactly enough for "12345" and its NUL once the newline is removed. One more character makes
    // the call fail, with no shortened text passed off as success.
    char small[6];
    EXPECT_EQ(Net_GetOutput(kHost, kUser, kPassword, rx.port, "echo 12345", small, sizeof small), 1);
    EXPECT_STREQ(small, "12345");
    EXPECT_EQ(Net_GetOutput(kHost, kUser, kPassword, rx.port, "echo 123456", small, sizeof small), 0);
}

TEST_F(NetTest, NetrcOnlyWhenPrivate) {
    std::string path = tmp + "/.netrc";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The default entry stands before hosta and hostb, yet they must still get their own data.
    // HostA is looked up in lower case, a tab and a newline separate its fields, and hostb has no
    // password.
    fprintf(f,
            "machine other login o password op\n"
            "default login d password dp\n"
            "machine HostA\tlogin a\n password ap\n"
            "machine hostb login b\n");
    fclose(f);
    chmod(path.c_str(), 0600);
    Net_TestSetNetrcHome(tmp.c_str());  // no separator: one is added
    struct Case {
        const char *host;
        int result;
        const char *login, *password;
    } cases[] = {
        {"hosta", 1, "a", "ap"},
        {"other", 1, "o", "op"},
        {"hostb", 1, "b", ""},
        {"unknown", 1, "d", "dp"},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so a login or password left from the case before cannot pass a
        // check.
        char l[16] = "", p[16] = "";
        EXPECT_EQ(Net_ReadNetrc(c.host, l, sizeof l, p, sizeof p), c.result) << c.host;
        EXPECT_STREQ(l, c.login) << c.host;
        EXPECT_STREQ(p, c.password) << c.host;
    }
    char l[16], p[2];
    EXPECT_EQ(Net_ReadNetrc("hosta", l, sizeof l, p, sizeof p), 0);  // does not fit
    // Group read permission alone is enough for the file to be refused with EACCES.
    chmod(path.c_str(), 0640);
    char p2[16];
    EXPECT_EQ(Net_ReadNetrc("hosta", l, sizeof l, p2, sizeof p2), 0);
    EXPECT_EQ(errno, EACCES);
    // The fixture does not reset this setting, so the test has to do it before its directory is
    // removed.
    Net_TestSetNetrcHome(nullptr);
}

}  // namespace
