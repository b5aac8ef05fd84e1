#include "app/checks.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "core/memory.h"

namespace {

// Bytes per SNP that the run holds beside the tables and the methods' own state: both sources'
// frequencies, their swap flags, the R-square values, the orientation's sums of the swapped SNPs.
constexpr int64_t per_snp_state = 4 + 4 + 1 + 1 + 4 + 4;

}  // namespace

bool countable(const text_shape *s)
{
    return s->nb_lf + s->open_last_line <= INT32_MAX && s->nb_fields_first <= INT32_MAX;
}

run_stop table_read(int which, const table_text *t, const char *path)
{
    if (t->read_errno == ENOMEM)
        return {STOP_NO_MEMORY};
    if (t->read_errno)
        return unreadable(which, t->corrupt, path);
    if (t->stop)
        return {table_stops[t->stop], which, t->stop_at};
    if (!countable(&t->shape))
        return {STOP_TABLE_TOO_LONG, which};
    return {};
}

run_stop check_named_lines(const run_state *st)
{
    // A text table's lines have no names: beside a VCF, nothing says which sample each one is, and
    // lines in another order than the VCF's samples would be merged with the wrong samples' entries.
    if (st->files.samples < 0 && st->ids[0].known != st->ids[1].known)
        return {STOP_TEXT_BESIDE_VCF, st->ids[0].known ? 1 : 0};
    if (st->files.samples < 0)
        return {};
    if (st->ids[0].known && st->ids[1].known)
        return {STOP_SAMPLES_BESIDE_VCF};
    const int32_t lines[2] = {st->nb_lines_fam, st->nb_lines_pop};
    const int64_t named = (int64_t)st->samples.names.size();
    for (int which = 0; which < 2; which++)
        if (!st->ids[which].known && lines[which] != named)
            return named_count_stop(named, which, lines[which]);
    return {};
}

run_stop check_agreement(char **, run_state *st)
{
    // A table whose header declares nothing an entry is read from would read as all missing.
    for (int which = 0; which < 2; which++)
        if ((which ? st->pop_text : st->fam_text).no_entries)
            return {STOP_NO_ENTRIES, which};
    if (run_stop s = check_named_lines(st); s.end != GO_ON)
        return s;
    // Each table's samples by name, where it has them: its own, or those --samples gives it.
    const std::vector<std::string> *names[2];
    for (int which = 0; which < 2; which++)
        names[which] = st->ids[which].known ? &st->ids[which].samples
                       : st->files.samples >= 0 ? &st->samples.names
                                                : nullptr;
    std::vector<int32_t> unused;
    if (names[0] && names[1] && !same_samples(*names[0], *names[1], &unused))
        return {STOP_SAMPLE_SETS, 0, samples_differ_line(*names[0], input_names[0], *names[1], input_names[1])};
    if (st->nb_cols_fam != st->nb_cols_pop || st->nb_lines_fam != st->nb_lines_pop)
        return shapes_stop(st->nb_lines_fam, st->nb_cols_fam, st->nb_lines_pop, st->nb_cols_pop);
    snp_comparison tables;
    for (int a = 0; a < 3; a++)
        for (int b = a + 1; b < 3; b++) {
            if (!st->ids[a].known || !st->ids[b].known)
                continue;
            snp_comparison c = compare_snps(&st->ids[a], &st->ids[b]);
            if (c.first >= 0)
                return {STOP_IDENTITIES, 0,
                        snps_differ_line(&c, &st->ids[a], input_names[a], &st->ids[b], input_names[b])};
            // An R-square is the same whichever allele is counted.
            if (a == 0 && b == 1)
                tables = std::move(c);
        }
    // Where the tables do not fit, the run stops for memory before anything reads them.
    const int64_t needed = (int64_t)st->nb_lines_fam * st->nb_cols_fam;
    if (!table_fits(&st->fam_text, needed) || !table_fits(&st->pop_text, needed))
        return {};
    prob_matrix fam{st->fam_text.cells, st->nb_lines_fam, st->nb_cols_fam};
    prob_matrix pop{st->pop_text.cells, st->nb_lines_pop, st->nb_cols_pop};
    palindrome_calls pal;
    call_palindromes(fam, pop, &tables, &pal);
    if (pal.open >= 0)
        return {STOP_PALINDROME, 0,
                palindrome_place(pal.open, st->ids[0].snps[(size_t)pal.open], st->ids[1].snps[(size_t)pal.open], pal)};
    trade_alleles(fam, tables.swapped);
    say_recoded((int64_t)tables.swapped.size(), pal);
    return {};
}

const table_identity *output_identity(const table_identity ids[3])
{
    return ids[1].known ? &ids[1] : ids[0].known ? &ids[0] : nullptr;
}

run_stop room_for_tables(char **argv, run_state *st)
{
    int64_t needed = (int64_t)st->nb_lines_fam * st->nb_cols_fam;
    // A VCF or BCF input's records and samples were counted as they were read.
    int64_t state = per_snp_state * st->nb_snps;
    if (!table_fits(&st->fam_text, needed) || !table_fits(&st->pop_text, needed) || st->rsqr.out_of_memory ||
        !memory_take(state))
        return {STOP_NO_MEMORY};
    st->state_taken = state;
    // Each index is made while the records are written, beside their buffers.
    const table_identity *id = output_identity(st->ids);
    int64_t indexes = 0;
    for (int o = 0; o < 2; o++)
        indexes += id && index_asked(st, o) ? index_memory(id) : 0;
    if ((writes_text_rows(argv, &st->files) && memory_left() < method_memory(st->nb_lines_fam, st->nb_snps)) ||
        (names_vcf_output(argv) &&
         memory_left() < vcf_records_memory(st->nb_lines_fam, st->nb_snps, names_bgzf_output(argv)) + indexes))
        return {STOP_NO_MEMORY};
    try {
        st->fam_freq.resize((size_t)st->nb_snps);
        st->pop_freq.resize((size_t)st->nb_snps);
    } catch (const std::bad_alloc &) {
        return {STOP_NO_MEMORY};
    }
    return {};
}

run_stop check_tables(char **, run_state *st)
{
    int64_t needed = (int64_t)st->nb_lines_fam * st->nb_cols_fam;
    load_check lc = check_lockstep(&st->fam_text, &st->pop_text, needed, st->nb_cols_fam);
    if (lc.fault == LOAD_OK)
        return {};
    char buf[8192];
    std::string line = load_message(&lc, buf, sizeof buf);
    // The line comes with its line feed, which the stop's printing adds.
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return {STOP_LOCKSTEP, 0, line};
}

run_stop choose_method(char **, run_state *st)
{
    st->certainty = st->params.method == "DUOPICK";
    if (!st->certainty && st->params.method != "DUOPICK_thresh")
        return {STOP_METHOD};
    return {};
}

run_stop check_output_identity(char **argv, run_state *st)
{
    const table_identity *id = output_identity(st->ids);
    if (names_vcf_output(argv) &&
        (!id || (int64_t)id->samples.size() != st->nb_lines_fam || (int64_t)id->snps.size() != st->nb_snps))
        return {STOP_OUTPUT_IDENTITY};
    return {};
}
