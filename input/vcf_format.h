// Telling a VCF or BCF input from a text table, by its first bytes.
#pragma once

// True when fd holds a VCF (plain, gzip or BGZF) or a BCF, told by its first bytes; those bytes
// stay unread, for a pipe too, so any other input is read from its start as before.
bool is_vcf_input(int fd);
