/*
 * Picks, by a look at the input, between the VCF readers and the text readers, for tables held
 * whole and for tables read a block of SNPs at a time. A held table is loaded first, then judged
 * by table_fits and check_lockstep, whose result load_message turns into a console line. The block
 * functions share one snp_block_reader: its text flag, set on opening, steers the later calls
 * until the close.
 */
#include "input/tables.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/pool.h"
#include "input/text_table.h"
#include "input/vcf_format.h"
#include "input/vcf_rsqr.h"
#include "input/vcf_table.h"
#include "input/words.h"

// The format is told by content, never by the file's name: a pipe or a renamed file is read as
// what it holds. Any other table format is one more source chosen here.
void read_table(int fd, table_text *t, table_identity *id, rsqr_text *rsqr, bool *rsqr_read,
                const std::vector<std::string> *order)
{
    release_identity(id);
    bool vcf = is_vcf_input(fd);
    // Set before anything is read, so true says which reader was asked for R-squares, not that the
    // reading succeeded.
    if (rsqr_read)
        *rsqr_read = vcf && rsqr;
    if (vcf)
        read_vcf_table(fd, t, id, rsqr, order);
    else
        scan_table(fd, t);
}

void read_rsqr(int fd, int64_t nb_snps, rsqr_text *r, table_identity *id)
{
    release_identity(id);
    if (is_vcf_input(fd))
        read_vcf_rsqr(fd, nb_snps, r, id);
    else
        scan_rsqr(fd, nb_snps, r);
}

bool table_fits(const table_text *t, int64_t needed)
{
    // An unreadable word passes even with too few numbers stored, which leaves that failure to
    // check_lockstep.
    return !t->out_of_memory || t->nb_stored >= needed || t->bad_word >= 0;
}

namespace {

// Index of the first number that cannot be read from the table: an unreadable word or the end.
int64_t first_failure(const table_text *t) { return t->bad_word >= 0 ? t->bad_word : t->nb_words; }

}  // namespace

load_check check_lockstep(const table_text *fam, const table_text *pop, int64_t needed, int32_t nb_cols)
{
    load_check c;
    int64_t f_fam = first_failure(fam), f_pop = first_failure(pop);
    const table_text *t;
    int64_t f;
    // A tie goes to the family-based table, whose number comes first in each step: failures at 7
    // and 7 blame it, 9 and 7 the other.
    if (f_fam < needed && f_fam <= f_pop) {
        t = fam;
        f = f_fam;
        c.in_fam = true;
    } else if (f_pop < needed) {
        t = pop;
        f = f_pop;
    } else {
        return c;
    }
    if (t->bad_word == f) {
        c.fault = LOAD_BAD_NUMBER;
        c.line = t->bad_line;
        c.field = t->bad_field;
        // Borrowed from the table's own string, so the check must not outlive the table.
        if (!t->bad_at.empty())
            c.bad_at = t->bad_at.c_str();
    } else {
        c.fault = LOAD_ENDS_EARLY;
        // With 6 columns and 13 words, 13 / 6 + 1 = 3: two samples are whole and the third was
        // being filled.
        c.sample = f / nb_cols + 1;
    }
    return c;
}

// LOAD_OK would fall to the last branch and report sample 0, so fault must be tested first.
const char *load_message(const load_check *c, char *buf, int size)
{
    const char *which = c->in_fam ? "family-based" : "population-based";
    if (c->fault == LOAD_BAD_NUMBER && c->bad_at)
        snprintf(buf, (size_t)size, "Unreadable number in the %s table at %s. Check your files!\n", which, c->bad_at);
    else if (c->fault == LOAD_BAD_NUMBER)
        snprintf(buf, (size_t)size, "Unreadable number in the %s table at line %lld, field %lld. Check your files!\n",
                 which, (long long)c->line, (long long)c->field);
    else
        snprintf(buf, (size_t)size, "The %s table ends before sample %lld is complete. Check your files!\n", which,
                 (long long)c->sample);
    return buf;
}

void trade_alleles(prob_matrix m, const std::vector<int64_t> &snps)
{
    if (snps.empty())
        return;
    // Rounded up so that a short last group gets its task: 130 rows make 3 tasks, the last with 2
    // rows.
    const int64_t per = 64, nb_tasks = (m.nb_rows + per - 1) / per;
    parallel_for(nb_tasks, [&](int64_t k) {
        for (int64_t r = k * per; r < std::min<int64_t>(m.nb_rows, (k + 1) * per); r++) {
            float *row = matrix_row(m, r);
            // A SNP listed twice would be swapped back, so each index may stand in snps only once.
            for (int64_t j : snps)
                std::swap(row[3 * j], row[3 * j + 2]);
        }
    });
}

bool open_snp_blocks(int fd, bool text, snp_block_reader *r, table_identity *head,
                     const std::vector<std::string> *order, bool want_rsqr)
{
    r->text = text;
    if (!text)
        return open_block_reader(fd, &r->vcf, head, order, want_rsqr);
    release_identity(head);
    return open_text_blocks(fd, &r->txt);
}

int64_t snp_blocks_memory(const snp_block_reader *r, size_t most_batch)
{
    return r->text ? 0 : block_reader_memory(&r->vcf, most_batch);
}

void snp_blocks_start(snp_block_reader *r, size_t most_batch)
{
    if (!r->text)
        block_reader_start(&r->vcf, most_batch);
}

int64_t read_snp_block(snp_block_reader *r, float *cells, int64_t stride, int64_t max, std::vector<snp_id> *snps,
                       std::vector<float> *rsqr)
{
    if (!r->text) {
        // These stay off for later calls, so a counting call has to be the last use of the reader.
        if (!cells)
            r->vcf.entries = false, r->vcf.want_rsqr = false;
        return read_block(&r->vcf, cells, stride, max, snps, rsqr);
    }
    snps->clear();
    if (rsqr)
        rsqr->clear();
    // With 3000 columns, 960 SNPs given and max 64, 1000 - 960 leaves 40; the next call returns 0,
    // the end.
    int64_t n = std::min(max, r->txt.cols / 3 - r->given);
    if (n > 0 && cells && !read_text_block(&r->txt, cells, stride, n))
        return -1;
    // Counting moves this on but not the samples' windows, so cells asked for afterwards would
    // come from the wrong SNPs.
    r->given += n;
    return n;
}

void snp_blocks_shape(const snp_block_reader *r, const table_identity *head, int64_t nb_snps, int64_t *lines,
                      int64_t *cols)
{
    *lines = r->text ? r->txt.lines : (int64_t)head->samples.size();
    *cols = r->text ? r->txt.cols : 3 * nb_snps;
}

void close_snp_blocks(snp_block_reader *r)
{
    // Needed after a failed open too: open_bgzf_text_blocks can return false with memory still
    // counted, which close_text_blocks gives back.
    close_block_reader(&r->vcf);
    close_text_blocks(&r->txt);
}
