// The VCF and BCF table source, read through htslib: a probability table from FORMAT/GP (or what
// stands in for it), the R-square values from INFO, and the samples and records each one names.
#pragma once
#include <cstdint>

#include "input/identity.h"
#include "input/tables.h"

// True when fd holds a VCF (plain, gzip or BGZF) or a BCF, told by its first bytes; those bytes
// stay unread, for a pipe too, so any other input is read from its start as before.
bool is_vcf_input(int fd);

// Reads the VCF or BCF at fd to its end as a table_text: one row per sample in header order,
// p0 p1 p2 per record in file order, every number the float the text reader gives for its digits.
// Fills id with the samples, records and contigs; stops early only on a stop or failed read.
// With rsqr, also every record's R-square as read_vcf_rsqr reads it. With order, the same samples
// in another order are read into order's rows, and id's samples put in that order.
void read_vcf_table(int fd, table_text *t, table_identity *id, rsqr_text *rsqr,
                    const std::vector<std::string> *order = nullptr);

// Reads the VCF or BCF at fd to its end as an R-square file: one value per record from INFO/DR2,
// else INFO/R2, else INFO/INFO (the first the header defines), the first nb_snps kept.
void read_vcf_rsqr(int fd, int64_t nb_snps, rsqr_text *r, table_identity *id);
