#include "input/text_table.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/memory.h"
#include "core/pool.h"
#include "input/cells.h"
#include "input/parse.h"
#include "input/shape.h"
#include "input/window.h"

namespace {

// Where reading one text table stands, from one round of its window to the next.
struct text_reading {
    table_text *t = nullptr;
    int nb_threads = 1;
    bool storing = true;            // the numbers are still held: all were numbers, and had room
    first_line_count first;         // the first line's fields, until its line feed
    int64_t line0 = 1, field0 = 0;  // where the next round starts: its line, and the words on it so far
    std::vector<piece_count> pcs;   // the round's pieces
    float *scratch = nullptr;       // the threads' parsing scratch, for pieces of scratch_piece bytes
    size_t scratch_piece = 0;
};

size_t scratch_bytes(const text_reading *r, size_t piece)
{
    return (size_t)r->nb_threads * piece_scratch_floats(piece) * sizeof(float);
}

void drop_scratch(text_reading *r)
{
    if (r->scratch)
        unmap_counted(r->scratch, scratch_bytes(r, r->scratch_piece));
    r->scratch = nullptr;
}

// The threads' scratch for parsing pieces of `piece` bytes in one pass, taken once for the whole
// table; false when it cannot be had.
bool take_scratch(text_reading *r, size_t piece)
{
    if (r->scratch && piece <= r->scratch_piece)
        return true;
    drop_scratch(r);
    r->scratch = (float *)map_counted(scratch_bytes(r, piece));
    r->scratch_piece = piece;
    return r->scratch != nullptr;
}

void start_at(const text_reading *r, piece_count *pc)
{
    pc->word0 = r->t->nb_words;
    pc->line0 = r->line0;
    pc->field0 = r->field0;
}

// Counts the round's pieces, parsing them as they are counted when the cells can take the most
// words the round can hold (a word and a space in every two bytes): on one thread the whole window
// in one pass, on many each piece on the thread that counts it, into its scratch. True when they
// were parsed.
bool count_round(text_reading *r, const window_round *w, size_t piece)
{
    table_text *t = r->t;
    int64_t most = t->nb_words + (int64_t)(w->len + 1) / 2;
    if (r->nb_threads == 1 && r->storing && w->len > 0 && grow_cells(t, most)) {
        r->pcs.assign(1, piece_count{});
        start_at(r, &r->pcs[0]);
        parse_counting(w->data, w->data + w->len, t->cells, &r->pcs[0]);
        return true;
    }
    int64_t nb = (int64_t)((w->len + piece - 1) / piece);
    if (nb > 1 && r->storing) {
        if (grow_cells(t, most) && take_scratch(r, piece)) {
            r->pcs.assign((size_t)nb, piece_count{});
            start_at(r, &r->pcs[0]);
            count_and_parse(w->data, w->len, piece, t->cells, r->scratch, &r->pcs);
            return true;
        }
        // Counted first, the round needs room for its cells alone: the scratch makes way for them.
        drop_scratch(r);
    }
    r->pcs.assign((size_t)nb, piece_count{});
    parallel_for(nb, [&](int64_t i) {
        size_t b = (size_t)i * piece, e = std::min(w->len, b + piece);
        count_piece(w->data + b, w->data + e, &r->pcs[(size_t)i]);
    });
    return false;
}

// Places the round's pieces in the file one after the other and adds their line feeds to the
// shape; returns the round's words.
int64_t place_pieces(text_reading *r)
{
    int64_t words = 0;
    for (piece_count &pc : r->pcs) {
        pc.word0 = r->t->nb_words + words;
        pc.line0 = r->line0;
        pc.field0 = r->field0;
        words += pc.words;
        r->line0 += pc.lfs;
        r->field0 = pc.lfs ? pc.words_after_lf : r->field0 + pc.words;
        r->t->shape.nb_lf += pc.lfs;
    }
    return words;
}

// Holds the round's `words` numbers in the cells, parsing the counted pieces unless they were
// parsed as counted; the first unreadable word ends the storing.
void store_round(text_reading *r, const window_round *w, size_t piece, bool parsed, int64_t words)
{
    table_text *t = r->t;
    // Settles what the tables may take at the words found, when parsing came first.
    if (r->storing && !grow_cells(t, t->nb_words + words)) {
        t->out_of_memory = true;
        r->storing = false;
    }
    if (!r->storing)
        return;
    float *cells = t->cells;
    if (!parsed) {
        populate_cells(cells, t->nb_words, t->nb_words + words);
        parallel_for((int64_t)r->pcs.size(), [&](int64_t i) {
            parse_piece(w->data + (size_t)i * piece, w->data + w->len, cells, &r->pcs[(size_t)i]);
        });
    }
    for (const piece_count &pc : r->pcs) {
        if (pc.bad_word >= 0) {
            t->bad_word = pc.bad_word;
            t->bad_line = pc.bad_line;
            t->bad_field = pc.bad_field;
            r->storing = false;
            break;
        }
    }
    t->nb_stored = r->storing ? t->nb_words + words : t->bad_word;
}

// Counts one round's text into the shape and, while storing, parses it into the cells.
void read_round(text_reading *r, const window_round *w, size_t piece)
{
    table_text *t = r->t;
    if (w->word_too_wide) {
        t->out_of_memory = true;
        r->storing = false;
    }
    if (!r->first.done)
        count_first_line(w->data, w->data + w->len, &r->first, &t->shape.nb_fields_first);
    bool parsed = count_round(r, w, piece);
    int64_t words = place_pieces(r);
    store_round(r, w, piece, parsed, words);
    t->nb_words += words;
}

// Reads every round of the window; false when a read failed.
bool read_rounds(text_window *w, text_reading *r)
{
    while (!w->eof) {
        window_round round;
        if (!window_read(w, r->storing, &round))
            return false;
        read_round(r, &round, w->piece);
        window_advance(w, &round);
    }
    return true;
}

}  // namespace

void scan_table(int fd, table_text *t)
{
    *t = table_text{};
    text_reading r;
    r.t = t;
    r.nb_threads = pool_size();
    text_window w;
    bool read = false;
    try {
        read = window_open(fd, r.nb_threads, &w) && read_rounds(&w, &r);
    } catch (...) {
        // A run that ends on a bad_alloc still gives its window, scratch and the mapped input back.
        drop_scratch(&r);
        window_close(&w);
        throw;
    }
    drop_scratch(&r);
    if (read) {
        // field0 has followed the words since the last line feed across every piece and window.
        t->shape.open_last_line = r.field0 > 0;
    } else {
        t->read_errno = w.err;
        t->corrupt = w.corrupt;
        t->out_of_memory = t->out_of_memory || w.out_of_memory;
    }
    window_close(&w);
}

void scan_release_window() { window_drop_kept(); }
