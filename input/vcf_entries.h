// The entry rules: what one sample's fields at one record give as p0 p1 p2, the same rules for a
// VCF's text and a BCF's stored values. The table source (input/vcf_table) reads a record's sample
// columns through these and places each entry in its row.
#pragma once
#include <htslib/vcf.h>

#include <cstdint>

// How one entry was read.
enum entry_fault { ENTRY_OK, ENTRY_BAD, ENTRY_DOSAGE };

// What one sample's fields at one record give, before the rules choose among them.
struct entry_fields {
    int nb_gp = 0;          // GP values given, all present, 2 or 3; 0 when GP is absent or all missing
    float gp[3] = {0, 0, 0};
    bool ap = false;        // AP1 and AP2 both given
    float a1 = 0, a2 = 0;
    int nb_hds = 0;         // HDS values given (minimac's haplotype dosages), 1 or 2; 0 when absent
    float hds[2] = {0, 0};
    bool ds = false;        // a DS value is given
    int ploidy = 0;         // of a called GT: 1 or 2; 0 when GT is absent or not fully called
    int alt = 0;            // ALT alleles in that GT
    bool bad = false;       // a probability that is not a number from 0 to 1, or a GT beyond the alleles
};

// The triple of one entry into out[0..3), in the order GP, AP1 and AP2, the called genotype, missing;
// an unreadable entry (ENTRY_BAD) holds three NaNs, which count as no entry wherever the entries are
// looked at before its run stops.
entry_fault make_entry(const entry_fields *f, float *out);

// ---- VCF text

// Where FORMAT's keys of interest stand in a record's sample columns; -1 when absent.
struct format_keys {
    int gt = -1, ds = -1, gp = -1, ap1 = -1, ap2 = -1, hds = -1, last = -1;
};

// The keys of a record's FORMAT column [b, e).
format_keys find_keys(const char *b, const char *e);

// Reads the sample column that starts at p, of a record whose FORMAT is k, into *f; returns
// where the column ends, at its tab or at e.
const char *read_sample_text(const char *p, const char *e, const format_keys &k, entry_fields *f);

// ---- BCF

enum { GP, AP1, AP2, HDS, DS, NB_FIELDS };

// The buffers htslib fills with one record's values, kept by a task from record to record: a few
// values per sample each, counted against the run's memory account as a task starts (what a
// record of three probabilities, two alleles and three single values needs), and again before a
// getter fills a buffer larger than that (a record of more values per sample). The fields kept as
// text (declared String) have their texts instead.
struct bcf_values {
    float *num[NB_FIELDS] = {};
    int n_num[NB_FIELDS] = {};
    char **text[NB_FIELDS] = {};  // one NUL-ended text per sample, in one buffer
    int n_text[NB_FIELDS] = {};
    bool as_text[NB_FIELDS] = {};  // the field of the last record read was a text
    int32_t *ints = nullptr, *gt = nullptr;  // a field declared Integer, read before it is turned to floats
    int n_ints = 0, n_gt = 0;
    int64_t counted = 0;
};

// Takes room for the values of records of nb_samples samples; throws std::bad_alloc when the
// account has none, which ends the table as out of memory.
void count_values(bcf_values *v, int64_t nb_samples);

// Frees the buffers and gives back what they counted.
void free_values(bcf_values *v);

// Where a record's fields stand in v: values per sample of each field (0 when absent), of GT too.
struct bcf_fields {
    int k[NB_FIELDS];
    int k_gt;
};

// Unpacks rec and gets the fields an entry is read from for its ns samples into v and *fl; false
// when its data cannot be decoded. Throws std::bad_alloc when the values do not fit.
bool read_bcf_fields(const bcf_hdr_t *hdr, bcf1_t *rec, int64_t ns, bcf_values *v, bcf_fields *fl);

// Sample s's fields of the record that read_bcf_fields read, as read_sample_text reads a VCF's.
void bcf_sample_fields(const bcf_values *v, const bcf_fields *fl, int64_t s, entry_fields *f);
