#include "input/vcf_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/memory.h"
#include "core/pool.h"
#include "input/bcf_record.h"
#include "input/numbers.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Opening

void close_vcf_input(vcf_input *v)
{
    if (v->hdr)
        bcf_hdr_destroy(v->hdr);
    if (v->fp)
        (void)hts_close(v->fp);
    memory_give(v->counted);
    *v = vcf_input{};
}

// What htslib's decoding of BGZF on n threads holds beside the run's own threads: a thread of its
// own each, and about four blocks in and out of compression a thread, of 128 KiB each.
int64_t decoding_bytes(int n) { return (int64_t)n * ((1 << 20) + 4 * (130 << 10)); }

// What htslib holds for the header, and again for each copy without samples (which htslib makes
// from the header's text, written out for a moment).
int64_t header_bytes(int64_t nb_samples, int64_t names, int64_t nb_lines, int copies)
{
    return (1 + copies) * vcf_header_bytes(nb_samples, names, nb_lines) +
           copies * vcf_header_text_bytes(nb_samples, names, nb_lines);
}

}  // namespace

int64_t vcf_threads_memory(const vcf_input *v)
{
    bool bgzf_in = v->fp && v->fp->format.compression == bgzf;
    return bgzf_in && pool_size() > 1 ? decoding_bytes(pool_size()) : 0;
}

void vcf_take_threads(vcf_input *v)
{
    // Without room for htslib's threads, the blocks are decoded on the reading thread alone. They
    // may start at any block: htslib's reader takes the stream on from where it stands.
    int64_t need = vcf_threads_memory(v);
    if (need == 0 || !memory_take(need))
        return;
    v->counted += need;
    if (hts_set_threads(v->fp, pool_size()) != 0) {
        memory_give(need);
        v->counted -= need;
    }
}

int64_t batches_memory(size_t most_bytes, int64_t line_bytes)
{
    // A batch's text, its lines' spans and records (some 160 bytes each beside the text), its
    // R-squares; the growing one held twice for a moment, the larger half-way.
    int64_t lines = std::min<int64_t>((int64_t)batch_lines, (int64_t)most_bytes / std::max<int64_t>(line_bytes, 1) + 1);
    int64_t one = (int64_t)most_bytes + lines * 160;
    return 2 * one + one / 2;
}

namespace {

// Opens the VCF or BCF at fd (htslib reads a duplicate of it); its header is read_header's.
bool open_vcf_input(int fd, vcf_input *v)
{
    quiet_htslib();
    int d = dup(fd);
    if (d < 0)
        return false;
    hFILE *hf = hdopen(d, "r");
    if (!hf) {
        close(d);
        return false;
    }
    v->fp = hts_hopen(hf, "input", "r");
    if (!v->fp) {
        hclose_abruptly(hf);
        return false;
    }
    v->bcf = v->fp->format.format == bcf;
    if (!v->threads_later)
        vcf_take_threads(v);
    return true;
}

// The samples and contigs of v's header into id, counted; false when they do not fit.
bool take_header(vcf_input *v, table_identity *id)
{
    v->nb_samples = bcf_hdr_nsamples(v->hdr);
    id->known = true;
    // The names are counted before they are copied: millions of them take hundreds of megabytes.
    int64_t names = (int64_t)v->nb_samples * (int64_t)sizeof(std::string);
    for (int i = 0; i < v->nb_samples; i++)
        names += string_bytes(strlen(v->hdr->samples[i]));
    if (!memory_take(names)) {
        v->no_memory = true;
        return false;
    }
    id->counted += names;
    id->samples.reserve((size_t)v->nb_samples);
    for (int i = 0; i < v->nb_samples; i++)
        id->samples.push_back(v->hdr->samples[i]);
    for (int i = 0; i < v->hdr->nhrec; i++) {
        bcf_hrec_t *h = v->hdr->hrec[i];
        if (h->type != BCF_HL_CTG)
            continue;
        contig_id c;
        for (int k = 0; k < h->nkeys; k++) {
            if (!strcmp(h->keys[k], "ID"))
                c.name = h->vals[k];
            else if (!strcmp(h->keys[k], "length"))
                c.length = strtoll(h->vals[k], nullptr, 10);
        }
        id->contigs.push_back(c);
    }
    v->no_memory = !count_identity(id);
    return !v->no_memory;
}

// How far into a regular file of `size` bytes htslib has read, as a fraction; 0 when unknown.
double fraction_read(const vcf_input *v, int64_t size)
{
    if (size <= 0)
        return 0;
    int64_t at = v->fp->format.compression != no_compression || v->bcf ? bgzf_tell(v->fp->fp.bgzf) >> 16
                                                                        : htell(v->fp->fp.hfile);
    return at > 0 ? std::min(1.0, (double)at / (double)size) : 0;
}

// The record's place and alleles, as read by htslib; its fixed columns must be unpacked.
snp_id record_id(const bcf_hdr_t *hdr, bcf1_t *rec)
{
    snp_id s;
    s.chrom = bcf_seqname_safe(hdr, rec);
    s.pos = (int64_t)rec->pos + 1;
    s.id = rec->d.id ? rec->d.id : ".";
    s.ref = rec->n_allele > 0 ? rec->d.allele[0] : ".";
    s.alt = rec->n_allele > 1 ? rec->d.allele[1] : ".";
    return s;
}

// Bytes that record_id's texts hold beyond their structs, counted before they are copied: an ID
// or an allele may be megabytes long.
int64_t record_id_bytes(const bcf_hdr_t *hdr, bcf1_t *rec)
{
    int64_t n = string_bytes(strlen(bcf_seqname_safe(hdr, rec)));
    n += rec->d.id ? string_bytes(strlen(rec->d.id)) : 0;
    for (int a = 0; a < 2 && a < rec->n_allele; a++)
        n += string_bytes(strlen(rec->d.allele[a]));
    return n;
}

// The length of a VCF line's fixed columns: up to the tab before FORMAT, or the whole line.
size_t fixed_length(const char *b, const char *e)
{
    const char *format = after_tabs(b, e, 8);
    return (size_t)((format ? format - 1 : e) - b);
}

// The most that htslib holds at once beside a record while it reads n bytes of fixed columns
// into it (a VCF's text, or a BCF's shared part) and unpacks its ID, alleles and an INFO value:
// its shared part, where a one-character number takes four bytes and a growth copies the buffer;
// the values of an INFO field while they are coded; the ID and alleles copied out, with a pointer
// to each; the INFO fields' list. Some ten times the text at worst (a list of one-character
// values); counted at sixteen, and 64 KiB for the smaller pieces of a short record.
int64_t fixed_bytes_most(size_t n) { return 16 * (int64_t)n + (64 << 10); }

// Reads the fixed columns of one VCF line (up to INFO) with htslib into rec, against a header
// without samples; scratch holds the copy htslib may cut up. False when htslib rejects them.
bool parse_fixed(const char *b, const char *e, bcf_hdr_t *hdr, bcf1_t *rec, kstring_t *scratch)
{
    scratch->l = 0;
    if (kputsn(b, fixed_length(b, e), scratch) < 0)
        return false;
    if (vcf_parse(scratch, hdr, rec) != 0)
        return false;
    return bcf_unpack(rec, BCF_UN_STR) == 0;
}

// The INFO key that holds the R-square: DR2 (BEAGLE), else R2 (minimac), else INFO; null when
// the header defines none of them.
const char *rsqr_key(const bcf_hdr_t *hdr)
{
    for (const char *key : {"DR2", "R2", "INFO"}) {
        int k = bcf_hdr_id2int(hdr, BCF_DT_ID, key);
        if (k >= 0 && bcf_hdr_idinfo_exists(hdr, BCF_HL_INFO, k))
            return key;
    }
    return nullptr;
}

// The value of INFO key `key` in a VCF line, read as the text reader reads numbers.
bool info_value_text(const char *p, const char *e, const char *key, float *out)
{
    p = after_tabs(p, e, 7);
    if (!p)
        return false;
    const char *info_end = (const char *)memchr(p, '\t', (size_t)(e - p));
    if (!info_end)
        info_end = e;
    size_t kl = strlen(key);
    while (p < info_end) {
        const char *c = (const char *)memchr(p, ';', (size_t)(info_end - p));
        if (!c)
            c = info_end;
        if ((size_t)(c - p) > kl && !memcmp(p, key, kl) && p[kl] == '=') {
            const char *vb = p + kl + 1, *ve = (const char *)memchr(vb, ',', (size_t)(c - vb));
            return parse_number(vb, ve ? ve : c, out);
        }
        p = c + 1;
    }
    return false;
}

// The value of INFO key `key` in a BCF record, as stored.
bool info_value_bcf(const bcf_hdr_t *hdr, bcf1_t *rec, const char *key, float *out)
{
    float *v = nullptr;
    int n = 0;
    bool ok = bcf_get_info_float(const_cast<bcf_hdr_t *>(hdr), rec, key, &v, &n) > 0 && present(v[0]);
    if (ok)
        *out = v[0];
    free(v);
    return ok;
}

// The INFO keys of a VCF line, in its order.
std::vector<std::string_view> info_keys_text(const char *p, const char *e)
{
    std::vector<std::string_view> keys;
    p = after_tabs(p, e, 7);
    if (!p)
        return keys;
    const char *info_end = (const char *)memchr(p, '\t', (size_t)(e - p));
    if (!info_end)
        info_end = e;
    if (info_end - p == 1 && *p == '.')
        return keys;
    while (p < info_end) {
        const char *c = (const char *)memchr(p, ';', (size_t)(info_end - p));
        if (!c)
            c = info_end;
        const char *eq = (const char *)memchr(p, '=', (size_t)(c - p));
        if ((eq ? eq : c) > p)
            keys.emplace_back(p, (size_t)((eq ? eq : c) - p));
        p = c + 1;
    }
    return keys;
}

// The INFO keys of a BCF record, in its order.
std::vector<std::string_view> info_keys_bcf(const bcf_hdr_t *hdr, bcf1_t *rec)
{
    std::vector<std::string_view> keys;
    if (bcf_unpack(rec, BCF_UN_INFO) != 0)
        return keys;
    for (int i = 0; i < rec->n_info; i++)
        if (rec->d.info[i].vptr)
            keys.emplace_back(bcf_hdr_int2id(hdr, BCF_DT_ID, rec->d.info[i].key));
    return keys;
}

// Why a record gives no R-square value under key (DR2 where the header defines none of the
// keys, the first one looked for): its INFO lacks the key, or holds it without a number. A merged
// minimac4 file declares DR2 while its records carry R2: the keys it has tell the user why.
std::string rsqr_fault_of(const std::vector<std::string_view> &keys, const char *key)
{
    const char *k = key ? key : "DR2";
    if (key && std::find(keys.begin(), keys.end(), std::string_view(key)) != keys.end())
        return std::string(": its INFO/") + k + " is not a number";
    std::string listed;
    for (std::string_view w : keys)
        listed.append(listed.empty() ? "" : ", ").append(w);
    return std::string(": its record has no INFO/") + k + " (its INFO keys: " + (keys.empty() ? "none" : listed) + ")";
}

// ---------------------------------------------------------------------------------------------
// // Reading records in batches. A thread of its own reads the next batch (htslib decompresses on
// its threads and reads the fixed columns) while the pool reads the sample data of the last.
// Every buffer of a batch and of its reader is counted against the run's memory account before it
// grows (beside the old one while a growth copies it), so that an input of very long lines, or of
// very many records, stops with the memory line instead of being killed.

// Takes `more` bytes (or gives back, when negative) for what *counted stands for; throws
// std::bad_alloc, which ends the batch as out of memory, when they would not fit.
void count_more(int64_t *counted, int64_t more)
{
    if (more > 0 && !memory_take(more))
        throw std::bad_alloc();
    if (more < 0)
        memory_give(-more);
    *counted += more;
}

// Grows v's room to n elements: the new buffer is counted before it is made, beside the old one
// until that is freed.
template <class T> void reserve_counted(int64_t *counted, std::vector<T> *v, size_t n)
{
    if (n <= v->capacity())
        return;
    int64_t old = (int64_t)(v->capacity() * sizeof(T));
    count_more(counted, (int64_t)(n * sizeof(T)));
    v->reserve(n);
    count_more(counted, -old);
}

// A call into htslib that failed for want of memory (errno ENOMEM, as its allocations leave it)
// ends the batch as out of memory, not as a failed read.
void out_of_memory_inside(bool failed)
{
    if (failed && errno == ENOMEM)
        throw std::bad_alloc();
}

// Makes b's text n bytes long, keeping what it holds.
void grow_text(batch *b, size_t n)
{
    if (b->text.size() >= n)
        return;
    reserve_counted(&b->counted, &b->text, n);
    b->text.resize(n);
}

// What htslib holds for a record beside its struct: its data, and the alleles and ID unpacked.
int64_t record_bytes(const bcf1_t *r)
{
    return (int64_t)(sizeof(bcf1_t) + r->shared.m + r->indiv.m + (size_t)r->d.m_als + (size_t)r->d.m_id +
                     (size_t)r->d.m_allele * sizeof(char *) + (size_t)r->d.m_flt * sizeof(int) +
                     (size_t)r->d.m_info * sizeof(bcf_info_t) + (size_t)r->d.m_fmt * sizeof(bcf_fmt_t));
}

// Reads up to len bytes of v's decompressed text; 0 at its end, negative on a failed read or on
// damaged or cut data, whatever the read returned.
ssize_t read_text(vcf_input *v, char *buf, size_t len)
{
    if (!v->fp->is_bgzf)
        return hread(v->fp->fp.hfile, buf, len);
    ssize_t n = bgzf_read(v->fp->fp.bgzf, buf, len);
    return vcf_corrupt(v) ? -1 : n;
}

// Cuts the first `upto` bytes of b's text into lines, without their line ends.
void cut_lines(batch *b, size_t upto)
{
    const char *t = b->text.data();
    size_t n = 0;
    for (const char *p = t; (p = (const char *)memchr(p, '\n', (size_t)(t + upto - p))); p++)
        n++;
    reserve_counted(&b->counted, &b->lines, n + 1);
    for (size_t at = 0; at < upto;) {
        const char *nl = (const char *)memchr(t + at, '\n', upto - at);
        size_t e = nl ? (size_t)(nl - t) : upto;
        size_t next = nl ? e + 1 : upto;
        if (e > at && t[e - 1] == '\r')
            e--;  // as htslib reads a line
        b->lines.push_back({at, e});
        at = next;
    }
}

// Reads about batch_bytes of whole VCF lines into b, after the start of a line that the last read
// cut; a line is never cut, however long.
bool read_lines(batch_reader *r, batch *b)
{
    const batch *from = r->carried;
    size_t have = from ? from->tail_e - from->tail_b : 0, want = std::max(r->bytes, 2 * have);
    grow_text(b, want);
    // From the batch read last, which the pool only reads meanwhile; or from b's own end.
    if (have)
        memmove(b->text.data(), from->text.data() + from->tail_b, have);
    const char *nl;
    for (;;) {
        while (!r->ended && have < want) {
            errno = 0;
            ssize_t n = read_text(r->v, b->text.data() + have, want - have);
            out_of_memory_inside(n < 0);
            if (n < 0)
                return false;
            r->ended = n == 0;
            have += (size_t)n;
        }
        nl = (const char *)memrchr(b->text.data(), '\n', have);
        if (nl || r->ended)
            break;
        want *= 2;  // a line longer than the batch
        grow_text(b, want);
    }
    // A VCF ends with a line feed, as every line does: text after the last one was cut short, and
    // its last numbers may read as others (0.2,0.5,0.3 cut to 0.2,0.5 is a haploid GP).
    if (r->ended && have > 0 && b->text[have - 1] != '\n')
        return false;
    size_t upto = r->ended ? have : (size_t)(nl - b->text.data()) + 1;
    b->tail_b = upto;
    b->tail_e = have;
    r->carried = b;
    cut_lines(b, upto);
    return true;
}

// A BCF's header text, after its magic and length; false when it is not one.
bool bcf_header_text(vcf_input *v, std::string *text, int64_t *counted)
{
    unsigned char magic[9];
    if (read_text(v, (char *)magic, 9) != 9 || memcmp(magic, "BCF\2\2", 5) != 0)
        return false;
    size_t len = (size_t)magic[5] | (size_t)magic[6] << 8 | (size_t)magic[7] << 16 | (size_t)magic[8] << 24;
    count_more(counted, (int64_t)len + 1);
    text->resize(len);
    if (read_text(v, text->data(), len) != (ssize_t)len)
        return false;
    text->resize(strnlen(text->c_str(), len));  // htslib's writer ends it with a NUL
    return true;
}

// Appends a header line and its line feed to text, its room counted before it grows: the new
// buffer beside the old one while the text is copied into it, then the new one alone. The sample
// line of millions of samples is hundreds of megabytes.
void append_line(std::string *text, const char *p, size_t n, int64_t *counted)
{
    size_t need = text->size() + n + 1;
    if (need > text->capacity()) {
        size_t cap = std::max(need, 2 * text->capacity());
        int64_t old = text->capacity() > 15 ? (int64_t)text->capacity() + 1 : 0;  // beyond the string's own room
        count_more(counted, (int64_t)cap + 1);
        text->reserve(cap);
        count_more(counted, -old);
    }
    text->append(p, n).push_back('\n');
}

// A VCF's header lines, read through head as a batch's lines are: what follows them is left as its
// tail, *ended when the input ended there. False when a record comes before the sample line.
bool vcf_header_text(vcf_input *v, batch *head, bool *ended, std::string *text, int64_t *counted)
{
    size_t have = 0, at = 0;
    for (size_t want = 64u << 10;; want *= 2) {
        grow_text(head, want);
        while (have < want && !*ended) {
            ssize_t n = read_text(v, head->text.data() + have, want - have);
            if (n < 0)
                return false;
            *ended = n == 0;
            have += (size_t)n;
        }
        const char *t = head->text.data();
        while (at < have) {
            const char *nl = (const char *)memchr(t + at, '\n', have - at);
            if (!nl && !*ended)
                break;  // the line goes on in what is still to be read
            size_t e = nl ? (size_t)(nl - t) : have, line = e - (e > at && t[e - 1] == '\r');
            size_t next = nl ? e + 1 : have;
            if (line > at) {  // empty lines are skipped, as htslib skips them
                if (t[at] != '#')
                    return false;
                append_line(text, t + at, line - at, counted);
                if (line - at < 2 || t[at + 1] != '#') {
                    head->tail_b = next;
                    head->tail_e = have;
                    return true;
                }
            }
            at = next;
        }
        if (*ended)
            return false;  // no sample line
    }
}

// A name that no sample has, or one that two have, cannot name a table's rows nor an output's
// samples (htslib writes a stray line for an empty one): the first such in the sample line
// [b, e), which starts with the samples' n names. The names seen are kept as their numbers in an
// open table of at least twice as many slots, beside where each starts, all counted first: a hash
// set's nodes for millions of names would take several times as much, uncounted.
void check_names(const char *b, const char *e, int64_t n, vcf_input *v, int64_t *counted)
{
    size_t nb_slots = std::bit_ceil((size_t)std::max<int64_t>(2 * n, 16));
    int64_t bytes = (int64_t)(nb_slots * sizeof(uint32_t) + (size_t)(n + 1) * sizeof(size_t));
    count_more(counted, bytes);
    std::vector<uint32_t> slots(nb_slots, 0);  // a name's number from 1; 0 for a free slot
    std::vector<size_t> starts;
    starts.reserve((size_t)n + 1);
    const char *names = b;
    auto name_of = [&](uint32_t k) {
        // A name ends a tab before the next one starts: the last one seen, before the one at b.
        size_t from = starts[k - 1], to = (k < starts.size() ? starts[k] : (size_t)(b - names)) - 1;
        return std::string_view(names + from, to - from);
    };
    for (int64_t i = 1; b <= e; i++) {
        const char *c = (const char *)memchr(b, '\t', (size_t)(e - b));
        c = c ? c : e;
        std::string_view name(b, (size_t)(c - b));
        if (name.empty()) {
            v->stop = TABLE_STOP_NAMELESS, v->stop_at = std::to_string(i);
            break;
        }
        size_t at = std::hash<std::string_view>{}(name) & (nb_slots - 1);
        for (; slots[at] && name_of(slots[at]) != name; at = (at + 1) & (nb_slots - 1)) {
        }
        if (slots[at]) {
            v->stop = TABLE_STOP_TWICE_NAMED, v->stop_at = name;
            break;
        }
        starts.push_back((size_t)(b - names));
        slots[at] = (uint32_t)starts.size();
        b = c + 1;
    }
    std::vector<uint32_t>().swap(slots);
    std::vector<size_t>().swap(starts);
    count_more(counted, -bytes);
}

// The header, read here rather than by htslib's own reader so that what htslib will hold for it
// (about 200 bytes a sample: a header of millions of samples takes gigabytes) is counted before it
// is parsed: its text as it is read, then what its sample line says the header will take. A VCF's
// records start in head's tail (vcf_header_text). False when the header cannot be read or counted
// (v->no_memory).
bool read_header(vcf_input *v, batch *head, bool *ended)
{
    std::string text;
    int64_t counted = 0;
    *ended = false;
    bool ok = false;
    try {
        if (v->bcf ? bcf_header_text(v, &text, &counted) : vcf_header_text(v, head, ended, &text, &counted)) {
            // The sample line is the last: its columns after the ninth (FORMAT) are the samples.
            size_t from = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
            from = from == std::string::npos ? 0 : from + 1;
            int64_t tabs = std::count(text.begin() + (int64_t)from, text.end(), '\t');
            const char *names = tabs > 8 ? after_tabs(text.data() + from, text.data() + text.size(), 9) : nullptr;
            if (names)
                check_names(names, text.data() + text.size() - (text.back() == '\n'), tabs - 8, v, &counted);
            int64_t lines = std::count(text.begin(), text.end(), '\n');
            int64_t need = header_bytes(std::max<int64_t>(0, tabs - 8), (int64_t)(text.size() - from), lines,
                                        v->bcf ? 0 : 1);
            v->no_memory = !memory_take(need);
            if (!v->no_memory) {
                v->counted += need;
                errno = 0;
                v->hdr = bcf_hdr_init("r");
                ok = v->hdr && bcf_hdr_parse(v->hdr, text.data()) == 0;
                v->no_memory = !ok && errno == ENOMEM;
            }
        }
    } catch (const std::bad_alloc &) {
        v->no_memory = true;
    }
    std::string().swap(text);
    memory_give(counted);
    return ok;
}

// Reads up to batch_records BCF records into b, each record's buffers counted before they grow.
bool read_records(batch_reader *r, batch *b)
{
    reserve_counted(&b->counted, &b->recs, (size_t)batch_records);
    size_t bytes = 0;
    for (int64_t i = 0; i < batch_records && bytes < r->bytes; i++) {
        if ((int64_t)b->recs.size() <= i) {
            count_more(&b->counted, (int64_t)sizeof(bcf1_t));
            bcf1_t *rec = bcf_init();
            if (!rec)
                throw std::bad_alloc();
            b->recs.push_back(rec);
        }
        bcf1_t *rec = b->recs[(size_t)i];
        // The record's parts are counted as they grow, before they are read into.
        int64_t held = record_bytes(rec), before = b->counted;
        int got = read_bcf_record(r->v->fp->fp.bgzf, r->v->hdr, rec, &b->counted);
        count_more(&b->counted, record_bytes(rec) - held - (b->counted - before));
        if (vcf_corrupt(r->v))
            return false;
        if (got == -1)
            break;
        if (got != 0)
            return false;
        bytes += rec->shared.l + rec->indiv.l;
        b->size = i + 1;
    }
    return true;
}

// The fixed columns of record i of b: its identity and R-square; false when htslib rejects them.
bool read_fixed(batch_reader *r, batch *b, int64_t i)
{
    vcf_input *v = r->v;
    bcf1_t *rec = v->bcf ? b->recs[(size_t)i] : r->rec;
    const char *line = v->bcf ? nullptr : b->text.data() + b->lines[(size_t)i].b;
    const char *end = v->bcf ? nullptr : b->text.data() + b->lines[(size_t)i].e;
    int64_t *holder = v->bcf ? &b->counted : &r->counted;
    // Up to the tab before FORMAT: the columns htslib reads, and the copy of them it cuts up.
    size_t fixed = v->bcf ? rec->shared.l : fixed_length(line, end);
    if (!v->bcf && fixed + 2 > r->scratch.m) {
        int64_t old = (int64_t)r->scratch.m;
        count_more(&r->counted, (int64_t)fixed + 2);
        free(r->scratch.s);
        r->scratch = {0, 0, (char *)malloc(fixed + 2)};
        if (!r->scratch.s)
            throw std::bad_alloc();
        r->scratch.m = fixed + 2;
        count_more(&r->counted, -old);
    }
    // What htslib makes of them, counted at its most before it is made, settled once it is.
    int64_t held = record_bytes(rec), most = fixed_bytes_most(fixed);
    count_more(holder, most);
    errno = 0;
    bool parsed = v->bcf ? bcf_unpack(rec, BCF_UN_STR) == 0 : parse_fixed(line, end, r->fixed_hdr, rec, &r->scratch);
    out_of_memory_inside(!parsed);
    if (!parsed) {
        count_more(holder, record_bytes(rec) - held - most);
        return false;
    }
    const bcf_hdr_t *hdr = v->bcf ? v->hdr : r->fixed_hdr;
    int64_t texts = record_id_bytes(hdr, rec);
    count_more(&b->counted, texts);
    b->snp_texts += texts;
    b->snps.push_back(record_id(hdr, rec));
    if (r->want_rsqr) {
        float value = 0;
        bool ok = r->key && (v->bcf ? info_value_bcf(v->hdr, rec, r->key, &value)
                                    : info_value_text(line, end, r->key, &value));
        b->rsqr.push_back(ok ? value : 0.0f);
        b->rsqr_ok.push_back(ok);
        if (!ok && b->rsqr_fault.empty()) {
            std::string fault = rsqr_fault_of(v->bcf ? info_keys_bcf(v->hdr, rec) : info_keys_text(line, end), r->key);
            count_more(&b->counted, (int64_t)fault.capacity());
            b->rsqr_fault.swap(fault);
        }
    }
    count_more(holder, record_bytes(rec) - held - most);
    // A table's rows go to outputs whose records must be biallelic and placed.
    if (r->table && b->stop_record < 0 && (rec->n_allele > 2 || b->snps.back().pos < 1)) {
        b->stop_record = i;
        b->stop_kind = rec->n_allele > 2 ? TABLE_STOP_ALLELES : TABLE_STOP_POSITION;
    }
    return true;
}

// Prepares r to read v's records. A VCF's fixed columns are read against a copy of its header
// without samples, so that htslib leaves the sample columns, which are read here on the pool.
bool start_reader(batch_reader *r, vcf_input *v, int fd, bool want_rsqr)
{
    r->v = v;
    r->want_rsqr = want_rsqr;
    r->key = want_rsqr ? rsqr_key(v->hdr) : nullptr;
    struct stat st;
    r->file_size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? (int64_t)st.st_size : 0;
    r->rec = bcf_init();
    if (v->bcf)
        return r->rec != nullptr;
    r->fixed_hdr = bcf_hdr_dup(v->hdr);
    return r->rec && r->fixed_hdr && bcf_hdr_set_samples(r->fixed_hdr, nullptr, 0) == 0;
}

void stop_reader(batch_reader *r)
{
    free(r->scratch.s);
    if (r->rec)
        bcf_destroy(r->rec);
    if (r->fixed_hdr)
        bcf_hdr_destroy(r->fixed_hdr);
    memory_give(r->counted);
    *r = batch_reader{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the table source calls

int64_t vcf_header_bytes(int64_t nb_samples, int64_t names, int64_t nb_lines)
{
    return 200 * nb_samples + 2 * names + nb_lines * 512;
}

int64_t vcf_header_text_bytes(int64_t nb_samples, int64_t names, int64_t nb_lines)
{
    return 3 * (names + nb_samples) + nb_lines * 256;
}

void quiet_htslib()
{
    static bool done = false;
    if (!done)
        hts_set_log_level(HTS_LOG_OFF);
    done = true;
}

bool vcf_corrupt(const vcf_input *v)
{
    if (v->fp->format.compression == no_compression)
        return false;
    const BGZF *z = v->fp->fp.bgzf;
    return z->errcode != 0 || (!z->is_gzip && z->no_eof_block);
}

const char *after_tabs(const char *p, const char *e, int n)
{
    for (int tabs = 0; tabs < n; p++) {
        if (p == e)
            return nullptr;
        if (*p == '\t')
            tabs++;
    }
    return p;
}

void free_batch(batch *b)
{
    for (bcf1_t *r : b->recs)
        bcf_destroy(r);
    b->recs.clear();
    std::vector<char>().swap(b->text);
    std::vector<line_span>().swap(b->lines);
    std::vector<snp_id>().swap(b->snps);
    std::vector<float>().swap(b->rsqr);
    std::vector<char>().swap(b->rsqr_ok);
    std::string().swap(b->rsqr_fault);
    b->tail_b = b->tail_e = 0;
    b->snp_texts = 0;
    memory_give(b->counted);
    b->counted = 0;
}

void fill_batch(batch_reader *r, batch *b)
{
    b->size = 0;
    b->lines.clear();
    b->snps.clear();
    b->rsqr.clear();
    b->rsqr_ok.clear();
    if (!b->rsqr_fault.empty()) {
        memory_give((int64_t)b->rsqr_fault.capacity());
        b->counted -= (int64_t)b->rsqr_fault.capacity();
        std::string().swap(b->rsqr_fault);
    }
    b->stop_record = -1;
    b->stop_kind = 0;
    b->failed = b->no_memory = false;
    // The records' texts went with the identity they were moved to, or with clear().
    memory_give(b->snp_texts);
    b->counted -= b->snp_texts;
    b->snp_texts = 0;
    try {
        if (r->v->bcf) {
            b->failed = !read_records(r, b);
        } else {
            b->failed = !read_lines(r, b);
            b->size = (int64_t)b->lines.size();
        }
        size_t n = (size_t)b->size;
        reserve_counted(&b->counted, &b->snps, n);
        if (r->want_rsqr) {
            reserve_counted(&b->counted, &b->rsqr, n);
            reserve_counted(&b->counted, &b->rsqr_ok, n);
        }
        for (int64_t i = 0; i < b->size && !b->failed; i++) {
            if (!read_fixed(r, b, i))
                b->failed = true;
            else if (b->stop_record >= 0)
                b->size = i;  // the records before it are still read: a dosage-only one comes first
        }
    } catch (const std::bad_alloc &) {
        b->no_memory = true;
    }
    if (b->failed || b->no_memory)
        b->size = 0;
    b->share = fraction_read(r->v, r->file_size);
    r->bytes = std::min(2 * r->bytes, std::max(r->most_bytes, r->bytes));
    if (!b->lines.empty()) {
        size_t per_line = b->lines.back().e / b->lines.size() + 1;
        r->bytes = std::min(r->bytes, std::max<size_t>(64u << 10, per_line * batch_lines));
    }
}

void take_batch(batch *b, table_identity *id, rsqr_text *rsqr)
{
    int64_t j0 = (int64_t)id->snps.size();
    grow_identity(id, b->snps.size());
    for (snp_id &s : b->snps)
        id->snps.push_back(std::move(s));
    id->counted += b->snp_texts;
    b->counted -= b->snp_texts;
    b->snp_texts = 0;
    if (!rsqr)
        return;
    size_t values = rsqr->values.size() + b->rsqr.size();
    if (values > rsqr->values.capacity())
        reserve_counted(&rsqr->counted, &rsqr->values, std::max(2 * rsqr->values.capacity(), values));
    for (size_t i = 0; i < b->rsqr.size(); i++) {
        rsqr->values.push_back(b->rsqr[i]);
        if (!b->rsqr_ok[i] && !rsqr->first_bad_line) {
            rsqr->first_bad_line = j0 + (int64_t)i + 1;
            rsqr->bad_at = "SNP " + std::to_string(j0 + (int64_t)i + 1) + " (" +
                           snp_place(id->snps[(size_t)(j0 + (int64_t)i)]) + ")" + b->rsqr_fault;
        }
    }
    rsqr->shape.nb_lf = (int64_t)id->snps.size();
}

bool start_input(int fd, vcf_input *v, batch *head, table_identity *id, batch_reader *r, bool want_rsqr)
{
    bool ended = false;
    if (!open_vcf_input(fd, v) || !read_header(v, head, &ended) || !take_header(v, id) || !start_reader(r, v, fd, want_rsqr))
        return false;
    r->carried = v->bcf ? nullptr : head;
    r->ended = ended;
    return true;
}

void end_reading(batch *bs, int nb, batch_reader *r, vcf_input *v)
{
    for (int i = 0; i < nb; i++)
        free_batch(&bs[i]);
    stop_reader(r);
    close_vcf_input(v);
}
