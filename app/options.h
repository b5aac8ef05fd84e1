// The options before the six arguments, GNU style: --name VALUE or --name=VALUE, "--" ends them.
#pragma once
#include <string>

struct run_options {
    bool no_index = false, no_info = false;
    bool no_stream = false;         // --no-stream: both tables held whole, never streamed
    const char *samples = nullptr;  // --samples: the names of a text table's rows, or null
    int threads = 0;                // --threads: at most this many threads; 0 for as many as the CPUs
    std::string given;              // the options as given, each after a space, for the outputs' headers
    int first = 1;                  // where the six arguments start in argv
    bool ended = false;             // "--" ended the options: what follows may start with "--"
};

// What --help prints after the usage line.
extern const char *const options_help;

// Reads the options at the start of argv into *o. Returns false on an unknown option or a value
// that is missing or wrong, with the line that says so (its line feed included) in *line, and on
// --help or --version beside other arguments, *line left empty.
bool parse_options(int argc, char **argv, run_options *o, std::string *line);

// Where the words after the options are not six: the first of them that starts with "--" (an
// option given among or after the six arguments, which the usage line alone would not explain),
// unless "--" ended the options; else null.
const char *misplaced_option(int argc, char **argv, const run_options *o);
