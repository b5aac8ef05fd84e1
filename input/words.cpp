// The small inputs: R-square pairs and the parameter words, read as a stream of words.
#include "input/words.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "input/numbers.h"
#include "input/source.h"

namespace {

// The unread bytes are buf[pos, len). The 64 KiB buffer lies inside the struct, so its users
// allocate it with new rather than on the stack.
struct word_reader {
    byte_source src;
    char buf[1 << 16];
    size_t pos = 0, len = 0;
    bool eof = false;
    int err = 0;
    bool corrupt = false;
    int64_t line = 1;   // line of the next unread byte
    int64_t nb_lf = 0;  // line feeds passed so far
};

// Overwrites the buffer from its start, so it may be called only once pos has reached len. An
// ended input and a failed read both give false; err tells them apart, and eof keeps the source
// from being read again after either.
bool refill(word_reader *r)
{
    if (r->eof)
        return false;
    ssize_t n = source_fill(&r->src, r->buf, sizeof r->buf);
    if (n <= 0) {
        if (n < 0) {
            r->err = r->src.err;
            r->corrupt = r->src.corrupt;
        }
        r->eof = true;
        return false;
    }
    r->pos = 0;
    r->len = (size_t)n;
    return true;
}

// Reads the next whitespace-separated word into *w with the line it starts on; false at the end.
bool next_word(word_reader *r, std::string *w, int64_t *line)
{
    for (;;) {
        if (r->pos == r->len && !refill(r))
            return false;
        unsigned char c = (unsigned char)r->buf[r->pos];
        if (!is_space(c))
            break;
        if (c == '\n') {
            r->line++;
            r->nb_lf++;
        }
        r->pos++;
    }
    *line = r->line;
    w->clear();
    // A word may run over several buffers: each piece is appended before a refill overwrites it.
    // The input's end also ends the word, which is still returned; the next call gives false. The
    // whitespace after a word stays unread, so its line feed is counted later.
    for (;;) {
        size_t s = r->pos;
        while (r->pos < r->len && !is_space((unsigned char)r->buf[r->pos]))
            r->pos++;
        w->append(r->buf + s, r->pos - s);
        if (r->pos < r->len || !refill(r))
            return true;
    }
}

// Counts the line feeds of the rest of the input.
void count_rest(word_reader *r)
{
    // What next_word left in the buffer is counted before the first refill.
    do {
        const char *p = r->buf + r->pos, *e = r->buf + r->len;
        while ((p = (const char *)memchr(p, '\n', (size_t)(e - p))) != nullptr) {
            r->nb_lf++;
            p++;
        }
        r->pos = r->len;
    } while (refill(r));
}

}  // namespace

struct rsqr_words {
    word_reader r;
    int64_t done = 0;  // SNPs whose pairs were read
    std::string name, value;
};

rsqr_words *open_rsqr_words(int fd)
{
    rsqr_words *w = new rsqr_words{};
    source_open(fd, &w->r.src);
    return w;
}

void read_rsqr_words(rsqr_words *w, int64_t n, float *values, rsqr_text *out)
{
    word_reader *r = &w->r;
    int64_t line = 0;
    for (int64_t j = 0; j < n; j++, w->done++) {
        // The name is read but not compared with anything. A name with no value after it counts as
        // a missing pair.
        bool ok = next_word(r, &w->name, &line) && next_word(r, &w->value, &line);
        float v;
        if (ok && parse_spaced_number(w->value.data(), w->value.data() + w->value.size(), &v)) {
            if (values)
                values[j] = v;
            continue;
        }
        // An unreadable value holds 0.
        if (values)
            values[j] = 0.0f;
        // Only the first problem is kept. As done runs on across calls, the SNP number is the
        // file's, not the block's: after two whole pairs and a lone name, done is 2 and
        // ends_before_snp becomes 3.
        if (!out->first_bad_line && !out->ends_before_snp) {
            if (ok)
                out->first_bad_line = line;
            else
                out->ends_before_snp = w->done + 1;
        }
    }
}

void close_rsqr_words(rsqr_words *w, rsqr_text *out)
{
    word_reader *r = &w->r;
    // Counting comes first: it reads to the input's end and may itself meet the failed read that
    // err reports.
    count_rest(r);
    out->shape.nb_lf = r->nb_lf;
    out->read_errno = r->err;
    out->corrupt = r->corrupt;
    source_close(&r->src);
    delete w;
}

void scan_rsqr(int fd, int64_t nb_snps, rsqr_text *out)
{
    *out = rsqr_text{};
    try {
        out->values.assign((size_t)(nb_snps > 0 ? nb_snps : 0), 0.0f);
    } catch (const std::bad_alloc &) {
        out->out_of_memory = true;
        nb_snps = 0;  // the lines are still counted
    }
    rsqr_words *w = open_rsqr_words(fd);
    read_rsqr_words(w, nb_snps > 0 ? nb_snps : 0, out->values.data(), out);
    close_rsqr_words(w, out);
}

void read_params(int fd, params_text *p)
{
    *p = params_text{};
    word_reader *r = new word_reader{};
    source_open(fd, &r->src);
    std::string label, threshold;
    int64_t line;
    if (next_word(r, &label, &line) && next_word(r, &threshold, &line))
        p->maf_ok = parse_spaced_number(threshold.data(), threshold.data() + threshold.size(), &p->maf);
    // The method is looked for only after a threshold that parsed; otherwise it stays empty even
    // when the file has a fourth word.
    if (p->maf_ok && next_word(r, &label, &line) && !next_word(r, &p->method, &line))
        p->method.clear();
    if (!p->maf_ok)
        p->maf = 0;
    p->read_errno = r->err;
    p->corrupt = r->corrupt;
    source_close(&r->src);
    delete r;
}
