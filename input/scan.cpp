#include "input/scan.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "core/memory.h"
#include "core/pool.h"
#include "input/numbers.h"
#include "input/source.h"

namespace {

// What the counting pass learns of one piece of a window.
struct piece_count {
    int64_t words = 0;        // words starting in the piece
    int64_t lfs = 0;
    int64_t words_after_lf = 0;  // words starting after the piece's last LF
    // Filled before parsing: where the piece stands in the whole file.
    int64_t word0 = 0, line0 = 0, field0 = 0;
    // Filled by parsing.
    int64_t bad_word = -1, bad_line = 0, bad_field = 0;
};

struct space_table {
    bool s[256];
};

constexpr space_table make_space_table()
{
    space_table t{};
    for (int c = 0; c < 256; c++)
        t.s[c] = is_space((unsigned char)c);
    return t;
}

constexpr space_table spaces = make_space_table();

#ifdef __SSE2__
// Bit i set where p[i] is whitespace, for 64 bytes; *lf gets the line feeds.
inline uint64_t space_bits64(const unsigned char *p, uint64_t *lf)
{
    uint64_t sp = 0, nl = 0;
    for (int k = 0; k < 4; k++) {
        __m128i x = _mm_loadu_si128((const __m128i *)(p + 16 * k));
        __m128i t = _mm_sub_epi8(x, _mm_set1_epi8(9));
        __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t);  // 9 to 13
        __m128i s = _mm_or_si128(ctl, _mm_cmpeq_epi8(x, _mm_set1_epi8(' ')));
        sp |= (uint64_t)(uint16_t)_mm_movemask_epi8(s) << (16 * k);
        nl |= (uint64_t)(uint16_t)_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))) << (16 * k);
    }
    *lf = nl;
    return sp;
}

// space_bits64 in two 32-byte steps.
__attribute__((target("avx2"))) inline uint64_t space_bits64_avx2(const unsigned char *p, uint64_t *lf)
{
    uint64_t sp = 0, nl = 0;
    for (int k = 0; k < 2; k++) {
        __m256i x = _mm256_loadu_si256((const __m256i *)(p + 32 * k));
        __m256i t = _mm256_sub_epi8(x, _mm256_set1_epi8(9));
        __m256i ctl = _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(4)), t);  // 9 to 13
        __m256i s = _mm256_or_si256(ctl, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')));
        sp |= (uint64_t)(uint32_t)_mm256_movemask_epi8(s) << (32 * k);
        nl |= (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n'))) << (32 * k);
    }
    *lf = nl;
    return sp;
}
#endif

// Counts words starting in [b, e) of a buffer whose byte b[-1] is readable; with wide, 32 bytes
// at a time.
template <bool wide>
__attribute__((always_inline)) inline void count_words(const char *b, const char *e, piece_count *pc)
{
    const unsigned char *p = (const unsigned char *)b, *end = (const unsigned char *)e;
    int64_t words = 0, lfs = 0, after = 0;
    unsigned prev = spaces.s[p[-1]];
#ifdef __SSE2__
    for (; end - p >= 64; p += 64) {
        uint64_t lf, sp;
        if constexpr (wide)
            sp = space_bits64_avx2(p, &lf);
        else
            sp = space_bits64(p, &lf);
        uint64_t starts = ~sp & ((sp << 1) | prev);
        prev = (unsigned)(sp >> 63);
        int n = __builtin_popcountll(starts);
        words += n;
        if (lf) {
            lfs += __builtin_popcountll(lf);
            int last = 63 - __builtin_clzll(lf);
            after = last == 63 ? 0 : __builtin_popcountll(starts >> (last + 1));
        } else {
            after += n;
        }
    }
#endif
    for (; p < end; p++) {
        unsigned c = *p;
        unsigned sp = spaces.s[c];
        unsigned start = prev & (sp ^ 1);
        words += start;
        if (c == '\n') {
            lfs++;
            after = 0;
        } else {
            after += start;
        }
        prev = sp;
    }
    pc->words = words;
    pc->lfs = lfs;
    pc->words_after_lf = after;
}

// Built twice, the hardware popcount chosen at load time where the processor has it.
__attribute__((target_clones("popcnt", "default"))) void count_narrow(const char *b, const char *e, piece_count *pc)
{
    count_words<false>(b, e, pc);
}

#ifdef __SSE2__
__attribute__((target("avx2,popcnt"))) void count_wide(const char *b, const char *e, piece_count *pc)
{
    count_words<true>(b, e, pc);
}

// Read while static objects are built: the processor is asked first, not left to the order of initialisers.
const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"));
#endif

// Counts the words, line feeds and words after the last line feed in [b, e); b[-1] is readable.
void count_piece(const char *b, const char *e, piece_count *pc)
{
#ifdef __SSE2__
    if (has_avx2)
        return count_wide(b, e, pc);
#endif
    count_narrow(b, e, pc);
}

// Line and field of the word starting at w, a byte of the piece [b, ...).
void locate_word(const char *b, const char *w, piece_count *pc)
{
    piece_count head;
    count_piece(b, w, &head);
    pc->bad_line = pc->line0 + head.lfs;
    pc->bad_field = (head.lfs ? head.words_after_lf : pc->field0 + head.words) + 1;
}

// Records the unreadable word at w, the one that would have gone to *out.
void note_bad_word(const char *b, const char *w, const float *out, const float *cells, piece_count *pc)
{
    pc->bad_word = out - cells;
    locate_word(b, w, pc);
}

// Parses the words starting in [b, e) into cells[word0...]; the window ends at limit, whose last
// byte is whitespace, and at least 128 readable bytes follow it. With runs (1 with SSSE3, 2 with
// AVX2), stretches of eight d.ddd or d.dddd words with single spaces between are read eight at a
// time. With counting, the words are those up to limit, and parsing fills in what the counting
// pass would have found, as far as the first unreadable word.
template <int runs, bool counting>
__attribute__((always_inline)) inline void parse_words(const char *b, const char *limit, float *cells, piece_count *pc)
{
    float *out = cells + pc->word0, *const stop = counting ? nullptr : out + pc->words;
    float *after_lf = out;  // where the words after the last line feed begin
    int64_t lfs = 0;
    const char *p = b;
    if (!is_space((unsigned char)p[-1]))
        p = word_end(p, limit);  // the word in progress belongs to the piece before
    // After a stretch that is not a run, the next words are read one by one before trying again.
    int singles = 0;
    for (;;) {
        if constexpr (counting) {
            // Runs hold single spaces only: every line feed passes through here.
            for (; p < limit && is_space((unsigned char)*p); p++)
                if (*p == '\n') {
                    lfs++;
                    after_lf = out;
                }
            if (p == limit)
                break;
        } else {
            if (out == stop)
                break;
            p = skip_spaces(p, limit);
        }
#ifdef __SSE2__
        if constexpr (runs) {
            // Eight words that lie within the piece: counted, or before limit (56 bytes at most).
            if (singles == 0 && (counting ? limit - p >= 56 : stop - out >= 8)) {
                int used = p[5] == ' '   ? (runs == 2 ? parse_probability_run3_avx2 : parse_probability_run3)(p, out)
                           : p[6] == ' ' ? (runs == 2 ? parse_probability_run4_avx2 : parse_probability_run4)(p, out)
                                         : 0;
                if (used) {
                    p += used;
                    out += 8;
                    continue;
                }
                singles = 8;
            }
            singles--;
        }
#endif
        const char *we = parse_probability_word(p, out);
        if (!we) {
            we = word_end(p, limit);
            if (!parse_spaced_number(p, we, out))
                return note_bad_word(b, p, out, cells, pc);
        }
        out++;
        p = we;
    }
    if constexpr (counting) {
        pc->words = out - (cells + pc->word0);
        pc->lfs = lfs;
        pc->words_after_lf = out - after_lf;
    }
}

#ifdef __SSE2__
__attribute__((target("ssse3"))) void parse_words_ssse3(const char *b, const char *limit, float *cells, piece_count *pc)
{
    parse_words<1, false>(b, limit, cells, pc);
}

__attribute__((target("ssse3"))) void parse_counting_ssse3(const char *b, const char *limit, float *cells,
                                                          piece_count *pc)
{
    parse_words<1, true>(b, limit, cells, pc);
}

__attribute__((target("avx2"))) void parse_words_avx2(const char *b, const char *limit, float *cells, piece_count *pc)
{
    parse_words<2, false>(b, limit, cells, pc);
}

__attribute__((target("avx2"))) void parse_counting_avx2(const char *b, const char *limit, float *cells,
                                                        piece_count *pc)
{
    parse_words<2, true>(b, limit, cells, pc);
}

const bool has_ssse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
#endif

// Faults in the fresh pages under [p, p + n) in one go: cheaper than one fault per page as the
// numbers land. The kernel does it without trapping, where it can; else a sweep of stores does.
void touch_cells(float *p, size_t n)
{
#ifdef MADV_POPULATE_WRITE
    // Kernels before 5.14 refuse the advice as unknown, every time.
    static std::atomic<bool> populate{true};
    if (populate.load(std::memory_order_relaxed)) {
        const uintptr_t page = 4096;
        uintptr_t a = (uintptr_t)p & ~(page - 1), e = ((uintptr_t)p + n + page - 1) & ~(page - 1);
        // Pages shared with the next piece may be populated twice; that leaves them as they are.
        if (madvise((void *)a, e - a, MADV_POPULATE_WRITE) == 0)
            return;
        if (errno == EINVAL)
            populate.store(false, std::memory_order_relaxed);
    }
#endif
    memset(p, 0, n);
}

// Faults in cells[from, to) before many threads parse into it, a huge page to each task: one call
// per page, and no two threads faulting the same page at once, where pieces (three or so to a
// page) would share them. For the counting and parsing passes, when the cells cannot take a
// window's most words.
void populate_cells(float *cells, int64_t from, int64_t to)
{
    if (to <= from)
        return;
    const uintptr_t huge = 2u << 20;
    uintptr_t a = (uintptr_t)(cells + from), e = (uintptr_t)(cells + to);
    int64_t nb = (int64_t)(((e - 1) & ~(huge - 1)) - (a & ~(huge - 1))) / (int64_t)huge + 1;
    parallel_for(nb, [&](int64_t k) {
        uintptr_t b = std::max(a, (a & ~(huge - 1)) + (uintptr_t)k * huge), c = std::min(e, (b & ~(huge - 1)) + huge);
        touch_cells((float *)b, c - b);
    });
}

void parse_piece(const char *b, const char *limit, float *cells, piece_count *pc)
{
    if (pc->words == 0)
        return;
#ifdef __SSE2__
    if (has_avx2)
        return parse_words_avx2(b, limit, cells, pc);
    if (has_ssse3)
        return parse_words_ssse3(b, limit, cells, pc);
#endif
    parse_words<0, false>(b, limit, cells, pc);
}

// Sleeps until a reads nonzero, after a short spin: a wait here lasts about a piece's counting.
void wait_ready(std::atomic<uint32_t> &a)
{
    for (int spins = 0; a.load(std::memory_order_acquire) == 0; spins++) {
        if (spins < 100) {
#ifdef __SSE2__
            _mm_pause();
#endif
            continue;
        }
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&a), FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0);
    }
}

void set_ready(std::atomic<uint32_t> &a)
{
    a.store(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&a), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// Counts and parses each piece of a window on the thread that takes it, while the piece is still
// in that core's cache: where its words go follows from the counts of the pieces before it, which
// were taken earlier and are done or nearly. A counting pass over the whole window then a parsing
// pass read it twice from memory: on many threads, bound by memory, that took three to four times
// the CPU time of one thread's single pass. pcs[0] holds where the window stands in the file;
// cells must have room for the most words the window can hold.
void count_and_parse(const char *data, size_t n_eff, size_t piece, float *cells, std::vector<piece_count> *pcs)
{
    const size_t nb = pcs->size();
    std::vector<piece_count> counts(nb);
    std::vector<std::atomic<uint32_t>> done(nb);
    const piece_count first = (*pcs)[0];
    parallel_for((int64_t)nb, [&](int64_t i) {
        size_t b = (size_t)i * piece, e = std::min(n_eff, b + piece);
        piece_count &c = counts[(size_t)i];
        count_piece(data + b, data + e, &c);
        set_ready(done[(size_t)i]);
        // Each piece adds up the counts before it itself, rather than wait for them to be handed
        // along a chain of threads, each of which may have gone to sleep.
        piece_count &pc = (*pcs)[(size_t)i];
        pc.word0 = first.word0;
        pc.line0 = first.line0;
        pc.field0 = first.field0;
        for (size_t j = 0; j < (size_t)i; j++) {
            wait_ready(done[j]);
            const piece_count &before = counts[j];
            pc.word0 += before.words;
            pc.line0 += before.lfs;
            pc.field0 = before.lfs ? before.words_after_lf : pc.field0 + before.words;
        }
        pc.words = c.words;
        pc.lfs = c.lfs;
        pc.words_after_lf = c.words_after_lf;
        if (pc.words == 0)
            return;
        touch_cells(cells + pc.word0, (size_t)pc.words * sizeof(float));
        parse_piece(data + b, data + n_eff, cells, &pc);
    });
}

// parse_piece for a whole window [b, limit) without a count: on one thread, counting first would
// read the text twice. Cells must have room for the most words the window can hold, a word and a
// space in every two bytes. On an unreadable word, the window is counted after all.
void parse_counting(const char *b, const char *limit, float *cells, piece_count *pc)
{
    touch_cells(cells + pc->word0, (size_t)(limit - b + 1) / 2 * sizeof(float));
#ifdef __SSE2__
    if (has_avx2)
        parse_counting_avx2(b, limit, cells, pc);
    else if (has_ssse3)
        parse_counting_ssse3(b, limit, cells, pc);
    else
#endif
        parse_words<0, true>(b, limit, cells, pc);
    if (pc->bad_word >= 0)
        count_piece(b, limit, pc);
}

}  // namespace

// The tables take what they hold from the run's memory account as they grow, so that a study
// too large for the machine or its job's limit stops with a message instead of being killed.
bool account_cells(table_text *t, size_t need)
{
    int64_t more = counted_bytes(need) - (int64_t)t->cells_accounted;
    if (more > 0 && !memory_take(more))
        return false;
    if (more < 0)
        memory_give(-more);
    t->cells_accounted = (size_t)counted_bytes(need);
    return true;
}

namespace {

bool grow_cells(table_text *t, int64_t nb_cells)
{
    size_t need = (size_t)nb_cells * sizeof(float);
    if (!account_cells(t, need))
        return false;
    if (need <= t->cells_bytes)
        return true;
    size_t page = 1 << 21;
    size_t want = std::max(need, t->cells_bytes + t->cells_bytes / 2);
    want = (want + page - 1) / page * page;
    void *m;
    if (!t->cells)
        m = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    else
        m = mremap(t->cells, t->cells_bytes, want, MREMAP_MAYMOVE);
    if (m == MAP_FAILED)
        return false;
    // Huge pages fill the table with far fewer faults.
    advise_huge_pages(m, want, want - t->cells_bytes);
    t->cells = (float *)m;
    t->cells_bytes = want;
    return true;
}

// Counts the fields of the first line (space and tab separate) until its LF; true once it is seen.
bool first_line_fields(const char *b, const char *e, bool *in_field, int64_t *count)
{
    for (; b < e; b++) {
        char c = *b;
        if (c == '\n')
            return true;
        if (c == ' ' || c == '\t') {
            *in_field = false;
        } else {
            if (!*in_field)
                (*count)++;
            *in_field = true;
        }
    }
    return false;
}

char *spare_window = nullptr;  // the last table's reading window, kept for the next
size_t spare_size = 0;

void keep_window(char *buf, size_t size)
{
    scan_release_window();
    spare_window = buf;
    spare_size = size;
}

}  // namespace

void scan_table(int fd, table_text *t)
{
    *t = table_text{};
    byte_source src;
    source_open(fd, &src);
    int nt = pool_size();
    // One thread keeps a small window in its caches between counting and parsing; many gain
    // from fewer, larger rounds, each ending in a wait for the slowest piece.
    size_t window = nt == 1 ? 2u << 20 : std::clamp<size_t>((size_t)nt * (4u << 20), 16u << 20, 64u << 20);
    // A plain file smaller than the window needs no more than itself (and it grows if the file does).
    if (src.regular && !src.extra && src.size - src.offset < (int64_t)window)
        window = (size_t)std::max<int64_t>(64 << 10, src.size - src.offset + 1);
    size_t piece = std::max<size_t>(64u << 10, window / ((size_t)nt * 4));
    // buf[0] is a space before the first byte; pad bytes after the data let words be read 8 at a time.
    const size_t pad = 256;
    // A plain regular file is read where it lies in the page cache: copying it into a window cost
    // more CPU time than the mapping, and the window's fresh pages more again. Its pages in memory
    // are counted as a window's would be.
    mapped_text in_place;
    bool mapped = source_map(&src, pad, window + source_drop_step + (2u << 20), &in_place);
    size_t consumed = 0, dropped = 0;  // of the mapped text: bytes before data, pages dropped
    char *buf = nullptr;
    size_t buf_size = 0;
    // The window of a stream, and of what a mapped file gains while it is read (or a word wider
    // than its window). Mapped rather than allocated: its pages are first touched by the parallel
    // reads, not zeroed by one thread. Under a tight memory limit a smaller window reads the same
    // text in more rounds. The last table's window serves again when it is large enough: the
    // second table then reads into memory already filled, not into fresh pages. What it still
    // holds past each read is no different from what a window holds after its first round.
    auto take_window = [&]() {
        if (spare_window && spare_size >= window + 2 + pad) {
            buf = spare_window;
            buf_size = spare_size;
            spare_window = nullptr;
        }
        scan_release_window();
        while (!buf) {
            buf_size = window + 2 + pad;
            void *m = map_counted(buf_size);
            if (m) {
                buf = (char *)m;
                // As for the tables: with huge pages, filling the window and giving it back at the end
                // cost a few milliseconds less for every table, which small tables notice.
                advise_huge_pages(buf, buf_size, buf_size);
                break;
            }
            if (window <= (64u << 10)) {
                t->out_of_memory = true;
                t->read_errno = ENOMEM;
                source_unmap(&src, &in_place);
                source_close(&src);
                return false;
            }
            window /= 2;
        }
        piece = std::min(piece, window);
        buf[0] = ' ';
        return true;
    };
    if (!mapped && !take_window())
        return;
    // Reads on from data, the carry at the start of the mapped text's unread part, in a window.
    size_t carry = 0;
    auto to_window = [&]() {
        int64_t at = src.offset + (int64_t)consumed;
        source_unmap(&src, &in_place);
        src.offset = at;
        mapped = false;
        carry = 0;
        if (lseek(fd, at, SEEK_SET) != at) {
            t->read_errno = errno ? errno : EIO;
            source_close(&src);
            return false;
        }
        return take_window();
    };
    bool fl_done = false, fl_in_field = false, storing = true, eof = false;
    int64_t line0 = 1, field0 = 0;
    std::vector<piece_count> pcs;
    while (!eof) {
        char *data = mapped ? in_place.text + consumed : buf + 1;
        ssize_t got;
        if (mapped) {
            got = (ssize_t)std::min(window - carry, in_place.len - consumed - carry);
            char c;
            if (got == 0 && pread(fd, &c, 1, src.offset + (int64_t)in_place.len) == 1) {
                // The file grew since it was opened: the rest is read into a window.
                if (!to_window())
                    return;
                continue;
            }
        } else {
            got = source_fill(&src, data + carry, window - carry);
        }
        if (got < 0) {
            t->read_errno = src.err ? src.err : EIO;
            t->corrupt = src.corrupt;
            source_close(&src);
            keep_window(buf, buf_size);
            return;
        }
        size_t n = carry + (size_t)got, n_eff = n;
        if (got == 0) {
            eof = true;
            data[n] = ' ';  // ends the last word
        } else {
            while (n_eff > 0 && !is_space((unsigned char)data[n_eff - 1]))
                n_eff--;
            if (n_eff == 0 && storing) {
                // One word fills the window: widen it and read on. A mapped file's word is read
                // into a window too, so that a word too large for memory is found as before.
                if (mapped) {
                    if (!to_window())
                        return;
                    continue;
                }
                void *m = remap_counted(buf, buf_size, window * 2 + 2 + pad);
                if (m) {
                    buf = (char *)m;
                    buf_size = window * 2 + 2 + pad;
                    window *= 2;
                    carry = n;
                    continue;
                }
                // No room for the word: the table cannot be held, but its shape can still be
                // counted, taking the window as it is.
                t->out_of_memory = true;
                storing = false;
            }
            if (n_eff == 0)
                n_eff = n;
        }
        if (!fl_done)
            fl_done = first_line_fields(data, data + n_eff, &fl_in_field, &t->shape.nb_fields_first);

        int64_t nb = (int64_t)((n_eff + piece - 1) / piece);
        // One thread parses the whole window as it counts, when the most words it can hold fit.
        bool counted = false;
        if (nt == 1 && storing && n_eff > 0 && grow_cells(t, t->nb_words + (int64_t)(n_eff + 1) / 2)) {
            nb = 1;
            pcs.assign(1, piece_count{});
            pcs[0].word0 = t->nb_words;
            pcs[0].line0 = line0;
            pcs[0].field0 = field0;
            parse_counting(data, data + n_eff, t->cells, &pcs[0]);
            counted = true;
        } else if (nb > 1 && storing && grow_cells(t, t->nb_words + (int64_t)(n_eff + 1) / 2)) {
            pcs.assign((size_t)nb, piece_count{});
            pcs[0].word0 = t->nb_words;
            pcs[0].line0 = line0;
            pcs[0].field0 = field0;
            count_and_parse(data, n_eff, piece, t->cells, &pcs);
            counted = true;
        } else {
            pcs.assign((size_t)nb, piece_count{});
        }
        parallel_for(counted ? 0 : nb, [&](int64_t i) {
            size_t b = (size_t)i * piece, e = std::min(n_eff, b + piece);
            count_piece(data + b, data + e, &pcs[(size_t)i]);
        });
        int64_t words = 0;
        for (auto &pc : pcs) {
            pc.word0 = t->nb_words + words;
            pc.line0 = line0;
            pc.field0 = field0;
            words += pc.words;
            line0 += pc.lfs;
            field0 = pc.lfs ? pc.words_after_lf : field0 + pc.words;
            t->shape.nb_lf += pc.lfs;
        }
        // Settles what the tables may take at the words found, when parsing came first.
        if (storing && !grow_cells(t, t->nb_words + words)) {
            t->out_of_memory = true;
            storing = false;
        }
        if (storing) {
            float *cells = t->cells;
            if (!counted)
                populate_cells(cells, t->nb_words, t->nb_words + words);
            parallel_for(counted ? 0 : nb, [&](int64_t i) {
                size_t b = (size_t)i * piece;
                parse_piece(data + b, data + n_eff, cells, &pcs[(size_t)i]);
            });
            for (auto &pc : pcs) {
                if (pc.bad_word >= 0) {
                    t->bad_word = pc.bad_word;
                    t->bad_line = pc.bad_line;
                    t->bad_field = pc.bad_field;
                    storing = false;
                    break;
                }
            }
            t->nb_stored = storing ? t->nb_words + words : t->bad_word;
        }
        t->nb_words += words;
        carry = n - n_eff;
        if (mapped) {
            consumed += n_eff;
            // What is read is not kept: the file's pages would count as the run's memory.
            if (consumed > 0)  // the byte before the next word stays: the parser reads it
                source_unmap_before(&in_place, consumed - 1, &dropped);
        } else {
            memmove(data, data + n_eff, carry);
        }
    }
    // field0 has followed the words since the last line feed across every piece and window.
    t->shape.open_last_line = field0 > 0;
    source_unmap(&src, &in_place);
    source_close(&src);
    if (buf)
        keep_window(buf, buf_size);
}

void scan_release_window()
{
    if (spare_window)
        unmap_counted(spare_window, spare_size);
    spare_window = nullptr;
    spare_size = 0;
}

void free_table(table_text *t)
{
    if (t->cells)
        munmap(t->cells, t->cells_bytes);
    memory_give((int64_t)t->cells_accounted);
    t->cells = nullptr;
    t->cells_bytes = 0;
    t->cells_accounted = 0;
}

void free_tables(table_text *a, table_text *b)
{
    // One thread gives back about 7 GB of pages a second; a whole chromosome's tables would keep
    // the run waiting at its end for seconds. Slices of both tables go to the pool instead.
    const size_t slice = 8u << 20;
    table_text *tables[2] = {a, b};
    int64_t nb[2];
    for (int i = 0; i < 2; i++)
        nb[i] = tables[i]->cells ? (int64_t)((tables[i]->cells_bytes + slice - 1) / slice) : 0;
    parallel_for(nb[0] + nb[1], [&](int64_t k) {
        table_text *t = k < nb[0] ? tables[0] : tables[1];
        size_t at = (size_t)(k < nb[0] ? k : k - nb[0]) * slice;
        madvise((char *)t->cells + at, std::min(slice, t->cells_bytes - at), MADV_DONTNEED);
    });
    free_table(a);
    free_table(b);
}

void nb_lines(const text_shape *s, int32_t *counter) { *counter += (int32_t)(s->nb_lf + s->open_last_line); }

void nombre_elmt_par_ln(const text_shape *s, int32_t *counter) { *counter += (int32_t)s->nb_fields_first; }
