// The C++ codec agrees with the independent Python codec on the shared vectors.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "values_fixture.h"

namespace {
// Gives two lower-case digits for each byte, high half first. The loop variable is unsigned
// because a negative char would index before the start of d.
std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}
// Works on pairs of digits and drops an odd one at the end: 6a3 gives the single byte 0x6A.
std::string unhex(const std::string &h) {
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2) r += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return r;
}
const std::string vectors = std::string(ZEM_SOURCE_DIR) + "/tests/idr/codec/vectors.txt";
}  // namespace

// Runs the shared vectors through the C++ codec and keeps one result for each, in file order: err,
// or the text form and the transfer form in hex with a space between. The Python script has to
// print the same lines, as results are compared by position.
class CodecTest : public ValuesTest {
protected:
    std::vector<std::string> cxx_results() {
        std::ifstream in(vectors, std::ios::binary);
        EXPECT_TRUE(in.good());
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            // The data starts after two characters. Transfer data stands in hex, so raw bytes such
            // as newlines can't break the line format.
            int xfer = line[0] == 'x';
            std::string data = xfer ? unhex(line.substr(2)) : line.substr(2);
            MTXID m = MTX_OPEN();
            DVAL c;
            c.tword = 0;
            char *buf = new char[data.size() + 1];
            memcpy(buf, data.data(), data.size());
            const char *e = dutl_decode(m, buf, buf + data.size(), &c, xfer);
            // Stopping short of the end counts as an error too, so a vector with trailing bytes is
            // err.
            if (e == nullptr || e != buf + data.size()) {
                out.push_back("err");
            } else {
                dstr *t = dutl_dval2asc(m, nullptr, &c), *x = dutl_dval2xfer(m, nullptr, &c);
                out.push_back(hex(std::string(dstr_text(t), (size_t)dstr_length(t))) + " " +
                              hex(std::string(dstr_text(x), (size_t)dstr_length(x))));
            }
            delete[] buf;
            emi_clear(0);
            // The encoded strings were made in m, so their bytes had to be copied into out before
            // this.
            mtx_close(m);
        }
        return out;
    }
};

TEST_F(CodecTest, AgreesWithPythonCodec) {
    if (system("python3 -c 'import sys' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    std::string cmd = "python3 " + std::string(ZEM_SOURCE_DIR) + "/tests/idr/codec/idral_codec.py " + vectors;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string py;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) py.append(buf, n);
    // A script that breaks off half way must fail here and not pass for a short list.
    ASSERT_EQ(pclose(p), 0);
    std::istringstream ps(py);
    std::vector<std::string> pyr;
    std::string l;
    while (std::getline(ps, l)) pyr.push_back(l);
    std::vector<std::string> cx = cxx_results();
    // The loop indexes pyr by positions of cx, so the sizes must agree first.
    ASSERT_EQ(pyr.size(), cx.size());
    for (size_t i = 0; i < cx.size(); i++) EXPECT_EQ(cx[i], pyr[i]) << "vector " << i;
}

TEST_F(CodecTest, VectorsRoundTripInBothForms) {
    // Every accepted vector re-encodes to a text that decodes to the same bytes.
    for (const std::string &r : cxx_results()) {
        if (r == "err") continue;
        std::string t = unhex(r.substr(0, r.find(' '))), x = unhex(r.substr(r.find(' ') + 1));
        DVAL a = dec(t, 0), b = dec(x, 1);
        EXPECT_EQ(enc(a, 0), t);
        EXPECT_EQ(enc(b, 1), x);
        // Decoding the transfer form must lose nothing that the text form shows.
        EXPECT_EQ(enc(b, 0), t);
    }
}
