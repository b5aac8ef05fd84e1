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

const char *word_end(const char *p, const char *e)
{
    while (p < e && !blank(*p))
        p++;
    return p;
}

// A name held: its struct and, past what fits in place, its characters.
int64_t name_bytes(const std::string &s) { return (int64_t)sizeof(std::string) + (s.size() > 15 ? (int64_t)s.size() + 1 : 0); }

}  // namespace

std::string sample_of_line(const char *b, const char *e)
{
    const char *w1 = skip_blanks(b, e), *w1_end = word_end(w1, e);
    const char *w2 = skip_blanks(w1_end, e), *w2_end = word_end(w2, e);
    return w2 < w2_end ? std::string(w2, w2_end) : std::string(w1, w1_end);
}

void read_sample_list(int fd, sample_list *l)
{
    release_sample_list(l);
    std::string text, carry;
    char buf[1 << 16];
    auto take_line = [&](const char *b, const char *e) {
        std::string name = sample_of_line(b, e);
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
                l->out_of_memory = true;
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
        l->out_of_memory = true;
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
