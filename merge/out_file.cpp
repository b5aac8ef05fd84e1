#include "merge/out_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Reserving an output's blocks ahead of its writes, past its end so that its size stays what has
// been written, spares ext4 reserving each block as it is written: that was a third of the writing
// thread's time, and that thread bounds the whole run on many cores. Only for a regular file
// written from its end at its offset (not appended to), and only while the filesystem keeps 1 GiB
// free beyond the reservation: it never takes room that the other output or anything else needs.
void reserve_ahead(out_file *f, size_t n)
{
    const int64_t step = 32 << 20, keep_free = (int64_t)1 << 30;
    if (f->reserving == 0) {
        struct stat st;
        int flags = fcntl(f->fd, F_GETFL);
        f->end = f->reserved_to = lseek(f->fd, 0, SEEK_CUR);
        bool fits = fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && !(flags & O_APPEND);
        f->reserving = fits && f->end >= 0 && f->end == st.st_size ? 1 : -1;
    }
    if (f->reserving < 0 || f->end + (int64_t)n <= f->reserved_to)
        return;
    int64_t from = std::max(f->end, f->reserved_to), to = f->end + (int64_t)n + step;
    struct statvfs v;
    if (fstatvfs(f->fd, &v) != 0 || (int64_t)(v.f_bavail * v.f_frsize) < to - from + keep_free ||
        fallocate(f->fd, FALLOC_FL_KEEP_SIZE, from, to - from) != 0) {
        f->reserving = -1;
        return;
    }
    f->reserved_to = to;
}

}  // namespace

// Filesystems differ in which of the two frees blocks beyond the end: ext4 ignores a hole punched
// there but frees them on truncating a file to its own size. Only while the file still ends at the
// last write, so that nothing else's data can lie past it.
void out_release_reserved(out_file *f)
{
    struct stat st;
    if (f->fd < 0 || f->reserved_to <= f->end || fstat(f->fd, &st) != 0 || st.st_size != f->end)
        return;
    fallocate(f->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, f->end, f->reserved_to - f->end);
    if (ftruncate(f->fd, f->end) == 0)
        f->reserved_to = f->end;
}

void out_write(out_file *f, const char *p, size_t n)
{
    if (f->sink) {
        if (n > 0 && !f->failed && !f->sink(f->sink_ctx, p, n))
            f->failed = true;
        return;
    }
    if (n > 0 && !f->failed)
        reserve_ahead(f, n);
    while (n > 0 && !f->failed) {
        ssize_t w = write(f->fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            f->failed = true;
            return;
        }
        p += w;
        n -= (size_t)w;
        f->end += w;
    }
}

bool close_out(out_file *f)
{
    if (f->fd < 0)
        return !f->failed;
    int r = close(f->fd);
    f->fd = -1;
    if (r != 0 && errno != EINTR)
        f->failed = true;
    return !f->failed;
}
