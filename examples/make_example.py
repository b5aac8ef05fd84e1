#!/usr/bin/env python3
"""Rewrites the bundled example (20 samples, 12 SNPs) in this folder; the output never changes."""
import os
import random

rng = random.Random(20240611)
here = os.path.dirname(os.path.abspath(__file__))

# Frequency of the first allele per SNP: SNPs 2, 5, 8 and 11 list the common allele first, SNP 6 is rare.
first_freq = [0.30, 0.75, 0.15, 0.45, 0.85, 0.0, 0.25, 0.70, 0.30, 0.20, 0.80, 0.35]
rsqr = [0.95, 0.87, 0.91, 0.78, 0.97, 0.42, 0.88, 0.83, 0.93, 0.69, 0.90, 0.86]
names = ["rs%d" % n for n in (3094, 4970, 1218, 7753, 2291, 6802, 5147, 9036, 3381, 8624, 1459, 6075)]
nb_samples = 20
# (sample, SNP), 1-based: all three written 99 unless listed in p0_only.
fam_missing = {(4, 3), (9, 5), (10, 6), (15, 10), (17, 1)}
p0_only = {(17, 1)}
pop_missing = {(9, 5), (12, 8)}


def triple(genotype, confidence):
    """p0 p1 p2 centred on genotype (0: first homozygote, 1: heterozygote, 2: second homozygote)."""
    rest = 1.0 - confidence
    near = rest * (0.7 + 0.3 * rng.random())
    p = [0.0, 0.0, 0.0]
    p[genotype] = confidence
    if genotype == 1:
        a, b = (0, 2) if rng.random() < 0.5 else (2, 0)
    else:
        a, b = 1, 2 - genotype
    p[a], p[b] = near, rest - near
    return ["%.3f" % x for x in p]


fam_rows, pop_rows = [], []
for s in range(1, nb_samples + 1):
    fam, pop = [], []
    for j in range(1, len(first_freq) + 1):
        q = first_freq[j - 1]
        g = 2 - sum(rng.random() < q for _ in range(2))  # copies of the second allele
        fam_conf = 0.90 + 0.099 * rng.random() if rng.random() < 0.8 else 0.55 + 0.3 * rng.random()
        pop_conf = 0.40 + 0.59 * rsqr[j - 1] * rng.random() ** 0.3
        if q == 0.0:  # both programs lean on the rare allele's low prior
            fam_conf, pop_conf = 0.97 + 0.029 * rng.random(), 0.85 + 0.14 * rng.random()
        f, p = triple(g, fam_conf), triple(g, pop_conf)
        if (s, j) in fam_missing:
            f = ["99"] + (f[1:] if (s, j) in p0_only else ["99", "99"])
        if (s, j) in pop_missing:
            p = ["99", "99", "99"]
        fam += f
        pop += p
    fam_rows.append(" ".join(fam))
    pop_rows.append(" ".join(pop))


def write(name, text):
    with open(os.path.join(here, name), "w") as out:
        out.write(text)


write("fam.prob", "".join(r + "\n" for r in fam_rows))
write("pop.prob", "".join(r + "\n" for r in pop_rows))
write("rsqr.txt", "".join("%s %.2f\n" % (n, v) for n, v in zip(names, rsqr)))
write("params.thresh", "maf 0.05\nmethod DUOPICK_thresh\n")
write("params.score", "maf 0.05\nmethod DUOPICK\n")
