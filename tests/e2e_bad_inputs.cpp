// End-to-end runs on damaged and hostile inputs: empty and blank files, binary bytes, giant words
// and lines, every odd number spelling in every place a number is read, Windows line ends, cut
// tables, paths that are not files, permissions, one file given twice, outputs that cannot be made
// or would overwrite an input, and limits on memory and counts. Whatever it is given, the run ends
// with status 0 and correct files, or status 1 and one of the tool's messages, and every input is
// left as it was (the runner checks that last point on every case).
#include "e2e_runner.h"

namespace {

using namespace e2e_run;
using namespace std::string_literals;  // for texts that hold NUL bytes

const std::string fam_line_2_3 = fam_rows[1] + "\n" + fam_rows[2] + "\n";

// A first line of a million fields over 100,000 lines of one SNP: the tables would need
// 100,001 x 1,000,000 cells, and hold 1,300,000 numbers.
std::string million_fields() { return repeat("0 ", 1000000) + "\n" + repeat("0 0 1\n", 100000); }

// The first line ends in CR LF, the later ones in a blank and CR LF.
std::string crlf_blank_after_first(const std::vector<std::string> &rows)
{
    return rows[0] + "\r\n" + join({rows[1], rows[2]}, " \r\n");
}

std::vector<e2e_case> plain_cases()
{
    return {
        // Empty files, each input in turn
        {.name = "family_table_empty",
         .fam = {text, ""}, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
         .status = 1, .out = report(0, 0, 3, 9) + inconsistent(0, 0, 3, 9), .prob = "", .dose = ""},
        {.name = "population_table_empty",
         .fam = base_fam, .pop = {text, ""}, .rsqr = base_rsqr, .params = thresh,
         .status = 1, .out = report(3, 9, 0, 0) + inconsistent(3, 9, 0, 0), .prob = "", .dose = ""},
        {.name = "rsqr_file_empty",
         .fam = base_fam, .pop = base_pop, .rsqr = {text, ""}, .params = certainty,
         .status = 1, .out = base_report + certainty_echo + rsqr_count, .prob = "", .dose = ""},
        {.name = "parameter_file_empty",
         .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, ""},
         .status = 1, .out = base_report + bad_threshold, .prob = "", .dose = ""},
        // No sample and no SNP: nothing to merge, nothing wrong.
        {.name = "both_tables_empty",
         .fam = {text, ""}, .pop = {text, ""}, .rsqr = base_rsqr, .params = thresh,
         .status = 0, .out = report(0, 0, 0, 0) + thresh_echo, .prob = "", .dose = ""},

        // Whitespace only
        {.name = "family_table_whitespace_only",
         .fam = {text, " \t \n\n  \n"}, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
         .status = 1, .out = report(3, 0, 3, 9) + inconsistent(3, 0, 3, 9), .prob = "", .dose = ""},
        // Three samples of no SNP: one empty line each.
        {.name = "both_tables_whitespace_only",
         .fam = {text, "\t \n \n\n"}, .pop = {text, " \n\t\n\n"}, .rsqr = base_rsqr, .params = thresh,
         .status = 0, .out = report(3, 0, 3, 0) + thresh_echo, .prob = "\n\n\n", .dose = "\n\n\n"},
        // Three lines, as many as SNPs, but no pair at all: SNP 1's value is the first missing one.
        {.name = "rsqr_file_whitespace_only",
         .fam = base_fam, .pop = base_pop, .rsqr = {text, " \n\t\n \n"}, .params = certainty,
         .status = 1, .out = base_report + certainty_echo + rsqr_ends_before(1), .prob = "", .dose = ""},
        {.name = "parameter_file_whitespace_only",
         .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, " \n\t\r\n"},
         .status = 1, .out = base_report + bad_threshold, .prob = "", .dose = ""},

        // Binary bytes. A word is a number only when all of it is: a NUL does not end it.
        {.name = "nul_inside_a_family_word",
         .fam = {text, fam_rows[0] + "\n0.1 0.8 0.1 0 0.1\0 0.9 0.2 0.6 0.2\n"s + fam_rows[2] + "\n"},
         .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
         .status = 1,
         .out = base_report + thresh_echo +
                "Unreadable number in the family-based table at line 2, field 5. Check your files!\n",
         .prob = "", .dose = ""},
        {.name = "binary_word_in_population_table",
         .fam = base_fam,
         .pop = {text, pop_rows[0] + "\n0.25 0.5 0.25 \xff\xfe\x80 0 1 99 99 99\n" + pop_rows[2] + "\n"},
         .rsqr = base_rsqr, .params = thresh,
         .status = 1,
         .out = base_report + thresh_echo +
                "Unreadable number in the population-based table at line 2, field 4. Check your files!\n",
         .prob = "", .dose = ""},
        // A UTF-8 byte order mark, as some editors write: it sticks to the first number.
        {.name = "byte_order_mark_before_the_family_table",
         .fam = {text, "\xef\xbb\xbf" + fam_text}, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
         .status = 1,
         .out = base_report + thresh_echo +
                "Unreadable number in the family-based table at line 1, field 1. Check your files!\n",
         .prob = "", .dose = ""},
        // The head of an executable given as the parameter file.
        {.name = "binary_parameter_file",
         .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr,
         .params = {text, "\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0\x01\0\0\0 \x10\0\0\0\0\0\0@\0" "8\0\r\0@\0\x1f\0"s},
         .status = 1, .out = base_report + bad_threshold, .prob = "", .dose = ""},
        {.name = "nul_after_the_threshold",
         .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05\0\nmethod DUOPICK_thresh\n"s},
         .status = 1, .out = base_report + bad_threshold, .prob = "", .dose = ""},
        // "DUOPICK_thresh" and a NUL is another word: echoed as it is, and refused.
        {.name = "nul_after_the_method_word",
         .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05\nmethod DUOPICK_thresh\0\n"s},
         .status = 1, .out = base_report + echo("DUOPICK_thresh\0"s, "0.050") + unknown_method, .prob = "", .dose = ""},

        // Words of several megabytes
        // SNP 2's p2 of sample 1 written as 5 MB of zeros and a one: it reads as 1, as strtof reads it.
        {.name = "five_megabyte_number_in_family_table",
         .fam = {text, "0.2 0.5 0.3 0 0 " + std::string(5u << 20, '0') + "1 0.1 0.2 0.7\n" + fam_line_2_3},
         .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
         .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
        {.name = "five_megabyte_letter_word_in_population_table",
         .fam = base_fam,
         .pop = {text, pop_rows[0] + "\n0.25 0.5 0.25 " + std::string(5u << 20, 'x') + " 0 1 99 99 99\n" + pop_rows[2] + "\n"},
         .rsqr = base_rsqr, .params = thresh,
         .status = 1,
         .out = base_report + thresh_echo +
                "Unreadable number in the population-based table at line 2, field 4. Check your files!\n",
         .prob = "", .dose = ""},
        {.name = "five_megabyte_label_in_parameter_file",
         .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr,
         .params = {text, std::string(5u << 20, 'm') + " 0.05\nmethod DUOPICK\n"},
         .status = 0, .out = base_report + certainty_echo, .prob = certainty_prob, .dose = certainty_dose},

        // The shape comes from the first line alone; the shortfall is found when loading, at once,
        // without making room for the cells the shape promises.
        {.name = "million_field_first_line_over_short_lines",
         .fam = {text, million_fields()}, .pop = {text, million_fields()}, .rsqr = base_rsqr, .params = thresh,
         .status = 1,
         .out = report(100001, 1000000, 100001, 1000000) + thresh_echo +
                "The family-based table ends before sample 2 is complete. Check your files!\n",
         .prob = "", .dose = ""},

        // Windows line ends: a blank before the CR of a later line, or anywhere in the R-square and
        // parameter files, changes nothing.
        {.name = "crlf_with_blanks_before_cr_after_the_first_line",
         .fam = {text, crlf_blank_after_first(fam_rows)}, .pop = {text, crlf_blank_after_first(pop_rows)},
         .rsqr = {text, "rs1 0.9 \r\nrs2 0.5 \r\nrs3 0.8 \r\n"}, .params = {text, "maf 0.05 \r\nmethod DUOPICK \r\n"},
         .status = 0, .out = base_report + certainty_echo, .prob = certainty_prob, .dose = certainty_dose},

        // Tables that end mid-sample
        {.name = "family_table_ends_after_its_first_line",
         .fam = {text, fam_rows[0] + "\n\n\n"}, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
         .status = 1,
         .out = base_report + thresh_echo +
                "The family-based table ends before sample 2 is complete. Check your files!\n",
         .prob = "", .dose = ""},
        // 22 numbers: the last sample stops after the first number of its second SNP.
        {.name = "population_table_ends_inside_an_entry",
         .fam = base_fam, .pop = {text, pop_rows[0] + "\n" + pop_rows[1] + "\n0.6 0.3 0.1 0.1\n"},
         .rsqr = base_rsqr, .params = certainty,
         .status = 1,
         .out = base_report + certainty_echo +
                "The population-based table ends before sample 3 is complete. Check your files!\n",
         .prob = "", .dose = ""},

        // Paths that are directories
        {.name = "population_table_is_a_directory",
         .fam = base_fam, .pop = {dir, ""}, .rsqr = base_rsqr, .params = thresh,
         .status = 1, .out = "Error BEAGLE Input File\n\n", .prob = "", .dose = ""},
        {.name = "rsqr_file_is_a_directory",
         .fam = base_fam, .pop = base_pop, .rsqr = {dir, ""}, .params = certainty,
         .status = 1, .out = "Error R-square Input File\n\n", .prob = "", .dose = ""},
        {.name = "out_prob_is_a_directory",
         .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
         .extra = {{"results", {dir, ""}}},
         .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@results", "@out.dose"},
         .status = 1, .out = "Error opening OutProb file\n\n", .prob = absent, .dose = ""},

        // Permissions (as root, run as an unprivileged user)
        {.name = "family_table_unreadable",
         .fam = {unreadable, fam_text}, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
         .status = 1, .out = "Error KINX Input File\n\n", .prob = "", .dose = ""},
        {.name = "parameter_file_unreadable",
         .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {unreadable, thresh_params},
         .status = 1, .out = "Error Parameters Input File\n\n", .prob = "", .dose = ""},
        {.name = "outputs_in_a_read_only_folder",
         .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
         .extra = {{"locked", {readonly_dir, ""}}},
         .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@locked/out.prob", "@locked/out.dose"},
         .status = 1, .out = "Error opening OutProb file\n\nError opening OutDose file\n\n", .prob = absent, .dose = absent},

        // The family-based table given for both: each entry is merged with itself, so the outputs are
        // that table, oriented (SNP 1's frequency 0.5833 swaps it) and with sample 3's SNP 3 missing.
        {.name = "same_file_for_both_tables",
         .fam = base_fam, .pop = {none, ""}, .rsqr = base_rsqr, .params = thresh,
         .args = {"@fam.prob", "@fam.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose"},
         .status = 0, .out = base_report + thresh_echo,
         .prob = "0.300 0.500 0.200 0.000 0.000 1.000 0.100 0.200 0.700 \n"
                 "0.100 0.800 0.100 0.000 0.100 0.900 0.200 0.600 0.200 \n"
                 "0.100 0.200 0.700 0.000 0.000 1.000 99 99 99 \n",
         .dose = "1.100 0.000 0.400 \n"
                 "1.000 0.100 1.000 \n"
                 "0.400 0.000 99 \n"},

        // Outputs that would overwrite an input
        {.name = "out_dose_names_the_parameter_file",
         .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
         .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@params.txt"},
         .status = 1, .out = refused, .prob = absent, .dose = absent},
        {.name = "out_prob_is_a_link_to_the_population_table",
         .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
         .extra = {{"merged.prob", {symlink_to, "pop.prob"}}},
         .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@merged.prob", "@out.dose"},
         .status = 1, .out = refused, .prob = absent, .dose = absent},
    };
}

// ---------------------------------------------------------------------------------------------
// Odd number spellings in every place a number is read: nan, -nan, inf, -inf, infinity,
// hexadecimal 0x1p-2, out of range 1e50 (inf) and 1e-50 (0), and -0. Each case is one sample of
// one SNP. Expected outputs worked out from the rules (and checked with exact arithmetic):
// - in a table, the other table's entry is missing, so the odd entry is always written, after
//   orientation: an infinite frequency (inf in p0 or p1) swaps p0 and p2; a NaN one swaps nothing,
//   and a NaN p0 is not the missing marker. Entries are written in the family-based coding, and
//   the missing family-based entry swaps nothing, so a population-based entry comes out as read. The family-based side is written by the threshold
//   method (3 decimals) from "0.1 0.2 0.7", the population-based side by the certainty method
//   (4 decimals) from "0.2 0.3 0.5".
// - the R-square value: certainty method, family-based "0.2 0.5 0.3" (score 0.0467) against
//   population-based "0.2 0.2 0.6" (0.1067), frequency 0.45 at most maf 0.5, so the R-square
//   weighs the population side: 1 would pick it, 0.25 does not; NaN loses, inf wins.
// - the threshold, same entries: the threshold method prefers the population side when 0.45 is
//   above maf; the certainty method (R-square 0.25) discounts it when maf is at least 0.45.

enum odd_place { fam_p0, fam_p1, fam_p2, pop_p0, pop_p1, pop_p2, rsqr_value, maf_thresh, maf_certainty };

struct odd_case {
    odd_place place;
    const char *name;  // of the spelling
    const char *word;
    const char *prob, *dose;
    const char *maf_echo = nullptr;  // for the threshold places
};

const char *place_names[] = {"fam_p0", "fam_p1", "fam_p2", "pop_p0", "pop_p1", "pop_p2",
                             "rsqr", "maf_thresh", "maf_certainty"};

// The population-based and family-based entries written by the R-square and threshold places.
#define POP4 "0.2000 0.2000 0.6000 \n", "0.6000 \n"
#define FAM4 "0.2000 0.5000 0.3000 \n", "0.9000 \n"
#define POP3 "0.200 0.200 0.600 \n", "0.600 \n"
#define FAM3 "0.200 0.500 0.300 \n", "0.900 \n"

const odd_case odd_cases[] = {
    {fam_p0, "nan", "nan", "nan 0.200 0.700 \n", "nan \n"},
    {fam_p0, "minus_nan", "-nan", "-nan 0.200 0.700 \n", "-nan \n"},
    {fam_p0, "inf", "inf", "0.700 0.200 inf \n", "1.600 \n"},
    {fam_p0, "minus_inf", "-inf", "-inf 0.200 0.700 \n", "-inf \n"},
    {fam_p0, "infinity", "infinity", "0.700 0.200 inf \n", "1.600 \n"},
    {fam_p0, "hex", "0x1p-2", "0.250 0.200 0.700 \n", "0.700 \n"},
    {fam_p0, "huge", "1e50", "0.700 0.200 inf \n", "1.600 \n"},
    {fam_p0, "tiny", "1e-50", "0.000 0.200 0.700 \n", "0.200 \n"},
    {fam_p0, "minus_zero", "-0", "-0.000 0.200 0.700 \n", "0.200 \n"},
    {fam_p1, "nan", "nan", "0.100 nan 0.700 \n", "nan \n"},
    {fam_p1, "minus_nan", "-nan", "0.100 -nan 0.700 \n", "-nan \n"},
    {fam_p1, "inf", "inf", "0.700 inf 0.100 \n", "inf \n"},
    {fam_p1, "minus_inf", "-inf", "0.100 -inf 0.700 \n", "-inf \n"},
    {fam_p1, "infinity", "infinity", "0.700 inf 0.100 \n", "inf \n"},
    {fam_p1, "hex", "0x1p-2", "0.100 0.250 0.700 \n", "0.450 \n"},
    {fam_p1, "huge", "1e50", "0.700 inf 0.100 \n", "inf \n"},
    {fam_p1, "tiny", "1e-50", "0.100 0.000 0.700 \n", "0.200 \n"},
    {fam_p1, "minus_zero", "-0", "0.100 -0.000 0.700 \n", "0.200 \n"},
    {fam_p2, "nan", "nan", "0.100 0.200 nan \n", "0.400 \n"},
    {fam_p2, "minus_nan", "-nan", "0.100 0.200 -nan \n", "0.400 \n"},
    {fam_p2, "inf", "inf", "0.100 0.200 inf \n", "0.400 \n"},
    {fam_p2, "minus_inf", "-inf", "0.100 0.200 -inf \n", "0.400 \n"},
    {fam_p2, "infinity", "infinity", "0.100 0.200 inf \n", "0.400 \n"},
    {fam_p2, "hex", "0x1p-2", "0.100 0.200 0.250 \n", "0.400 \n"},
    {fam_p2, "huge", "1e50", "0.100 0.200 inf \n", "0.400 \n"},
    {fam_p2, "tiny", "1e-50", "0.100 0.200 0.000 \n", "0.400 \n"},
    {fam_p2, "minus_zero", "-0", "0.100 0.200 -0.000 \n", "0.400 \n"},
    {pop_p0, "nan", "nan", "nan 0.3000 0.5000 \n", "nan \n"},
    {pop_p0, "minus_nan", "-nan", "-nan 0.3000 0.5000 \n", "-nan \n"},
    {pop_p0, "inf", "inf", "inf 0.3000 0.5000 \n", "inf \n"},
    {pop_p0, "minus_inf", "-inf", "-inf 0.3000 0.5000 \n", "-inf \n"},
    {pop_p0, "infinity", "infinity", "inf 0.3000 0.5000 \n", "inf \n"},
    {pop_p0, "hex", "0x1p-2", "0.2500 0.3000 0.5000 \n", "0.8000 \n"},
    {pop_p0, "huge", "1e50", "inf 0.3000 0.5000 \n", "inf \n"},
    {pop_p0, "tiny", "1e-50", "0.0000 0.3000 0.5000 \n", "0.3000 \n"},
    {pop_p0, "minus_zero", "-0", "-0.0000 0.3000 0.5000 \n", "0.3000 \n"},
    {pop_p1, "nan", "nan", "0.2000 nan 0.5000 \n", "nan \n"},
    {pop_p1, "minus_nan", "-nan", "0.2000 -nan 0.5000 \n", "-nan \n"},
    {pop_p1, "inf", "inf", "0.2000 inf 0.5000 \n", "inf \n"},
    {pop_p1, "minus_inf", "-inf", "0.2000 -inf 0.5000 \n", "-inf \n"},
    {pop_p1, "infinity", "infinity", "0.2000 inf 0.5000 \n", "inf \n"},
    {pop_p1, "hex", "0x1p-2", "0.2000 0.2500 0.5000 \n", "0.6500 \n"},
    {pop_p1, "huge", "1e50", "0.2000 inf 0.5000 \n", "inf \n"},
    {pop_p1, "tiny", "1e-50", "0.2000 0.0000 0.5000 \n", "0.4000 \n"},
    {pop_p1, "minus_zero", "-0", "0.2000 -0.0000 0.5000 \n", "0.4000 \n"},
    {pop_p2, "nan", "nan", "0.2000 0.3000 nan \n", "0.7000 \n"},
    {pop_p2, "minus_nan", "-nan", "0.2000 0.3000 -nan \n", "0.7000 \n"},
    {pop_p2, "inf", "inf", "0.2000 0.3000 inf \n", "0.7000 \n"},
    {pop_p2, "minus_inf", "-inf", "0.2000 0.3000 -inf \n", "0.7000 \n"},
    {pop_p2, "infinity", "infinity", "0.2000 0.3000 inf \n", "0.7000 \n"},
    {pop_p2, "hex", "0x1p-2", "0.2000 0.3000 0.2500 \n", "0.7000 \n"},
    {pop_p2, "huge", "1e50", "0.2000 0.3000 inf \n", "0.7000 \n"},
    {pop_p2, "tiny", "1e-50", "0.2000 0.3000 0.0000 \n", "0.7000 \n"},
    {pop_p2, "minus_zero", "-0", "0.2000 0.3000 -0.0000 \n", "0.7000 \n"},
    {rsqr_value, "nan", "nan", FAM4},
    {rsqr_value, "minus_nan", "-nan", FAM4},
    {rsqr_value, "inf", "inf", POP4},
    {rsqr_value, "minus_inf", "-inf", FAM4},
    {rsqr_value, "infinity", "infinity", POP4},
    {rsqr_value, "hex", "0x1p-2", FAM4},
    {rsqr_value, "huge", "1e50", POP4},
    {rsqr_value, "tiny", "1e-50", FAM4},
    {rsqr_value, "minus_zero", "-0", FAM4},
    {maf_thresh, "nan", "nan", FAM3, "nan"},
    {maf_thresh, "minus_nan", "-nan", FAM3, "-nan"},
    {maf_thresh, "inf", "inf", FAM3, "inf"},
    {maf_thresh, "minus_inf", "-inf", POP3, "-inf"},
    {maf_thresh, "infinity", "infinity", FAM3, "inf"},
    {maf_thresh, "hex", "0x1p-2", POP3, "0.250"},
    {maf_thresh, "huge", "1e50", FAM3, "inf"},
    {maf_thresh, "tiny", "1e-50", POP3, "0.000"},
    {maf_thresh, "minus_zero", "-0", POP3, "-0.000"},
    {maf_certainty, "nan", "nan", POP4, "nan"},
    {maf_certainty, "minus_nan", "-nan", POP4, "-nan"},
    {maf_certainty, "inf", "inf", FAM4, "inf"},
    {maf_certainty, "minus_inf", "-inf", POP4, "-inf"},
    {maf_certainty, "infinity", "infinity", FAM4, "inf"},
    {maf_certainty, "hex", "0x1p-2", POP4, "0.250"},
    {maf_certainty, "huge", "1e50", FAM4, "inf"},
    {maf_certainty, "tiny", "1e-50", POP4, "0.000"},
    {maf_certainty, "minus_zero", "-0", POP4, "-0.000"},
};

#undef POP4
#undef FAM4
#undef POP3
#undef FAM3

// The triple with its number k spelt as word.
std::string with_word(std::vector<std::string> triple, int k, const char *word)
{
    triple[(size_t)k] = word;
    return triple[0] + " " + triple[1] + " " + triple[2] + "\n";
}

e2e_case odd_number_run(const odd_case &o)
{
    input fam, pop, rsqr = {text, "rs1 0.9\n"}, params;
    std::string out;
    if (o.place <= fam_p2) {
        fam = {text, with_word({"0.1", "0.2", "0.7"}, o.place - fam_p0, o.word)};
        pop = {text, "99 99 99\n"};
        params = thresh;
        out = report(1, 3, 1, 3) + thresh_echo;
    } else if (o.place <= pop_p2) {
        fam = {text, "99 99 99\n"};
        pop = {text, with_word({"0.2", "0.3", "0.5"}, o.place - pop_p0, o.word)};
        params = certainty;
        out = report(1, 3, 1, 3) + certainty_echo;
    } else {
        fam = {text, "0.2 0.5 0.3\n"};
        pop = {text, "0.2 0.2 0.6\n"};
        if (o.place == rsqr_value) {
            rsqr = {text, std::string("rs1 ") + o.word + "\n"};
            params = {text, "maf 0.5\nmethod DUOPICK\n"};
            out = report(1, 3, 1, 3) + echo("DUOPICK", "0.500");
        } else {
            const char *method = o.place == maf_thresh ? "DUOPICK_thresh" : "DUOPICK";
            rsqr = {text, "rs1 0.25\n"};
            params = {text, std::string("maf ") + o.word + "\nmethod " + method + "\n"};
            out = report(1, 3, 1, 3) + echo(method, o.maf_echo);
        }
    }
    return {.name = std::string(place_names[o.place]) + "_" + o.name, .fam = fam, .pop = pop, .rsqr = rsqr,
            .params = params, .status = 0, .out = out, .prob = o.prob, .dose = o.dose};
}

std::vector<e2e_case> all_cases()
{
    std::vector<e2e_case> all = plain_cases();
    for (const odd_case &o : odd_cases)
        all.push_back(odd_number_run(o));
    return all;
}

struct bad_input : testing::TestWithParam<e2e_case> {};

TEST_P(bad_input, run) { run_case(GetParam()); }

// Where the run streams, its blocks' borders fall between SNPs of the small studies: blocks of 2 SNPs
// leave the same.
TEST_P(bad_input, in_blocks_of_two) { run_case(GetParam(), 2); }

INSTANTIATE_TEST_SUITE_P(bad_inputs, bad_input, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<e2e_case> &p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// Limits. These inputs are large, so they are made only when their test runs.

// Each table needs 4000 x 6000 cells, 96 MB, and both together as much as the tool's whole address
// space may hold: the run must stop with the memory message after the report, before any output
// is written, and not be killed. Two CPUs keep the tool's own needs (thread stacks, reading
// windows) the same on every machine.
TEST(bad_input_limits, tables_beyond_the_address_space_limit)
{
    input table = {text, repeat("0 ", 6000) + "\n", 4000};
    run_case({.name = "tables_beyond_the_address_space_limit", .fam = table, .pop = table, .rsqr = base_rsqr,
              .params = thresh, .cpus = 2, .address_space = 192ll << 20, .status = 1,
              .out = report(4000, 6000, 4000, 6000) + no_memory, .prob = "", .dose = ""});
}

// A file of NUL bytes, as a writer that died after reserving its space leaves: one word of 20 MB
// on one line. Holding that word takes more than the tool may have, and must stop the run with the
// memory message like any other table too large, not abort it.
// 40 MiB holds the process and a 16 MiB reading window but not one widened for the 20 MiB word.
TEST(bad_input_limits, one_word_beyond_the_address_space_limit)
{
    input nul_word = {text, std::string(20u << 20, '\0') + "\n"};
    run_case({.name = "one_word_beyond_the_address_space_limit", .fam = nul_word, .pop = nul_word,
              .rsqr = base_rsqr, .params = thresh, .cpus = 2, .address_space = 40ll << 20, .status = 1,
              .out = report(1, 1, 1, 1) + no_memory, .prob = "", .dose = ""});
}

// 2^31 line feeds through a pipe, one more than a 32-bit count holds: stopped before the report,
// never wrapped into a negative count.
TEST(bad_input_limits, family_table_over_2147483647_lines)
{
    input line_feeds = {fifo, std::string(1u << 20, '\n'), 2048};
    run_case({.name = "family_table_over_2147483647_lines", .fam = line_feeds,
              .pop = base_pop, .rsqr = base_rsqr, .params = thresh, .status = 1,
              .out = "The family-based table has over 2147483647 lines or fields. Check your files!\n", .prob = "",
              .dose = ""});
}

}  // namespace
