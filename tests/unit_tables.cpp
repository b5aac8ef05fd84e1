// Loading both tables in lockstep: which failure is met first, and the line that reports it.
#include "input/tables.h"
#include "input/text_table.h"
#include "unit_helpers.h"

namespace {

// A table as the reader leaves it: nb_words words, the first unreadable one at bad (or -1).
table_text read_as(int64_t nb_words, int64_t bad = -1, int64_t line = 0, int64_t field = 0)
{
    table_text t;
    t.nb_words = nb_words;
    t.bad_word = bad;
    // Position zero goes with bad_word -1, so a line or field given without a bad word is dropped;
    // real positions count from 1.
    t.bad_line = bad >= 0 ? line : 0;
    t.bad_field = bad >= 0 ? field : 0;
    // Storing stops at the unreadable word while counting goes on: read_as(12, 5, 1, 6) has 12
    // words but only cells 0 to 4 stored.
    t.nb_stored = bad >= 0 ? bad : nb_words;
    return t;
}

// Each case comes down to comparing two indices, one per table: its bad word or, failing that, its
// word count, ignored once it reaches the 12 needed cells. The smaller index wins and a tie goes
// to the family-based table. With fam bad at 9 and pop ending after 8 words, pop's missing cell 8
// comes first, so the early end is reported.
TEST(CheckLockstep, FirstFailureInReadingOrder)
{
    // Two rows of six numbers are needed from each table; the family-based cell i is read just
    // before the population-based cell i.
    struct {
        const char *name;
        table_text fam, pop;
        load_fault fault;
        bool in_fam;
        // Line and field go with LOAD_BAD_NUMBER, sample with LOAD_ENDS_EARLY. Samples count from
        // 1 and name the first incomplete row: 7 words at 6 per row give 7 / 6 + 1 = 2, and
        // exactly 6 words also give 2, since row 2 lacks all its numbers.
        int64_t line, field, sample;
    } cases[] = {
        {"both complete", read_as(12), read_as(12), LOAD_OK, false, 0, 0, 0},
        {"surplus numbers unread", read_as(20), read_as(13), LOAD_OK, false, 0, 0, 0},
        {"bad words past the needed cells", read_as(20, 12, 3, 1), read_as(30, 15, 3, 4), LOAD_OK, false, 0, 0, 0},
        {"same cell: family-based first", read_as(12, 5, 1, 6), read_as(12, 5, 2, 1), LOAD_BAD_NUMBER, true, 1, 6, 0},
        {"pop earlier", read_as(12, 5, 1, 6), read_as(12, 4, 1, 5), LOAD_BAD_NUMBER, false, 1, 5, 0},
        {"fam earlier", read_as(12, 4, 2, 2), read_as(12, 5, 1, 6), LOAD_BAD_NUMBER, true, 2, 2, 0},
        {"only pop", read_as(12), read_as(12, 11, 2, 6), LOAD_BAD_NUMBER, false, 2, 6, 0},
        {"fam ends in row 2", read_as(7), read_as(12), LOAD_ENDS_EARLY, true, 0, 0, 2},
        {"fam ends at a row's end", read_as(6), read_as(12), LOAD_ENDS_EARLY, true, 0, 0, 2},
        {"fam empty", read_as(0), read_as(12), LOAD_ENDS_EARLY, true, 0, 0, 1},
        {"pop one short", read_as(12), read_as(11), LOAD_ENDS_EARLY, false, 0, 0, 2},
        {"fam ends where pop is bad", read_as(3), read_as(12, 3, 1, 4), LOAD_ENDS_EARLY, true, 0, 0, 1},
        {"fam bad where pop ends", read_as(12, 3, 1, 4), read_as(3), LOAD_BAD_NUMBER, true, 1, 4, 0},
        {"pop bad before fam ends", read_as(4), read_as(12, 3, 1, 4), LOAD_BAD_NUMBER, false, 1, 4, 0},
        {"pop ends before fam is bad", read_as(12, 9, 2, 4), read_as(8), LOAD_ENDS_EARLY, false, 0, 0, 2},
        {"fam bad past the end of pop", read_as(20, 12, 3, 1), read_as(10), LOAD_ENDS_EARLY, false, 0, 0, 2},
    };
    for (auto &c : cases) {
        load_check lc = check_lockstep(&c.fam, &c.pop, 12, 6);
        EXPECT_EQ(lc.fault, c.fault) << c.name;
        // On success only the fault code is compared; the other members of the result are left
        // unchecked.
        if (c.fault == LOAD_OK)
            continue;
        EXPECT_EQ(lc.in_fam, c.in_fam) << c.name;
        if (c.fault == LOAD_BAD_NUMBER) {
            EXPECT_EQ(lc.line, c.line) << c.name;
            EXPECT_EQ(lc.field, c.field) << c.name;
        } else {
            EXPECT_EQ(lc.sample, c.sample) << c.name;
        }
    }
}

// With no cells needed, neither an empty table nor a bad word at index 0 is a failure. The first
// call also passes zero columns, so the answer must not depend on dividing by the row width.
TEST(CheckLockstep, NothingNeeded)
{
    table_text empty = read_as(0), bad = read_as(3, 0, 1, 1);
    EXPECT_EQ(check_lockstep(&empty, &empty, 0, 0).fault, LOAD_OK);
    EXPECT_EQ(check_lockstep(&bad, &bad, 0, 3).fault, LOAD_OK);
}

// Runs the whole chain on real text: scan_table fills both tables, check_lockstep picks the
// failure and load_message words it.
TEST(CheckLockstep, OnTablesAsTheReaderFindsThem)
{
    struct {
        const char *name;
        std::string fam, pop;
        int64_t needed;
        int32_t nb_cols;
        const char *message;  // empty when loading succeeds
    } cases[] = {
        {"re-wrapped but complete", "0.1 0.2 0.3\n0.4 0.5 0.6\n", "0.1\n0.2 0.3 0.4\n0.5 0.6\n", 6, 3, ""},
        {"bad word in fam", "0.1 0.2 0.3\n0.4 x 0.6\n", "0.1 0.2 0.3\n0.4 0.5 0.6\n", 6, 3,
         "Unreadable number in the family-based table at line 2, field 2. Check your files!\n"},
        {"pop ends before fam's bad word", "0.1 0.2 0.3\n0.4 0.5 x\n", "0.1 0.2 0.3\n0.4\n", 6, 3,
         "The population-based table ends before sample 2 is complete. Check your files!\n"},
        {"fam's bad word where pop ends", "0.1 0.2 0.3\n0.4 0.5 x\n", "0.1 0.2 0.3\n0.4 0.5\n", 6, 3,
         "Unreadable number in the family-based table at line 2, field 3. Check your files!\n"},
        {"bad word in pop with CR", "1 0 0 1\r\n0 0 1 0\r\n", "1 0 0 1\r\n0 0\r1,0 0\r\n", 8, 4,
         "Unreadable number in the population-based table at line 2, field 3. Check your files!\n"},
        {"bad word beyond the needed cells", "1 0 0\n0 1 0\nx\n", "1 0 0\n0 1 0\n", 6, 3, ""},
    };
    for (auto &c : cases) {
        table_text fam, pop;
        int fd = file_with(c.fam);
        scan_table(fd, &fam);
        // The descriptor can go before the check, which works only on what the scan left in the
        // table.
        close(fd);
        fd = file_with(c.pop);
        scan_table(fd, &pop);
        close(fd);
        load_check lc = check_lockstep(&fam, &pop, c.needed, c.nb_cols);
        if (!*c.message) {
            EXPECT_EQ(lc.fault, LOAD_OK) << c.name;
        } else {
            char buf[256];
            EXPECT_NE(lc.fault, LOAD_OK) << c.name;
            EXPECT_STREQ(load_message(&lc, buf, sizeof buf), c.message) << c.name;
        }
        // A failed EXPECT does not leave the loop body, so both tables are released on every pass.
        free_table(&fam);
        free_table(&pop);
    }
}

TEST(LoadMessage, ExactText)
{
    struct {
        // Members are in the order fault, in_fam, line, field, sample. The position 3000000000 is
        // above the 32-bit signed maximum of 2147483647, so it catches any narrowing while
        // formatting.
        load_check c;
        const char *text;
    } cases[] = {
        {{LOAD_BAD_NUMBER, true, 3, 7, 0},
         "Unreadable number in the family-based table at line 3, field 7. Check your files!\n"},
        {{LOAD_BAD_NUMBER, false, 1, 1, 0},
         "Unreadable number in the population-based table at line 1, field 1. Check your files!\n"},
        {{LOAD_BAD_NUMBER, true, 3000000000, 4000000000, 0},
         "Unreadable number in the family-based table at line 3000000000, field 4000000000. Check your files!\n"},
        {{LOAD_ENDS_EARLY, true, 0, 0, 4},
         "The family-based table ends before sample 4 is complete. Check your files!\n"},
        {{LOAD_ENDS_EARLY, false, 0, 0, 1},
         "The population-based table ends before sample 1 is complete. Check your files!\n"},
    };
    for (auto &c : cases) {
        char buf[256];
        // Filling the buffer leaves no stray zero byte in it, so a message written there without
        // its own terminator would not compare equal.
        memset(buf, 'z', sizeof buf);
        const char *got = load_message(&c.c, buf, sizeof buf);
        EXPECT_STREQ(got, c.text);
    }
}

TEST(TableFits, OnlyAShortageOfMemoryBeforeTheNeededCells)
{
    table_text t = read_as(100);
    EXPECT_TRUE(table_fits(&t, 100));
    t.out_of_memory = true;
    t.nb_stored = 40;
    EXPECT_FALSE(table_fits(&t, 100));
    EXPECT_TRUE(table_fits(&t, 40));  // the cells that matter were held
    t.bad_word = 30;  // the load stops at the bad word anyway, with its own message
    // Kept equal to bad_word, as read_as does. The out_of_memory flag is still set, so 30 stored
    // cells out of 100 pass only because of the bad word.
    t.nb_stored = 30;
    EXPECT_TRUE(table_fits(&t, 100));
}

}  // namespace
