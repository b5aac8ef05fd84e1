#include "app/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/signals.h"
#include "merge/vcf_records.h"

namespace {

// Opens an input for reading; a directory counts as one that cannot be opened.
int open_input(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Two outputs in one file of any kind, a pipe or a terminal as well as a regular file, would mix
// their rows or overwrite each other.
bool same_output(const struct stat &a, const struct stat &b) { return same_file(a, b) && !null_device(a); }

// The index a BGZF VCF or BCF output gets beside it when it is a regular file, as bcftools index
// names it; empty for any other output.
std::string index_path_of(const char *output)
{
    out_kind k = output_kind(output);
    return k == OUT_VCF_BGZF || k == OUT_BCF ? std::string(output) + ".csi" : std::string();
}

// True when path is an existing regular file that is one of the inputs, the samples file (when
// given) included.
bool names_an_input(const char *path, char **argv, const char *samples)
{
    struct stat out, in;
    if (stat(path, &out) != 0 || !S_ISREG(out.st_mode))
        return false;
    for (int i = 1; i <= 4; i++)
        if (stat(argv[i], &in) == 0 && same_file(in, out))
            return true;
    return samples && stat(samples, &in) == 0 && same_file(in, out);
}

// An output that is an existing regular file must not be one of the inputs, nor the index it would
// get; the outputs must not be one existing file.
bool outputs_clash(char **argv, const char *samples)
{
    struct stat out[2];
    bool exists[2] = {stat(argv[5], &out[0]) == 0, stat(argv[6], &out[1]) == 0};
    for (int o = 0; o < 2; o++) {
        if (exists[o] && !S_ISREG(out[o].st_mode))
            continue;
        std::string index = index_path_of(argv[5 + o]);
        if (names_an_input(argv[5 + o], argv, samples) ||
            (!index.empty() && names_an_input(index.c_str(), argv, samples)))
            return true;
    }
    return exists[0] && exists[1] && same_output(out[0], out[1]);
}

// A second descriptor for out when it is a regular file, else -1.
int emptier_of(const out_file &out)
{
    struct stat st;
    if (out.fd < 0 || fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return fcntl(out.fd, F_DUPFD_CLOEXEC, 0);
}

// Decides the index of each output, once both are open: only beside a regular file, and never one
// of the outputs themselves (m.vcf.gz beside m.vcf.gz.csi as the other); false on such a clash. An
// index already there is from an older run and no longer true: it is removed now, so that neither
// a stop nor a run that cannot index leaves it beside the new output.
bool place_indexes(char **argv, run_files *f)
{
    struct stat out[2], idx;
    const out_file *outs[2] = {&f->prob, &f->dose};
    for (int o = 0; o < 2; o++)
        if (fstat(outs[o]->fd, &out[o]) != 0)
            return true;  // an output that cannot be looked at gets no index
    for (int o = 0; o < 2; o++) {
        std::string index = index_path_of(argv[5 + o]);
        if (index.empty() || !S_ISREG(out[o].st_mode))
            continue;
        if (stat(index.c_str(), &idx) == 0 && (same_file(idx, out[0]) || same_file(idx, out[1])))
            return false;
        f->index[o] = index;
    }
    for (int o = 0; o < 2; o++)
        if (!f->index[o].empty()) {
            stop_signals_watch_index(o, f->index[o].c_str());
            unlink(f->index[o].c_str());
        }
    return true;
}

}  // namespace

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool null_device(const struct stat &st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

open_end open_files(char **argv, run_files *f)
{
    open_end e;
    for (int i = 0; i < 4; i++) {
        f->in[i] = open_input(argv[i + 1]);
        if (f->in[i] < 0)
            e.failed[e.nb_failed++] = (run_end)(STOP_NO_FAM + i);
    }
    if (f->samples_path) {
        f->samples = open_input(f->samples_path);
        if (f->samples < 0)
            e.failed[e.nb_failed++] = STOP_NO_SAMPLES;
    }
    // Refused before either output is opened, so that no input is ever truncated.
    if (outputs_clash(argv, f->samples_path)) {
        e.failed[e.nb_failed++] = STOP_CLASH;
        return e;
    }
    f->prob.fd = open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    f->emptier[0] = emptier_of(f->prob);
    stop_signals_watch(0, f->prob.fd, f->emptier[0]);
    struct stat made[2], named;
    if (f->prob.fd < 0) {
        e.failed[e.nb_failed++] = STOP_NO_PROB;
    } else if (fstat(f->prob.fd, &made[0]) == 0 && stat(argv[6], &named) == 0 && same_output(made[0], named)) {
        // A path given twice, the first time new.
        e.failed[e.nb_failed++] = STOP_CLASH;
        return e;
    }
    f->dose.fd = open(argv[6], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    f->emptier[1] = emptier_of(f->dose);
    stop_signals_watch(1, f->dose.fd, f->emptier[1]);
    if (f->dose.fd < 0) {
        e.failed[e.nb_failed++] = STOP_NO_DOSE;
    } else if (f->prob.fd >= 0 && fstat(f->prob.fd, &made[0]) == 0 && fstat(f->dose.fd, &made[1]) == 0 &&
               same_output(made[0], made[1])) {
        // What the paths led to once opened, as /dev/stdout twice leads to one pipe.
        e.failed[e.nb_failed++] = STOP_CLASH;
        return e;
    }
    if (e.nb_failed == 0 && !place_indexes(argv, f))
        e.failed[e.nb_failed++] = STOP_CLASH;
    return e;
}

void close_files(run_files *f, bool stopped)
{
    for (int i = 0; i < 4; i++)
        if (f->in[i] >= 0)
            close(f->in[i]);
    if (f->samples >= 0)
        close(f->samples);
    f->samples = -1;
    close_out(&f->prob);
    close_out(&f->dose);
    for (int o = 0; o < 2; o++) {
        int e = f->emptier[o];
        // Should emptying fail as well, the stop's own message still says the run is incomplete.
        if (e >= 0 && stopped && ftruncate(e, 0) != 0) {
        }
        // A signal from here on finds nothing to empty: the descriptors' numbers may be reused.
        stop_signals_forget(o);
        // An index is written only once its output is whole: after a stop it goes with it.
        if (stopped && !f->index[o].empty())
            unlink(f->index[o].c_str());
        f->index[o].clear();
        if (e >= 0)
            close(e);
        f->emptier[o] = -1;
    }
}

bool names_vcf_output(char **argv) { return output_kind(argv[5]) != OUT_TEXT || output_kind(argv[6]) != OUT_TEXT; }

bool names_bgzf_output(char **argv)
{
    for (int o = 5; o <= 6; o++)
        if (output_kind(argv[o]) == OUT_VCF_BGZF || output_kind(argv[o]) == OUT_BCF)
            return true;
    return false;
}

bool null_device(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && null_device(st);
}

bool writes_text_rows(char **argv, const run_files *f)
{
    bool text[2] = {output_kind(argv[5]) == OUT_TEXT, output_kind(argv[6]) == OUT_TEXT};
    if (!text[0] && !text[1])
        return false;
    if (text[0] && text[1])
        return true;
    return text[0] ? !null_device(f->prob.fd) : !null_device(f->dose.fd);
}
