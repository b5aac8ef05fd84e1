#include "input/vcf_format.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <htslib/hfile.h>
#include <htslib/hts.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "input/vcf_reader.h"

namespace {

// Enough of an input's start for htslib to tell VCF and BCF, compressed or not, from anything else.
constexpr size_t head_size = 16 << 10;

// Copies up to head_size bytes from the start of the pipe fd without taking them from it: tee(2)
// duplicates what the pipe holds. Waits until the pipe holds head_size bytes or its writer is gone.
ssize_t peek_pipe(int fd, char *buf)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    ssize_t n;
    bool gone = false;  // the writer has left: the next copy holds all it wrote
    for (;;) {
        n = tee(fd, p[1], head_size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || (size_t)n >= head_size || gone)
            break;
        struct pollfd pf = {fd, POLLIN, 0};
        // The writer may still be writing the start; POLLHUP says it is done, but it may have
        // written more since the copy, which one more copy takes.
        gone = poll(&pf, 1, 0) == 1 && (pf.revents & POLLHUP);
        // The copy so far must be drained before the next, longer one.
        char sink[4096];
        for (ssize_t left = n; left > 0;) {
            ssize_t r = read(p[0], sink, std::min<ssize_t>(left, sizeof sink));
            if (r <= 0)
                break;
            left -= r;
        }
        if (!gone)
            usleep(1000);
    }
    ssize_t got = 0;
    while (n > 0 && got < n) {
        ssize_t r = read(p[0], buf + got, (size_t)(n - got));
        if (r <= 0)
            break;
        got += r;
    }
    close(p[0]);
    close(p[1]);
    return n < 0 ? -1 : got;
}

// The first bytes of fd, left unread: in place for a regular file, by tee(2) for a pipe.
ssize_t peek_head(int fd, char *buf)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (S_ISREG(st.st_mode)) {
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < 0)
            return -1;
        ssize_t n;
        do
            n = pread(fd, buf, head_size, at);
        while (n < 0 && errno == EINTR);
        return n;
    }
    if (S_ISFIFO(st.st_mode))
        return peek_pipe(fd, buf);
    return -1;  // a terminal or a socket: read as text
}

}  // namespace

bool is_vcf_input(int fd)
{
    char *head = (char *)malloc(head_size);
    if (!head)
        return false;
    ssize_t n = peek_head(fd, head);
    if (n <= 0) {
        free(head);
        return false;
    }
    quiet_htslib();
    // htslib tells the formats apart from an hFILE of the first bytes. One over memory ("mem:")
    // would first have htslib load its plugins for remote files, libcurl and some thirty libraries
    // with it, a fixed 6 to 10 ms that every run paid, plain text tables too; a descriptor of its
    // own that holds the bytes needs none.
    hFILE *hf = nullptr;
    int m = memfd_create("duopick-head", MFD_CLOEXEC);
    if (m >= 0 && write(m, head, (size_t)n) == n && lseek(m, 0, SEEK_SET) == 0)
        hf = hdopen(m, "r");
    if (hf) {
        free(head);
    } else {
        if (m >= 0)
            close(m);
        // htslib then frees its own copy of the bytes.
        hf = hopen("mem:", "r:", head, (size_t)n);
        if (!hf) {
            free(head);
            return false;
        }
    }
    htsFormat fmt;
    bool vcf_like = hts_detect_format(hf, &fmt) == 0 && (fmt.format == vcf || fmt.format == bcf);
    hclose_abruptly(hf);
    return vcf_like;
}
