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
};

// What --help prints after the usage line.
extern const char *const options_help;

// Reads the options at the start of argv into *o. Returns false on an unknown option or a value
// that is missing or wrong, with the line that says so (its line feed included) in *line, and on
// --help or --version beside other arguments, *line left empty.
bool parse_options(int argc, char **argv, run_options *o, std::string *line);
