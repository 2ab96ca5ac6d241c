// Password crypter client against the Java classes of lib/zemjava.jar, run
// with the system's Java runtime from a temporary installation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "esd.h"
#include "plat/prod.h"
#include "testhooks.h"
#include "zemcrypt.h"

namespace {

// The path starts from ZEM_BIN_DIR, fixed at compile time, so the tests find the jar from any
// working directory.
std::string jar_path() {
    return std::string(ZEM_BIN_DIR) + "/../lib/zemjava.jar";
}

// The jar is looked for first, which saves starting a Java process where the tests would be
// skipped anyway. system() gives 0 only if the shell ran and java exited with 0; a java missing
// from the PATH makes the shell exit with 127 and counts as none.
bool have_java() {
    if (access(jar_path().c_str(), R_OK) != 0) return false;
    return system("java -version >/dev/null 2>&1") == 0;
}

// A file that cannot be opened gives an empty string and no error. Two missing files would
// therefore compare equal, so a test that relies on a comparison must also check that its
// reference text is not empty.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ASSERT macros return from the function they stand in, so a failure here ends spit() and marks
// the test as failed, but the calling test goes on.
void spit(const std::string &path, const std::string &text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    // The mode given to open() is cut by the umask and ignored for a file that already exists. The
    // tests on 0644 and 0600 files need the exact bits, hence the second setting.
    fchmod(fd, mode);
    close(fd);
}

// The single quotes hold as long as the path contains none itself, which is so for the directory
// made by mkdtemp().
void rm_tree(const std::string &dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

// A temporary installation (lib/zemjava.jar, etc) and a home directory.
class Crypter : public ::testing::Test {
protected:
    std::string root, inst, home;

    void SetUp() override {
        // mkdtemp() replaces the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zemcrypt.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        inst = root + "/inst";
        home = root + "/home";
        ASSERT_EQ(mkdir(inst.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((inst + "/lib").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((inst + "/etc").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        // Without a jar the copy is left out and set-up still succeeds, so the tests of command
        // lines and pipes run on machines that skip the rest.
        if (access(jar_path().c_str(), R_OK) == 0) spit(inst + "/lib/zemjava.jar", slurp(jar_path()), 0644);
        setenv("ZEM_HOME", inst.c_str(), 1);
        // Each change of ZEM_HOME in these tests is followed by prod_TestReset(); keep the two
        // together and in this order.
        prod_TestReset();
        crypter_shutdown();
        crypter_set_trace(0);
        crypter_test_set_home(home.c_str());
        crypter_test_set_timeout(0);
        esd_set_timeout(30000);
    }

    void TearDown() override {
        // The crypter is shut down while its home and installation still exist; the tree is
        // removed last. This also runs after a skipped test or a failed assertion.
        crypter_shutdown();
        crypter_test_set_home(nullptr);
        crypter_test_set_timeout(0);
        unsetenv("ZEM_HOME");
        prod_TestReset();
        rm_tree(root);
    }

    // Runs a class with the given input messages; its output messages and exit code.
    int run_class(const char *cls, std::vector<const char *> args, const std::vector<std::string> &input,
                  std::vector<std::string> *output) {
        // The argument array is passed as a bare pointer and ends with a null entry. The vector is
        // a copy, so the caller's list stays as it was.
        args.push_back(nullptr);
        CRYPTER_PIPE in{-1, -1}, out{-1, -1};
        EXPECT_TRUE(crypter_make_pipe(&in));
        EXPECT_TRUE(crypter_make_pipe(&out));
        pid_t pid = crypter_start(cls, args.data(), &in, &out);
        EXPECT_GT(pid, 0);
        // All input is written before any output is read, so the messages have to be small enough
        // that neither side blocks on a full pipe.
        for (const auto &m : input) EXPECT_TRUE(crypter_write(in.wr, m.data(), (int)m.size()));
        crypter_close_pipe(&in);
        std::vector<char> buf(CRYPTER_MSG_MAX + 1);
        for (;;) {
            // The length is the room in the buffer before the call and the size of the message
            // after it. It must be set again on each turn, or a short message would become the
            // limit for the next one. The loop ends at the first failed read, whether that is the
            // end of output or an error.
            int len = CRYPTER_MSG_MAX;
            if (!crypter_read(out.rd, buf.data(), &len)) break;
            if (output) output->emplace_back(buf.data(), (size_t)len);
        }
        crypter_close_pipe(&out);
        int status = crypter_reap(pid);
        // A child ended by a signal gives -1, which cannot be mistaken for the exit codes 0 and 1
        // that the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// This is a macro because GTEST_SKIP() returns from the function it stands in; inside a helper
// function it would leave the helper and the test would go on. Put it first in a test, before
// anything that needs cleaning up.
#define NEED_JAVA()                                                                         \
    do {                                                                                    \
        if (!have_java()) GTEST_SKIP() << "no Java runtime or no lib/zemjava.jar: skipped"; \
    } while (0)

// ---- command line and pipe messages (no Java needed) ----

TEST_F(Crypter, CommandLineQuotesAnInstallationWithABlank) {
    // The directory is not created, as only the text of the line is checked. The quotes enclose
    // the home alone: the class path reads "<home>"/etc:"<home>"/lib/zemjava.jar, with the fixed
    // parts outside them.
    std::string spaced = root + "/my inst";
    setenv("ZEM_HOME", spaced.c_str(), 1);
    prod_TestReset();
    const char *args[] = {"0", "makekey", nullptr};
    char line[CRYPTER_CMDLINE_MAX];
    ASSERT_TRUE(crypter_command_line("IDNP", args, line, sizeof line));
    std::string s = line;
    EXPECT_EQ(s[0], '"');
    std::string tail =
        " -cp \"" + spaced + "\"/etc:\"" + spaced + "\"/lib/zemjava.jar halvorn.zem.IDNP 0 makekey";
    // Without this check a line shorter than the tail would make the unsigned subtraction below
    // wrap, and substr() would throw instead of reporting a failed test.
    ASSERT_GE(s.size(), tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);

    // Without a blank nothing is quoted.
    setenv("ZEM_HOME", inst.c_str(), 1);
    prod_TestReset();
    ASSERT_TRUE(crypter_command_line("IDNP", args, line, sizeof line));
    s = line;
    EXPECT_EQ(s.find('"'), std::string::npos);
    tail = " -cp " + inst + "/etc:" + inst + "/lib/zemjava.jar halvorn.zem.IDNP 0 makekey";
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
}

TEST_F(Crypter, CommandLineOverTheLimitIsRefused) {
    // The home stands twice in the class path, so these 301 characters put 602 into the line
    // before anything else is counted.
    std::string longhome = "/" + std::string(300, 'h');
    setenv("ZEM_HOME", longhome.c_str(), 1);
    prod_TestReset();
    const char *args[] = {"0", "makekey", nullptr};
    char line[CRYPTER_CMDLINE_MAX];
    // Cleared first, so that the value checked below was set by this call and is not left over
    // from an earlier one.
    errno = 0;
    EXPECT_FALSE(crypter_command_line("IDNP", args, line, sizeof line));
    EXPECT_EQ(errno, ENAMETOOLONG);
    CRYPTER_PIPE out{-1, -1};
    ASSERT_TRUE(crypter_make_pipe(&out));
    // Starting fails on the same home and returns -1, so there is no process to reap and just the
    // pipe to close.
    EXPECT_EQ(crypter_start("IDNP", args, nullptr, &out), -1);
    crypter_close_pipe(&out);
}

TEST_F(Crypter, LargestMessageGoesThroughAndOneMoreIsRefusedUnwritten) {
    CRYPTER_PIPE p{-1, -1};
    ASSERT_TRUE(crypter_make_pipe(&p));
    std::string big(CRYPTER_MSG_MAX, 'x');
    // Different bytes at both ends show a message that was shifted or cut, which a row of equal
    // letters could hide.
    big[0] = 'a';
    big.back() = 'z';
    std::string got;
    // A message of this size may not fit the pipe's buffer, and the write would then block for
    // good with nobody reading. The reader leaves its result in got, which is looked at after
    // join(), so no lock is needed.
    std::thread reader([&] {
        std::vector<char> buf(CRYPTER_MSG_MAX);
        int len = CRYPTER_MSG_MAX;
        if (crypter_read(p.rd, buf.data(), &len)) got.assign(buf.data(), (size_t)len);
    });
    EXPECT_TRUE(crypter_write(p.wr, big.data(), (int)big.size()));
    reader.join();
    EXPECT_EQ(got, big);

    std::string over(CRYPTER_MSG_MAX + 1, 'y');
    EXPECT_FALSE(crypter_write(p.wr, over.data(), (int)over.size()));
    // poll() with a zero timeout returns 0 when no byte is waiting. The refusal has to come before
    // the length is written, as a length without its body would put the reader out of step.
    struct pollfd pf = {p.rd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 0), 0) << "nothing may be written";
    crypter_close_pipe(&p);
}

TEST_F(Crypter, ReadRefusesLongBadAndLateMessages) {
    CRYPTER_PIPE p{-1, -1};
    ASSERT_TRUE(crypter_make_pipe(&p));
    char buf[16];
    // A message is five decimal digits of length followed by the body: "00010" and ten letters
    // make 15 bytes. The caller allows 9, so the length alone is reason to refuse.
    ASSERT_EQ(write(p.wr, "00010abcdefghij", 15), 15);
    int len = 9;
    EXPECT_FALSE(crypter_read(p.rd, buf, &len));  // above the caller's maximum
    crypter_close_pipe(&p);

    ASSERT_TRUE(crypter_make_pipe(&p));
    // The length field is "0x003", which is not all digits. A new pipe is used because a refused
    // message may leave bytes behind in the old one.
    ASSERT_EQ(write(p.wr, "0x003abc", 8), 8);
    len = 16;
    EXPECT_FALSE(crypter_read(p.rd, buf, &len));
    crypter_close_pipe(&p);

    ASSERT_TRUE(crypter_make_pipe(&p));
    ASSERT_EQ(write(p.wr, "00000", 5), 5);
    len = 16;
    EXPECT_TRUE(crypter_read(p.rd, buf, &len));  // empty message
    EXPECT_EQ(len, 0);
    // The short timeout makes the next read give up soon, while the bound of five seconds is wide
    // enough for a slow machine. TearDown() sets the timeout back.
    crypter_test_set_timeout(200);
    auto t0 = std::chrono::steady_clock::now();
    len = 16;
    errno = 0;
    EXPECT_FALSE(crypter_read(p.rd, buf, &len));  // nothing comes: deadline
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // With the write end closed, the reader meets the end of the stream instead of silence, which
    // is a different way to fail. Setting -1 keeps crypter_close_pipe() from closing the same
    // number twice.
    close(p.wr);
    p.wr = -1;
    len = 16;
    EXPECT_FALSE(crypter_read(p.rd, buf, &len));  // closed
    crypter_close_pipe(&p);
}

TEST_F(Crypter, WriteToADeadReaderFailsWithoutSignal) {
    CRYPTER_PIPE p{-1, -1};
    ASSERT_TRUE(crypter_make_pipe(&p));
    // Writing to a pipe with no reader raises SIGPIPE, which by default ends the process. Reaching
    // the checks after the write therefore already shows that the signal was held off.
    close(p.rd);
    p.rd = -1;
    errno = 0;
    EXPECT_FALSE(crypter_write(p.wr, "abc", 3));
    EXPECT_EQ(errno, EPIPE);
    crypter_close_pipe(&p);
}

TEST_F(Crypter, TaggedMessageMustLeaveRoomForItsTerminator) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string body(1024, 'b');
    // The receiver is given 1024 bytes of room: 1023 plus the terminator just fit, 1024 plus the
    // terminator do not. Sending from a thread of its own keeps the test from blocking on a full
    // socket.
    std::thread sender([&] {
        esd_send(sv[0], "!ENGINE!", body.data(), 1023);
        esd_send(sv[0], "!ENGINE!", body.data(), 1024);
    });
    std::vector<char> buf(1024);
    char header[ESD_HEADER_LEN + 1];
    int len = -1;
    EXPECT_TRUE(esd_recv(sv[1], header, buf.data(), 1024, &len, "test"));
    EXPECT_STREQ(header, "!ENGINE!");
    EXPECT_EQ(len, 1023);
    EXPECT_FALSE(esd_recv(sv[1], header, buf.data(), 1024, &len, "test"));
    // Joined before the sockets are closed, so that the thread cannot send on a closed descriptor.
    sender.join();
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Crypter, SignedMaskReversesAndKeepsControlResults) {
    // Reversed "ABCD" is "DCBA"; the key byte is at 4 / 2 = 2 ('B').
    char t[] = "ABCD";
    crypter_mask_signed(t, 4);
    EXPECT_EQ(t[2], 'B');
    EXPECT_EQ(t[0], 'D');  // 'D' ^ 'B' = 0x06 is below the blank: kept
    EXPECT_EQ(t[1], 'C');  // 'C' ^ 'B' = 0x01: kept
    EXPECT_EQ(t[3], 'A');  // 0x03: kept
    char u[] = "a-z";      // reversed "z-a", key '-' (0x2d)
    crypter_mask_signed(u, 3);
    // 'z' ^ '-' is 0x57 and 'a' ^ '-' is 0x4c; both are at or above the blank, so they are stored.
    // The key byte XORed with itself gives 0, a control value, and so stays '-'.
    EXPECT_EQ(u[0], (char)('z' ^ '-'));
    EXPECT_EQ(u[1], '-');
    EXPECT_EQ(u[2], (char)('a' ^ '-'));
    // With length 0 the middle position is the terminator itself, which must stay as it is.
    char e[] = "";
    crypter_mask_signed(e, 0);
    EXPECT_STREQ(e, "");
}

// ---- key pair and key files ----

TEST_F(Crypter, KeyFileChecksSizeAndKeepsThePairOnBadData) {
    NEED_JAVA();
    ASSERT_TRUE(crypter_make_key());
    std::string a = home + "/a", b = home + "/b", c = home + "/c";
    ASSERT_TRUE(crypter_write_keyfile(a.c_str()));
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string img = slurp(a);
    EXPECT_GT(img.size(), 12u);

    // Four refusals follow: a file that is too short, an image lacking its last byte, an intact
    // image that others may read, and no file at all. The third differs from the accepted file in
    // its mode alone, so the mode must be what is refused.
    spit(home + "/small", std::string(11, 'x'), 0600);
    EXPECT_FALSE(crypter_read_keyfile((home + "/small").c_str()));
    spit(home + "/bad", img.substr(0, img.size() - 1), 0600);
    EXPECT_FALSE(crypter_read_keyfile((home + "/bad").c_str()));
    spit(home + "/open", img, 0644);
    EXPECT_FALSE(crypter_read_keyfile((home + "/open").c_str()));
    EXPECT_FALSE(crypter_read_keyfile((home + "/missing").c_str()));
    // The pair in memory cannot be seen directly, so it is written out and compared with the first
    // image.
    ASSERT_TRUE(crypter_write_keyfile(b.c_str()));
    EXPECT_EQ(slurp(b), img) << "the pair stays after refused files";

    // A new pair, then the file's pair again.
    ASSERT_TRUE(crypter_make_key());
    ASSERT_TRUE(crypter_write_keyfile(c.c_str()));
    // The new pair has to differ first, or the last comparison would hold even if reading the file
    // did nothing.
    EXPECT_NE(slurp(c), img);
    ASSERT_TRUE(crypter_read_keyfile(a.c_str()));
    ASSERT_TRUE(crypter_write_keyfile(c.c_str()));
    EXPECT_EQ(slurp(c), img);
}

TEST_F(Crypter, LoadKeysMakesAPrivateUserKeyOnceAndRefusesAnOpenOne) {
    NEED_JAVA();
    std::string user = crypter_user_keyfile();
    // rfind() with position 0 looks at the start of the string alone, so a result of 0 means that
    // the path begins with this prefix.
    EXPECT_EQ(user.rfind(home + "/.zempks.", 0), 0u);
    ASSERT_TRUE(crypter_load_keys());
    struct stat st;
    ASSERT_EQ(stat(user.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string first = slurp(user);
    // Shutting down before each load makes the load start over as in a new process, so the second
    // one shows that the file is used again and not rewritten.
    crypter_shutdown();
    ASSERT_TRUE(crypter_load_keys());
    EXPECT_EQ(slurp(user), first);

    // Open to others: refused; a fresh pair is made and the file is left alone.
    chmod(user.c_str(), 0644);
    crypter_shutdown();
    ASSERT_TRUE(crypter_load_keys());
    EXPECT_EQ(slurp(user), first);
    std::string mine = home + "/now";
    ASSERT_TRUE(crypter_write_keyfile(mine.c_str()));
    // The pair in use is not the one in the open file, so that file was really passed over and not
    // just left unchanged.
    EXPECT_NE(slurp(mine), first);
}

// Processes of one user that load their keys at the same moment, with no key
// file yet, end with one and the same pair, the one the file holds.
TEST_F(Crypter, ProcessesLoadingKeysAtOnceShareThePairOfTheFile) {
    NEED_JAVA();
    // This pipe is a starting gate: each child blocks until it has read one byte from it.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const int n = 3;
    std::vector<pid_t> kids;
    for (int k = 0; k < n; k++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A child that kept its copy of the write end would never see the pipe close. Without
            // it, read() returns 0 if the parent goes away, and the child leaves with 2.
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(2);
            std::string mine = home + "/pair" + std::to_string(k);
            // The child is a copy of the test program, so it must leave by _exit(). Returning
            // would run TearDown() in the child and remove the directory the others are still
            // using.
            _exit(crypter_load_keys() && crypter_write_keyfile(mine.c_str()) ? 0 : 1);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    // One byte is needed for each child, so the text must grow along with n.
    ASSERT_EQ(write(go[1], "xxx", n), n);  // all children start together
    close(go[1]);
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    std::string file = slurp(crypter_user_keyfile());
    ASSERT_FALSE(file.empty());
    for (int k = 0; k < n; k++) EXPECT_EQ(slurp(home + "/pair" + std::to_string(k)), file) << k;
    // No temporary file is left beside the key file.
    int others = 0;
    for (const auto &e : std::filesystem::directory_iterator(home)) {
        std::string name = e.path().filename().string();
        // The pair files written by the children do not have this prefix, so what is counted is
        // leftovers of writing the key file.
        if (name.rfind(".zempks.", 0) == 0 && e.path().string() != crypter_user_keyfile()) others++;
    }
    EXPECT_EQ(others, 0);
}

TEST_F(Crypter, HungChildIsKilledAndWaitedFor) {
    ASSERT_EQ(mkdir((inst + "/jre").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((inst + "/jre/bin").c_str(), 0700), 0);
    // A script at this place in the installation is run instead of the system's Java, so the test
    // needs no Java. exec lets sleep take over the shell's process, so killing that one process
    // leaves no sleep behind.
    spit(inst + "/jre/bin/java", "#!/bin/sh\nexec sleep 60\n", 0700);
    crypter_test_set_timeout(300);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(crypter_make_key());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    errno = 0;
    // waitpid() would give 0 for a child still running and a process number for one that ended but
    // was not waited for. Just -1 with ECHILD means that none is left. It looks at all children of
    // the test program, so earlier tests must leave none either.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child may be left";
    EXPECT_EQ(errno, ECHILD);
}

// ---- password exchange ----

struct DaemonResult {
    // Stays 0 if the daemon reported a failure or ended without writing a result.
    int ok = 0;
    std::string password;
};

// Runs the daemon side in a child process with its own home (its own key).
[[noreturn]] void daemon_side(int sock, const std::string &dhome, int resfd) {
    // The state inherited from the client through fork() is shut down before the home is switched,
    // so that the daemon loads its keys from its own directory.
    crypter_shutdown();
    crypter_test_set_home(dhome.c_str());
    char buf[256];
    int ok = crypter_receive_password(sock, buf, sizeof buf);
    // The result is one text, such as "1:again" for a password received or "0:" for a failure; the
    // buffer is read only after a success.
    std::string res = std::to_string(ok) + ":" + (ok ? buf : "");
    (void)!write(resfd, res.data(), res.size());
    _exit(0);
}

// Only the parent returns from here, with the child's process number or with -1 if fork() failed;
// the child ends inside daemon_side().
pid_t start_daemon(int sock, int peer, const std::string &dhome, int resfd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    close(peer);  // so that the client's close reaches this side
    daemon_side(sock, dhome, resfd);
}

DaemonResult finish_daemon(pid_t pid, int resfd) {
    DaemonResult r;
    int status;
    // Waiting before reading works because the result, at most 257 bytes, fits the pipe and cannot
    // block the child. The caller must have closed its own write end, or the read would hang when
    // the daemon wrote nothing.
    waitpid(pid, &status, 0);
    char buf[512];
    ssize_t n = read(resfd, buf, sizeof buf);
    std::string s = n > 0 ? std::string(buf, (size_t)n) : "";
    // For "1:again" the password starts at index 2. "1:" is a success with an empty password,
    // while "0:" leaves the defaults.
    if (s.size() >= 2 && s[0] == '1') {
        r.ok = 1;
        r.password = s.substr(2);
    }
    return r;
}

// Adds two daemon homes, and thus two daemons with different keys; the client keeps the home of
// the base class.
class Exchange : public Crypter {
protected:
    std::string dhome1, dhome2;
    void SetUp() override {
        Crypter::SetUp();
        dhome1 = root + "/daemon1";
        dhome2 = root + "/daemon2";
        mkdir(dhome1.c_str(), 0700);
        mkdir(dhome2.c_str(), 0700);
    }

    // One exchange: the client's result and what the daemon received.
    int exchange(const std::string &dhome, const char *password, DaemonResult *dr) {
        int sv[2], res[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        EXPECT_EQ(pipe2(res, O_CLOEXEC), 0);
        pid_t pid = start_daemon(sv[1], sv[0], dhome, res[1]);
        // The parent gives up the daemon's ends, so that the client sees the socket close if the
        // daemon dies and the result pipe can reach its end.
        close(sv[1]);
        close(res[1]);
        int ok = crypter_send_password(sv[0], password);
        // Closed before waiting: after a refusal by the client the daemon may still expect a
        // message, and this ends its wait at once.
        close(sv[0]);
        *dr = finish_daemon(pid, res[0]);
        close(res[0]);
        return ok;
    }
};

TEST_F(Exchange, DaemonReceivesThePasswordAndAChangedKeyIsRefused) {
    NEED_JAVA();
    DaemonResult dr;
    ASSERT_EQ(exchange(dhome1, "s3cret pass", &dr), 1);
    EXPECT_EQ(dr.ok, 1);
    EXPECT_EQ(dr.password, "s3cret pass");

    std::string kh = crypter_known_hosts_file();
    struct stat st;
    ASSERT_EQ(stat(kh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string pinned = slurp(kh);

    // The same daemon again: its key matches the pin.
    ASSERT_EQ(exchange(dhome1, "again", &dr), 1);
    EXPECT_EQ(dr.password, "again");

    // Another key on the same peer: refused, nothing reaches the daemon.
    EXPECT_EQ(exchange(dhome2, "s3cret pass", &dr), 0);
    EXPECT_EQ(dr.ok, 0);
    // The pin must survive the refusal. Had the new key been stored, the next exchange with that
    // daemon would be accepted.
    EXPECT_EQ(slurp(kh), pinned);
}

TEST_F(Exchange, OverNonBlockingTcpTheKeyIsPinnedForTheDaemonAddress) {
    NEED_JAVA();
    int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lsock, 0);
    struct sockaddr_in a = {};
    // The port stays 0, so the system picks a free one; getsockname() below fetches it for
    // connect() and for the expected pin.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsock, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(lsock, 1), 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(getsockname(lsock, (struct sockaddr *)&a, &al), 0);
    int res[2];
    ASSERT_EQ(pipe2(res, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int c = accept(lsock, nullptr, nullptr);
        // On Linux an accepted socket does not take over the non-blocking flag, so it is set here
        // to have both ends non-blocking.
        fcntl(c, F_SETFL, O_NONBLOCK);
        close(lsock);
        daemon_side(c, dhome1, res[1]);
    }
    close(lsock);
    close(res[1]);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(c, 0);
    int rc = connect(c, (struct sockaddr *)&a, sizeof a);
    // A non-blocking connect() normally reports EINPROGRESS, and the socket becomes writable once
    // the attempt is over. Whether it succeeded shows in the send below.
    if (rc != 0) {
        ASSERT_EQ(errno, EINPROGRESS);
        struct pollfd pf = {c, POLLOUT, 0};
        ASSERT_EQ(poll(&pf, 1, 10000), 1);
    }
    EXPECT_EQ(crypter_send_password(c, "over tcp"), 1);
    close(c);
    char buf[512];
    ssize_t n = read(res[0], buf, sizeof buf);
    int status;
    waitpid(pid, &status, 0);
    close(res[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "1:over tcp");
    // The blank at the end closes the port number, so that port 4000 is not taken for a match in a
    // line that starts with port 40001.
    std::string pin = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " ";
    EXPECT_EQ(slurp(crypter_known_hosts_file()).rfind(pin, 0), 0u);
}

TEST_F(Exchange, TracesNeverShowThePassword) {
    NEED_JAVA();
    crypter_set_trace(1);
    // The daemon is forked while the capture is on and inherits both the redirected stream and the
    // trace setting, so the text holds the traces of both sides.
    testing::internal::CaptureStderr();
    DaemonResult dr;
    int ok = exchange(dhome1, "TopSecret99", &dr);
    std::string err = testing::internal::GetCapturedStderr();
    crypter_set_trace(0);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(dr.password, "TopSecret99");
    // These lines must be found first: with tracing off, the missing password at the end would
    // prove nothing.
    EXPECT_NE(err.find("creating process to run command: "), std::string::npos);
    EXPECT_NE(err.find("halvorn.zem.IDNP 1 encrypt"), std::string::npos);
    EXPECT_NE(err.find("attempting to send the encrypted password\n"), std::string::npos);
    EXPECT_EQ(err.find("TopSecret99"), std::string::npos);
}

TEST_F(Exchange, KnownHostsFileOpenToOthersIsRefused) {
    NEED_JAVA();
    // The file is empty, so no stored key can conflict and the mode is left as the cause of the
    // refusal.
    spit(crypter_known_hosts_file(), "", 0644);
    DaemonResult dr;
    EXPECT_EQ(exchange(dhome1, "pw", &dr), 0);
    EXPECT_EQ(dr.ok, 0);
}

TEST_F(Exchange, DaemonRefusesAWrongNonce) {
    NEED_JAVA();
    // The client side by hand, so that it can send a wrong nonce.
    std::vector<std::string> keys;
    // Two messages come back: keys[0] is the one sent to the daemon, and both are handed to the
    // encrypting class later.
    ASSERT_EQ(run_class("IDNP", {"0", "makekey"}, {}, &keys), 0);
    ASSERT_EQ(keys.size(), 2u);
    int sv[2], res[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(pipe2(res, O_CLOEXEC), 0);
    pid_t pid = start_daemon(sv[1], sv[0], dhome1, res[1]);
    close(sv[1]);
    close(res[1]);
    ASSERT_TRUE(esd_send(sv[0], "!WEBUIE!", keys[0].data(), (int)keys[0].size()));
    char body[1024];
    int blen = 0;
    ASSERT_TRUE(esd_recv_simple(sv[0], body, sizeof body, &blen, "test"));
    ASSERT_GT(blen, 4);
    // The daemon's answer starts with the 4 bytes of the nonce; the rest goes to the encrypting
    // class as its third message. Flipping one bit gives a wrong nonce whatever its value was, and
    // the password follows it directly.
    std::string plain(body, 4);
    plain[0] ^= 1;
    plain += "pw";
    std::vector<std::string> enc;
    ASSERT_EQ(run_class("IDNP", {"0", "encrypt"},
                        {keys[0], keys[1], std::string(body + 4, (size_t)blen - 4), plain}, &enc),
              0);
    ASSERT_EQ(enc.size(), 1u);
    ASSERT_TRUE(esd_send(sv[0], "!WEBUIE!", enc[0].data(), (int)enc[0].size()));
    // The socket stays open until the daemon has ended, unlike in exchange(), so that a closed
    // connection cannot be what makes it fail.
    DaemonResult dr = finish_daemon(pid, res[0]);
    EXPECT_EQ(dr.ok, 0);
    close(sv[0]);
    close(res[0]);
}

// ---- signed messages ----

TEST_F(Crypter, SignedMessagesRoundTripAndTamperingIsRefused) {
    NEED_JAVA();
    char signed_msg[4096], out[4096];
    ASSERT_TRUE(
        crypter_create_signed_message("key-1", "hello, world\nline 2", signed_msg, sizeof signed_msg));
    ASSERT_GT(strlen(signed_msg), 0u);
    EXPECT_EQ(strstr(signed_msg, "hello"), nullptr);
    ASSERT_TRUE(crypter_read_signed_message("key-1", signed_msg, out, sizeof out, 0));
    EXPECT_STREQ(out, "hello, world\nline 2");

    // A second request goes to the same children.
    char s2[4096];
    ASSERT_TRUE(crypter_create_signed_message("key-1", "second", s2, sizeof s2));
    ASSERT_TRUE(crypter_read_signed_message("key-1", s2, out, sizeof out, 60000));
    EXPECT_STREQ(out, "second");

    // The buffer still holds "second" from the read before, so the empty text shows that a failed
    // read clears it.
    EXPECT_FALSE(crypter_read_signed_message("key-2", signed_msg, out, sizeof out, 0));
    EXPECT_STREQ(out, "");
    std::string bad = signed_msg;
    size_t at = bad.size() / 3;
    // The choice of letter guarantees a real change: an 'A' becomes 'B', and any other character
    // becomes 'A'.
    bad[at] = bad[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(crypter_read_signed_message("key-1", bad.c_str(), out, sizeof out, 0));
    // After the failed read a new child serves the next request.
    ASSERT_TRUE(crypter_read_signed_message("key-1", signed_msg, out, sizeof out, 0));
    EXPECT_STREQ(out, "hello, world\nline 2");

    // An answer that does not fit the caller's buffer fails.
    char tiny[8];
    EXPECT_FALSE(crypter_create_signed_message("key-1", "a longer message", tiny, sizeof tiny));
    // An empty text is a valid message and comes back empty with success, so callers must go by
    // the result and not by the length. A null key, in contrast, fails.
    ASSERT_TRUE(crypter_create_signed_message("key-1", "", s2, sizeof s2));
    ASSERT_TRUE(crypter_read_signed_message("key-1", s2, out, sizeof out, 0));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(crypter_create_signed_message(nullptr, "x", s2, sizeof s2));
}

TEST_F(Crypter, TrustedClientTokenCheckJudgedByExitCode) {
    NEED_JAVA();
    std::vector<std::string> tok;
    ASSERT_EQ(run_class("MacUtilities", {"-t"}, {"2000", "alice"}, &tok), 0);
    ASSERT_EQ(tok.size(), 1u);
    EXPECT_EQ(tok[0].compare(0, 14, "ZEMTRUSTCLIENT"), 0);
    struct stat st;
    // SetUp() leaves etc empty, so this key file came into being during the run above.
    ASSERT_EQ(stat((inst + "/etc/sso.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(run_class("MacUtilities", {"-c"}, {"2000", tok[0], "300000"}, nullptr), 0);
    // Differs from the accepted call in the first number alone, so a token made for 2000 does not
    // pass for 2001.
    EXPECT_EQ(run_class("MacUtilities", {"-c"}, {"2001", tok[0], "300000"}, nullptr), 1);
    std::string bad = tok[0];
    // Index 20 lies behind the 14 characters of the fixed prefix, so the change hits the token's
    // own content and not its marker.
    bad[20] = bad[20] == '1' ? '2' : '1';
    EXPECT_EQ(run_class("MacUtilities", {"-c"}, {"2000", bad, "300000"}, nullptr), 1);
    EXPECT_EQ(run_class("MacUtilities", {"-c"}, {"2000", "not a token", "300000"}, nullptr), 1);
}

// ---- stored host passwords ----

TEST_F(Crypter, HostPasswordsAreStoredPerHostAndNotInTheClear) {
    NEED_JAVA();
    ASSERT_TRUE(crypter_zemrc_password("hostA", "pA-secret"));
    ASSERT_TRUE(crypter_zemrc_password("hostB", "pB-secret"));
    // Storing again for a host replaces its password; hostB was stored in between to show that
    // other entries stay as they are.
    ASSERT_TRUE(crypter_zemrc_password("hostA", "pA-new"));
    std::string rc = home + "/.zemrc";
    struct stat st;
    ASSERT_EQ(stat(rc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = slurp(rc);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("pA-new"), std::string::npos);

    char buf[40];
    ASSERT_TRUE(crypter_zemrc_read("hostA", buf));
    EXPECT_STREQ(buf, "pA-new");
    ASSERT_TRUE(crypter_zemrc_read("hostB", buf));
    EXPECT_STREQ(buf, "pB-secret");
    // An unknown host fails and also empties the buffer, which still held the password of hostB.
    EXPECT_FALSE(crypter_zemrc_read("hostC", buf));
    EXPECT_STREQ(buf, "");

    // A refused store is a failure, not a success.
    EXPECT_FALSE(crypter_zemrc_password("hostA", std::string(40, 'p').c_str()));
    EXPECT_FALSE(crypter_zemrc_password("bad host", "x"));
    chmod(rc.c_str(), 0644);
    // The entry read well before, so the wider mode alone makes the read fail.
    EXPECT_FALSE(crypter_zemrc_read("hostA", buf));
}

}  // namespace
