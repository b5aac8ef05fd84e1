#include "input/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/pool.h"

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
}

ssize_t source_fill(byte_source *s, char *buf, size_t len)
{
    // Pieces small enough to spread over every thread, large enough for few system calls.
    size_t piece = std::max<size_t>(64u << 10, len / ((size_t)pool_size() * 4));
    ssize_t n = fill_plain(s, buf, len, piece);
    if (n < 0 && !s->err)
        s->err = errno ? errno : EIO;
    return n;
}

void source_close(byte_source *) {}
