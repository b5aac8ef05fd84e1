/*
 * Running sums over the pieces give t->lines, which make_windows then multiplies by the window
 * size, so the count must come first.
 */
#include "input/text_windows.h"

#include "core/memory.h"

bool lines_of_pieces(const piece_count *pc, int64_t np, text_block_reader *t, std::vector<int64_t> *word0)
{
    int64_t words = 0, lfs = 0, after_lf = 0;
    word0->assign((size_t)np + 1, 0);
    for (int64_t k = 0; k < np; k++) {
        const piece_count &p = pc[k];
        words += p.words, lfs += p.lfs;
        // A piece without a line feed extends the unfinished line: 1 word after the last feed,
        // then a piece of 2, leaves 3, adding a line.
        after_lf = p.lfs ? p.words_after_lf : after_lf + p.words;
        (*word0)[(size_t)k + 1] = words;
    }
    t->lines = lfs + (after_lf > 0);
    return t->cols > 0 && t->lines > 0 && words >= t->lines * t->cols;
}

bool make_windows(text_block_reader *t, size_t window_bytes)
{
    int64_t bytes = t->lines * (int64_t)(window_bytes + sizeof(sample_window));
    if (!memory_take(bytes))
        return false;
    // Recorded only once granted, so a refusal leaves t unchanged.
    t->counted += bytes;
    t->window_bytes = window_bytes;
    t->win.assign((size_t)t->lines, sample_window{});
    t->bufs.assign((size_t)t->lines * window_bytes, 0);
    return true;
}
