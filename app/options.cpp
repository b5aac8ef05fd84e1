/*
 * Walks the leading words of argv that start with "--" and turns them into a run_options, whose
 * first field then says where the six arguments begin. The accepted words are also gathered in
 * given, which goes into the command line written in the VCF headers. When the count of remaining
 * words is wrong, misplaced_option goes over them from first on, so it needs a parse_options that
 * has succeeded.
 */
#include "app/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

const char *const options_help =
    "Options, before the six arguments (-- ends them):\n"
    "  --samples FILE  the IDs of a text table's lines, in their order: one a line, or a PLINK .fam or\n"
    "                  pedigree file (the ID in column 2), or a plink2 .psam (its IID column); they are\n"
    "                  matched to a VCF or BCF table's samples by ID\n"
    "  --threads N     at most N threads (never more than the CPUs the job may use)\n"
    "  --no-index      no CSI index (<output>.csi) beside a BGZF VCF or BCF output\n"
    "  --no-info       no INFO (AF, MAF, R2, DR2, FAM_SHARE) in the records of a VCF or BCF output\n"
    "  --no-stream     hold both tables whole, as a run that cannot stream them does\n"
    "  --version       print the version and exit\n"
    "  --help          print this and exit\n";

namespace {

// The option's value: after '=' in the same word, else the next word; null when there is none.
const char *value_of(int argc, char **argv, int *i, const char *eq)
{
    if (eq)
        return eq + 1;
    if (*i + 1 >= argc)
        return nullptr;
    // Moves the caller's index onto the value, and the loop's own i++ then steps past it: for
    // --threads 4 with i at 1, i becomes 2 here and the loop goes on at 3.
    return argv[++*i];
}

}  // namespace

bool parse_options(int argc, char **argv, run_options *o, std::string *line)
{
    int i = 1;
    for (; i < argc && !strncmp(argv[i], "--", 2); i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--")) {
            o->given += " --";
            o->ended = true;
            // The break skips the loop's i++, so "--" is stepped over here and first lands on the
            // word after it.
            i++;
            break;
        }
        const char *eq = strchr(a, '=');
        std::string name = eq ? std::string(a, eq) : std::string(a);
        bool takes_value = name == "--samples" || name == "--threads";
        // A switch with "=" fails these three tests: --no-index=1 ends as an unknown option.
        if (name == "--no-index" && !eq) {
            o->no_index = true;
        } else if (name == "--no-info" && !eq) {
            o->no_info = true;
        } else if (name == "--no-stream" && !eq) {
            o->no_stream = true;
        } else if (name == "--help" || name == "--version") {
            return false;  // asked for beside other arguments: the usage line alone
        } else if (!takes_value) {
            line->assign("Unknown option: ").append(a).append("\n");
            return false;
        } else {
            const char *v = value_of(argc, argv, &i, eq);
            if (!v) {
                line->assign("Option ").append(name).append(" needs a value\n");
                return false;
            }
            if (name == "--samples") {
                o->samples = v;
            } else {
                char *end;
                errno = 0;
                long n = strtol(v, &end, 10);
                // The number must fill the whole word: "4x" leaves *end at 'x'. errno, cleared
                // before the call, shows a value too long for a long, and the INT_MAX test keeps
                // the cast below from changing the number.
                if (!*v || *end || errno || n < 1 || n > INT_MAX) {
                    *line = "Option --threads takes a whole number from 1: " + std::string(v) + "\n";
                    return false;
                }
                o->threads = (int)n;
            }
            // Without "=", a holds the name alone, so the value is added apart; with it, a already
            // holds both.
            if (!eq) {
                o->given.append(" ").append(name).append(" ").append(v);
                continue;
            }
        }
        o->given.append(" ").append(a);
    }
    o->first = i;
    return true;
}

const char *misplaced_option(int argc, char **argv, const run_options *o)
{
    if (o->ended)
        return nullptr;
    for (int i = o->first; i < argc; i++)
        if (!strncmp(argv[i], "--", 2))
            return argv[i];
    return nullptr;
}
