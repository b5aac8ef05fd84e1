// One BCF record read from its input with every buffer it fills counted against the run's memory
// account before it grows: htslib's own bcf_read sizes a record's buffers from its lengths and
// fills them before the caller can see how long it is, and a record of millions of samples is
// hundreds of megabytes. The record is checked as htslib checks what it reads, so that what htslib
// rejects is rejected here too and what it unpacks later is known to lie within the record.
#pragma once
#include <htslib/vcf.h>

#include <cstdint>

// Reads the next record of the BCF whose BGZF data is fp into rec, against hdr: 0 when read, -1 at
// the end of the data, -2 when it cannot be read or htslib would reject it. The growth of rec's
// two parts is added to *counted before they grow; throws std::bad_alloc, nothing read further,
// when the account has no room for them.
int read_bcf_record(BGZF *fp, const bcf_hdr_t *hdr, bcf1_t *rec, int64_t *counted);

// True when the record's parts lie within it and name only what the header declares, as htslib's
// reader checks a record before it hands it on; a record whose rlen is negative gets its REF's
// length, as htslib gives it.
bool bcf_record_fits(const bcf_hdr_t *hdr, bcf1_t *rec);
