// The text outputs' rows: per entry its three probabilities in the prob output and its dosage in
// the dose output, each number as printf prints it and followed by a space, a line feed ending a
// row. Its rows go through write_rows like any other format's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/ring.h"
#include "merge/format.h"

// write_entry for any entry, room made; the short entries are written inline.
void write_entry_general(row_out *o, const float *entry, int decimals);

// Appends an entry's three probabilities to prob and its dosage to dose, with 3 or 4 decimals.
inline void write_entry(row_out *o, const float *entry, int decimals)
{
    reserve_more(&o->prob, 3 * (max_fixed_len + 1) + 2);
    reserve_more(&o->dose, max_fixed_len + 1 + 2);
    char *prob = o->prob.data + o->prob.len, *dose = o->dose.data + o->dose.len;
    float p0 = entry[0], p1 = entry[1], p2 = entry[2];
    if (decimals == 3 ? put_entry_short<3>(prob, dose, p0, p1, p2) : put_entry_short<4>(prob, dose, p0, p1, p2)) {
        o->prob.len += 3 * (size_t)(decimals + 3);
        o->dose.len += (size_t)decimals + 3;
        return;
    }
    write_entry_general(o, entry, decimals);
}

// Appends a missing entry: "99 99 99 " and "99 ".
void write_missing(row_out *o);

// Entries j0 to j1 - 1 of a row as the methods chose them, all in one coding: for choice[j - j0] =
// 0 or 1, entry j of rows[choice] (3 floats at 3·j), its p0 and p2 traded where flip[j] is 1; for 2,
// or where the entry so read has the missing mark as p0, a missing entry. Written as that many
// write_entry / write_missing calls would write them.
void write_chosen(row_out *o, const float *const rows[2], const unsigned char *flip, const unsigned char *choice,
                  int32_t j0, int32_t j1, int decimals);

// Ends the row in both outputs.
void end_row(row_out *o);
