#include "input/source.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/pool.h"
#include "input/inflate.h"

namespace {

// Reads up to len bytes at the stream's position; returns the count, 0 at EOF, -1 on error.
ssize_t read_some(int fd, char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t r = read(fd, buf + got, len - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return got ? (ssize_t)got : -1;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

// Fills buf with up to len bytes: in parallel pieces from a regular file, else in one stream.
ssize_t fill_plain(byte_source *f, char *buf, size_t len, size_t piece)
{
    if (!f->regular || f->offset >= f->size)
        return read_some(f->fd, buf, len);
    size_t want = (size_t)std::min<int64_t>((int64_t)len, f->size - f->offset);
    int64_t nb = (int64_t)((want + piece - 1) / piece);
    std::vector<ssize_t> got((size_t)nb);
    parallel_for(nb, [&](int64_t i) {
        size_t off = (size_t)i * piece, n = std::min(piece, want - off);
        size_t done = 0;
        while (done < n) {
            ssize_t r = pread(f->fd, buf + off + done, n - done, f->offset + (int64_t)(off + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                got[(size_t)i] = r < 0 ? -1 : (ssize_t)done;
                return;
            }
            done += (size_t)r;
        }
        got[(size_t)i] = (ssize_t)n;
    });
    for (int64_t i = 0; i < nb; i++) {
        size_t n = std::min(piece, want - (size_t)i * piece);
        if (got[(size_t)i] < 0)
            return -1;
        if ((size_t)got[(size_t)i] != n) {
            // The file shrank while being read: finish it as a stream from where the gap begins.
            f->regular = false;
            size_t good = (size_t)i * piece + (size_t)got[(size_t)i];
            f->offset += (int64_t)good;
            if (lseek(f->fd, f->offset, SEEK_SET) < 0)
                return -1;
            ssize_t more = read_some(f->fd, buf + good, len - good);
            return more < 0 ? -1 : (ssize_t)good + more;
        }
    }
    f->offset += (int64_t)want;
    if (lseek(f->fd, f->offset, SEEK_SET) < 0)
        return -1;
    // Top up past the size seen at the start, for files that grow or report no size.
    if (want < len && f->offset >= f->size) {
        ssize_t more = read_some(f->fd, buf + want, len - want);
        if (more < 0)
            return -1;
        f->offset += more;
        return (ssize_t)want + more;
    }
    return (ssize_t)want;
}

}  // namespace

// What a source holds beyond its descriptor: the first bytes of a stream, taken to recognise it and
// handed out before the rest, or the decoder of a compressed input. A plain regular file has none.
struct source_extra {
    char head[2];
    size_t head_len = 0, head_pos = 0;
    bool head_ended = false;  // the stream ended within its first bytes
    int err = 0;              // of the read that took them
    gz_reader *gz = nullptr;
};

namespace {

void drop_extra(byte_source *s)
{
    source_extra *x = s->extra;
    if (!x)
        return;
    s->extra = nullptr;
    gz_close(x->gz);
    delete x;
}

}  // namespace

void source_open(int fd, byte_source *s)
{
    *s = byte_source{};
    s->fd = fd;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        s->offset = lseek(fd, 0, SEEK_CUR);
        s->regular = s->offset >= 0;
        s->size = st.st_size;
    }
    // Compressed data is told by its first bytes, never by a name. A regular file is peeked at in
    // place; a stream cannot go back, so its first bytes are kept and handed out first.
    unsigned char head[2];
    if (s->regular) {
        ssize_t n;
        do
            n = pread(fd, head, sizeof head, s->offset);
        while (n < 0 && errno == EINTR);
        if (n == (ssize_t)sizeof head && gzip_magic(head, sizeof head)) {
            source_extra *x = new source_extra{};
            x->gz = gz_open(s, nullptr, 0);
            s->extra = x;
        }
        return;  // a failed peek shows again, and is reported, on reading
    }
    source_extra *x = new source_extra{};
    ssize_t n = read_some(fd, (char *)head, sizeof head);
    if (n < 0) {
        x->err = errno ? errno : EIO;
    } else if (gzip_magic(head, (size_t)n)) {
        x->gz = gz_open(s, (const char *)head, (size_t)n);
    } else {
        memcpy(x->head, head, (size_t)n);
        x->head_len = (size_t)n;
        x->head_ended = (size_t)n < sizeof head;
    }
    s->extra = x;
}

ssize_t source_read_raw(byte_source *s, char *buf, size_t len)
{
    // Pieces small enough to spread over every thread, large enough for few system calls.
    size_t piece = std::max<size_t>(64u << 10, len / ((size_t)pool_size() * 4));
    ssize_t n = fill_plain(s, buf, len, piece);
    if (n < 0 && !s->err)
        s->err = errno ? errno : EIO;
    return n;
}

ssize_t source_fill(byte_source *s, char *buf, size_t len)
{
    source_extra *x = s->extra;
    if (!x)
        return source_read_raw(s, buf, len);
    if (x->gz)
        return gz_fill(x->gz, buf, len);
    if (x->err) {
        s->err = x->err;
        return -1;
    }
    size_t n = std::min(len, x->head_len - x->head_pos);
    memcpy(buf, x->head + x->head_pos, n);
    x->head_pos += n;
    if (n == len || x->head_ended)
        return (ssize_t)n;
    ssize_t more = source_read_raw(s, buf + n, len - n);
    return more < 0 ? -1 : (ssize_t)n + more;
}

void source_close(byte_source *s) { drop_extra(s); }

namespace {

// A file that shrinks while it is mapped raises SIGBUS where its pages are gone. Reading comes
// before any output is written, so the run can stop there with its read error, status 1 and both
// outputs as opened, empty, instead of dying of the signal.
const char *vanished_line = "";
size_t vanished_len = 0;
std::atomic<char *> mapped_from{nullptr};
std::atomic<size_t> mapped_len{0};
struct sigaction before_ours;

void on_bus_error(int, siginfo_t *si, void *)
{
    char *at = (char *)si->si_addr, *from = mapped_from.load();
    if (from && at >= from && at < from + mapped_len.load()) {
        ssize_t put = write(1, vanished_line, vanished_len);
        put = put >= 0 ? write(1, "\n", 1) : put;
        (void)put;  // nothing more can be done about a console that fails
        _exit(1);
    }
    // Not a mapped input's page: whatever handled the signal before (the default, or a sanitizer's
    // report) takes it when the access is tried again.
    sigaction(SIGBUS, &before_ours, nullptr);
}

void watch_mapping(char *from, size_t len)
{
    static bool installed = false;
    if (!installed) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_bus_error;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        installed = sigaction(SIGBUS, &sa, &before_ours) == 0;
    }
    mapped_len.store(len);
    mapped_from.store(from);
}

}  // namespace

void source_on_vanished(const char *line)
{
    vanished_line = line;
    vanished_len = strlen(line);
}

bool source_map(byte_source *s, size_t pad, size_t resident, mapped_text *m)
{
    *m = mapped_text{};
    const size_t page = 4096;
    if (!s->regular || s->extra || s->size <= s->offset || s->offset % (int64_t)page != 0)
        return false;
    size_t len = (size_t)(s->size - s->offset), file_len = (len + page - 1) / page * page;
    size_t region_len = page + file_len + (pad + 1 + page - 1) / page * page;
    int64_t accounted = counted_bytes(std::min(resident, file_len));
    if (!memory_take(accounted))
        return false;
    // The file goes over the middle of an anonymous mapping, which gives the space before it and
    // the pad after it.
    void *r = mmap(nullptr, region_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r == MAP_FAILED) {
        memory_give(accounted);
        return false;
    }
    char *region = (char *)r;
    void *f = mmap(region + page, file_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, s->fd, s->offset);
    if (f == MAP_FAILED) {
        munmap(region, region_len);
        memory_give(accounted);
        return false;
    }
    m->accounted = accounted;
    region[page - 1] = ' ';
    m->text = region + page;
    m->len = len;
    m->region = region;
    m->region_len = region_len;
    m->file_map = (char *)f;
    m->file_len = file_len;
    watch_mapping(m->file_map, m->file_len);
    return true;
}

void source_unmap_before(mapped_text *m, size_t upto, size_t *dropped)
{
    // In steps of several megabytes: each call interrupts every thread of the process.
    const size_t page = 4096, step = source_drop_step;
    size_t to = upto / page * page;
    if (to < *dropped + step)
        return;
    if (madvise(m->file_map + *dropped, to - *dropped, MADV_DONTNEED) == 0)
        *dropped = to;
}

void source_unmap(byte_source *s, mapped_text *m)
{
    if (!m->region)
        return;
    mapped_from.store(nullptr);
    munmap(m->file_map, m->file_len);
    munmap(m->region, m->region_len);
    memory_give(m->accounted);
    s->offset += (int64_t)m->len;
    lseek(s->fd, s->offset, SEEK_SET);  // a failure shows on the next read
    *m = mapped_text{};
}
