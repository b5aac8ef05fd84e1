// The names of a text table's rows, from a file beside it: one name a line, or a PLINK .fam or
// pedigree file, whose second word is the sample's ID (its first, the family's), or a plink2 .psam
// file, whose header says which column holds the ID. Lines starting with # are comments or that
// header.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct sample_list {
    std::vector<std::string> names;  // in the file's order
    int64_t counted = 0;             // bytes taken from the run's memory account for them
    bool failed = false;             // the file could not be read
    bool out_of_memory = false;      // the names could not be held
    int64_t one_word_line = 0;       // a .fam or pedigree file's line of one word (1-based), or 0
    std::string twice;               // a name given twice, the first such, or empty
};

// The name that the line [b, e) gives: its only word, or its second one; empty for a blank line.
std::string sample_of_line(const char *b, const char *e);

// Reads every line of fd (blank ones and comments skipped) into l->names, counted as they are
// held. The first sample line of two words or more, or a .psam header "#FID IID ...", makes the
// file a .fam or pedigree file, where a line of one word stops the reading; a header "#IID ..."
// takes each line's first word.
void read_sample_list(int fd, sample_list *l);

// Gives back what l counted and empties it.
void release_sample_list(sample_list *l);
