#include "input/sample_list.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "core/memory.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

const char *skip_blanks(const char *p, const char *e)
{
    while (p < e && blank(*p))
        p++;
    return p;
}

const char *name_end(const char *p, const char *e)
{
    while (p < e && !blank(*p))
        p++;
    return p;
}

// Where a samples file's lines have their ID, as its first sample line or a .psam header tells.
enum id_column {
    IDS_UNSEEN,  // no sample line yet
    IDS_LISTED,  // a list: the only word (or a second one)
    IDS_SECOND,  // a .fam or pedigree file, or a .psam with its FID: the second word, always there
    IDS_FIRST,   // a .psam without FID: the first word
};

// What line [b, e) gives: an ID into *id, nothing (blank, a comment, a header, which may set
// *column), or false for a line of one word where the ID is the second.
bool id_of_line(const char *b, const char *e, id_column *column, std::string *id)
{
    const char *w1 = skip_blanks(b, e), *w1_end = name_end(w1, e);
    const char *w2 = skip_blanks(w1_end, e), *w2_end = name_end(w2, e);
    id->clear();
    if (w1 == w1_end)
        return true;
    if (*w1 == '#') {
        std::string_view first(w1, (size_t)(w1_end - w1));
        if (first == "#FID")
            *column = IDS_SECOND;
        else if (first == "#IID")
            *column = IDS_FIRST;
        return true;
    }
    if (*column == IDS_UNSEEN)
        *column = w2 < w2_end ? IDS_SECOND : IDS_LISTED;
    if (*column == IDS_SECOND && w2 == w2_end)
        return false;
    if (*column == IDS_FIRST)
        id->assign(w1, w1_end);
    else
        *id = sample_of_line(b, e);
    return true;
}

// A name held: its struct and, past what fits in place, its characters.
int64_t name_bytes(const std::string &s) { return (int64_t)sizeof(std::string) + (s.size() > 15 ? (int64_t)s.size() + 1 : 0); }

}  // namespace

std::string sample_of_line(const char *b, const char *e)
{
    const char *w1 = skip_blanks(b, e), *w1_end = name_end(w1, e);
    const char *w2 = skip_blanks(w1_end, e), *w2_end = name_end(w2, e);
    return w2 < w2_end ? std::string(w2, w2_end) : std::string(w1, w1_end);
}

void read_sample_list(int fd, sample_list *l)
{
    release_sample_list(l);
    std::string text, carry, name;
    char buf[1 << 16];
    id_column column = IDS_UNSEEN;
    int64_t line = 0;
    // False for a line that stops the reading: one whose name cannot be held, or of one word.
    auto take_line = [&](const char *b, const char *e) {
        line++;
        if (!id_of_line(b, e, &column, &name)) {
            l->one_word_line = line;
            return false;
        }
        if (name.empty())
            return true;
        // Twice a name's bytes: the list grows by copying.
        int64_t bytes = 2 * name_bytes(name);
        if (!memory_take(bytes))
            return false;
        l->counted += bytes;
        l->names.push_back(std::move(name));
        return true;
    };
    // A line split between two reads is put together in carry, counted while it is held.
    int64_t carried = 0;
    auto drop_carry = [&] {
        carry.clear();
        memory_give(carried);
        carried = 0;
    };
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            drop_carry();
            l->failed = true;
            return;
        }
        if (n == 0)
            break;
        const char *p = buf, *e = buf + n;
        for (const char *lf; (lf = (const char *)memchr(p, '\n', (size_t)(e - p))); p = lf + 1) {
            bool ok;
            if (carry.empty()) {
                ok = take_line(p, lf);
            } else {
                carry.append(p, lf);
                ok = take_line(carry.data(), carry.data() + carry.size());
                drop_carry();
            }
            if (!ok) {
                l->out_of_memory = l->one_word_line == 0;
                return;
            }
        }
        // Twice the bytes: the string grows by copying.
        if (!memory_take(2 * (e - p))) {
            drop_carry();
            l->out_of_memory = true;
            return;
        }
        carried += 2 * (e - p);
        carry.append(p, e);
    }
    bool ok = take_line(carry.data(), carry.data() + carry.size());
    drop_carry();
    if (!ok) {
        l->out_of_memory = l->one_word_line == 0;
        return;
    }
    std::unordered_set<std::string_view> seen;
    if (!memory_take(48 * (int64_t)l->names.size())) {
        l->out_of_memory = true;
        return;
    }
    for (const std::string &s : l->names)
        if (!seen.insert(s).second) {
            l->twice = s;
            break;
        }
    memory_give(48 * (int64_t)l->names.size());
}

void release_sample_list(sample_list *l)
{
    memory_give(l->counted);
    *l = sample_list{};
}
