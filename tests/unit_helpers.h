// Shared pieces of the unit tests: the thread pool, temporary files and pipes, bit patterns.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <htslib/hfile.h>
#include <htslib/vcf.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "shared_helpers.h"
#include "write_fully.h"

// Every test runs with four threads, so reading windows, SNP ranges and row batches are really
// split across workers, as on a user's machine; a second build of the reader tests runs them on
// one thread, which reads a window differently.
#ifndef DUOPICK_TEST_THREADS
#define DUOPICK_TEST_THREADS 4
#endif
struct pool_env : testing::Environment {
    void SetUp() override
    {
        pool_start(DUOPICK_TEST_THREADS);
        // A pipe whose reader stops early must not kill the test binary.
        signal(SIGPIPE, SIG_IGN);
    }
};
inline testing::Environment *const the_pool_env = testing::AddGlobalTestEnvironment(new pool_env);

inline uint32_t bits_of(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

inline uint64_t bits_of(double d)
{
    uint64_t u;
    memcpy(&u, &d, sizeof u);
    return u;
}

inline float float_of(uint32_t u)
{
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

inline double double_of(uint64_t u)
{
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}


// An unlinked temporary file opened for reading and writing; it vanishes when closed.
inline int temp_fd()
{
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/duopick_unit_XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp failed: " << strerror(errno);
        return -1;
    }
    unlink(name.data());
    return fd;
}

// A temporary regular file holding text, positioned at its start.
inline int file_with(const std::string &text)
{
    int fd = temp_fd();
    write_fully(fd, text.data(), text.size());
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Everything written to fd so far, read from its start.
inline std::string contents_of(int fd)
{
    std::string s;
    char buf[1 << 16];
    off_t at = 0;
    for (;;) {
        ssize_t r = pread(fd, buf, sizeof buf, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return s;
        s.append(buf, (size_t)r);
        at += r;
    }
}

// The VCF text as htslib writes it as BCF, in `mode` ("wb", or "wbu" without BGZF around it).
inline std::string bcf_of(const std::string &vcf, const char *mode = "wb")
{
    int in = file_with(vcf), out = temp_fd();
    htsFile *src = hts_hopen(hdopen(dup(in), "r"), "vcf", "r");
    htsFile *dst = hts_hopen(hdopen(dup(out), "w"), "bcf", mode);
    bcf_hdr_t *h = src ? bcf_hdr_read(src) : nullptr;
    EXPECT_TRUE(src && dst && h);
    EXPECT_EQ(bcf_hdr_write(dst, h), 0);
    bcf1_t *rec = bcf_init();
    while (bcf_read(src, h, rec) == 0)
        EXPECT_EQ(bcf_write(dst, h, rec), 0);
    bcf_destroy(rec);
    bcf_hdr_destroy(h);
    hts_close(src);
    hts_close(dst);
    close(in);
    std::string bytes = contents_of(out);
    close(out);
    return bytes;
}

// Runs read(fd) on the read end of a pipe that a second thread fills with text and then closes.
template <class F> void through_pipe(const std::string &text, F &&read)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread writer([&] {
        write_fully(p[1], text.data(), text.size());
        close(p[1]);
    });
    read(p[0]);
    close(p[0]);  // a reader that stopped early ends the writer with EPIPE
    writer.join();
}

// Collects the first few failures of a long sweep, so that a million cases make one readable report.
struct sweep_report {
    int64_t checked = 0, failed = 0;
    std::string first;
};

inline void sweep_fail(sweep_report *r, const std::string &what)
{
    if (r->failed++ < 10)
        r->first += what + "\n";
}

// Runs check(i, report) for every i in [0, n) on the pool, in chunks, and gathers the chunks'
// reports in order: the long sweeps take a fraction of the time on several cores.
template <class F> sweep_report sweep(int64_t n, F &&check)
{
    const int64_t nb_chunks = 64;
    std::vector<sweep_report> part((size_t)nb_chunks);
    parallel_for(nb_chunks, [&](int64_t c) {
        for (int64_t i = n * c / nb_chunks; i < n * (c + 1) / nb_chunks; i++)
            check(i, &part[(size_t)c]);
    });
    sweep_report all;
    for (const sweep_report &p : part) {
        all.checked += p.checked;
        if (all.failed < 10)
            all.first += p.first;
        all.failed += p.failed;
    }
    return all;
}

inline draws draws_for(uint64_t seed, int64_t i) { return draws{seed * 0x2545f4914f6cdd1du + (uint64_t)i}; }
