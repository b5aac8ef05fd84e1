// The VCF and BCF table source, read through htslib: a probability table from FORMAT/GP (or what
// stands in for it), and the samples and records it names. Its parts: input/vcf_format tells the
// formats apart, input/vcf_reader reads the header and the records in batches, input/vcf_entries
// holds the entry rules, input/vcf_rows the table while records arrive, input/vcf_rsqr the
// R-square values of a VCF given as the R-square file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "input/identity.h"
#include "input/table_types.h"

// Reads the VCF or BCF at fd to its end as a table_text: one row per sample in header order,
// p0 p1 p2 per record in file order, every number the float the text reader gives for its digits.
// Fills id with the samples, records and contigs; stops early only on a stop or failed read.
// With rsqr, also every record's R-square as read_vcf_rsqr reads it. With order, the same samples
// in another order are read into order's rows, and id's samples put in that order.
void read_vcf_table(int fd, table_text *t, table_identity *id, rsqr_text *rsqr,
                    const std::vector<std::string> *order = nullptr);
