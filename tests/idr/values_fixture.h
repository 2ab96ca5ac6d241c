// Shared helpers of the value tests.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "bnry.h"
#include "cpst.h"
#include "dary.h"
#include "dstr.h"
#include "dutl.h"
#include "dval.h"
#include "emi.h"
#include "gnrc.h"
#include "mtx.h"
#include "tabl.h"

class ValuesTest : public ::testing::Test {
protected:
    MTXID mtx = MTXID_BAD;
    void SetUp() override {
        mtx = MTX_OPEN();
        ASSERT_NE(mtx, MTXID_BAD);
        emi_clear(0);
        dval_reset_tmp();
    }
    void TearDown() override {
        emi_clear(0);
        mtx_close(mtx);
    }
    // Flags of 0 give an unset value, which is also what serves as a template for arrays and
    // tables.
    DVAL cell(int bt, int flags, int64_t v) {
        DVAL c;
        c.tword = 0;
        dval_set(&c, bt, flags, MTXID_BAD, v);
        return c;
    }
    DVAL integer(int32_t v) { return cell(BT_INTEGER, INIT, v); }
    DVAL str(const char *s) {
        DVAL c;
        c.tword = 0;
        dval_set(&c, BT_STRING, INIT | ABSP, mtx, 0);
        // Length 0 has the string measured up to its NUL; a text with a NUL inside needs its
        // length given.
        c.ptrval = dstr_create(mtx, s, 0);
        return c;
    }
    DVAL bin(const void *data, int n) {
        DVAL c;
        c.tword = 0;
        dval_set(&c, BT_BINARY, INIT | ABSP, mtx, 0);
        c.ptrval = bnry_create(mtx, data, n);
        return c;
    }
    // An unset array whose element template is t (t must outlive its init).
    DVAL array_of(const DVAL *t) {
        DVAL c;
        c.tword = 0;
        // INIT is left out: the array is unset and carries just its template, so one of strings
        // encodes as ML.
        dval_set(&c, BT_ARRAY, ABSP, mtx, 0);
        c.ptrval = dutl_template(t, nullptr);
        return c;
    }
    DVAL table_of(const DVAL *k, const DVAL *v) {
        DVAL c;
        c.tword = 0;
        dval_set(&c, BT_TABLE, ABSP, mtx, 0);
        c.ptrval = dutl_template(k, v);
        return c;
    }
    std::string enc(const DVAL &c, int xfer = 0) {
        dstr *d = xfer ? dutl_dval2xfer(mtx, nullptr, &c) : dutl_dval2asc(mtx, nullptr, &c);
        EXPECT_NE(d, nullptr);
        if (d == nullptr) return "<fail>";
        // The length is passed along because a transfer form may hold raw zero bytes.
        std::string s(dstr_text(d), (size_t)dstr_length(d));
        dstr_free(mtx, d);
        return s;
    }
    // Decodes the whole text; fails the test when bytes are left over.
    DVAL dec(const std::string &t, int xfer = 0) {
        DVAL c;
        c.tword = 0;
        const char *e = dutl_decode(mtx, t.data(), t.data() + t.size(), &c, xfer);
        EXPECT_NE(e, nullptr) << "decoding " << t << " msg " << emi_top(0);
        if (e != nullptr) {
            EXPECT_EQ(e, t.data() + t.size()) << t;
        }
        return c;
    }
    // Decoding must fail; answers the message id on top.
    int dec_fail(const std::string &t, int xfer = 1) {
        emi_clear(0);
        DVAL c;
        c.tword = 0;
        // Copied into a block of exactly its size so that ASan sees overreads.
        char *buf = new char[t.size() ? t.size() : 1];
        memcpy(buf, t.data(), t.size());
        const char *e = dutl_decode(mtx, buf, buf + t.size(), &c, xfer);
        delete[] buf;
        // The block is gone by now, so e is compared but not read through.
        EXPECT_EQ(e, nullptr) << "accepted: " << t.substr(0, 60);
        int id = emi_top(0);
        emi_clear(0);
        return id;
    }
    const char *text(const DVAL &c) { return dstr_dval_text(&c); }
};
