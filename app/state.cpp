/*
 * Closes the VCF targets, moves console lines away from an output that shares standard output's
 * file, and gives back what the run took. saved_stdout ties the two console functions together: it
 * stays at -1 unless the move was made, and console_back then does nothing.
 */
#include "app/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/memory.h"

const char *index_asked(const run_state *st, int o)
{
    const std::string &index = st->files.index[o];
    return index.empty() || st->options.no_index ? nullptr : index.c_str();
}

write_end close_vcf_outputs(run_state *st, out_file *const outs[2])
{
    // Both targets are closed before a failure is looked at, so that the first one's does not
    // leave the second open.
    for (int o = 0; o < 2; o++)
        if (outs[o] && !close_vcf(&st->vcf[o]))
            outs[o]->failed = true;
    if (st->files.prob.failed || st->files.dose.failed)
        return WRITE_FAILED;
    for (int o = 0; o < 2; o++)
        if (outs[o] && st->vcf[o].index_failed) {
            st->index_failed = o;
            return WRITE_FAILED;
        }
    return ROWS_WRITTEN;
}

void keep_console_apart(run_state *st)
{
    struct stat so, o;
    if (fstat(1, &so) != 0 || null_device(so))
        return;
    for (const out_file *f : {&st->files.prob, &st->files.dose})
        if (f->fd >= 0 && fstat(f->fd, &o) == 0 && same_file(so, o)) {
            // Lines still in stdio's buffer belong to the old descriptor, so they leave before it
            // is switched.
            fflush(stdout);
            st->saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 0);
            if (st->saved_stdout >= 0)
                dup2(2, 1);
            return;
        }
}

void console_back(run_state *st)
{
    if (st->saved_stdout < 0)
        return;
    fflush(stdout);
    dup2(st->saved_stdout, 1);
    close(st->saved_stdout);
    st->saved_stdout = -1;
}

void release_run(run_state *st, bool stopped)
{
    for (vcf_target &t : st->vcf)
        close_vcf(&t);
    close_files(&st->files, stopped);
    scan_release_window();
    free_tables(&st->fam_text, &st->pop_text);
    for (table_identity &id : st->ids)
        release_identity(&id);
    release_sample_list(&st->samples);
    // The amounts are zeroed once given back, so that a second release does not return them to the
    // account again.
    memory_give(st->rsqr.counted);
    st->rsqr.counted = 0;
    memory_give(st->state_taken);
    st->state_taken = 0;
}
