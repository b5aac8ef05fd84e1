// parse_number against strtof, bit for bit: the loader must read every word as the C library does.
#include <cmath>
#include <cstdio>

#include "input/numbers.h"
#include "unit_helpers.h"

namespace {

// The whole-word rule, written independently of the tool: strtof must stop at the word's end.
bool strtof_whole(const std::string &w, float *out)
{
    if (w.empty())
        return false;
    const char *s = w.c_str();
    char *stop = nullptr;
    float v = strtof(s, &stop);
    if (stop != s + w.size())  // also catches an embedded NUL
        return false;
    *out = v;
    return true;
}

std::string shown(const std::string &w)
{
    std::string s = "\"";
    for (unsigned char c : w) {
        if (c >= 32 && c < 127) {
            s += (char)c;
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        }
    }
    return s + "\"";
}

// Checks parse_number on one word against strtof, and its plain strtof form too when asked.
void check_word(const std::string &w, sweep_report *r, bool also_plain = false)
{
    r->checked++;
    float want = 0, got = 0, slow = 0;
    bool ok_want = strtof_whole(w, &want);
    bool ok_got = parse_number(w.data(), w.data() + w.size(), &got);
    bool ok_slow = also_plain ? parse_number_strtof(w.data(), w.data() + w.size(), &slow) : ok_want;
    if (!also_plain)
        slow = want;
    char msg[200];
    if (ok_got != ok_want || (ok_want && bits_of(got) != bits_of(want))) {
        snprintf(msg, sizeof msg, " parse_number: %s value %a (bits %08x), strtof: %s value %a (bits %08x)",
                 ok_got ? "number" : "not a number", got, bits_of(got), ok_want ? "number" : "not a number", want,
                 bits_of(want));
        sweep_fail(r, shown(w) + msg);
    }
    if (ok_slow != ok_want || (ok_want && bits_of(slow) != bits_of(want))) {
        snprintf(msg, sizeof msg, " parse_number_strtof: %s bits %08x, strtof: %s bits %08x",
                 ok_slow ? "number" : "not a number", bits_of(slow), ok_want ? "number" : "not a number",
                 bits_of(want));
        sweep_fail(r, shown(w) + msg);
    }
}

TEST(ParseNumber, EveryProbabilityWordWithThreeOrFourDecimals)
{
    // Case i: sign (none, '-', '+'), integer part 0 to 99, then one of 1000 + 10000 fractions.
    const int64_t per_sign = 100 * 11000;
    sweep_report r = sweep(3 * per_sign, [](int64_t i, sweep_report *rep) {
        static const char *const signs[] = {"", "-", "+"};
        const char *sign = signs[i / per_sign];
        int ip = (int)(i % per_sign / 11000), f = (int)(i % 11000);
        char w[32];
        if (f < 1000)
            snprintf(w, sizeof w, "%s%d.%03d", sign, ip, f);
        else
            snprintf(w, sizeof w, "%s%d.%04d", sign, ip, f - 1000);
        check_word(w, rep);
    });
    EXPECT_EQ(r.failed, 0) << r.first;
    EXPECT_EQ(r.checked, 3 * per_sign);
}

TEST(ParseNumber, ValuesEveryReaderMustAgreeOn)
{
    const float inf = INFINITY;
    struct {
        const char *word;
        float value;
    } cases[] = {
        {"0.25", 0.25f},        {".5", 0.5f},          {"5.", 5.0f},           {"+0.5", 0.5f},
        {"-0.000", -0.0f},      {"0", 0.0f},           {"007", 7.0f},          {"1e50", inf},
        {"-1e50", -inf},        {"1e-50", 0.0f},       {"-1e-50", -0.0f},      {"1E2", 100.0f},
        {"2.5e-1", 0.25f},      {"0x1p-2", 0.25f},     {"-0X1.8P1", -3.0f},    {"inf", inf},
        {"-INF", -inf},         {"infinity", inf},     {"Infinity", inf},      {"99", 99.0f},
        {"9.9e1", 99.0f},       {"16777217", 16777216.0f}, {"0.1", 0.1f},      {"1e-45", 0x1p-149f},
        {"3.4028235e38", 3.4028235e38f},
    };
    for (auto &c : cases) {
        std::string w = c.word;
        float got = -1;
        ASSERT_TRUE(parse_number(w.data(), w.data() + w.size(), &got)) << w;
        EXPECT_EQ(bits_of(got), bits_of(c.value)) << w << " read as " << got;
    }
    for (const char *w : {"nan", "NaN", "-nan", "nan(123)", "nan()"}) {
        std::string s = w;
        float got = 0;
        ASSERT_TRUE(parse_number(s.data(), s.data() + s.size(), &got)) << w;
        EXPECT_TRUE(std::isnan(got)) << w;
        EXPECT_EQ(std::signbit(got), s[0] == '-') << w;
    }
}

TEST(ParseNumber, WordsThatAreNotNumbers)
{
    const std::string words[] = {
        "",      "1e",   "1e+",   "1E-",     "e5",    ".",       "-",         "+",     "1.2.3", "0x",
        "abc",   "1,5",  "--1",   "+-1",     "1-",    "1e5.0",   "1e2e3",     "0.5x",  "inf5",  "infinit",
        "nan(",  "nan(1", "0x1p", "1_000",   "1 ",    "0.5\t",   "١",         "99a",
        std::string("\0", 1), std::string("1\0", 2), std::string("1\0" "5", 3), std::string("0.5\0" "1", 5),
    };
    for (const std::string &w : words) {
        float got = 12345.0f;
        EXPECT_FALSE(parse_number(w.data(), w.data() + w.size(), &got)) << shown(w);
        EXPECT_FALSE(parse_number_strtof(w.data(), w.data() + w.size(), &got)) << shown(w);
        float ref;
        EXPECT_FALSE(strtof_whole(w, &ref)) << "the fixture itself: " << shown(w);
    }
}

TEST(ParseNumber, EdgesOfTheExactShortcut)
{
    // Where a fast decimal reader would hand over to strtof: 2^24 mantissas, ten to the ±10 and
    // ±11, 19 and 20 digits, exponents of 3 and 4 digits, words longer than any stack buffer.
    std::vector<std::string> words = {
        "16777216",   "16777217",   "16777218",    "16777219",   "1677721.7",   "1.6777217e7", "16777217e-10",
        "16777215e10", "16777217e10", "1e10",      "1e11",       "1e-10",       "1e-11",       "0.0000000001",
        "0.00000000001", "12345678901e-20", "9999999999999999999", "99999999999999999999",
        "1234567890123456789e-19", "0.1234567890123456789", "1e999", "1e-999", "1e0005", "1e+05", "1e-005",
        "4e38", "3.4028236e38", "3.40282357e38", "1.17549435e-38", "1.4e-45", "7e-46", "0.7e-45",
        "00000000000000000000000000000000001", "0.000000000000000000000000000000000000000001",
        "-0", "+0", "-0e5", "0e-999", "0.0e0", "1.e5", ".1e1", "5.e-1",
    };
    words.push_back("0." + std::string(200, '0') + "1");
    words.push_back(std::string(150, '9'));
    words.push_back(std::string(130, '0') + "0.25");
    words.push_back("0.25" + std::string(130, '0') + "e-2");
    sweep_report r;
    for (const std::string &w : words)
        for (const char *sign : {"", "-", "+"})
            check_word(sign + w, &r, true);
    EXPECT_EQ(r.failed, 0) << r.first;
}

// A number-like word: sign, leading zeros, up to nine significant digits around an optional point,
// an optional exponent of up to three digits; now and then a piece missing or doubled.
std::string random_decimal(draws &g)
{
    auto pick = [&](int n) { return g.below(n); };
    std::string w;
    switch (pick(4)) {
    case 1: w += '-'; break;
    case 2: w += '+'; break;
    default: break;
    }
    w.append((size_t)(pick(5) == 0 ? pick(4) : 0), '0');
    int sig = pick(10);
    int before = sig ? pick(sig + 1) : 0;
    for (int i = 0; i < before; i++)
        w += (char)('0' + pick(10));
    int after = sig - before;
    if (after > 0 || pick(3) == 0) {
        w += '.';
        w.append((size_t)(pick(6) == 0 ? pick(5) : 0), '0');
        for (int i = 0; i < after; i++)
            w += (char)('0' + pick(10));
    }
    if (pick(3) == 0) {
        w += pick(2) ? 'e' : 'E';
        int s = pick(3);
        if (s == 1)
            w += '-';
        if (s == 2)
            w += '+';
        int ed = pick(8) == 0 ? 0 : 1 + pick(3);
        for (int i = 0; i < ed; i++)
            w += (char)('0' + pick(10));
    }
    if (pick(50) == 0)
        w.insert((size_t)pick((int)w.size() + 1), 1, "e.-+x0 ,"[pick(8)]);
    return w;
}

TEST(ParseNumber, RandomDecimalWordsAgreeWithStrtof)
{
    sweep_report r = sweep(3000000, [](int64_t i, sweep_report *rep) {
        draws g = draws_for(1, i);
        check_word(random_decimal(g), rep, i % 8 == 0);
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(ParseNumber, RandomLongMantissasAgreeWithStrtof)
{
    // Mantissas of 7 to 20 digits near 2^24 and beyond, with powers of ten from 10^-15 to 10^15.
    sweep_report r = sweep(1000000, [](int64_t i, sweep_report *rep) {
        draws g = draws_for(2, i);
        std::string digits;
        if (g() % 2) {
            digits = std::to_string(16777216 - 300 + g.below(600));
        } else {
            int nd = 7 + g.below(14);
            digits += (char)('1' + g.below(9));
            for (int k = 1; k < nd; k++)
                digits += (char)('0' + g.below(10));
        }
        size_t point = (size_t)g.below((int)digits.size() + 1);
        // Built by appending: GCC 12 misreports a chain of + on strings (-Wrestrict) at -O3.
        std::string w = digits.substr(0, point);
        w += '.';
        w.append(digits, point, std::string::npos);
        int e = g.below(31) - 15;
        if (e) {
            w += 'e';
            w += std::to_string(e);
        }
        check_word(w, rep);
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(ParseNumber, RandomJunkAgreesWithStrtof)
{
    // Short words over the bytes that numbers and their look-alikes are made of, NUL included.
    sweep_report r = sweep(1000000, [](int64_t i, sweep_report *rep) {
        static const char alphabet[] = "0123456789.+-eExXpPaAfFiInNtTyY(),_\x01\x80\xff";
        draws g = draws_for(3, i);
        std::string w;
        int n = 1 + g.below(8);
        for (int k = 0; k < n; k++)
            w += g.below(40) == 0 ? '\0' : alphabet[g.below((int)sizeof alphabet - 1)];
        check_word(w, rep, true);
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(ParseNumber, RandomFloatsPrintedAndReadBack)
{
    // Floats of every exponent printed with 9 significant digits in both notations (and "nan",
    // "inf") read back exactly as strtof reads them.
    sweep_report r = sweep(1000000, [](int64_t i, sweep_report *rep) {
        draws g = draws_for(4, i);
        char w[64];
        snprintf(w, sizeof w, i % 2 ? "%.9g" : "%.8e", (double)float_of((uint32_t)g()));
        check_word(w, rep);
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

// What parse_probability_word must make of the 8 bytes at p: the end of a d.ddd or d.dddd word
// followed by whitespace, else nothing.
const char *probability_word_end(const char *p)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(p[0]) || p[1] != '.' || !digit(p[2]) || !digit(p[3]) || !digit(p[4]))
        return nullptr;
    if (is_space((unsigned char)p[5]))
        return p + 5;
    if (digit(p[5]) && is_space((unsigned char)p[6]))
        return p + 6;
    return nullptr;
}

void check_probability_word(const char *p, sweep_report *r)
{
    r->checked++;
    float got = -1, want = -2;
    const char *end = parse_probability_word(p, &got), *want_end = probability_word_end(p);
    bool same = end == want_end;
    if (same && end)
        same = parse_number(p, end, &want) && bits_of(got) == bits_of(want);
    if (!same)
        sweep_fail(r, shown(std::string(p, 8)) + (end ? " read" : " refused") + (want_end ? ", a probability word" : ""));
}

TEST(ProbabilityWord, EveryShortProbabilityAndWhatFollowsIt)
{
    // Every d.ddd and d.dddd, followed by each whitespace byte or by a byte that extends the word.
    const char followers[] = {' ', '\t', '\n', '\v', '\f', '\r', 'x', 'e', '.', '-', '\0', '7', '\x85', (char)0xa0};
    sweep_report r = sweep(10 * 11000, [&](int64_t i, sweep_report *rep) {
        char buf[24];
        int ip = (int)(i / 11000), f = (int)(i % 11000);
        int n = f < 1000 ? snprintf(buf, sizeof buf, "%d.%03d", ip, f) : snprintf(buf, sizeof buf, "%d.%04d", ip, f - 1000);
        for (char c : followers) {
            memset(buf + n, 'z', sizeof buf - (size_t)n);
            buf[n] = c;
            check_probability_word(buf, rep);
            buf[n + 1] = ' ';  // a word one byte longer, then whitespace
            check_probability_word(buf, rep);
        }
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

TEST(ProbabilityWord, RandomBytesAroundTheShape)
{
    sweep_report r = sweep(2000000, [](int64_t i, sweep_report *rep) {
        static const char alphabet[] = "0123456789.. \t\n\r-+e/:\x80\xb0\xae";
        draws g = draws_for(6, i);
        char buf[8];
        for (char &c : buf)
            c = g.below(3) ? alphabet[g.below((int)sizeof alphabet - 1)] : (char)g();
        if (g.below(2)) {
            buf[1] = '.';  // mostly the right shape, with one or two bytes off
            for (int k : {0, 2, 3, 4})
                if (g.below(8))
                    buf[k] = (char)('0' + g.below(10));
        }
        check_probability_word(buf, rep);
    });
    EXPECT_EQ(r.failed, 0) << r.first;
}

#ifdef __SSE2__
// A run of eight probability words with `decimals` decimals and one space after each: what a run
// reader must take whole, word for word as strtof reads them, or refuse without storing anything.
struct run_case {
    int decimals;
    int (*read)(const char *, float *);
    bool avx2;  // else SSSE3
};

const run_case run_readers[] = {{3, parse_probability_run3, false},
                                {4, parse_probability_run4, false},
                                {3, parse_probability_run3_avx2, true},
                                {4, parse_probability_run4_avx2, true}};

// The readers this processor can run.
std::vector<run_case> usable_run_readers()
{
    std::vector<run_case> usable;
    for (const run_case &rc : run_readers)
        if (rc.avx2 ? __builtin_cpu_supports("avx2") : __builtin_cpu_supports("ssse3"))
            usable.push_back(rc);
    return usable;
}

// The shape written plainly: digit, dot, digits, one space, eight times.
bool is_run(const char *p, int decimals)
{
    int stride = decimals + 3;
    for (int k = 0; k < 8 * stride; k++) {
        int at = k % stride;
        char c = p[k];
        bool fits = at == 1 ? c == '.' : at == stride - 1 ? c == ' ' : c >= '0' && c <= '9';
        if (!fits)
            return false;
    }
    return true;
}

void check_run(const run_case &rc, const char *p, sweep_report *r)
{
    r->checked++;
    int stride = rc.decimals + 3;
    float got[9];
    for (float &f : got)
        f = -7.0f;
    int used = rc.read(p, got);
    bool want = is_run(p, rc.decimals);
    std::string at = shown(std::string(p, (size_t)(8 * stride)));
    if (used != (want ? 8 * stride : 0))
        return sweep_fail(r, at + " took " + std::to_string(used) + " bytes");
    for (int k = 0; k < 9; k++) {
        float v = -7.0f;
        if (want && k < 8 && !parse_number_strtof(p + k * stride, p + k * stride + stride - 1, &v))
            return sweep_fail(r, at + ": strtof refuses word " + std::to_string(k));
        if (bits_of(got[k]) != bits_of(v))
            return sweep_fail(r, at + ": word " + std::to_string(k) + " differs from strtof");
    }
}

// Eight random words of the shape, then bytes the reader may read but must not heed.
void fill_run(char *buf, int decimals, draws &g)
{
    int stride = decimals + 3;
    for (int k = 0; k < 8; k++) {
        char *w = buf + k * stride;
        for (int d = 0; d < stride - 1; d++)
            w[d] = (char)('0' + g.below(10));
        w[1] = '.';
        w[stride - 1] = ' ';
    }
    for (int k = 8 * stride; k < 64; k++)
        buf[k] = (char)g();
}

TEST(ProbabilityRun, EveryWordInEveryPlace)
{
    if (!__builtin_cpu_supports("ssse3"))
        GTEST_SKIP() << "no SSSE3: the loader reads word by word";
    for (const run_case &rc : usable_run_readers()) {
        int words = 10 * (rc.decimals == 3 ? 1000 : 10000), stride = rc.decimals + 3;
        sweep_report r = sweep((int64_t)words * 8, [&](int64_t i, sweep_report *rep) {
            draws g = draws_for(10 + (uint64_t)rc.decimals, i);
            char buf[64];
            fill_run(buf, rc.decimals, g);
            char word[16];
            snprintf(word, sizeof word, "%d.%0*d", (int)(i / 8) / (words / 10), rc.decimals, (int)(i / 8) % (words / 10));
            memcpy(buf + (i % 8) * stride, word, (size_t)(stride - 1));
            check_run(rc, buf, rep);
        });
        EXPECT_EQ(r.failed, 0) << rc.decimals << " decimals" << (rc.avx2 ? ", AVX2" : "") << ":\n" << r.first;
    }
}

TEST(ProbabilityRun, EveryByteValueInEveryPlace)
{
    if (!__builtin_cpu_supports("ssse3"))
        GTEST_SKIP() << "no SSSE3: the loader reads word by word";
    for (const run_case &rc : usable_run_readers()) {
        int bytes = 8 * (rc.decimals + 3);
        sweep_report r = sweep((int64_t)bytes * 256 * 4, [&](int64_t i, sweep_report *rep) {
            draws g = draws_for(20 + (uint64_t)rc.decimals, i);
            char buf[64];
            fill_run(buf, rc.decimals, g);
            buf[(i / 4) % bytes] = (char)(i / 4 / bytes);
            check_run(rc, buf, rep);
        });
        EXPECT_EQ(r.failed, 0) << rc.decimals << " decimals" << (rc.avx2 ? ", AVX2" : "") << ":\n" << r.first;
    }
}
#endif

}  // namespace
