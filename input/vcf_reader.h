// An open VCF or BCF input and its records, read in batches: the header counted before htslib
// parses it, each batch's lines or records and their fixed columns (place, alleles, R-square),
// every buffer counted against the run's memory account before it grows. The table source
// (input/vcf_table) reads the sample columns of each batch on the pool.
#pragma once
#include <htslib/kstring.h>
#include <htslib/vcf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input/identity.h"
#include "input/table_types.h"

// An open input, and its header once read.
struct vcf_input {
    htsFile *fp = nullptr;
    bcf_hdr_t *hdr = nullptr;
    bool bcf = false;
    int nb_samples = 0;
    int64_t counted = 0;     // bytes of htslib's header and decoding threads taken from the memory account
    bool no_memory = false;  // the header could not be counted
    int stop = 0;            // its sample names cannot name a table's rows: TABLE_STOP_NAMELESS or _TWICE_NAMED
    std::string stop_at;     // which
    // Set before it is opened: htslib's decoding threads wait for vcf_take_threads, so that a run
    // that plans its memory first gives them what it can.
    bool threads_later = false;
};

// Gives a BGZF input (VCF or BCF) htslib's decoding threads, one for each of the pool's, where
// their memory (vcf_threads_memory) fits; without it the blocks are decoded on the reading thread.
void vcf_take_threads(vcf_input *v);

// What vcf_take_threads would take for v now: 0 for an input that is not BGZF, or on one thread.
int64_t vcf_threads_memory(const vcf_input *v);

// The first batch is small, so that the rows are spread soon and a small input is one batch;
// each later one doubles up to the largest.
constexpr int64_t batch_records = 4096;  // of BCF at most
constexpr size_t first_batch_bytes = 1u << 20, batch_bytes = 16u << 20;
// Of VCF, about: a record's place, alleles and line take some 150 bytes beside its text, which for
// a few samples is shorter than that.
constexpr size_t batch_lines = 1u << 16;

struct line_span {
    size_t b, e;
};

// A batch of records: a VCF's lines, or a BCF's records, with their fixed columns read.
struct batch {
    std::vector<char> text;  // VCF: whole lines, then the start of the line that the read cut
    size_t tail_b = 0, tail_e = 0;  // that start, which the next batch begins with
    std::vector<line_span> lines;
    std::vector<bcf1_t *> recs;  // BCF
    int64_t size = 0;            // records whose sample data is to be read
    std::vector<snp_id> snps;    // those records, and the one at stop_record
    int64_t snp_texts = 0;       // bytes of their texts held beyond their structs
    std::vector<float> rsqr;     // with rsqr_ok, when asked for
    std::vector<char> rsqr_ok;
    std::string rsqr_fault;      // why its first record without an R-square has none, as its line says it
    int64_t stop_record = -1;  // a record that ends a table: more than two alleles, or a POS below 1
    int stop_kind = 0;         // why: TABLE_STOP_ALLELES or TABLE_STOP_POSITION
    bool failed = false;      // a failed read, or a record that htslib rejects
    bool no_memory = false;
    double share = 0;  // of a regular file read once the batch is in, or 0
    int64_t counted = 0;  // bytes of its buffers taken from the run's memory account
};

// What reads the batches, one after the other.
struct batch_reader {
    vcf_input *v = nullptr;
    bcf_hdr_t *fixed_hdr = nullptr;  // VCF: the header the fixed columns are read against
    const char *key = nullptr;       // the R-square key, when asked for and defined
    bool want_rsqr = false;
    bool table = true;      // a table ends at a record with more than two alleles; the R-square file reads on
    int64_t file_size = 0;  // of a regular file, else 0
    bcf1_t *rec = nullptr;
    kstring_t scratch = {0, 0, nullptr};
    const batch *carried = nullptr;  // VCF: the batch whose text ends with the next line's start
    int64_t counted = 0;             // bytes of rec and scratch taken from the run's memory account
    bool ended = false;
    size_t bytes = first_batch_bytes;  // of the next batch
    size_t most_bytes = batch_bytes;   // of any batch but one that a line longer than that needs
};

// The most that reading batches of at most most_bytes each takes at once: two batches (the one
// read, the one read ahead) and what one growing copies, of lines of at least line_bytes each.
int64_t batches_memory(size_t most_bytes, int64_t line_bytes);

// What htslib holds for a header of nb_samples samples whose names take `names` bytes, and of
// nb_lines lines: its dictionaries and lists, measured at about 200 bytes a sample and its name
// twice over. A header of millions of samples takes gigabytes.
int64_t vcf_header_bytes(int64_t nb_samples, int64_t names, int64_t nb_lines);

// What htslib holds for a moment while it writes such a header out as text, to a file or to parse
// it again as a copy: the text, grown by half again at a time.
int64_t vcf_header_text_bytes(int64_t nb_samples, int64_t names, int64_t nb_lines);

// Silences htslib, whose warnings (such as a contig the header lacks) would go to standard error.
void quiet_htslib();

// True when the compressed data under v was damaged or cut short. htslib's decoding threads may
// give up on a damaged block without returning its error, leaving it only in errcode, so it is
// asked after every read; and BGZF data ends with its end-of-file block, every writer's last: data
// that ends after any other block was cut between two blocks.
bool vcf_corrupt(const vcf_input *v);

// The byte after the n-th tab of the line [p, e): where its column n + 1 starts; nullptr when the
// line has fewer tabs.
const char *after_tabs(const char *p, const char *e, int n);

// A BCF value that is there: neither missing nor past the end of its vector.
inline bool present(float v) { return !bcf_float_is_missing(v) && !bcf_float_is_vector_end(v); }

// Opens the input at fd, reads its header (into id, counted), and prepares r to read its records,
// a VCF's first ones from head's tail; false when any of it fails (v->no_memory when it did not fit).
bool start_input(int fd, vcf_input *v, batch *head, table_identity *id, batch_reader *r, bool want_rsqr);

// Reads the next batch into b: nothing (size 0) at the end of the input. A batch that fails or
// runs out of memory says so (b->failed, b->no_memory) and holds no records.
void fill_batch(batch_reader *r, batch *b);

// Moves the batch's records and R-squares to what the input has given so far, the identity
// counting what they hold from now on; throws std::bad_alloc when they do not fit.
void take_batch(batch *b, table_identity *id, rsqr_text *rsqr);

// Frees what the batch holds and gives its memory back.
void free_batch(batch *b);

// Gives back what reading a VCF holds, however it ends: its nb batches, the reader and the input.
void end_reading(batch *bs, int nb, batch_reader *r, vcf_input *v);
