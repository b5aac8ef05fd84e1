// End-to-end runs of the DUOPICK binary. One table of cases: each gives the four inputs (text,
// or no file, a directory, a FIFO), the command line, and everything the run must leave behind
// (see e2e_runner.h). The table of damaged and hostile inputs is in e2e_bad_inputs.cpp.
#include <cctype>

#include "e2e_runner.h"
#include "shared_helpers.h"

namespace {

using namespace e2e_run;

// Ten SNPs and one surplus column per line.
const std::string fam_31 = repeat("0.1 0.2 0.7 ", 10) + "7\n" + repeat("0.1 0.2 0.7 ", 10) + "7\n";
const std::string pop_31 = repeat("0.2 0.3 0.5 ", 10) + "8\n" + repeat("0.3 0.3 0.4 ", 10) + "8\n";

// One allele coding per SNP: 4 samples, 3 SNPs, where each source is oriented on its own
// frequencies (missing entries dilute them) and the outputs keep the family-based coding.
// SNP A: family-based frequency 0.7375, swapped; population-based 0.4125 (two entries missing),
//        not swapped. Afterwards the family-based frequency is 0.0125.
// SNP B: family-based 0.4625 (two missing), not swapped; population-based 0.7125, swapped. Its
//        entry "99 0.1 0.9" of sample 3 is missing as read, present once swapped (0.9 0.1 99):
//        written in the family-based coding it would have the missing mark as p0.
// SNP C: both swapped (0.6625 and 0.89375), family-based 0.0875 afterwards: written as before.
const std::string coding_fam = "1 0 0 0.7 0.3 0 0.8 0.2 0\n"
                               "0.9 0.1 0 99 99 99 99 99 99\n"
                               "99 99 99 1 0 0 0.6 0.4 0\n"
                               "1 0 0 99 99 99 0.9 0.1 0\n";
const std::string coding_pop = "99 99 99 0.9 0.1 0 1 0 0\n"
                               "0.8 0.2 0 0.8 0.2 0 0.7 0.3 0\n"
                               "0.6 0.3 0.1 99 0.1 0.9 0.95 0.05 0\n"
                               "99 99 99 1 0 0 0.5 0.5 0\n";
const input coding_rsqr = {text, "A 1\nB 1\nC 1\n"};
// Threshold 0.3: SNPs A and C prefer the family-based side, B the population-based one. Sample 3
// at A falls back to the population entry 0.6 0.3 0.1, written traded back as 0.1 0.3 0.6; every
// population entry at B is traded back, and sample 3's is missing. Sample 2 at C takes the
// population entry as its own swap reads it, like the family-based entries around it.
const std::string coding_thresh_prob = "0.000 0.000 1.000 0.900 0.100 0.000 0.000 0.200 0.800 \n"
                                       "0.000 0.100 0.900 0.800 0.200 0.000 0.000 0.300 0.700 \n"
                                       "0.100 0.300 0.600 99 99 99 0.000 0.400 0.600 \n"
                                       "0.000 0.000 1.000 1.000 0.000 0.000 0.000 0.100 0.900 \n";
const std::string coding_thresh_dose = "0.000 1.900 0.200 \n"
                                       "0.100 1.800 0.300 \n"
                                       "0.500 99 0.400 \n"
                                       "0.000 2.000 0.100 \n";
// Certainty, same threshold, R-square 1: at A sample 2 keeps the family entry (score 0.4867
// against 0.3467) and sample 3 takes the population one, traded back; at B samples 1 (0.4867
// against 0.2467), 2 and 4 take population entries, traded back, and sample 3's population entry
// wins on its mark's score and is written missing; at C samples 1 and 3 take population entries
// as read, sample 4 the family one (0.4867 against 0.1667).
const std::string coding_certainty_prob = "0.0000 0.0000 1.0000 0.9000 0.1000 0.0000 0.0000 0.0000 1.0000 \n"
                                          "0.0000 0.1000 0.9000 0.8000 0.2000 0.0000 0.0000 0.3000 0.7000 \n"
                                          "0.1000 0.3000 0.6000 99 99 99 0.0000 0.0500 0.9500 \n"
                                          "0.0000 0.0000 1.0000 1.0000 0.0000 0.0000 0.0000 0.1000 0.9000 \n";
const std::string coding_certainty_dose = "0.0000 1.9000 0.0000 \n"
                                          "0.1000 1.8000 0.3000 \n"
                                          "0.5000 99 0.0500 \n"
                                          "0.0000 2.0000 0.1000 \n";

// The base study with a parameter file whose method word is close to a keyword but not one.
e2e_case misspelt_method(const std::string &word)
{
    std::string name = "misspelt_method_" + word;
    for (char &c : name)
        if (!isalnum((unsigned char)c))
            c = '_';
    return {.name = name, .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr,
            .params = {text, "maf 0.05\nmethod " + word + "\n"},
            .status = 1, .out = base_report + echo(word, "0.050") + unknown_method, .prob = "", .dose = ""};
}

const std::vector<e2e_case> cases = {
    // The command line
    {.name = "usage_with_five_arguments",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob"},
     .status = 1, .out = usage, .prob = absent, .dose = absent},
    {.name = "usage_with_seven_arguments",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose", "@out.more"},
     .status = 1, .out = usage, .prob = absent, .dose = absent},
    // Asked for, the usage is a success, with the options after it; --help among other arguments is
    // the usual usage line.
    {.name = "help", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh, .args = {"--help"},
     .status = 0,
     .out = usage +
            "Options, before the six arguments (-- ends them):\n"
            "  --samples FILE  the IDs of a text table's lines, in their order: one a line, or a PLINK .fam or\n"
            "                  pedigree file (the ID in column 2), or a plink2 .psam (its IID column); they are\n"
            "                  matched to a VCF or BCF table's samples by ID\n"
            "  --threads N     at most N threads (never more than the CPUs the job may use)\n"
            "  --no-index      no CSI index (<output>.csi) beside a BGZF VCF or BCF output\n"
            "  --no-info       no INFO (AF, MAF, R2, DR2, FAM_SHARE) in the records of a VCF or BCF output\n"
            "  --no-stream     hold both tables whole, as a run that cannot stream them does\n"
            "  --version       print the version and exit\n"
            "  --help          print this and exit\n",
     .prob = absent, .dose = absent},
    {.name = "help_beside_an_argument", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"--help", "@fam.prob"}, .status = 1, .out = usage, .prob = absent, .dose = absent},
    // Options before the six arguments: an unknown one is a mistyped command line; after "--" every
    // word is an argument; an option leaves text outputs as they are.
    {.name = "unknown_option", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"--no-indexes", "@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose"},
     .status = 1, .out = usage + "Unknown option: --no-indexes\n", .prob = absent, .dose = absent},
    // An option among or after the six arguments is named, as given; after "--" every word is an
    // argument, and a count other than six is the usage line alone.
    {.name = "option_after_the_arguments", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose", "--no-info"},
     .status = 1, .out = usage + "Option --no-info must come before the six arguments.\n", .prob = absent,
     .dose = absent},
    {.name = "option_and_its_value_after_the_arguments", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr,
     .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose", "--threads", "4"},
     .status = 1, .out = usage + "Option --threads must come before the six arguments.\n", .prob = absent,
     .dose = absent},
    {.name = "option_with_its_value_after_the_arguments", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr,
     .params = thresh,
     .args = {"--no-index", "@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose",
              "--threads=4", "--no-info"},
     .status = 1, .out = usage + "Option --threads=4 must come before the six arguments.\n", .prob = absent,
     .dose = absent},
    {.name = "option_among_the_arguments", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "--samples", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose"},
     .status = 1, .out = usage + "Option --samples must come before the six arguments.\n", .prob = absent,
     .dose = absent},
    {.name = "option_among_four_arguments", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "--no-stream", "@rsqr.txt", "@params.txt"},
     .status = 1, .out = usage + "Option --no-stream must come before the six arguments.\n", .prob = absent,
     .dose = absent},
    {.name = "double_dash_then_seven_arguments", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr,
     .params = thresh,
     .args = {"--", "@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose", "--no-info"},
     .status = 1, .out = usage, .prob = absent, .dose = absent},
    {.name = "options_then_double_dash", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"--no-info", "--no-index", "--", "@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob",
              "@out.dose"},
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},

    // Opening the six files: every open is tried, each failure has its line, then the run stops.
    {.name = "family_table_missing",
     .fam = {none, ""}, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = "Error KINX Input File\n\n", .prob = "", .dose = ""},
    {.name = "population_table_missing",
     .fam = base_fam, .pop = {none, ""}, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = "Error BEAGLE Input File\n\n", .prob = "", .dose = ""},
    {.name = "rsqr_file_missing",
     .fam = base_fam, .pop = base_pop, .rsqr = {none, ""}, .params = thresh,
     .status = 1, .out = "Error R-square Input File\n\n", .prob = "", .dose = ""},
    {.name = "parameter_file_missing",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {none, ""},
     .status = 1, .out = "Error Parameters Input File\n\n", .prob = "", .dose = ""},
    {.name = "family_table_is_a_directory",
     .fam = {dir, ""}, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = "Error KINX Input File\n\n", .prob = "", .dose = ""},
    {.name = "two_inputs_fail_in_argument_order",
     .fam = base_fam, .pop = {none, ""}, .rsqr = base_rsqr, .params = {dir, ""},
     .status = 1, .out = "Error BEAGLE Input File\n\nError Parameters Input File\n\n", .prob = "", .dose = ""},
    {.name = "out_prob_in_a_missing_folder",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@nowhere/out.prob", "@out.dose"},
     .status = 1, .out = "Error opening OutProb file\n\n", .prob = absent, .dose = ""},
    {.name = "out_dose_in_a_missing_folder",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@nowhere/out.dose"},
     .status = 1, .out = "Error opening OutDose file\n\n", .prob = "", .dose = absent},
    {.name = "every_open_fails",
     .fam = {none, ""}, .pop = {dir, ""}, .rsqr = {none, ""}, .params = {none, ""},
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@nowhere/out.prob", "@nowhere/out.dose"},
     .status = 1,
     .out = "Error KINX Input File\n\nError BEAGLE Input File\n\nError R-square Input File\n\n"
            "Error Parameters Input File\n\nError opening OutProb file\n\nError opening OutDose file\n\n",
     .prob = absent, .dose = absent},

    // Shapes of the two tables
    {.name = "thirty_fields_against_thirty_one",
     .fam = {text, repeat("0.1 0.2 0.7 ", 10) + "\n" + repeat("0.1 0.2 0.7 ", 10) + "\n"},
     .pop = {text, pop_31}, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = report(2, 30, 2, 31) + inconsistent(2, 30, 2, 31), .prob = "", .dose = ""},
    {.name = "equal_fields_different_line_counts",
     .fam = base_fam, .pop = {text, pop_rows[0] + "\n" + pop_rows[1] + "\n"}, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = report(3, 9, 2, 9) + inconsistent(3, 9, 2, 9), .prob = "", .dose = ""},
    // A last line that holds a word counts, with or without its line feed: the last sample is kept.
    {.name = "population_table_lacks_its_final_line_feed",
     .fam = base_fam, .pop = {text, pop_text.substr(0, pop_text.size() - 1)}, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    {.name = "both_tables_lack_their_final_line_feed",
     .fam = {text, fam_text.substr(0, fam_text.size() - 1)}, .pop = {text, pop_text.substr(0, pop_text.size() - 1)},
     .rsqr = base_rsqr, .params = certainty,
     .status = 0, .out = base_report + certainty_echo, .prob = certainty_prob, .dose = certainty_dose},
    // Lines joined by CR LF with nothing after the last, as "\r\n".join(rows) writes them.
    {.name = "crlf_tables_without_a_final_line_end",
     .fam = {text, fam_rows[0] + "\r\n" + fam_rows[1] + "\r\n" + fam_rows[2]},
     .pop = {text, pop_rows[0] + "\r\n" + pop_rows[1] + "\r\n" + pop_rows[2]}, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    // Blanks after the last line feed are no line: no fourth sample, in either table.
    {.name = "trailing_blank_stretch_is_no_sample",
     .fam = {text, fam_text + "  \t \r"}, .pop = {text, pop_text + "\t"}, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    {.name = "trailing_blank_stretch_beside_a_last_line_without_line_feed",
     .fam = {text, fam_text + " \r"}, .pop = {text, pop_text.substr(0, pop_text.size() - 1)}, .rsqr = base_rsqr,
     .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    // Blank lines before a last line without its line feed are lines of their own, as ever.
    {.name = "blank_line_then_a_last_line_without_line_feed",
     .fam = {text, fam_text + "\n0.1 0.2 0.7 0 0 1 0.2 0.3 0.5"}, .pop = base_pop, .rsqr = base_rsqr,
     .params = thresh,
     .status = 1, .out = report(5, 9, 3, 9) + inconsistent(5, 9, 3, 9), .prob = "", .dose = ""},
    {.name = "thirty_one_fields_in_both_surplus_column_unused",
     .fam = {text, fam_31}, .pop = {text, pop_31}, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = report(2, 31, 2, 31) + thresh_echo,
     .prob = repeat("0.200 0.300 0.500 ", 10) + "\n" + repeat("0.300 0.300 0.400 ", 10) + "\n",
     .dose = repeat("0.700 ", 10) + "\n" + repeat("0.900 ", 10) + "\n"},
    // A table of one line without any line feed: one sample. Its family-based frequency 0.2 is
    // above maf, so the population-based entry is written.
    {.name = "single_line_without_line_feed",
     .fam = {text, "0.1 0.2 0.7"}, .pop = {text, "0.2 0.3 0.5"}, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = report(1, 3, 1, 3) + thresh_echo, .prob = "0.200 0.300 0.500 \n", .dose = "0.700 \n"},
    // Fewer than three fields: no SNP, yet one empty line per sample.
    {.name = "no_snp_gives_empty_lines",
     .fam = {text, "0.5\n0.5\n"}, .pop = {text, "0.5\n0.5\n"}, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = report(2, 1, 2, 1) + thresh_echo, .prob = "\n\n", .dose = "\n\n"},

    // Outputs that would overwrite an input or each other are refused before either is opened.
    {.name = "out_prob_names_the_family_table",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@fam.prob", "@out.dose"},
     .status = 1, .out = refused, .prob = absent, .dose = absent},
    {.name = "out_dose_names_the_rsqr_file_by_another_spelling",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@./rsqr.txt"},
     .status = 1, .out = refused, .prob = absent, .dose = absent},
    {.name = "alias_refused_after_a_failed_open",
     .fam = base_fam, .pop = {none, ""}, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@fam.prob", "@out.dose"},
     .status = 1, .out = "Error BEAGLE Input File\n\n" + refused, .prob = absent, .dose = absent},
    {.name = "both_outputs_one_existing_file",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .extra = {{"old.out", {text, "results of an earlier run\n"}}},
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@old.out", "@old.out"},
     .status = 1, .out = refused, .prob = absent, .dose = absent},
    {.name = "one_new_path_given_twice",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "@out.prob"},
     .status = 1, .out = refused, .prob = "", .dose = absent},
    // One pipe or terminal for both outputs would mix their rows: refused like one file.
    {.name = "both_outputs_standard_output",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "/dev/stdout", "/dev/stdout"},
     .status = 1, .out = refused, .prob = absent, .dose = absent},
    {.name = "both_outputs_one_fifo",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .extra = {{"pipe.out", {hangup, ""}}},
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@pipe.out", "@pipe.out"},
     .status = 1, .out = refused, .prob = absent, .dose = absent},
    {.name = "dev_null_as_both_outputs",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "/dev/null", "/dev/null"},
     .status = 0, .out = base_report + thresh_echo, .prob = absent, .dose = absent},
    {.name = "existing_outputs_are_truncated",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .extra = {{"out.prob", {text, repeat("stale text from an earlier, longer run\n", 8)}},
               {"out.dose", {text, repeat("stale text from an earlier, longer run\n", 8)}}},
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},

    // Both methods on the base study
    {.name = "threshold_method",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    {.name = "certainty_method",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = certainty,
     .status = 0, .out = base_report + certainty_echo, .prob = certainty_prob, .dose = certainty_dose},
    // R-square 1.0 at SNP 2 lifts the population triple (0, 0, 1) of sample 2 above the family
    // one; R-square 0.05 at SNPs 1 and 3 changes nothing, as they are above the threshold.
    {.name = "certainty_method_rsqr_decides_at_or_below_threshold",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "rs1 0.05\nrs2 1.0\nrs3 0.05\n"}, .params = certainty,
     .status = 0, .out = base_report + certainty_echo,
     .prob = "0.0000 0.1000 0.9000 0.0000 0.0000 1.0000 0.1000 0.2000 0.7000 \n"
             "0.1000 0.8000 0.1000 0.0000 0.0000 1.0000 0.2000 0.6000 0.2000 \n"
             "0.1000 0.2000 0.7000 0.0000 0.0000 1.0000 99 99 99 \n",
     .dose = "0.1000 0.0000 0.4000 \n"
             "1.0000 0.0000 1.0000 \n"
             "0.4000 0.0000 99 \n"},

    // Each SNP written in one coding, that of the family-based source's orientation.
    {.name = "threshold_one_coding_per_snp",
     .fam = {text, coding_fam}, .pop = {text, coding_pop}, .rsqr = coding_rsqr,
     .params = {text, "maf 0.3\nmethod DUOPICK_thresh\n"},
     .status = 0, .out = report(4, 9, 4, 9) + echo("DUOPICK_thresh", "0.300"),
     .prob = coding_thresh_prob, .dose = coding_thresh_dose},
    {.name = "certainty_one_coding_per_snp",
     .fam = {text, coding_fam}, .pop = {text, coding_pop}, .rsqr = coding_rsqr,
     .params = {text, "maf 0.3\nmethod DUOPICK\n"},
     .status = 0, .out = report(4, 9, 4, 9) + echo("DUOPICK", "0.300"),
     .prob = coding_certainty_prob, .dose = coding_certainty_dose},

    // The parameter file: a method word other than the two keywords (matched exactly, case and
    // all) stops the run after the echo line and the loading.
    {.name = "unknown_method_word",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05\nmethod duopick\n"},
     .status = 1, .out = base_report + echo("duopick", "0.050") + unknown_method, .prob = "", .dose = ""},
    {.name = "method_word_missing",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05\nmethod\n"},
     .status = 1, .out = base_report + "Your method and your maf are:  0.050 \n" + unknown_method, .prob = "",
     .dose = ""},
    {.name = "method_and_its_label_missing",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05\n"},
     .status = 1, .out = base_report + "Your method and your maf are:  0.050 \n" + unknown_method, .prob = "",
     .dose = ""},
    misspelt_method("duopick_thresh"),
    misspelt_method("DUOPICK-thresh"),
    misspelt_method("Duopick"),
    misspelt_method("DUOPICK_threshold"),
    misspelt_method("DUOPIC"),
    // A loading fault is found first and reported instead.
    {.name = "unknown_method_after_a_loading_fault",
     .fam = {text, fam_rows[0] + "\n" + fam_rows[1] + "\n0.7 0.2 0.1 0 0 1\n"},
     .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05\nmethod DUOPICK-thresh\n"},
     .status = 1,
     .out = base_report + echo("DUOPICK-thresh", "0.050") +
            "The family-based table ends before sample 3 is complete. Check your files!\n",
     .prob = "", .dose = ""},
    {.name = "threshold_not_a_number",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05%\nmethod DUOPICK_thresh\n"},
     .status = 1, .out = base_report + bad_threshold, .prob = "", .dose = ""},
    {.name = "threshold_missing",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf\n"},
     .status = 1, .out = base_report + bad_threshold, .prob = "", .dose = ""},
    {.name = "parameters_on_one_line",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.05 method DUOPICK_thresh"},
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    {.name = "extra_words_after_the_method",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr,
     .params = {text, "maf 0.05\nmethod DUOPICK_thresh DUOPICK\nnotes: second run\n"},
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    // Echoed with three decimals, compared as stored: SNP 2's frequency 0.0167 is now above it,
    // so SNP 2 takes the population side.
    {.name = "threshold_0_0125_echoed_as_0_013",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = {text, "maf 0.0125\nmethod DUOPICK_thresh\n"},
     .status = 0, .out = base_report + echo("DUOPICK_thresh", "0.013"),
     .prob = "0.000 0.100 0.900 0.050 0.150 0.800 0.200 0.300 0.500 \n"
             "0.250 0.500 0.250 0.000 0.000 1.000 0.200 0.600 0.200 \n"
             "0.100 0.300 0.600 0.100 0.200 0.700 99 99 99 \n",
     .dose = "0.100 0.250 0.700 \n"
             "1.000 0.000 1.000 \n"
             "0.500 0.400 99 \n"},

    // Numbers far beyond a probability, to FLT_MAX, are written with all the digits printf gives
    // them, their dosages too (2·FLT_MAX, beyond float); the family-based entries are preferred
    // below maf 0.99, where the first SNP is traded (1e30 as its p2 then).
    {.name = "floats_up_to_flt_max_printed_whole",
     .fam = {text, "1e30 0 0 0.2 0.3 0.5\n0.1 0.2 0.7 3.4028235e38 0 -3.4028235e38\n"},
     .pop = {text, "0.3 0.3 0.4 0.2 0.3 0.5\n0.1 0.2 0.7 0.5 0.5 0\n"}, .rsqr = {text, "a 0.9\nb 0.9\n"},
     .params = {text, "maf 0.99\nmethod DUOPICK_thresh\n"},
     .status = 0, .out = report(2, 6, 2, 6) + echo("DUOPICK_thresh", "0.990"),
     .prob = "0.000 0.000 1000000015047466219876688855040.000 0.500 0.300 0.200 \n"
             "0.700 0.200 0.100 -340282346638528859811704183484516925440.000 0.000 "
             "340282346638528859811704183484516925440.000 \n",
     .dose = "0.000 1.300 \n1.600 -680564693277057719623408366969033850880.000 \n"},

    // Loading the tables: the first failure in lockstep order stops the run.
    {.name = "unreadable_number_in_family_table",
     .fam = {text, fam_rows[0] + "\n\t0.1  0.8 0.1\t0 0.1O 0.9 0.2 0.6 0.2\n" + fam_rows[2] + "\n"},
     .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = base_report + thresh_echo +
            "Unreadable number in the family-based table at line 2, field 5. Check your files!\n",
     .prob = "", .dose = ""},
    {.name = "unreadable_number_in_population_table",
     .fam = base_fam, .pop = {text, pop_rows[0] + "\n" + pop_rows[1] + "\n0,6 0.3 0.1 0.1 0.2 0.7 99 99 99\n"},
     .rsqr = base_rsqr, .params = certainty,
     .status = 1,
     .out = base_report + certainty_echo +
            "Unreadable number in the population-based table at line 3, field 1. Check your files!\n",
     .prob = "", .dose = ""},
    // Cell 17 of the population table is read before cell 18 of the family table.
    {.name = "population_fault_first_in_lockstep_order",
     .fam = {text, fam_rows[0] + "\n" + fam_rows[1] + "\n0.7a 0.2 0.1 0 0 1 99 0 0\n"},
     .pop = {text, pop_rows[0] + "\n0.25 0.5 0.25 0 0 1 99 99 99x\n" + pop_rows[2] + "\n"},
     .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = base_report + thresh_echo +
            "Unreadable number in the population-based table at line 2, field 9. Check your files!\n",
     .prob = "", .dose = ""},
    // Same cell in both: the family-based number is read first.
    {.name = "same_cell_unreadable_in_both_family_reported",
     .fam = {text, "0.2 0.5 0.3 0 0x 1 0.1 0.2 0.7\n" + fam_rows[1] + "\n" + fam_rows[2] + "\n"},
     .pop = {text, "0.9 0.1 0 0.05 0.15. 0.8 0.2 0.3 0.5\n" + pop_rows[1] + "\n" + pop_rows[2] + "\n"},
     .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = base_report + thresh_echo +
            "Unreadable number in the family-based table at line 1, field 5. Check your files!\n",
     .prob = "", .dose = ""},
    {.name = "family_table_ends_early",
     .fam = {text, fam_rows[0] + "\n" + fam_rows[1] + "\n0.7 0.2 0.1 0 0 1\n"},
     .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = base_report + thresh_echo +
            "The family-based table ends before sample 3 is complete. Check your files!\n",
     .prob = "", .dose = ""},
    // The population table holds 18 numbers: it runs out at cell 18, before the family table's
    // unreadable word at cell 20.
    {.name = "population_table_ends_before_a_later_family_fault",
     .fam = {text, fam_rows[0] + "\n" + fam_rows[1] + "\n0.7 0.2 O.1 0 0 1 99 0 0\n"},
     .pop = {text, pop_rows[0] + "\n\n" + pop_rows[2] + "\n"},
     .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = base_report + thresh_echo +
            "The population-based table ends before sample 3 is complete. Check your files!\n",
     .prob = "", .dose = ""},
    // Words past the 27 needed numbers are never read: a trailing word on the last line. A last
    // line without a line feed is a line, though, and makes one sample more.
    {.name = "words_beyond_the_needed_numbers_unchecked",
     .fam = {text, fam_rows[0] + "\n" + fam_rows[1] + "\n" + fam_rows[2] + " junk\n"},
     .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    {.name = "words_on_a_last_line_without_line_feed_count_as_a_sample",
     .fam = {text, fam_rows[0] + "\n" + fam_rows[1] + "\n" + fam_rows[2] + " junk\n"},
     .pop = {text, pop_text + "not numbers at all"}, .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = report(3, 9, 4, 9) + inconsistent(3, 9, 4, 9), .prob = "", .dose = ""},
    // Same numbers, other spellings and line breaks (the first line keeps its 9 fields).
    {.name = "rewrapped_and_respelled_numbers",
     .fam = {text, "2e-1\t.5  0.30 0 0 1 0.1 0.2 0.7\n+0.1 0.8 1e-1 0 0.1 9E-1\n"
                   "0.2 0.6 0.2 0.7 0.2 0.1 0 0 1 9.9e1 0 0\n"},
     .pop = {text, pop_rows[0] + "\n0x1p-2 0x1p-1 0.25 0 0 1 99 99 99\n6e-1 0.3 0.1 0.1 0.2 0.7 99.0 99 99\n"},
     .rsqr = base_rsqr, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},

    // CRLF lines: the loader skips the CR, the shape probe counts it as a field byte.
    {.name = "crlf_lines_load_as_lf_lines",
     .fam = {text, join(fam_rows, "\r\n")}, .pop = {text, join(pop_rows, "\r\n")},
     .rsqr = {text, "rs1 0.9\r\nrs2 0.5\r\nrs3 0.8\r\n"}, .params = {text, "maf 0.05\r\nmethod DUOPICK\r\n"},
     .status = 0, .out = base_report + certainty_echo, .prob = certainty_prob, .dose = certainty_dose},
    {.name = "crlf_after_a_blank_counts_one_field_more",
     .fam = {text, join(fam_rows, " \r\n")}, .pop = {text, join(pop_rows, "\r\n")},
     .rsqr = base_rsqr, .params = thresh,
     .status = 1, .out = report(3, 10, 3, 9) + inconsistent(3, 10, 3, 9), .prob = "", .dose = ""},
    // Both probed at 10 fields: 30 numbers needed per table, 27 present.
    {.name = "crlf_after_a_blank_in_both_tables",
     .fam = {text, join(fam_rows, " \r\n")}, .pop = {text, join(pop_rows, " \r\n")},
     .rsqr = base_rsqr, .params = thresh,
     .status = 1,
     .out = report(3, 10, 3, 10) + thresh_echo +
            "The family-based table ends before sample 3 is complete. Check your files!\n",
     .prob = "", .dose = ""},

    // Inputs that are pipes give what regular files give.
    {.name = "every_input_a_fifo",
     .fam = {fifo, fam_text}, .pop = {fifo, pop_text}, .rsqr = {fifo, rsqr_text}, .params = {fifo, certainty_params},
     .status = 0, .out = base_report + certainty_echo, .prob = certainty_prob, .dose = certainty_dose},
    {.name = "population_table_on_standard_input",
     .fam = base_fam, .pop = {none, ""}, .rsqr = base_rsqr, .params = thresh, .stdin_text = pop_text,
     .args = {"@fam.prob", "/dev/stdin", "@rsqr.txt", "@params.txt", "@out.prob", "@out.dose"},
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},

    // The R-square file: checked by the certainty method only.
    {.name = "certainty_rsqr_one_line_more",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, rsqr_text + "rs4 0.7\n"}, .params = certainty,
     .status = 1, .out = base_report + certainty_echo + rsqr_count, .prob = "", .dose = ""},
    {.name = "certainty_rsqr_last_line_without_line_feed",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "rs1 0.9\nrs2 0.5\nrs3 0.8"}, .params = certainty,
     .status = 1, .out = base_report + certainty_echo + rsqr_count, .prob = "", .dose = ""},
    {.name = "certainty_rsqr_unreadable_value",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "rs1 0.9\nrs2 0.5O\nrs3 0.8\n"}, .params = certainty,
     .status = 1,
     .out = base_report + certainty_echo + "Unreadable R-square value at line 2. Check your files!\n",
     .prob = "", .dose = ""},
    // Three lines, one pair: the file ends before SNP 2's value.
    {.name = "certainty_rsqr_ends_before_a_value",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "rs1 0.9\n\n\n"}, .params = certainty,
     .status = 1, .out = base_report + certainty_echo + rsqr_ends_before(2), .prob = "", .dose = ""},
    // Values without names, one a line: the line count is right, but read as pairs the three
    // values give SNP 1 its value 0.5 and SNP 2 only a name.
    {.name = "certainty_rsqr_values_without_names",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "0.9\n0.5\n0.8\n"}, .params = certainty,
     .status = 1, .out = base_report + certainty_echo + rsqr_ends_before(2), .prob = "", .dose = ""},
    // The unreadable value comes first in the file, so it is the one reported.
    {.name = "certainty_rsqr_unreadable_value_before_an_early_end",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "rs1 0,9\nrs2\n\n"}, .params = certainty,
     .status = 1,
     .out = base_report + certainty_echo + "Unreadable R-square value at line 1. Check your files!\n",
     .prob = "", .dose = ""},
    // The line count is checked before any value.
    {.name = "certainty_rsqr_values_without_names_one_line_short",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "0.9\n0.5\n"}, .params = certainty,
     .status = 1, .out = base_report + certainty_echo + rsqr_count, .prob = "", .dose = ""},
    {.name = "threshold_ignores_a_short_unreadable_rsqr_file",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, "rs1 high\nrs2"}, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},
    {.name = "threshold_ignores_rsqr_one_line_more",
     .fam = base_fam, .pop = base_pop, .rsqr = {text, rsqr_text + "rs4 0.7\n"}, .params = thresh,
     .status = 0, .out = base_report + thresh_echo, .prob = thresh_prob, .dose = thresh_dose},

    // Outputs that cannot be written
    {.name = "dev_full_as_out_prob",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "/dev/full", "/dev/null"},
     .status = 1, .out = base_report + thresh_echo + "Error writing OutProb file\n", .prob = absent, .dose = absent},
    {.name = "dev_full_as_out_dose",
     .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr, .params = certainty,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "/dev/null", "/dev/full"},
     .status = 1, .out = base_report + certainty_echo + "Error writing OutDose file\n", .prob = absent, .dose = absent},
    // On one CPU each task is written to out.prob before out.dose: rows reach out.prob, then the
    // write to /dev/full fails and the run stops, leaving out.prob empty.
    {.name = "dev_full_as_out_dose_empties_out_prob",
     .fam = {text, fam_text, 2000}, .pop = {text, pop_text, 2000}, .rsqr = base_rsqr, .params = thresh,
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@out.prob", "/dev/full"},
     .cpus = 1, .status = 1, .out = report(6000, 9, 6000, 9) + thresh_echo + "Error writing OutDose file\n",
     .prob = "", .dose = absent},
    // A pipe whose reader has gone: reported, not a silent death by SIGPIPE. The output is larger
    // than a pipe's buffer, so the writes fail whether the reader leaves before or after they start.
    {.name = "out_prob_pipe_closed_by_its_reader",
     .fam = {text, fam_text, 2000}, .pop = {text, pop_text, 2000}, .rsqr = base_rsqr, .params = thresh,
     .extra = {{"pipe.out", {hangup, ""}}},
     .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", "@pipe.out", "/dev/null"},
     .status = 1, .out = report(6000, 9, 6000, 9) + thresh_echo + "Error writing OutProb file\n", .prob = absent,
     .dose = absent},
};

// ---------------------------------------------------------------------------------------------
// The case table's runs

struct e2e : testing::TestWithParam<e2e_case> {};

TEST_P(e2e, run) { run_case(GetParam()); }

// Where the run streams, its blocks' borders fall between SNPs of the small studies: blocks of 2 SNPs
// leave the same.
TEST_P(e2e, in_blocks_of_two) { run_case(GetParam(), 2); }

INSTANTIATE_TEST_SUITE_P(cases, e2e, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<e2e_case> &p) { return std::string(p.param.name); });

// Tables of about 17 MB each, read by the tool with two CPUs, so that reading them takes more
// than one of the reader's windows (16 MB for up to eight threads), several pieces per window
// and many pipe reads: through FIFOs and from regular files they must give the same bytes.
// Each entry is present in exactly one table, in a checkerboard, so every present number of
// both tables reaches the output; seven triples, none above one half, cycle in different orders.
TEST(e2e_large, tables_through_fifos_and_files_alike)
{
    const char *triples[7] = {"0.1 0.2 0.7", "0.2 0.3 0.5", "0.05 0.15 0.8", "0.3 0.4 0.3",
                              "0.25 0.5 0.25", "0 0.1 0.9", "0.15 0.35 0.5"};
    const char *written[7] = {"0.100 0.200 0.700 ", "0.200 0.300 0.500 ", "0.050 0.150 0.800 ",
                              "0.300 0.400 0.300 ", "0.250 0.500 0.250 ", "0.000 0.100 0.900 ",
                              "0.150 0.350 0.500 "};
    const char *dosages[7] = {"0.400 ", "0.700 ", "0.250 ", "1.000 ", "1.000 ", "0.100 ", "0.650 "};
    const int nb_rows = 1600, nb_snps = 1000;
    std::string fam, pop, prob, dose;
    for (int r = 0; r < nb_rows; r++) {
        for (int j = 0; j < nb_snps; j++) {
            bool in_fam = (r + j) % 2 == 0;
            int k = in_fam ? (r + 2 * j) % 7 : (3 * r + j) % 7;
            fam += in_fam ? triples[k] : "99 99 99";
            fam += j + 1 < nb_snps ? " " : "\n";
            pop += in_fam ? "99 99 99" : triples[k];
            pop += j + 1 < nb_snps ? "\t" : "\n";
            prob += written[k];
            dose += dosages[k];
        }
        prob += "\n";
        dose += "\n";
    }
    std::string rsqr;
    for (int j = 0; j < nb_snps; j++)
        rsqr += "rs" + std::to_string(j) + " 0.9\n";
    std::string out = report(nb_rows, 3 * nb_snps, nb_rows, 3 * nb_snps) + thresh_echo;
    for (src kind : {text, fifo}) {
        SCOPED_TRACE(kind == text ? "regular files" : "FIFOs");
        run_case({.name = "large", .fam = {kind, fam}, .pop = {kind, pop}, .rsqr = {kind, rsqr},
                  .params = {kind, thresh_params}, .cpus = 2, .status = 0, .out = out, .prob = prob, .dose = dose});
    }
    // One thread and every thread of the machine: the same bytes.
    for (int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one CPU" : "all CPUs");
        run_case({.name = "large", .fam = {text, fam}, .pop = {text, pop}, .rsqr = {text, rsqr},
                  .params = {text, thresh_params}, .cpus = cpus, .status = 0, .out = out, .prob = prob, .dose = dose});
    }
}

// One terminal for both outputs: refused, whatever its path.
TEST(e2e_terminal, both_outputs_one_terminal)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master))
        GTEST_SKIP() << "no pseudo-terminal here";
    std::string tty = ptsname(master);
    run_case({.name = "both_outputs_one_terminal", .fam = base_fam, .pop = base_pop, .rsqr = base_rsqr,
              .params = thresh, .args = {"@fam.prob", "@pop.prob", "@rsqr.txt", "@params.txt", tty, tty},
              .status = 1, .out = refused, .prob = absent, .dose = absent});
    close(master);
}

// ---------------------------------------------------------------------------------------------
// Golden files: both methods on the bundled example, compared byte for byte with the checked-in
// results, which the reference model of tests/fuzz/checks.h wrote, not the tool (tests/golden/golden.h;
// `make golden` writes them again, unit_golden.cpp checks that they are the model's).

struct golden_case {
    const char *name;    // prefix of the files in tests/golden
    const char *params;  // parameter file in examples
};

struct golden : testing::TestWithParam<golden_case> {};

void PrintTo(const golden_case &g, std::ostream *os) { *os << g.name; }

TEST_P(golden, example)
{
    const golden_case &g = GetParam();
    std::string ex = std::string(SOURCE_DIR) + "/examples/";
    std::string gold = std::string(SOURCE_DIR) + "/tests/golden/" + g.name;
    std::string folder = make_temp_dir();
    ASSERT_FALSE(folder.empty()) << "mkdtemp: " << strerror(errno);

    run_result r = run_tool({ex + "fam.prob", ex + "pop.prob", ex + "rsqr.txt", ex + g.params, folder + "/out.prob",
                             folder + "/out.dose"},
                            std::nullopt);
    std::string want;
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(read_file(gold + ".console", &want)) << gold << ".console";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    for (const char *ext : {".prob", ".dose"}) {
        std::string have;
        ASSERT_TRUE(read_file(gold + ext, &want)) << gold << ext;
        ASSERT_TRUE(read_file(folder + "/out" + ext, &have)) << "out" << ext << " not written";
        EXPECT_EQ(have, want) << g.name << ext;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

INSTANTIATE_TEST_SUITE_P(example, golden,
                         testing::Values(golden_case{"thresh", "params.thresh"}, golden_case{"score", "params.score"}),
                         [](const testing::TestParamInfo<golden_case> &p) { return std::string(p.param.name); });

// An output on standard output, as a pipeline writes it (DUOPICK ... /dev/stdout out.dose | bgzip):
// the data alone goes there, byte for byte what a file gets, and the console lines, the same text
// in the same order, go to standard error. With both outputs files, nothing moves.
TEST(ConsoleApart, AnOutputOnStandardOutputGetsNoConsoleLine)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    for (const auto &[name, text] : {std::pair{"fam.prob", fam_text}, {"pop.prob", pop_text}, {"rsqr.txt", rsqr_text},
                                     {"params", thresh_params}})
        ASSERT_TRUE(write_text(dir + "/" + name, text));
    const std::string f = dir + "/fam.prob", p = dir + "/pop.prob", r = dir + "/rsqr.txt", m = dir + "/params";
    struct apart_case {
        const char *name;
        std::vector<std::string> outs;
        std::string out, err;
    };
    const std::string console = base_report + thresh_echo;
    const std::vector<apart_case> cases = {
        {"probabilities on /dev/stdout", {"/dev/stdout", dir + "/out.dose"}, thresh_prob, console},
        {"dosages on /dev/fd/1", {dir + "/out.prob", "/dev/fd/1"}, thresh_dose, console},
        {"both outputs files", {dir + "/out.prob", dir + "/out.dose"}, console, ""},
    };
    for (const apart_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result res = run_tool({f, p, r, m, c.outs[0], c.outs[1]}, std::nullopt);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out, c.out);
        EXPECT_EQ(res.err, c.err);
    }
    // A file that standard output is redirected to, given as an output too.
    int status = 0;
    std::string err;
    shell("\"" + std::string(DUOPICK_BIN) + "\" " + f + " " + p + " " + r + " " + m + " " + dir + "/same.prob " + dir +
              "/out.dose > " + dir + "/same.prob",
          &status, &err);
    std::string same;
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(read_file(dir + "/same.prob", &same) && same == thresh_prob) << same;
    EXPECT_EQ(err, console);
    std::filesystem::remove_all(dir);
}

}  // namespace
