// The byte source: plain, gzip and BGZF inputs give the same bytes, from files and pipes, in fills
// of any size; damaged or cut compressed data is an error, never a short read. The fixtures are
// compressed here with libdeflate, block by block for BGZF, as bgzip writes them.
#include <libdeflate.h>

#include <functional>

#include "core/memory.h"
#include "input/source.h"
#include "input/tables.h"
#include "input/text_table.h"
#include "input/words.h"
#include "unit_helpers.h"

namespace {

std::string deflate_raw(const std::string &text, int level)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_deflate_compress_bound(c, text.size()), '\0');
    out.resize(libdeflate_deflate_compress(c, text.data(), text.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

void put_le(std::string *s, uint32_t v, int nb_bytes)
{
    for (int i = 0; i < nb_bytes; i++)
        s->push_back((char)(v >> (8 * i)));
}

uint32_t crc_of(const std::string &text) { return libdeflate_crc32(0, text.data(), text.size()); }

// One gzip member, with the optional header fields that zlib must skip.
std::string gzip_member(const std::string &text, bool with_name = false)
{
    std::string m = {'\x1f', '\x8b', 8, (char)(with_name ? 8 : 0), 0, 0, 0, 0, 0, 3};
    if (with_name)
        m += std::string("fam.prob") + '\0';
    m += deflate_raw(text, 6);
    put_le(&m, crc_of(text), 4);
    put_le(&m, (uint32_t)text.size(), 4);
    return m;
}

// text cut at the given places, each part a member of its own (as `cat a.gz b.gz` makes).
std::string gzip_members(const std::string &text, std::vector<size_t> cuts)
{
    std::string out;
    size_t from = 0;
    cuts.push_back(text.size());
    for (size_t c : cuts) {
        out += gzip_member(text.substr(from, c - from));
        from = c;
    }
    return out;
}

std::string bgzf_block(const std::string &text)
{
    std::string data = deflate_raw(text, 5);
    std::string b = {'\x1f', '\x8b', 8, 4, 0, 0, 0, 0, 0, '\xff', 6, 0, 'B', 'C', 2, 0};
    put_le(&b, (uint32_t)(18 + data.size() + 8 - 1), 2);
    b += data;
    put_le(&b, crc_of(text), 4);
    put_le(&b, (uint32_t)text.size(), 4);
    return b;
}

// BGZF of blocks holding block_text bytes of text each (bgzip uses 65280), with the end-of-file
// block every writer appends, or without it as a cut copy would be.
std::string bgzf(const std::string &text, size_t block_text = 65280, bool eof_block = true)
{
    std::string out;
    for (size_t at = 0; at < text.size(); at += block_text)
        out += bgzf_block(text.substr(at, block_text));
    if (eof_block)
        out += bgzf_block("");
    return out;
}

// A table-like text of about n bytes: numbers, spaces, line feeds.
std::string table_text_of(size_t n, uint64_t seed)
{
    draws d{seed};
    std::string t;
    while (t.size() < n) {
        for (int k = 0; k < 30; k++) {
            int v = d.below(1001);
            t += std::to_string(v / 1000) + "." + std::to_string(1000 + v % 1000).substr(1) + (k == 29 ? "\n" : " ");
        }
    }
    return t;
}

struct read_result {
    std::string bytes;
    bool failed = false, corrupt = false, short_fill = false;
    int err = 0;
};

// Reads a source to its end in fills whose sizes cycle through lens; notes any fill that came back
// short before the end of the data, which the contract forbids.
read_result read_source(int fd, const std::vector<size_t> &lens)
{
    read_result r;
    byte_source s;
    source_open(fd, &s);
    std::vector<char> buf;
    bool ended = false;
    for (size_t i = 0;; i++) {
        size_t len = lens[i % lens.size()];
        buf.resize(len);
        ssize_t n = source_fill(&s, buf.data(), len);
        if (n < 0) {
            r.failed = true;
            r.corrupt = s.corrupt;
            r.err = s.err;
            break;
        }
        if (n == 0)
            break;
        if (ended)
            r.short_fill = true;  // bytes after a short fill
        if ((size_t)n < len)
            ended = true;
        r.bytes.append(buf.data(), (size_t)n);
    }
    source_close(&s);
    return r;
}

const std::vector<size_t> mixed_lens = {1, 5, 100, 4096, 65535, 65536, 65537, 300000, 3u << 20};
const std::vector<size_t> window_lens = {16u << 20};

struct encoding {
    const char *name;
    std::function<std::string(const std::string &)> encode;
};

const std::vector<encoding> encodings = {
    {"plain", [](const std::string &t) { return t; }},
    {"gzip", [](const std::string &t) { return gzip_member(t, true); }},
    {"gzip members", [](const std::string &t) { return gzip_members(t, {0, 10, t.size() / 3, t.size() / 3}); }},
    {"bgzf", [](const std::string &t) { return bgzf(t); }},
    {"bgzf small blocks", [](const std::string &t) { return bgzf(t, 997); }},
    {"bgzf with empty blocks inside",
     [](const std::string &t) { return bgzf(t.substr(0, 5000), 1000) + bgzf(t.substr(5000), 30000); }},
    {"bgzf then a gzip member", [](const std::string &t) { return bgzf(t.substr(0, t.size() / 2), 4000) +
                                                                 gzip_member(t.substr(t.size() / 2)); }},
};

TEST(ByteSource, EveryEncodingGivesTheTextFromFilesAndPipesInFillsOfAnySize)
{
    const std::string text = table_text_of(1500000, 7);
    for (const encoding &e : encodings) {
        std::string stored = e.encode(text);
        for (const auto *lens : {&mixed_lens, &window_lens}) {
            SCOPED_TRACE(std::string(e.name) + (lens == &mixed_lens ? ", mixed fills" : ", window fills"));
            int fd = file_with(stored);
            read_result f = read_source(fd, *lens);
            close(fd);
            EXPECT_FALSE(f.failed) << strerror(f.err);
            EXPECT_FALSE(f.short_fill);
            EXPECT_TRUE(f.bytes == text) << "file: " << f.bytes.size() << " bytes of " << text.size();
            through_pipe(stored, [&](int p) {
                read_result r = read_source(p, *lens);
                EXPECT_FALSE(r.failed) << strerror(r.err);
                EXPECT_FALSE(r.short_fill);
                EXPECT_TRUE(r.bytes == text) << "pipe: " << r.bytes.size() << " bytes of " << text.size();
            });
        }
    }
}

TEST(ByteSource, ShortAndOddInputsAreReadAsTheyAre)
{
    const std::vector<std::string> texts = {"", "x", "\x1f", "\x1f" "abc\n", "\x8b\x1f\n", "maf 0.05\nmethod DUOPICK\n"};
    for (const std::string &t : texts) {
        SCOPED_TRACE("text of " + std::to_string(t.size()) + " bytes");
        int fd = file_with(t);
        EXPECT_EQ(read_source(fd, mixed_lens).bytes, t);
        close(fd);
        through_pipe(t, [&](int p) { EXPECT_EQ(read_source(p, mixed_lens).bytes, t); });
        if (t.empty())
            continue;
        for (std::string stored : {gzip_member(t), bgzf(t)}) {
            fd = file_with(stored);
            EXPECT_EQ(read_source(fd, {1}).bytes, t);
            close(fd);
        }
    }
    // Empty compressed data: a member of nothing, or only the end-of-file block.
    for (std::string stored : {gzip_member(""), bgzf_block("")}) {
        int fd = file_with(stored);
        read_result r = read_source(fd, mixed_lens);
        close(fd);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.bytes, "");
    }
}

TEST(ByteSource, ReadsFromWhereTheDescriptorStands)
{
    // The kind of data is told at the current position, not at the start of the file.
    const std::string text = table_text_of(200000, 3);
    for (const std::string &stored : {text, gzip_member(text), bgzf(text, 5000)}) {
        int fd = file_with("1 2 3\n" + stored);
        lseek(fd, 6, SEEK_SET);
        EXPECT_TRUE(read_source(fd, mixed_lens).bytes == text);
        close(fd);
    }
}

// The first n blocks of BGZF data: a cut at a block boundary, each block's size read from its header.
std::string first_blocks(const std::string &bg, int n)
{
    size_t at = 0;
    for (int i = 0; i < n; i++)
        at += (size_t)((unsigned char)bg[at + 16] | (unsigned char)bg[at + 17] << 8) + 1;
    return bg.substr(0, at);
}

// Damaged compressed data: where the fault lies, and the stored bytes it leaves.
struct damage {
    const char *name;
    std::function<std::string(const std::string &)> apply;
};

std::string flip(std::string s, size_t at)
{
    s[at] = (char)(s[at] ^ 0x10);
    return s;
}

TEST(ByteSource, DamagedOrCutCompressedDataIsAnError)
{
    const std::string text = table_text_of(300000, 11);
    const std::string gz = gzip_member(text), gzs = gzip_members(text, {100000}), bg = bgzf(text, 20000);
    const size_t last_bg_block = bg.size() - 28;  // the data block before the end-of-file block
    const std::vector<damage> cases = {
        {"gzip, a byte of the deflate data flipped", [&](const std::string &) { return flip(gz, gz.size() / 2); }},
        {"gzip, CRC flipped", [&](const std::string &) { return flip(gz, gz.size() - 6); }},
        {"gzip, length flipped", [&](const std::string &) { return flip(gz, gz.size() - 2); }},
        {"gzip, header only", [&](const std::string &) { return gz.substr(0, 10); }},
        {"gzip, magic only", [&](const std::string &) { return gz.substr(0, 2); }},
        {"gzip, cut in the data", [&](const std::string &) { return gz.substr(0, gz.size() / 2); }},
        {"gzip, cut in the trailer", [&](const std::string &) { return gz.substr(0, gz.size() - 3); }},
        {"gzip, second member cut", [&](const std::string &) { return gzs.substr(0, gzs.size() - 100); }},
        {"gzip, bytes after the last member", [&](const std::string &) { return gz + "1 2 3\n"; }},
        {"gzip, one stray byte after it", [&](const std::string &) { return gz + "\x1f"; }},
        {"bgzf, a byte of a block's data flipped", [&](const std::string &) { return flip(bg, bg.size() / 2); }},
        {"bgzf, CRC of the last block flipped", [&](const std::string &) { return flip(bg, last_bg_block - 8); }},
        {"bgzf, text size of the last block flipped",
         [&](const std::string &) { return flip(bg, last_bg_block - 4); }},
        {"bgzf, text size beyond 64 KiB", [&](const std::string &) {
             std::string s = bg;
             s[last_bg_block - 2] = 1;
             return s;
         }},
        {"bgzf, block size flipped", [&](const std::string &) { return flip(bg, 16); }},
        {"bgzf, cut inside a block", [&](const std::string &) { return bg.substr(0, bg.size() / 2); }},
        {"bgzf, cut inside a header", [&](const std::string &) { return bg.substr(0, last_bg_block + 14); }},
        {"bgzf, garbage after the end block", [&](const std::string &) { return bg + "garbage"; }},
        // A cut between blocks leaves whole blocks: only the missing end-of-file block tells.
        {"bgzf, without its end-of-file block", [&](const std::string &) { return bg.substr(0, last_bg_block); }},
        {"bgzf, cut between two blocks", [&](const std::string &) { return first_blocks(bg, 5); }},
        {"bgzf, cut after the first end-of-file block of two files",
         [&](const std::string &) { return bg + first_blocks(bg, 3); }},
    };
    for (const damage &c : cases) {
        std::string stored = c.apply(text);
        for (const auto *lens : {&mixed_lens, &window_lens}) {
            SCOPED_TRACE(c.name);
            int fd = file_with(stored);
            read_result r = read_source(fd, *lens);
            close(fd);
            EXPECT_TRUE(r.failed && r.corrupt) << "read " << r.bytes.size() << " bytes";
            EXPECT_EQ(r.err, EIO);
            EXPECT_LE(r.bytes.size(), text.size());
            through_pipe(stored, [&](int p) {
                read_result q = read_source(p, *lens);
                EXPECT_TRUE(q.failed && q.corrupt) << "pipe: read " << q.bytes.size() << " bytes";
            });
        }
    }
}

TEST(ByteSource, TheReadersReportDamagedData)
{
    const std::string bad_table = bgzf("0.1 0.2 0.7\n0.3 0.3 0.4\n").substr(0, 30);
    int fd = file_with(bad_table);
    table_text t;
    scan_table(fd, &t);
    close(fd);
    EXPECT_EQ(t.read_errno, EIO);
    EXPECT_TRUE(t.corrupt);
    free_table(&t);

    fd = file_with(flip(gzip_member("rs1 0.9\nrs2 0.8\n"), 12));
    rsqr_text r;
    scan_rsqr(fd, 2, &r);
    close(fd);
    EXPECT_EQ(r.read_errno, EIO);
    EXPECT_TRUE(r.corrupt);

    // The parameter reader stops after four words, yet a cut in the member still shows.
    std::string params = gzip_member("maf 0.05\nmethod DUOPICK\n");
    fd = file_with(params.substr(0, params.size() - 1));
    params_text p;
    read_params(fd, &p);
    close(fd);
    EXPECT_EQ(p.read_errno, EIO);
    EXPECT_TRUE(p.corrupt);
}

TEST(ByteSource, CompressedTablesScanLikeTheirText)
{
    // A bad word past several BGZF blocks: same place, same numbers as from the text itself. The
    // last line has no line feed: counted as a line from the compressed data too.
    std::string text = table_text_of(400000, 5) + "0.5 0.25";
    size_t at = text.find('\n', 250000) + 1;
    text.insert(text.find(' ', at) + 1, "x.5 ");
    table_text plain;
    int fd = file_with(text);
    scan_table(fd, &plain);
    close(fd);
    EXPECT_TRUE(plain.shape.open_last_line);
    for (bool blocks : {true, false}) {
        SCOPED_TRACE(blocks ? "BGZF" : "gzip");
        table_text packed;
        fd = file_with(blocks ? bgzf(text, 3000) : gzip_member(text));
        scan_table(fd, &packed);
        close(fd);
        EXPECT_EQ(packed.read_errno, 0);
        EXPECT_EQ(packed.shape.nb_lf, plain.shape.nb_lf);
        EXPECT_EQ(packed.shape.open_last_line, plain.shape.open_last_line);
        EXPECT_EQ(packed.shape.nb_fields_first, plain.shape.nb_fields_first);
        EXPECT_EQ(packed.nb_words, plain.nb_words);
        EXPECT_EQ(packed.nb_stored, plain.nb_stored);
        EXPECT_GT(plain.bad_line, 1);
        EXPECT_EQ(packed.bad_word, plain.bad_word);
        EXPECT_EQ(packed.bad_line, plain.bad_line);
        EXPECT_EQ(packed.bad_field, plain.bad_field);
        ASSERT_GT(plain.nb_stored, 0);
        EXPECT_EQ(memcmp(packed.cells, plain.cells, (size_t)plain.nb_stored * sizeof(float)), 0);
        free_table(&packed);
    }
    free_table(&plain);
}

// Reading a table takes its window, its compressed read-ahead and its cells from the run's memory
// account, and gives all of it back: a process that reads table after table never runs dry.
TEST(ByteSource, ReadingATableGivesItsMemoryBack)
{
    const std::string text = table_text_of(3000000, 11);
    for (const encoding &e : encodings) {
        SCOPED_TRACE(e.name);
        std::string stored = e.encode(text);
        scan_release_window();  // a window that a test before this one left kept
        int64_t before = memory_left();
        int fd = file_with(stored);
        table_text t;
        scan_table(fd, &t);
        close(fd);
        EXPECT_EQ(t.read_errno, 0);
        // The window is kept for the next table, counted; a plain file is read in place, without one.
        bool plain = std::string(e.name) == "plain";
        int64_t window = plain ? 0 : 2 << 20;
        EXPECT_LE(memory_left(), before - (int64_t)t.cells_accounted - window) << "window and cells counted";
        // Read where it lies: no window kept and the mapping given back, the cells alone counted.
        if (plain) {
            EXPECT_EQ(memory_left(), before - (int64_t)t.cells_accounted) << "a plain file read in place";
        }
        free_table(&t);
        scan_release_window();
        EXPECT_EQ(memory_left(), before);
        through_pipe(stored, [&](int p) { scan_table(p, &t); });
        EXPECT_LE(memory_left(), before - (int64_t)t.cells_accounted - (2 << 20)) << "pipe: window and cells counted";
        free_table(&t);
        scan_release_window();
        EXPECT_EQ(memory_left(), before) << "pipe";
    }
}

// A file that another program truncates while it is mapped loses the pages it was read from: the
// run stops with its read error and status 1, before any output is written, not with SIGBUS.
TEST(ByteSourceDeathTest, AMappedFileTruncatedUnderTheReadingStopsTheRun)
{
    // Forked as it stands, so that the child writes its console into the file opened here.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string text = std::string(3 << 20, '7') + "\n";
    char console[] = "/tmp/duopick_vanished_XXXXXX";
    int out = mkstemp(console);
    ASSERT_GE(out, 0);
    const char line[] = "Error reading the family-based table. Check your files!";
    EXPECT_EXIT(
        {
            dup2(out, 1);
            int fd = file_with(text);
            byte_source src;
            source_open(fd, &src);
            mapped_text m;
            if (!source_map(&src, 256, 8u << 20, &m))
                _exit(3);
            source_on_vanished(line);
            if (ftruncate(fd, 0) != 0)
                _exit(4);
            volatile char c = m.text[2 << 20];  // a page the file no longer has
            (void)c;
            _exit(0);
        },
        testing::ExitedWithCode(1), "");
    std::string said(256, '\0');
    said.resize((size_t)std::max<ssize_t>(0, pread(out, said.data(), said.size(), 0)));
    close(out);
    unlink(console);
    EXPECT_EQ(said, std::string(line) + "\n");
}

}  // namespace
