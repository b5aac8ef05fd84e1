#include "input/parse.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "core/cpu.h"
#include "core/pool.h"
#include "input/cells.h"
#include "input/numbers.h"

namespace {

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

// Parses the words starting in the piece at b into cells[word0...]; the window ends at limit, whose
// last byte is whitespace, and at least 128 readable bytes follow it. With runs (1 with SSSE3, 2
// with AVX2), stretches of eight d.ddd or d.dddd words with single spaces between are read eight at
// a time. Without counting, the piece holds the pc->words words counted already; with counting,
// it holds those starting before e, each read to its end however far past e that lies, and parsing
// fills in what the counting pass would have found, as far as the first unreadable word.
template <int runs, bool counting>
__attribute__((always_inline)) inline void parse_words(const char *b, const char *e, const char *limit, float *cells,
                                                       piece_count *pc)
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
            for (; p < e && is_space((unsigned char)*p); p++)
                if (*p == '\n') {
                    lfs++;
                    after_lf = out;
                }
            if (p >= e)
                break;
        } else {
            if (out == stop)
                break;
            p = skip_spaces(p, limit);
        }
        if constexpr (runs) {
            // Eight words that start within the piece: counted, or before e (56 bytes at most).
            if (singles == 0 && (counting ? e - p >= 56 : stop - out >= 8)) {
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

__attribute__((target("ssse3"))) void parse_words_ssse3(const char *b, const char *limit, float *cells, piece_count *pc)
{
    parse_words<1, false>(b, limit, limit, cells, pc);
}

__attribute__((target("ssse3"))) void parse_counting_ssse3(const char *b, const char *e, const char *limit,
                                                          float *cells, piece_count *pc)
{
    parse_words<1, true>(b, e, limit, cells, pc);
}

__attribute__((target("avx2"))) void parse_words_avx2(const char *b, const char *limit, float *cells, piece_count *pc)
{
    parse_words<2, false>(b, limit, limit, cells, pc);
}

__attribute__((target("avx2"))) void parse_counting_avx2(const char *b, const char *e, const char *limit, float *cells,
                                                        piece_count *pc)
{
    parse_words<2, true>(b, e, limit, cells, pc);
}

// Counts and parses the words starting in [b, e) into cells[pc->word0...], the window ending at
// limit; after an unreadable word the piece is counted anew, so that its count is whole.
void parse_counting_to(const char *b, const char *e, const char *limit, float *cells, piece_count *pc)
{
    if (cpu_kernels >= CPU_AVX2)
        parse_counting_avx2(b, e, limit, cells, pc);
    else if (cpu_kernels >= CPU_SSSE3)
        parse_counting_ssse3(b, e, limit, cells, pc);
    else
        parse_words<0, true>(b, e, limit, cells, pc);
    if (pc->bad_word >= 0)
        count_piece(b, e, pc);
}

// Sleeps until a reads nonzero, after a short spin: a wait here lasts about a piece's parsing.
void wait_ready(std::atomic<uint32_t> &a)
{
    for (int spins = 0; a.load(std::memory_order_acquire) == 0; spins++) {
        if (spins < 100) {
            _mm_pause();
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

}  // namespace

void parse_piece(const char *b, const char *limit, float *cells, piece_count *pc)
{
    if (pc->words == 0)
        return;
    if (cpu_kernels >= CPU_AVX2)
        return parse_words_avx2(b, limit, cells, pc);
    if (cpu_kernels >= CPU_SSSE3)
        return parse_words_ssse3(b, limit, cells, pc);
    parse_words<0, false>(b, limit, limit, cells, pc);
}

// On one thread, counting first would read the text twice.
void parse_counting(const char *b, const char *limit, float *cells, piece_count *pc)
{
    touch_cells(cells + pc->word0, (size_t)(limit - b + 1) / 2 * sizeof(float));
    parse_counting_to(b, limit, limit, cells, pc);
}

size_t piece_scratch_floats(size_t piece) { return piece / 2 + 2; }

// Each piece is counted and parsed in one pass, into its thread's scratch, before anyone knows
// where its words go; they are copied into place once the pieces before it are done. Counting each
// piece and then parsing it where it goes went over its text twice, the second time from the cache:
// on many threads, bound by memory, the counting took as much CPU time as the parsing, the copy
// takes less than half of that.
void count_and_parse(const char *data, size_t n_eff, size_t piece, float *cells, float *scratch,
                     std::vector<piece_count> *pcs)
{
    const size_t nb = pcs->size(), slot_floats = piece_scratch_floats(piece);
    const int nb_slots = pool_size();
    std::vector<piece_count> counts(nb);
    std::vector<std::atomic<uint32_t>> done(nb);
    std::vector<std::atomic<bool>> slot_taken((size_t)nb_slots);
    const piece_count first = (*pcs)[0];
    parallel_for((int64_t)nb, [&](int64_t i) {
        // No more tasks run at once than there are threads, so a slot is always free.
        int slot = 0;
        while (slot_taken[(size_t)slot].exchange(true, std::memory_order_acquire))
            slot = (slot + 1) % nb_slots;
        float *mine = scratch + (size_t)slot * slot_floats;
        size_t b = (size_t)i * piece, e = std::min(n_eff, b + piece);
        piece_count &c = counts[(size_t)i];
        parse_counting_to(data + b, data + e, data + n_eff, mine, &c);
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
        int64_t parsed = c.words;
        if (c.bad_word >= 0) {
            // Found where the piece started at the file's first line and field: moved to its place.
            parsed = c.bad_word;
            pc.bad_word = pc.word0 + c.bad_word;
            pc.bad_field = c.bad_line == 0 ? pc.field0 + c.bad_field : c.bad_field;
            pc.bad_line = pc.line0 + c.bad_line;
        }
        if (parsed > 0) {
            touch_cells(cells + pc.word0, (size_t)parsed * sizeof(float));
            memcpy(cells + pc.word0, mine, (size_t)parsed * sizeof(float));
        }
        slot_taken[(size_t)slot].store(false, std::memory_order_release);
    });
}
