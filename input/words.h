// The small text inputs read as a stream of words: the R-square file's pairs and the parameter file.
#pragma once
#include <cstdint>
#include <string>

#include "input/table_types.h"

// Reads the R-square file to its end as (name, value) pairs, keeping the first nb_snps values.
void scan_rsqr(int fd, int64_t nb_snps, rsqr_text *r);

// The same file read a block of SNPs at a time, never held whole: each call reads the next n
// pairs, their values into values (0 for an unreadable one), and notes the first problem in r as
// scan_rsqr does; closing counts the rest of the lines and any failed read into r.
struct rsqr_words;
rsqr_words *open_rsqr_words(int fd);
void read_rsqr_words(rsqr_words *w, int64_t n, float *values, rsqr_text *r);
void close_rsqr_words(rsqr_words *w, rsqr_text *r);

// The parameter file's four words: label, threshold, label, method.
struct params_text {
    float maf = 0;
    bool maf_ok = false;  // the second word was present and a number
    std::string method;   // empty when absent
    int read_errno = 0;
    bool corrupt = false;
};

// Reads the first four words of the parameter file.
void read_params(int fd, params_text *p);
