#include "input/vcf_table.h"

#include <htslib/vcf.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "core/pool.h"
#include "core/progress.h"
#include "input/vcf_entries.h"
#include "input/vcf_reader.h"
#include "input/vcf_rows.h"

namespace {

// What the records of one task found: its first fault in the table's cell order.
struct task_faults {
    int64_t bad_sample = -1, bad_record = -1;  // the first unreadable entry, sample first
    int64_t dosage_record = -1;                // the first record with a dosage-only entry
};

void note_fault(task_faults *f, entry_fault e, int64_t s, int64_t j)
{
    if (e == ENTRY_BAD && (f->bad_sample < 0 || s < f->bad_sample || (s == f->bad_sample && j < f->bad_record))) {
        f->bad_sample = s;
        f->bad_record = j;
    }
    if (e == ENTRY_DOSAGE && (f->dosage_record < 0 || j < f->dosage_record))
        f->dosage_record = j;
}

void merge_faults(task_faults *into, const task_faults *f)
{
    if (f->bad_sample >= 0)
        note_fault(into, ENTRY_BAD, f->bad_sample, f->bad_record);
    if (f->dosage_record >= 0)
        note_fault(into, ENTRY_DOSAGE, 0, f->dosage_record);
}

// Where a record that ends a table stands, as its line says it: the place of one of more than two
// alleles, else record n (from 1) and its place.
std::string stop_place(int kind, const snp_id &x, int64_t n)
{
    return kind == TABLE_STOP_ALLELES ? snp_place(x) : "SNP " + std::to_string(n) + " (" + snp_place(x) + ")";
}

// ---------------------------------------------------------------------------------------------
// A record's entries, each in its row

// Reads the sample columns of the VCF line [p, e) as record j into the table; false when the line
// does not hold one column per sample.
bool read_samples_text(const char *p, const char *e, int64_t j, spread_rows *m, task_faults *faults, float *entries)
{
    // A VCF without samples has no table to fill (and no cells to point into).
    if (m->rows == 0)
        return true;
    p = after_tabs(p, e, 8);
    if (!p)
        return false;
    const char *fmt_end = (const char *)memchr(p, '\t', (size_t)(e - p));
    if (!fmt_end)
        return false;
    format_keys k = find_keys(p, fmt_end);
    p = fmt_end + 1;
    entry_places at = places_of(m, entries, j);
    float *out = at.first;
    for (int64_t s = 0; s < m->rows; s++, out += at.step) {
        entry_fields f;
        const char *c = read_sample_text(p, e, k, &f);
        if ((c == e) != (s == m->rows - 1))
            return false;
        if (entry_fault ef = make_entry(&f, out); ef != ENTRY_OK)
            note_fault(faults, ef, row_of(m, s), j);
        p = c + 1;
    }
    if (entries)
        scatter_entries(m, entries, j);
    return true;
}

// Reads the BCF record as record j into the table; false when its data cannot be decoded.
bool read_samples_bcf(const bcf_hdr_t *hdr, bcf1_t *rec, int64_t j, spread_rows *m, task_faults *faults, bcf_values *v,
                      float *entries)
{
    bcf_fields fl;
    if (!read_bcf_fields(hdr, rec, std::max<int64_t>(m->rows, 1), v, &fl))
        return false;
    entry_places at = places_of(m, entries, j);
    float *out = at.first;
    for (int64_t s = 0; s < m->rows; s++, out += at.step) {
        entry_fields f;
        bcf_sample_fields(v, &fl, s, &f);
        if (entry_fault ef = make_entry(&f, out); ef != ENTRY_OK)
            note_fault(faults, ef, row_of(m, s), j);
    }
    if (entries)
        scatter_entries(m, entries, j);
    return true;
}

// True when the header declares a FORMAT field that an entry is read from: GP, AP1 and AP2, HDS or
// GT. A file of dosages (DS) or likelihoods (GL, PL) alone has nothing a probability comes from.
bool declares_entries(const bcf_hdr_t *h)
{
    auto declared = [h](const char *key) {
        return bcf_hdr_idinfo_exists(h, BCF_HL_FMT, bcf_hdr_id2int(h, BCF_DT_ID, key));
    };
    return declared("GP") || (declared("AP1") && declared("AP2")) || declared("HDS") || declared("GT");
}

void fail_read(table_text *t, const vcf_input *v)
{
    t->read_errno = v->no_memory ? ENOMEM : EIO;
    t->corrupt = !v->no_memory && v->fp && vcf_corrupt(v);
}

// Reads the sample data of the batch's records i0 to i1 - 1 as records j0 onwards of the table,
// on every thread; false when a record's data cannot be read.
bool read_batch_range(const batch *b, int64_t i0, int64_t i1, const vcf_input *v, int64_t j0, spread_rows *m,
                      task_faults *faults)
{
    int64_t nb = i1 - i0;
    j0 -= i0;
    int64_t per = std::max<int64_t>(1, nb / ((int64_t)pool_size() * 4));
    int64_t nb_tasks = (nb + per - 1) / per;
    std::vector<task_faults> tf((size_t)nb_tasks);
    std::vector<char> broken((size_t)nb_tasks, 0);
    parallel_for(nb_tasks, [&](int64_t k) {
        bcf_values vals;
        // Given back however the task ends, a failed count included.
        std::unique_ptr<bcf_values, void (*)(bcf_values *)> freed(&vals, free_values);
        if (v->bcf)
            count_values(&vals, m->rows);
        // Counted with the rows' map, for every thread at once.
        std::vector<float> entries(m->row_of ? 3 * (size_t)m->rows : 0);
        float *own = m->row_of ? entries.data() : nullptr;
        for (int64_t i = i0 + k * per; i < i0 + std::min(nb, (k + 1) * per); i++) {
            const char *t = b->text.data();
            bool ok = v->bcf ? read_samples_bcf(v->hdr, b->recs[(size_t)i], j0 + i, m, &tf[(size_t)k], &vals, own)
                             : read_samples_text(t + b->lines[(size_t)i].b, t + b->lines[(size_t)i].e, j0 + i, m,
                                                 &tf[(size_t)k], own);
            if (!ok)
                broken[(size_t)k] = 1;
        }
    });
    bool ok = true;
    for (int64_t k = 0; k < nb_tasks; k++) {
        merge_faults(faults, &tf[(size_t)k]);
        ok = ok && !broken[(size_t)k];
    }
    return ok;
}

// Reads the sample data of all the batch's records, record j0 of the table onwards.
bool read_batch_samples(const batch *b, const vcf_input *v, int64_t j0, spread_rows *m, task_faults *faults)
{
    return read_batch_range(b, 0, b->size, v, j0, m, faults);
}

// The shape and the first unreadable entry of a table read whole, in the terms of a text table:
// samples as lines, three fields per record, cells in row order.
void finish_table(table_text *t, const table_identity *id, bool stored, const task_faults *faults)
{
    int64_t nb_samples = (int64_t)id->samples.size(), nb_cols = 3 * (int64_t)id->snps.size();
    t->shape.nb_lf = nb_samples;
    t->shape.nb_fields_first = nb_cols;
    t->nb_words = nb_samples * nb_cols;
    t->nb_stored = stored ? t->nb_words : 0;
    if (faults->bad_sample >= 0) {
        t->bad_word = faults->bad_sample * nb_cols + 3 * faults->bad_record;
        t->nb_stored = t->bad_word;
        t->bad_at = "SNP " + std::to_string(faults->bad_record + 1) + " (" +
                    snp_place(id->snps[(size_t)faults->bad_record]) + "), sample " +
                    id->samples[(size_t)faults->bad_sample];
    }
}

}  // namespace

void read_vcf_table(int fd, table_text *t, table_identity *id, rsqr_text *rsqr, const std::vector<std::string> *order)
{
    *t = table_text{};
    release_identity(id);
    if (rsqr) {
        memory_give(rsqr->counted);
        *rsqr = rsqr_text{};
    }
    vcf_input v;
    batch_reader r;
    batch head;
    bool started = start_input(fd, &v, &head, id, &r, rsqr != nullptr);
    if (!started || v.stop) {
        if (v.stop)
            t->stop = v.stop, t->stop_at = v.stop_at;
        else
            fail_read(t, &v);
        end_reading(&head, 1, &r, &v);
        return;
    }
    t->no_entries = !declares_entries(v.hdr);
    spread_rows m{t, v.nb_samples, 0, 0};
    // Each sample's row where the order asks for the same samples in another one.
    std::vector<int32_t> rows, samples;
    int64_t rows_bytes = order ? reorder_bytes((int64_t)id->samples.size()) : 0;
    if (rows_bytes && !memory_take(rows_bytes)) {
        t->read_errno = ENOMEM;
        end_reading(&head, 1, &r, &v);
        return;
    }
    try {
        if (order)
            map_rows(*order, id->samples, &rows, &samples);
    } catch (const std::bad_alloc &) {
        t->read_errno = ENOMEM;
        end_reading(&head, 1, &r, &v);
        memory_give(rows_bytes);
        return;
    }
    if (!rows.empty())
        m.row_of = rows.data(), m.sample_of = samples.data();
    task_faults faults;
    bool storing = true, failed = false;
    batch bufs[2];
    batch *cur = &bufs[0], *next = &bufs[1];
    fill_batch(&r, cur);
    free_batch(&head);  // the first batch took the records' start from it
    try {
        for (;;) {
            int64_t j0 = (int64_t)id->snps.size();
            take_batch(cur, id, rsqr);
            failed = cur->failed;
            if (cur->no_memory)
                t->read_errno = ENOMEM;
            if (failed || cur->no_memory || (cur->size == 0 && cur->stop_record < 0))
                break;
            // Joined however this round ends: an exception leaving it must not find the thread running.
            std::jthread reader;
            bool read_ahead = cur->stop_record < 0;
            try {
                if (read_ahead)
                    reader = std::jthread([&] { fill_batch(&r, next); });
            } catch (const std::system_error &) {
                // No thread to be had: the next batch is read after this one, not beside it.
            }
            // The records so far, scaled by the share of the file they took, foretell the whole.
            int64_t need = 3 * (j0 + cur->size);
            int64_t expect = cur->share > 0 ? (int64_t)((double)need / cur->share * 1.01) + 3 * 64 : 0;
            if (storing && !make_room(&m, need, expect)) {
                storing = false;
                t->out_of_memory = true;
            }
            if (storing && cur->size > 0) {
                failed = !read_batch_samples(cur, &v, j0, &m, &faults);
                m.used = need;
            }
            if (reader.joinable())
                reader.join();
            else if (read_ahead)
                fill_batch(&r, next);
            if (faults.dosage_record >= 0) {
                t->stop = TABLE_STOP_DOSAGES;
                t->stop_at = snp_place(id->snps[(size_t)faults.dosage_record]);
            } else if (cur->stop_record >= 0) {
                t->stop = cur->stop_kind;
                t->stop_at = stop_place(cur->stop_kind, id->snps.back(), (int64_t)id->snps.size());
            }
            if (failed || t->stop)
                break;
            progress_to((int64_t)id->snps.size());
            std::swap(cur, next);
        }
    } catch (const std::bad_alloc &) {
        // The records' identities, or a task's buffers, outgrew the account: a table that does
        // not fit, as when its cells do not.
        t->read_errno = ENOMEM;
    } catch (...) {
        end_reading(bufs, 2, &r, &v);
        memory_give(rows_bytes);
        throw;
    }
    if (failed && !t->read_errno)
        fail_read(t, &v);
    end_reading(bufs, 2, &r, &v);
    memory_give(rows_bytes);
    if (t->read_errno || t->stop)
        return;
    close_up(&m);
    if (m.row_of)
        reorder_samples(id, rows);
    finish_table(t, id, storing, &faults);
}

bool open_block_reader(int fd, vcf_block_reader *br, table_identity *head, const std::vector<std::string> *order,
                       bool want_rsqr)
{
    release_identity(head);
    br->want_rsqr = want_rsqr;
    br->v.threads_later = true;
    if (!start_input(fd, &br->v, &br->head, head, &br->r, want_rsqr)) {
        // As the held reading words it: a header that cannot be read is a failed read, unless its
        // samples' names stop the table first (htslib refuses a header that names one twice).
        br->no_memory = br->v.no_memory;
        br->failed = !br->v.no_memory && !br->v.stop;
        br->corrupt = br->failed && br->v.fp && vcf_corrupt(&br->v);
        br->stop = br->v.stop, br->stop_at = br->v.stop_at;
        return false;
    }
    if (br->v.stop) {
        br->stop = br->v.stop, br->stop_at = br->v.stop_at;
        return false;
    }
    // A header that declares nothing an entry is read from is the caller's to report.
    br->no_entries = !declares_entries(br->v.hdr);
    br->nb_samples = br->v.nb_samples;
    br->counted = order ? reorder_bytes((int64_t)head->samples.size()) : 0;
    if (br->counted && !memory_take(br->counted)) {
        br->counted = 0;
        return false;
    }
    try {
        if (order)
            map_rows(*order, head->samples, &br->row_of, &br->sample_of);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!br->row_of.empty())
        reorder_samples(head, br->row_of);
    return true;
}

bool open_rsqr_block_reader(int fd, vcf_block_reader *br, table_identity *head)
{
    release_identity(head);
    br->want_rsqr = true;
    br->entries = false;
    br->v.threads_later = true;
    // Without samples in the header, htslib skips their data.
    if (!start_input(fd, &br->v, &br->head, head, &br->r, true) || bcf_hdr_set_samples(br->v.hdr, nullptr, 0) != 0) {
        br->no_memory = br->v.no_memory;
        br->failed = !br->v.no_memory;
        br->corrupt = br->failed && br->v.fp && vcf_corrupt(&br->v);
        return false;
    }
    br->r.table = false;
    return true;
}

int64_t read_block(vcf_block_reader *br, float *cells, int64_t stride, int64_t max, std::vector<snp_id> *snps,
                   std::vector<float> *rsqr)
{
    table_text t;
    t.cells = cells;
    spread_rows m{&t, br->nb_samples, stride, 0};
    if (!br->row_of.empty())
        m.row_of = br->row_of.data(), m.sample_of = br->sample_of.data();
    snps->clear();
    if (rsqr)
        rsqr->clear();
    int64_t n = 0;
    try {
        while (n < max) {
            if (!br->started || br->at == br->cur->size) {
                if (br->started && br->cur->stop_record >= 0) {
                    // A record that no table holds comes next.
                    br->stop = br->cur->stop_kind;
                    br->stop_at = stop_place(br->stop, br->cur->snps[(size_t)br->cur->stop_record], br->given + n + 1);
                    return -1;
                }
                if (br->over)
                    break;
                if (br->ahead.joinable()) {
                    br->ahead.join();
                    std::swap(br->cur, br->next);
                } else {
                    if (br->started)
                        std::swap(br->cur, br->next);  // the batch read last holds the next line's start
                    fill_batch(&br->r, br->cur);
                    free_batch(&br->head);  // the first batch took the records' start from it
                }
                br->started = true;
                br->at = 0;
                if (br->cur->failed || br->cur->no_memory) {
                    br->no_memory = br->cur->no_memory;
                    br->failed = br->cur->failed;
                    br->corrupt = br->failed && vcf_corrupt(&br->v);
                    return -1;
                }
                if (br->cur->size == 0 && br->cur->stop_record < 0) {
                    br->over = true;
                    break;
                }
                // The next batch is read while this one's entries are.
                if (br->cur->stop_record < 0) {
                    try {
                        br->ahead = std::thread([br] { fill_batch(&br->r, br->next); });
                    } catch (const std::system_error &) {
                        // No thread to be had: the next batch is read when it is needed.
                    }
                }
                continue;
            }
            int64_t take = std::min(max - n, br->cur->size - br->at);
            task_faults faults;
            bool parsed = !br->entries || read_batch_range(br->cur, br->at, br->at + take, &br->v, n, &m, &faults);
            if (!parsed || faults.dosage_record >= 0) {
                // A record without a column for each sample fails the reading, as the held reading
                // words it, dosages beside it or not.
                if (!parsed) {
                    br->failed = true;
                } else {
                    // Counted from the block's first record, which is the batch's record at.
                    br->stop = TABLE_STOP_DOSAGES;
                    br->stop_at = snp_place(br->cur->snps[(size_t)(br->at + faults.dosage_record - n)]);
                }
                return -1;
            }
            // The first unreadable entry in the held table's cell order: row first, then record.
            int64_t bad_record = br->given + faults.bad_record;
            if (faults.bad_sample >= 0 && (br->bad_row < 0 || faults.bad_sample < br->bad_row ||
                                           (faults.bad_sample == br->bad_row && bad_record < br->bad_record))) {
                br->bad_row = faults.bad_sample, br->bad_record = bad_record;
                br->bad_place = snp_place(br->cur->snps[(size_t)(br->at + faults.bad_record - n)]);
            }
            for (int64_t i = br->at; i < br->at + take; i++) {
                snps->push_back(br->cur->snps[(size_t)i]);
                if (br->want_rsqr) {
                    // The threshold rule reads no R-square: a missing one (0) is the caller's to judge.
                    if (!br->cur->rsqr_ok[(size_t)i] && br->rsqr_missing < 0) {
                        br->rsqr_missing = br->given + n + (i - br->at);
                        // The batch's first record without one, with why, as the held run's line says it.
                        br->rsqr_why = "SNP " + std::to_string(br->rsqr_missing + 1) + " (" +
                                       snp_place(br->cur->snps[(size_t)i]) + ")" + br->cur->rsqr_fault;
                    }
                    rsqr->push_back(br->cur->rsqr[(size_t)i]);
                }
            }
            br->at += take;
            n += take;
        }
    } catch (const std::bad_alloc &) {
        br->no_memory = true;
        return -1;
    }
    br->given += n;
    return n;
}

int64_t block_reader_memory(const vcf_block_reader *br, size_t most_batch)
{
    // A record's line holds a few bytes a sample at least ("0/0" and a tab).
    return vcf_threads_memory(&br->v) + batches_memory(most_batch, 4 * (int64_t)br->v.nb_samples + 64);
}

void block_reader_start(vcf_block_reader *br, size_t most_batch)
{
    br->r.most_bytes = most_batch;
    vcf_take_threads(&br->v);
}

void close_block_reader(vcf_block_reader *br)
{
    if (br->ahead.joinable())
        br->ahead.join();
    free_batch(&br->head);
    end_reading(br->bufs, 2, &br->r, &br->v);
    memory_give(br->counted);
    br->counted = 0;
}
