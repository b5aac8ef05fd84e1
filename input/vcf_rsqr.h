// The R-square values of a VCF or BCF given as the R-square file.
#pragma once
#include <cstdint>

#include "input/identity.h"
#include "input/table_types.h"

// Reads the VCF or BCF at fd to its end as an R-square file: one value per record from INFO/DR2,
// else INFO/R2, else INFO/INFO (the first the header defines), the first nb_snps kept.
void read_vcf_rsqr(int fd, int64_t nb_snps, rsqr_text *r, table_identity *id);

// Keeps the first nb_snps values of an R-square file read with its table, as read_rsqr keeps them.
void keep_rsqr(rsqr_text *r, int64_t nb_snps);
