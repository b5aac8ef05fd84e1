#!/bin/sh
# Speed and memory benchmark of DUOPICK:  sh bench/run.sh <path to DUOPICK>   (or `make bench`)
#
# Generates a synthetic study once (2000 samples x 20000 SNPs, about 1.4 GB of text, plus a
# quarter and a half size for the scaling check and a tenth, 2000 x 2000, for the cost per byte of
# a small study) and caches it outside the source tree, in
#   $DUOPICK_BENCH_DIR, by default ${XDG_CACHE_HOME:-$HOME/.cache}/duopick-bench
# The study is regenerated only when bench/gen_study.cpp or the compiler changes.
# DUOPICK_BENCH_REPS sets how many times each figure is measured (default 5, at least 3); the
# median is reported.
#
# Needs g++ (C++20), coreutils (wc, nproc, date) and util-linux taskset; without taskset the one-core
# lines are skipped. Each run of DUOPICK goes through bench/run_timed.cpp, built here, which gives
# its wall time, its CPU time (user + system) and its peak resident memory to the microsecond.
# The compressed case needs bgzip (Debian package `tabix`: apt-get install -y tabix); it compresses
# the whole study once into the cache, then compares DUOPICK on the BGZF tables with `bgzip -d` of
# both on all CPUs. Without bgzip it is skipped.
# The VCF case needs bgzip and bcftools (Debian package `bcftools`): it writes the population-based
# side once as BEAGLE's bgzipped VCF (GT:DS:GP, two decimals) and as a BCF (bench/to_vcf.cpp), then
# compares DUOPICK on them, given as both table and R-square file, with its run on the BGZF tables
# and with `bcftools query -f '[%GP ]\n'` printing the same GP values, and the CPU seconds of reading
# pop.vcf.gz and pop.bcf through a pipe (cat |) with those of reading the files. Without bcftools it is skipped.
# The VCF output case, after the VCF case and on its pop.vcf.gz, compares the same run writing its
# text outputs and writing BGZF VCF outputs.
# The sample-order case, on the VCF case's files, compares pop.bcf beside a VCF of its samples in
# the same order with pop.bcf beside one of them in another order (both written once with
# bcftools view -S). The streamed case runs pop.bcf beside the first of them streamed and held.
set -eu

if [ "$#" -ne 1 ]; then
    echo "usage: sh bench/run.sh <path to DUOPICK>" >&2
    exit 2
fi
[ -x "$1" ] || { echo "bench: $1 is not an executable (run make all first)" >&2; exit 1; }
bin=$(cd -- "$(dirname -- "$1")" && pwd -P)/$(basename -- "$1")
here=$(cd -- "$(dirname -- "$0")" && pwd -P)
root=$(cd -- "$here/.." && pwd -P)

cache=${DUOPICK_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/duopick-bench}
made=
if [ ! -d "$cache" ]; then made=1; fi
mkdir -p -- "$cache"
cache=$(cd -- "$cache" && pwd -P)
case "$cache/" in
"$root"/*)
    if [ -n "$made" ]; then rmdir -- "$cache"; fi
    echo "bench: the cache $cache lies inside the source tree $root; set DUOPICK_BENCH_DIR elsewhere" >&2
    exit 1 ;;
esac

reps=${DUOPICK_BENCH_REPS:-5}
case "$reps" in "" | *[!0-9]*) reps=5 ;; esac
[ "$reps" -ge 3 ] || reps=3

# ---------------------------------------------------------------- generator and cached study
cxx=${CXX:-g++}
key=$( (cat "$here/gen_study.cpp"; "$cxx" --version | head -n 1) | cksum | cut -d ' ' -f 1)
gen=$cache/gen_study-$key
studies=$cache/study-$key
# Studies written by an older generator are of no further use and weigh gigabytes.
for old in "$cache"/study-* "$cache"/gen_study-*; do
    [ -e "$old" ] || continue
    case "$old" in "$gen" | "$studies") ;; *) rm -rf -- "$old" ;; esac
done
if [ ! -x "$gen" ]; then
    echo "bench: building the study generator"
    "$cxx" -O2 -std=c++20 -Wall -Wextra -ffp-contract=off -pthread "$here/gen_study.cpp" -o "$gen.tmp"
    mv -f -- "$gen.tmp" "$gen"
fi

# $1 samples, $2 SNPs: $d = the folder of that study, generated on first use.
study_dir() {
    d=$studies/$1x$2
    if [ ! -f "$d/complete" ]; then
        echo "bench: generating the $1 x $2 study in $d"
        rm -rf -- "$d" "$d.tmp"
        mkdir -p -- "$d.tmp"
        t0=$(date +%s.%N)
        "$gen" "$1" "$2" "$d.tmp"
        t1=$(date +%s.%N)
        : >"$d.tmp/complete"
        mv -- "$d.tmp" "$d"
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "bench: generated in %.1f s\n", b - a }'
    fi
}

full_n=2000 full_m=20000
half_n=2000 half_m=10000
quarter_n=1000 quarter_m=10000
# A tenth of the whole, as a chunk of a chromosome: the same samples, a tenth of the SNPs.
tenth_n=2000 tenth_m=2000
study_dir $full_n $full_m; full=$d
study_dir $tenth_n $tenth_m; tenth=$d
study_dir $half_n $half_m; half=$d
study_dir $quarter_n $quarter_m; quarter=$d

# ---------------------------------------------------------------- measuring
out=$cache/out
rm -rf -- "$out"
mkdir -p -- "$out"
timelog=$out/time.log
# Every run measures this copy, so a rebuild of the binary meanwhile cannot mix two versions.
tool=$out/DUOPICK
cp -- "$bin" "$tool"

timer=$out/run_timed
"$cxx" -O2 -std=c++20 -Wall -Wextra "$here/run_timed.cpp" -o "$timer"
allowed=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
nb_allowed=$(nproc)
first_cpu=$(echo "$allowed" | sed 's/[-,].*//')
have_taskset=
if command -v taskset >/dev/null 2>&1; then have_taskset=1; fi

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", b - a }'; }
# Reads the times file $1: $med = the median, $spread = "fastest-slowest".
summarize() {
    med=$(sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    spread=$(sort -g "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }')
}
bytes() { wc -c <"$1" | tr -d ' '; }

# Peak memory lines: heading $1, in which {floats} and {limit} stand for the whole study's float
# tables and the memory target in MiB, then one line per further argument "name|KiB[|KiB of the
# text outputs' run]", against the float tables and the target (and that run, where given).
peak_lines() {
    heading=$1
    shift
    printf '%s\n' "$@" | awk -F'|' -v n=$full_n -v m=$full_m -v h="$heading" 'BEGIN {
        floats = 8 * n * 3 * m / 1048576
        limit = 1.15 * floats + 64
        gsub(/\{floats\}/, sprintf("%.1f", floats), h)
        gsub(/\{limit\}/, sprintf("%.1f", limit), h)
        print h
    }
    $2 > 0 {
        printf "  %-38s %8.1f MiB = %.3f x float tables %s", $1, $2 / 1024, $2 / 1024 / floats,
            $2 / 1024 <= limit ? "(within target)" : "(ABOVE target)"
        if ($3 > 0)
            printf ", %+.1f MiB over the text outputs", ($2 - $3) / 1024
        printf "\n"
    }'
}

# Reads both tables once so that every measured run finds them in the page cache.
warm() { cat "$1/fam.prob" "$1/pop.prob" >/dev/null; }

# The measuring functions leave their results in files and globals ($med, $spread, $peak_kb), not on
# standard output: a command substitution would run them in a subshell and lose the peak memory.

# $1 study folder, $2 figure name: one `wc -l` over both tables, its seconds added to $out/times.$2.
floor_once() {
    t0=$(now)
    wc -l "$1/fam.prob" "$1/pop.prob" >/dev/null
    t1=$(now)
    elapsed "$t0" "$t1" >>"$out/times.$2"
}

# $1 study folder, $2 method (thresh or cert), $3 outputs' and figure's name, $4 "one" to pin to one
# core, $5, $6 and $7 the two tables' and the R-square file's names in the folder (fam.prob, pop.prob
# and rsqr.txt when not given): one run, its seconds added to $out/times.$3, its CPU seconds (user +
# system) to $out/cpu.$3, and its peak resident set (KiB) kept in $out/peak.$3 if larger.
tool_once() {
    fam_name=${5:-fam.prob} pop_name=${6:-pop.prob} rsqr_name=${7:-rsqr.txt}
    pin=
    if [ "${4:-}" = one ]; then pin="taskset -c $first_cpu"; fi
    # Fresh output files each time: writing into new files is part of the cost. The earlier
    # runs' output still being written back to disk would slow this one, so that waits first.
    # The outputs end in $prob_ext and $dose_ext, prob and dose unless set.
    prob_name=$3.${prob_ext:-prob} dose_name=$3.${dose_ext:-dose}
    rm -f -- "$out/$prob_name" "$out/$dose_name"
    sync
    # With $pipe_pop set, the population-based table comes through a pipe from cat, whose own time
    # is not the tool's.
    pop_arg=$1/$pop_name pop_feed=/dev/null
    if [ -n "${pipe_pop:-}" ]; then pop_arg=/dev/stdin pop_feed=$1/$pop_name; fi
    # shellcheck disable=SC2086 # $pin is a word list on purpose
    # A text table beside a VCF or BCF has its lines named: the study's samples, which to_vcf.cpp
    # writes in the text tables' order.
    named=
    case "$fam_name:$pop_name" in
    *.prob*:*.vcf* | *.prob*:*.bcf)
        [ -f "$1/ids.txt" ] || bcftools query -l "$1/$pop_name" >"$1/ids.txt"
        named="--samples $1/ids.txt" ;;
    esac
    # With $tool_opts set, those options come before the six arguments.
    # shellcheck disable=SC2086 # $tool_opts and $named are word lists on purpose
    if ! cat -- "$pop_feed" | "$timer" "$timelog" $pin "$tool" ${tool_opts:-} $named "$1/$fam_name" "$pop_arg" "$1/$rsqr_name" "$1/params.$2" \
        "$out/$prob_name" "$out/$dose_name" >"$out/console.txt" 2>&1; then
        echo "bench: DUOPICK failed on $1 with params.$2:" >&2
        cat "$out/console.txt" >&2
        exit 1
    fi
    read -r wall user sys kb <"$timelog"
    echo "$wall" >>"$out/times.$3"
    awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.6f\n", u + s }' >>"$out/cpu.$3"
    echo "$user" >>"$out/user.$3"
    echo "$sys" >>"$out/sys.$3"
    old=$(cat "$out/peak.$3" 2>/dev/null || echo 0)
    if [ "${kb:-0}" -gt "$old" ]; then echo "$kb" >"$out/peak.$3"; fi
}

# $1 figure name: $med and $spread of its runs' times, $cpu_med of their CPU seconds ($user_med
# and $sys_med of its user and system parts), $peak_kb their largest peak.
result() {
    summarize "$out/user.$1"
    user_med=$med
    summarize "$out/sys.$1"
    sys_med=$med
    summarize "$out/cpu.$1"
    cpu_med=$med
    summarize "$out/times.$1"
    peak_kb=$(cat "$out/peak.$1" 2>/dev/null || echo 0)
}

# $1 study folder: $med = median seconds of `wc -l` over both tables, $spread; $2 the figure's name.
scan_floor() {
    rm -f -- "$out/times.$2"
    i=0
    while [ "$i" -lt "$reps" ]; do
        floor_once "$1" "$2"
        i=$((i + 1))
    done
    summarize "$out/times.$2"
}

# $reps runs of tool_once with the same arguments in a row: $med, $spread, $peak_kb.
run_tool() {
    # This kind of virtual machine pages out what lies idle for a minute, inputs in the page cache too.
    cat "$1/${5:-fam.prob}" "$1/${6:-pop.prob}" >/dev/null
    rm -f -- "$out/times.$3" "$out/cpu.$3" "$out/user.$3" "$out/sys.$3" "$out/peak.$3"
    i=0
    while [ "$i" -lt "$reps" ]; do
        tool_once "$@"
        i=$((i + 1))
    done
    result "$3"
}

echo "bench: measuring, $reps runs of each figure"
load_before=$(cut -d ' ' -f 1 /proc/loadavg)
# CPU time counters of the whole machine: on a virtual machine, "steal" is time the host gave to others.
cpu_before=$(awk '/^cpu / { print; exit }' /proc/stat 2>/dev/null || true)
# The main figures are taken in rounds, one run of each per round: a slow minute on a shared host
# then slows every figure of its round, the floor too, rather than all the runs of one figure.
# The tenth of the study joins the rounds: its time per byte is held against the whole study's.
# Every run of the whole study follows another one, the first of a round a run that is not
# counted: on a virtual machine whose host takes back the memory the guest leaves free for a few
# seconds, the first large run after small ones pays for the host backing its memory again, and
# whichever figure came first in the round would carry that cost alone.
warm "$full"
warm "$tenth"
i=0
while [ "$i" -lt "$reps" ]; do
    floor_once "$full" floor
    tool_once "$full" thresh uncounted
    tool_once "$full" thresh thresh.all
    tool_once "$full" cert cert.all
    if [ -n "$have_taskset" ]; then
        tool_once "$full" thresh thresh.one one
        tool_once "$full" cert cert.one one
    fi
    tool_once "$tenth" thresh tenth.all
    if [ -n "$have_taskset" ]; then
        tool_once "$tenth" thresh tenth.one one
    fi
    i=$((i + 1))
done
rm -f -- "$out/tenth.all.prob" "$out/tenth.all.dose" "$out/tenth.one.prob" "$out/tenth.one.dose"
rm -f -- "$out/uncounted.prob" "$out/uncounted.dose"
summarize "$out/times.floor"; floor=$med floor_s=$spread
result thresh.all; thresh_all=$med thresh_all_s=$spread thresh_all_kb=$peak_kb thresh_all_cpu=$cpu_med
thresh_all_us="$user_med $sys_med"
result cert.all; cert_all=$med cert_all_s=$spread cert_all_kb=$peak_kb cert_all_cpu=$cpu_med
cert_all_us="$user_med $sys_med"
result tenth.all; tenth_all=$med tenth_all_s=$spread tenth_all_cpu=$cpu_med
thresh_one='' cert_one='' thresh_one_s='' cert_one_s='' thresh_one_kb=0 cert_one_kb=0
thresh_one_cpu='' cert_one_cpu='' tenth_one='' tenth_one_s='' tenth_one_cpu='' thresh_one_us='' cert_one_us=''
if [ -n "$have_taskset" ]; then
    result thresh.one; thresh_one=$med thresh_one_s=$spread thresh_one_kb=$peak_kb thresh_one_cpu=$cpu_med
    thresh_one_us="$user_med $sys_med"
    result cert.one; cert_one=$med cert_one_s=$spread cert_one_kb=$peak_kb cert_one_cpu=$cpu_med
    cert_one_us="$user_med $sys_med"
    result tenth.one; tenth_one=$med tenth_one_s=$spread tenth_one_cpu=$cpu_med
fi

# Each size's runs follow each other, and the whole size is measured again here, beside the others:
# on a virtual machine a run that needs more fresh memory than the one before it pays for the host
# backing it, so sizes taken in turn would each pay, and the whole the most.
warm "$quarter"
scan_floor "$quarter" quarter; quarter_floor=$med
run_tool "$quarter" thresh scale; quarter_thresh=$med
warm "$half"
scan_floor "$half" half; half_floor=$med
run_tool "$half" thresh scale; half_thresh=$med
warm "$full"
scan_floor "$full" whole; whole_floor=$med
run_tool "$full" thresh scale; whole_thresh=$med
rm -f -- "$out/scale.prob" "$out/scale.dose"

# "thresh.prob identical, ..., cert.dose DIFFER (cmp)": the outputs of the runs named $1 against
# those of the all-CPU runs.
compare_with_all() {
    list=
    for m in thresh cert; do
        for ext in prob dose; do
            if cmp -s -- "$out/$m.all.$ext" "$out/$m.$1.$ext"; then
                list="$list $m.$ext identical,"
            else
                list="$list $m.$ext DIFFER,"
            fi
        done
    done
    list="${list%,}"
    echo "${list# } (cmp)"
}

# The compressed case: the whole study in BGZF, decompressed by bgzip on all CPUs as the reference.
gz_same=
if command -v bgzip >/dev/null 2>&1; then
    for t in fam pop; do
        if [ ! -f "$full/$t.prob.gz" ]; then
            echo "bench: compressing $full/$t.prob with bgzip (once)"
            bgzip -@ "$nb_allowed" -c "$full/$t.prob" >"$full/$t.prob.gz.tmp"
            mv -- "$full/$t.prob.gz.tmp" "$full/$t.prob.gz"
        fi
    done
    cat "$full/fam.prob.gz" "$full/pop.prob.gz" >/dev/null
    rm -f -- "$out/times.gz"
    i=0
    while [ "$i" -lt "$reps" ]; do
        t0=$(now)
        bgzip -d -@ "$nb_allowed" -c "$full/fam.prob.gz" >/dev/null
        bgzip -d -@ "$nb_allowed" -c "$full/pop.prob.gz" >/dev/null
        t1=$(now)
        elapsed "$t0" "$t1" >>"$out/times.gz"
        i=$((i + 1))
    done
    summarize "$out/times.gz"; gz_floor=$med gz_floor_s=$spread
    run_tool "$full" thresh thresh.gz "" fam.prob.gz pop.prob.gz; thresh_gz=$med thresh_gz_s=$spread thresh_gz_kb=$peak_kb
    run_tool "$full" cert cert.gz "" fam.prob.gz pop.prob.gz; cert_gz=$med cert_gz_s=$spread cert_gz_kb=$peak_kb
    gz_same="BGZF and plain-text outputs: $(compare_with_all gz)"
fi

# The VCF case: BEAGLE's output read directly, as both the population-based table and the R-square file.
vcf_same=
if [ -n "$gz_same" ] && command -v bcftools >/dev/null 2>&1; then
    to_vcf=$cache/to_vcf-$( (cat "$here/to_vcf.cpp"; "$cxx" --version | head -n 1) | cksum | cut -d ' ' -f 1)
    if [ ! -x "$to_vcf" ]; then
        echo "bench: building the VCF converter"
        "$cxx" -O2 -std=c++20 -Wall -Wextra "$here/to_vcf.cpp" -o "$to_vcf.tmp"
        mv -f -- "$to_vcf.tmp" "$to_vcf"
        rm -f -- "$full/pop.vcf.gz" "$full/pop.bcf"
    fi
    if [ ! -f "$full/pop.vcf.gz" ]; then
        echo "bench: writing $full/pop.vcf.gz and pop.bcf (once)"
        "$to_vcf" "$full" | bgzip -@ "$nb_allowed" -c >"$full/pop.vcf.gz.tmp"
        "$to_vcf" "$full" contig | bcftools view --threads "$nb_allowed" -Ob -o "$full/pop.bcf.tmp"
        mv -- "$full/pop.bcf.tmp" "$full/pop.bcf"
        mv -- "$full/pop.vcf.gz.tmp" "$full/pop.vcf.gz"
    fi
    cat "$full/pop.vcf.gz" "$full/pop.bcf" >/dev/null
    rm -f -- "$out/times.query"
    i=0
    while [ "$i" -lt "$reps" ]; do
        t0=$(now)
        bcftools query -f '[%GP ]\n' "$full/pop.vcf.gz" >/dev/null 2>&1
        t1=$(now)
        elapsed "$t0" "$t1" >>"$out/times.query"
        i=$((i + 1))
    done
    summarize "$out/times.query"; query=$med query_s=$spread
    for m in thresh cert; do
        run_tool "$full" $m $m.vcf "" fam.prob.gz pop.vcf.gz pop.vcf.gz
        eval "${m}_vcf=\$med ${m}_vcf_s=\$spread ${m}_vcf_kb=\$peak_kb"
        run_tool "$full" $m $m.bcf "" fam.prob.gz pop.bcf pop.bcf
        eval "${m}_bcf=\$med ${m}_bcf_s=\$spread ${m}_bcf_kb=\$peak_kb"
    done
    list=
    for m in thresh cert; do
        for ext in prob dose; do
            if cmp -s -- "$out/$m.vcf.$ext" "$out/$m.bcf.$ext"; then list="$list $m.$ext identical,"; else list="$list $m.$ext DIFFER,"; fi
        done
    done
    list="${list%,}"
    vcf_same="VCF and BCF outputs:${list} (cmp)"
    # The same tables through a pipe (cat |) and from the file, the R-square values from rsqr.txt in
    # both: reading a pipe must cost no more than 1.5 times the CPU seconds of reading the file.
    for f in vcf.gz bcf; do
        run_tool "$full" thresh file.$f "" fam.prob.gz pop.$f rsqr.txt
        eval "file_${f%.gz}_cpu=\$cpu_med"
        pipe_pop=1
        run_tool "$full" thresh pipe.$f "" fam.prob.gz pop.$f rsqr.txt
        pipe_pop=
        eval "pipe_${f%.gz}_cpu=\$cpu_med"
    done
fi

# The VCF outputs: from fam.prob and the VCF case's pop.vcf.gz (as BEAGLE writes it), the same run
# writing text outputs and then BGZF VCF outputs (merged.vcf.gz, GT:DS:GP, and dose.vcf.gz, GT:DS).
vcf_done=
if [ -n "$vcf_same" ]; then
    # In rounds, one run of each output kind per round, so that a slow minute on a shared host
    # slows both sides of the ratio alike.
    cat "$full/fam.prob" "$full/pop.vcf.gz" >/dev/null
    for m in thresh cert; do
        rm -f -- "$out/times.$m.vcfin" "$out/peak.$m.vcfin" "$out/times.$m.vcfout" "$out/peak.$m.vcfout"
        i=0
        while [ "$i" -lt "$reps" ]; do
            tool_once "$full" $m $m.vcfin "" fam.prob pop.vcf.gz
            prob_ext=vcf.gz dose_ext=dose.vcf.gz
            tool_once "$full" $m $m.vcfout "" fam.prob pop.vcf.gz
            unset prob_ext dose_ext
            i=$((i + 1))
        done
        result $m.vcfin
        eval "${m}_vcfin=\$med ${m}_vcfin_s=\$spread ${m}_vcfin_kb=\$peak_kb"
        result $m.vcfout
        eval "${m}_vcfout=\$med ${m}_vcfout_s=\$spread ${m}_vcfout_kb=\$peak_kb"
        vcf_out_mb=$(awk -v a="$(bytes "$out/$m.vcfout.vcf.gz")" -v b="$(bytes "$out/$m.vcfout.dose.vcf.gz")" \
            'BEGIN { printf "%.1f MB", (a + b) / 1e6 }')
        eval "${m}_vcfout_mb=\$vcf_out_mb"
    done
    rm -f -- "$out"/*.vcf.gz "$out"/*.csi
    vcf_done=1
fi

# What the records' INFO and the outputs' indexes cost: DUOPICK_thresh from fam.prob and pop.vcf.gz
# to a BGZF VCF (GT:DS:GP) and a BCF (GT:DS), as the tool writes them, then with --no-index, then
# with --no-index --no-info, one run of each per round.
extras_done=
if [ -n "$vcf_same" ]; then
    cat "$full/fam.prob" "$full/pop.vcf.gz" >/dev/null
    for f in extras.all extras.noindex extras.neither; do
        rm -f -- "$out/times.$f" "$out/cpu.$f" "$out/user.$f" "$out/sys.$f" "$out/peak.$f"
    done
    prob_ext=vcf.gz dose_ext=dose.bcf
    i=0
    while [ "$i" -lt "$reps" ]; do
        tool_opts= tool_once "$full" thresh extras.all "" fam.prob pop.vcf.gz
        tool_opts=--no-index tool_once "$full" thresh extras.noindex "" fam.prob pop.vcf.gz
        tool_opts="--no-index --no-info" tool_once "$full" thresh extras.neither "" fam.prob pop.vcf.gz
        i=$((i + 1))
    done
    unset prob_ext dose_ext
    index_kb=$(awk -v a="$(bytes "$out/extras.all.vcf.gz.csi")" -v b="$(bytes "$out/extras.all.dose.bcf.csi")" \
        'BEGIN { printf "%.0f kB", (a + b) / 1e3 }')
    for f in all noindex neither; do
        result extras.$f
        eval "extras_$f=\$med extras_${f}_s=\$spread extras_${f}_cpu=\$cpu_med"
    done
    rm -f -- "$out"/extras.*
    extras_done=1
fi

# Another sample order: the VCF case's pop.bcf as the family-based table beside pop.inorder.vcf.gz
# and beside pop.shuffled.vcf.gz, the same records with the samples in the same order and in a
# fixed random one, both written once from pop.bcf by bcftools view -S (pop.vcf.gz, as BEAGLE
# writes it, has no contig lines, which bcftools needs to pick samples); the tool reads the second
# into the family-based order. Text outputs, DUOPICK_thresh, one run of each per round, outputs
# compared.
order_done=
if [ -n "$vcf_same" ]; then
    if [ ! -f "$full/pop.shuffled.vcf.gz" ]; then
        echo "bench: writing $full/pop.inorder.vcf.gz and pop.shuffled.vcf.gz (once)"
        bcftools query -l "$full/pop.bcf" >"$out/inorder.txt"
        awk 'BEGIN { srand(7) } { print rand() "\t" $0 }' "$out/inorder.txt" | sort -k1,1 | cut -f 2 >"$out/shuffled.txt"
        for o in inorder shuffled; do
            bcftools view --no-version --threads "$nb_allowed" -S "$out/$o.txt" -Oz \
                -o "$full/pop.$o.vcf.gz.tmp" "$full/pop.bcf"
        done
        mv -- "$full/pop.inorder.vcf.gz.tmp" "$full/pop.inorder.vcf.gz"
        mv -- "$full/pop.shuffled.vcf.gz.tmp" "$full/pop.shuffled.vcf.gz"
    fi
    cat "$full/pop.bcf" "$full/pop.inorder.vcf.gz" "$full/pop.shuffled.vcf.gz" >/dev/null
    for f in order.same order.other; do
        rm -f -- "$out/times.$f" "$out/cpu.$f" "$out/user.$f" "$out/sys.$f" "$out/peak.$f"
    done
    # Twice the rounds: the two runs differ by less than this machine's run-to-run swings.
    i=0
    while [ "$i" -lt $((2 * reps)) ]; do
        tool_once "$full" thresh order.same "" pop.bcf pop.inorder.vcf.gz pop.inorder.vcf.gz
        tool_once "$full" thresh order.other "" pop.bcf pop.shuffled.vcf.gz pop.shuffled.vcf.gz
        i=$((i + 1))
    done
    order_outputs=identical
    cmp -s "$out/order.same.prob" "$out/order.other.prob" && cmp -s "$out/order.same.dose" "$out/order.other.dose" ||
        order_outputs=DIFFER
    for f in same other; do
        result order.$f
        eval "order_$f=\$med order_${f}_s=\$spread order_${f}_cpu=\$cpu_med"
    done
    rm -f -- "$out"/order.*
    order_done=1
fi

# The cksum of a VCF or BCF output's header and records without its command line; where bcftools
# cannot read it all, a line naming the file goes in, so that no two such outputs agree.
records_sum() {
    { bcftools view --no-version "$1" || echo "unreadable $1"; } | grep -v '^##DUOPICK_command' | cksum
}

# Streamed against held: pop.bcf as the family-based table beside pop.inorder.vcf.gz (which has
# contig lines, as the stream needs), given as table and R-square file, to a BGZF VCF and a BCF;
# as the tool runs it (streamed) and with --no-stream (held), one run of each per round, outputs
# compared without their command lines.
stream_done=
if [ -n "$order_done" ]; then
    for f in stream.on stream.off stream.texton stream.textoff; do
        rm -f -- "$out/times.$f" "$out/cpu.$f" "$out/user.$f" "$out/sys.$f" "$out/peak.$f"
    done
    prob_ext=vcf.gz dose_ext=dose.bcf
    i=0
    while [ "$i" -lt "$reps" ]; do
        tool_opts= tool_once "$full" thresh stream.on "" pop.bcf pop.inorder.vcf.gz pop.inorder.vcf.gz
        tool_opts=--no-stream tool_once "$full" thresh stream.off "" pop.bcf pop.inorder.vcf.gz pop.inorder.vcf.gz
        # The family-based text table beside the VCF, read by position.
        tool_opts= tool_once "$full" thresh stream.texton "" fam.prob pop.inorder.vcf.gz pop.inorder.vcf.gz
        tool_opts=--no-stream tool_once "$full" thresh stream.textoff "" fam.prob pop.inorder.vcf.gz pop.inorder.vcf.gz
        i=$((i + 1))
    done
    unset prob_ext dose_ext
    stream_outputs=identical
    for e in vcf.gz dose.bcf; do
        for held in off textoff; do
            a=$(records_sum "$out/stream.${held%off}on.$e")
            b=$(records_sum "$out/stream.$held.$e")
            [ "$a" = "$b" ] || stream_outputs=DIFFER
        done
    done
    for f in on off texton textoff; do
        result stream.$f
        eval "stream_$f=\$med stream_${f}_s=\$spread stream_${f}_cpu=\$cpu_med stream_${f}_kb=\$peak_kb"
    done
    rm -f -- "$out"/stream.*
    stream_done=1
fi

same=
if [ -n "$have_taskset" ]; then
    same="all-cores and one-core outputs: $(compare_with_all one)"
fi
out_mb=$(awk -v a="$(bytes "$out/thresh.all.prob")" -v b="$(bytes "$out/thresh.all.dose")" \
    -v c="$(bytes "$out/cert.all.prob")" -v d="$(bytes "$out/cert.all.dose")" \
    'BEGIN { printf "thresh %.1f MB, cert %.1f MB", (a + b) / 1e6, (c + d) / 1e6 }')
# The outputs are gigabytes of text that nothing reads after the comparison; they go before the
# large studies below, which need the disk.
rm -f -- "$out"/*.prob "$out"/*.dose

# Ten times the SNPs (2000 x 200000, 14 GB of text, whose held tables take 9 GiB), with
# DUOPICK_BENCH_LARGE=1 only: its family-based text table and its population-based side as a BGZF
# VCF with contig lines, written once; the VCF as both tables and the text beside the VCF, streamed
# and held, one run each: streamed memory does not grow with the SNPs.
large_done=
if [ "${DUOPICK_BENCH_LARGE:-0}" = 1 ] && [ -n "$stream_done" ]; then
    study_dir 2000 200000; large=$d
    if [ ! -f "$large/pop.vcf.gz" ]; then
        echo "bench: writing $large/pop.vcf.gz (once)"
        "$to_vcf" "$large" contig | bgzip -@ "$nb_allowed" -c >"$large/pop.vcf.gz.tmp"
        mv -- "$large/pop.vcf.gz.tmp" "$large/pop.vcf.gz"
    fi
    prob_ext=vcf.gz dose_ext=dose.bcf
    for f in large.vcf.on large.vcf.off large.text.on large.text.off; do
        rm -f -- "$out/times.$f" "$out/cpu.$f" "$out/user.$f" "$out/sys.$f" "$out/peak.$f"
    done
    # Each run's inputs read once before it: a held run's 9 GiB push the 7 GB text out of the page
    # cache, and the next run would read it from the disk.
    warm() { cat -- "$large/fam.prob" "$large/pop.vcf.gz" >/dev/null; }
    warm; tool_opts= tool_once "$large" thresh large.vcf.on "" pop.vcf.gz pop.vcf.gz pop.vcf.gz
    warm; tool_opts=--no-stream tool_once "$large" thresh large.vcf.off "" pop.vcf.gz pop.vcf.gz pop.vcf.gz
    warm; tool_opts= tool_once "$large" thresh large.text.on "" fam.prob pop.vcf.gz pop.vcf.gz
    warm; tool_opts=--no-stream tool_once "$large" thresh large.text.off "" fam.prob pop.vcf.gz pop.vcf.gz
    unset prob_ext dose_ext
    for f in vcf.on vcf.off text.on text.off; do
        result large.$f
        v=$(echo "$f" | tr . _)
        eval "large_$v=\$med large_${v}_cpu=\$cpu_med large_${v}_kb=\$peak_kb"
    done
    rm -f -- "$out"/large.*
    large_done=1
fi

# Ten times the samples (20000 x 20000, as many entries as 2000 x 200000), with
# DUOPICK_BENCH_LARGE=1 only, beside the section above: its population-based side as a BGZF VCF
# with contig lines, written once, then the VCF as both tables, streamed and held, one run each, to
# a BGZF VCF and a BCF, outputs compared without their command lines: streamed memory grows with
# the samples. Once the VCF is written the study's text tables, 14 GB that nothing here reads, are
# deleted; should the VCF be gone without them, the study is generated again.
wide_done=
if [ "${DUOPICK_BENCH_LARGE:-0}" = 1 ] && [ -n "$stream_done" ]; then
    wide=$studies/20000x20000
    if [ ! -f "$wide/pop.vcf.gz" ] && [ ! -f "$wide/pop.prob" ]; then rm -f -- "$wide/complete"; fi
    study_dir 20000 20000; wide=$d
    if [ ! -f "$wide/pop.vcf.gz" ]; then
        echo "bench: writing $wide/pop.vcf.gz (once)"
        "$to_vcf" "$wide" contig | bgzip -@ "$nb_allowed" -c >"$wide/pop.vcf.gz.tmp"
        mv -- "$wide/pop.vcf.gz.tmp" "$wide/pop.vcf.gz"
    fi
    rm -f -- "$wide/fam.prob" "$wide/pop.prob"
    cat "$wide/pop.vcf.gz" >/dev/null
    prob_ext=vcf.gz dose_ext=dose.bcf
    for f in wide.on wide.off; do
        rm -f -- "$out/times.$f" "$out/cpu.$f" "$out/user.$f" "$out/sys.$f" "$out/peak.$f"
    done
    tool_opts= tool_once "$wide" thresh wide.on "" pop.vcf.gz pop.vcf.gz pop.vcf.gz
    cat "$wide/pop.vcf.gz" >/dev/null
    tool_opts=--no-stream tool_once "$wide" thresh wide.off "" pop.vcf.gz pop.vcf.gz pop.vcf.gz
    unset prob_ext dose_ext
    # Each output read back by its own bcftools at once: one after the other, the four take minutes.
    for e in vcf.gz dose.bcf; do
        for f in on off; do
            records_sum "$out/wide.$f.$e" >"$out/wide.$f.$e.sum" &
        done
    done
    wait
    wide_outputs=identical
    for e in vcf.gz dose.bcf; do
        cmp -s -- "$out/wide.on.$e.sum" "$out/wide.off.$e.sum" || wide_outputs=DIFFER
    done
    for f in on off; do
        result wide.$f
        eval "wide_$f=\$med wide_${f}_cpu=\$cpu_med wide_${f}_kb=\$peak_kb"
    done
    rm -f -- "$out"/wide.*
    wide_done=1
fi

load_after=$(cut -d ' ' -f 1 /proc/loadavg)
cpu_after=$(awk '/^cpu / { print; exit }' /proc/stat 2>/dev/null || true)
steal=$(printf '%s\n%s\n' "$cpu_before" "$cpu_after" | awk '
    NF >= 9 { t = 0; for (i = 2; i <= NF; i++) t += $i; tot[NR] = t; st[NR] = $9 }
    END { if (NR == 2 && tot[2] > tot[1]) printf "%.1f", 100 * (st[2] - st[1]) / (tot[2] - tot[1]) }')

# ---------------------------------------------------------------- report
tenth_bytes=$(($(bytes "$tenth/fam.prob") + $(bytes "$tenth/pop.prob")))
fam_bytes=$(bytes "$full/fam.prob")
pop_bytes=$(bytes "$full/pop.prob")
in_bytes=$((fam_bytes + pop_bytes))
report=$cache/report.txt
{
    echo
    echo "DUOPICK benchmark: $bin"
    echo "machine: $(nproc --all) cores (nproc --all); this run may use $nb_allowed CPUs ($allowed); $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
    echo "study:   $(cat "$full/study.txt")"
    awk -v f="$fam_bytes" -v p="$pop_bytes" -v n=$full_n -v m=$full_m 'BEGIN {
        printf "input:   fam.prob %.1f MB + pop.prob %.1f MB = %.1f MB; float tables 2 x 4 B x %d x %d = %.1f MiB\n",
            f / 1e6, p / 1e6, (f + p) / 1e6, n, 3 * m, 8 * n * 3 * m / 1048576 }'
    echo "output:  $out_mb (prob + dose)"
    echo "each time is the median of $reps runs, the five figures of the first table and the tenth of the study in $reps rounds of one run of each; inputs in the page cache; cache folder $cache"
    echo "load average (1 min) before measuring $load_before, after $load_after: other work on the machine slows the runs"
    if [ -n "$steal" ]; then
        echo "CPU time stolen by the host while measuring: $steal% of the machine's (a virtual machine shares its host)"
    fi
    echo
    awk -v floor="$floor" -v bytes="$in_bytes" -v ta="$thresh_all" -v ca="$cert_all" \
        -v t1="$thresh_one" -v c1="$cert_one" -v ncpu="$nb_allowed" -v cpu="$first_cpu" \
        -v fs="$floor_s" -v tas="$thresh_all_s" -v cas="$cert_all_s" -v t1s="$thresh_one_s" -v c1s="$cert_one_s" \
        -v tac="$thresh_all_cpu" -v cac="$cert_all_cpu" -v t1c="$thresh_one_cpu" -v c1c="$cert_one_cpu" \
        -v tau="$thresh_all_us" -v cau="$cert_all_us" -v t1u="$thresh_one_us" -v c1u="$cert_one_us" 'BEGIN {
        printf "%-40s %8s %9s %11s %9s %14s %7s\n", "2000 x 20000", "time s", "x floor", "input MB/s", "target", "runs s", "CPU s"
        row("scan floor: wc -l over both tables", floor, "", fs, "")
        row("DUOPICK_thresh, all " ncpu " CPUs", ta, "<= 2.5", tas, tac)
        row("DUOPICK (certainty), all " ncpu " CPUs", ca, "<= 2.5", cas, cac)
        if (t1 != "") {
            row("DUOPICK_thresh, one core (taskset -c " cpu ")", t1, "<= 5", t1s, t1c)
            row("DUOPICK (certainty), one core", c1, "<= 5", c1s, c1c)
            printf "one-core / all-cores speed-up: DUOPICK_thresh %.2fx, DUOPICK %.2fx (on %d CPUs)\n", t1 / ta, c1 / ca, ncpu
            printf "CPU seconds (user + system), all %d CPUs / one core: DUOPICK_thresh %.2f, DUOPICK %.2f (target <= 1.4)\n", ncpu, tac / t1c, cac / c1c
            # User time is the work of the tool, system time that of the kernel for it (fresh pages,
            # the page cache): on a virtual machine the latter swings with what memory the host backs.
            split(tau, a); split(cau, b); split(t1u, c); split(c1u, d)
            printf "  user and system s (medians): DUOPICK_thresh all %.3f + %.3f, one %.3f + %.3f; DUOPICK all %.3f + %.3f, one %.3f + %.3f\n", a[1], a[2], c[1], c[2], b[1], b[2], d[1], d[2]
            printf "  user seconds alone, all / one core: DUOPICK_thresh %.2f, DUOPICK %.2f\n", a[1] / c[1], b[1] / d[1]
        } else
            print "one-core runs skipped: taskset is missing (Debian package util-linux)"
    }
    function row(name, t, target, runs, c) {
        printf "%-40s %8.3f %9.2f %11.0f %9s %14s %7s\n", name, t, t / floor, bytes / 1e6 / t, target, runs, c == "" ? "" : sprintf("%.3f", c)
    }'
    awk -v tb="$tenth_bytes" -v fb="$in_bytes" -v ta="$tenth_all" -v fa="$thresh_all" -v tac="$tenth_all_cpu" \
        -v fac="$thresh_all_cpu" -v t1="$tenth_one" -v f1="$thresh_one" -v t1c="$tenth_one_cpu" -v f1c="$thresh_one_cpu" \
        -v n=$tenth_n -v m=$tenth_m -v tas="$tenth_all_s" -v t1s="$tenth_one_s" 'BEGIN {
        printf "a tenth of the study, DUOPICK_thresh on %d x %d (%.1f MB): time per input byte / the whole study%ss (target <= 1.25)\n", n, m, tb / 1e6, "\047"
        line("all CPUs", ta, fa, tac, fac, tas)
        if (t1 != "")
            line("one core", t1, f1, t1c, f1c, t1s)
    }
    function line(name, t, f, tc, fc, runs) {
        printf "  %-9s %.3f s (runs %s s), %.2f ns a byte against %.2f: %.2f; CPU time %.2f ns a byte against %.2f: %.2f\n",
            name, t, runs, 1e9 * t / tb, 1e9 * f / fb, (t / tb) / (f / fb), 1e9 * tc / tb, 1e9 * fc / fb, (tc / tb) / (fc / fb)
    }'
    echo
    # A figure without its one-core runs (no taskset) has no peak: its line is left out.
    peak_lines "peak resident memory (of the process, from wait4), float tables {floats} MiB, target <= 1.15 x + 64 MiB = {limit} MiB" \
        "DUOPICK_thresh, all CPUs|$thresh_all_kb" "DUOPICK (certainty), all CPUs|$cert_all_kb" \
        "DUOPICK_thresh, one core|${thresh_one_kb:-0}" "DUOPICK (certainty), one core|${cert_one_kb:-0}"
    echo
    awk -v qn=$quarter_n -v qm=$quarter_m -v hn=$half_n -v hm=$half_m -v fn=$full_n -v fm=$full_m \
        -v qt="$quarter_thresh" -v ht="$half_thresh" -v ft="$whole_thresh" \
        -v qf="$quarter_floor" -v hf="$half_floor" -v ff="$whole_floor" 'BEGIN {
        printf "scaling, DUOPICK_thresh on all CPUs       %8s %9s %11s %17s\n", "time s", "x floor", "wc -l s", "x proportional"
        whole = fn * fm
        line("quarter", qn, qm, qt, qf)
        line("half", hn, hm, ht, hf)
        line("whole", fn, fm, ft, ff)
        print "  (the whole size measured again beside the others; x proportional: time / (whole time x share"
        print "  of samples x SNPs); target within 0.90 - 1.10)"
    }
    function line(name, n, m, t, f) {
        printf "  %-8s %5d x %5d (%4.2f of whole)    %8.3f %9.2f %11.3f %17.3f\n", name, n, m, n * m / whole, t,
            t / f, f, t / (ft * n * m / whole)
    }'
    echo
    if [ -n "$same" ]; then echo "$same"; fi
    echo
    if [ -n "$gz_same" ]; then
        awk -v f="$(bytes "$full/fam.prob.gz")" -v p="$(bytes "$full/pop.prob.gz")" -v floor="$gz_floor" \
            -v fs="$gz_floor_s" -v ta="$thresh_gz" -v tas="$thresh_gz_s" -v ca="$cert_gz" -v cas="$cert_gz_s" \
            -v ncpu="$nb_allowed" -v bytes="$in_bytes" -v pa="$thresh_all" -v pc="$cert_all" 'BEGIN {
            printf "compressed tables (bgzip, BGZF): fam.prob.gz %.1f MB + pop.prob.gz %.1f MB = %.1f MB\n", f / 1e6, p / 1e6, (f + p) / 1e6
            printf "%-44s %8s %10s %11s %9s %14s\n", "2000 x 20000, BGZF", "time s", "x bgzip -d", "text MB/s", "target", "runs s"
            row("bgzip -d -@" ncpu " of both tables > /dev/null", floor, "", fs)
            row("DUOPICK_thresh on BGZF, all " ncpu " CPUs", ta, "<= 1.5", tas)
            row("DUOPICK (certainty) on BGZF, all " ncpu " CPUs", ca, "<= 1.5", cas)
            printf "cost of the compression over the plain-text runs: DUOPICK_thresh %+.3f s, DUOPICK %+.3f s\n", ta - pa, ca - pc
        }
        function row(name, t, target, runs) {
            printf "%-44s %8.3f %10.2f %11.0f %9s %14s\n", name, t, t / floor, bytes / 1e6 / t, target, runs
        }'
        peak_lines "peak resident memory on BGZF, target <= {limit} MiB as for plain files" \
            "DUOPICK_thresh, all CPUs|$thresh_gz_kb" "DUOPICK (certainty), all CPUs|$cert_gz_kb"
        echo "$gz_same"
    else
        echo "compressed case skipped: bgzip is missing (Debian package tabix: apt-get install -y tabix)"
    fi
    echo
    if [ -n "$vcf_same" ]; then
        query_name="bcftools query -f '[%GP ]\n' pop.vcf.gz" \
        awk -v v="$(bytes "$full/pop.vcf.gz")" -v b="$(bytes "$full/pop.bcf")" -v q="$query" -v qs="$query_s" \
            -v tv="$thresh_vcf" -v tvs="$thresh_vcf_s" -v cv="$cert_vcf" -v cvs="$cert_vcf_s" \
            -v tb="$thresh_bcf" -v tbs="$thresh_bcf_s" -v cb="$cert_bcf" -v cbs="$cert_bcf_s" \
            -v tg="$thresh_gz" -v cg="$cert_gz" -v ncpu="$nb_allowed" 'BEGIN {
            printf "BEAGLE-style population-based side (GT:DS:GP, two decimals): pop.vcf.gz %.1f MB, pop.bcf %.1f MB,\n", v / 1e6, b / 1e6
            print "given as both table and R-square file; the family-based table is fam.prob.gz"
            printf "%-46s %8s %9s %11s %9s %14s\n", "2000 x 20000, VCF and BCF", "time s", "x BGZF", "x query", "target", "runs s"
            printf "%-46s %8.3f %9s %11.2f %9s %14s\n", ENVIRON["query_name"], q, "", 1, "", qs
            row("DUOPICK_thresh on the VCF, all " ncpu " CPUs", tv, tg, tvs)
            row("DUOPICK (certainty) on the VCF", cv, cg, cvs)
            row("DUOPICK_thresh on the BCF", tb, tg, tbs)
            row("DUOPICK (certainty) on the BCF", cb, cg, cbs)
            print "  (x BGZF: over the same method on the BGZF text tables; targets: at most 2.5 x BGZF and 0.25 x query)"
        }
        function row(name, t, g, runs) {
            printf "%-46s %8.3f %9.2f %11.2f %9s %14s\n", name, t, t / g, t / q, "<=2.5 .25", runs
        }'
        peak_lines "peak resident memory on VCF and BCF, target <= {limit} MiB as for plain files" \
            "DUOPICK_thresh, VCF|$thresh_vcf_kb" "DUOPICK (certainty), VCF|$cert_vcf_kb" \
            "DUOPICK_thresh, BCF|$thresh_bcf_kb" "DUOPICK (certainty), BCF|$cert_bcf_kb"
        echo "$vcf_same"
        awk -v fv="$file_vcf_cpu" -v pv="$pipe_vcf_cpu" -v fb="$file_bcf_cpu" -v pb="$pipe_bcf_cpu" 'BEGIN {
            print "the population-based table through a pipe (cat |) against the file, DUOPICK_thresh, rsqr.txt:"
            printf "  pop.vcf.gz: %.2f CPU s from a pipe, %.2f from the file, %.2f x (target <= 1.5)\n", pv, fv, pv / fv
            printf "  pop.bcf:    %.2f CPU s from a pipe, %.2f from the file, %.2f x (target <= 1.5)\n", pb, fb, pb / fb
        }'
    else
        echo "VCF case skipped: bcftools or bgzip is missing (Debian packages bcftools and tabix)"
    fi
    echo
    if [ -n "$vcf_done" ]; then
        awk -v v="$(bytes "$full/pop.vcf.gz")" -v tt="$thresh_vcfin" -v tts="$thresh_vcfin_s" \
            -v tv="$thresh_vcfout" -v tvs="$thresh_vcfout_s" -v ct="$cert_vcfin" -v cts="$cert_vcfin_s" \
            -v cv="$cert_vcfout" -v cvs="$cert_vcfout_s" -v ncpu="$nb_allowed" \
            -v tmb="$thresh_vcfout_mb" -v cmb="$cert_vcfout_mb" 'BEGIN {
            printf "VCF outputs: fam.prob beside pop.prob as BEAGLE writes it (GT:DS:GP, DR2), pop.vcf.gz %.1f MB, all %d CPUs\n", v / 1e6, ncpu
            printf "%-52s %8s %9s %9s %14s\n", "2000 x 20000, population-based table as VCF", "time s", "x text", "target", "runs s"
            row("DUOPICK_thresh, text outputs", tt, tt, "", tts)
            row("DUOPICK_thresh, BGZF VCF outputs (" tmb ")", tv, tt, "<= 2", tvs)
            row("DUOPICK (certainty), text outputs", ct, ct, "", cts)
            row("DUOPICK (certainty), BGZF VCF outputs (" cmb ")", cv, ct, "<= 2", cvs)
        }
        function row(name, t, text, target, runs) {
            printf "%-52s %8.3f %9.2f %9s %14s\n", name, t, t / text, target, runs
        }'
        peak_lines "peak resident memory from the VCF table, target <= {limit} MiB as for plain files; what the
VCF outputs add is the difference to the text outputs of the same run" \
            "DUOPICK_thresh, text outputs|$thresh_vcfin_kb" "DUOPICK_thresh, BGZF VCF outputs|$thresh_vcfout_kb|$thresh_vcfin_kb" \
            "DUOPICK (certainty), text outputs|$cert_vcfin_kb" "DUOPICK (certainty), BGZF VCF outputs|$cert_vcfout_kb|$cert_vcfin_kb"
    else
        echo "VCF outputs skipped with the VCF case"
    fi
    echo
    if [ -n "$extras_done" ]; then
        awk -v a="$extras_all" -v as="$extras_all_s" -v ac="$extras_all_cpu" -v n="$extras_noindex" \
            -v ns="$extras_noindex_s" -v nc="$extras_noindex_cpu" -v z="$extras_neither" -v zs="$extras_neither_s" \
            -v zc="$extras_neither_cpu" -v kb="$index_kb" 'BEGIN {
            printf "INFO and index: DUOPICK_thresh, 2000 x 20000, fam.prob and pop.vcf.gz to a BGZF VCF (GT:DS:GP) and a BCF (GT:DS)\n"
            printf "%-44s %8s %8s %12s %9s %14s\n", "", "time s", "CPU s", "x the line", "target", "runs s"
            printf "%-44s %8.3f %8.2f %12s %9s %14s\n", "--no-index --no-info", z, zc, "", "", zs
            printf "%-44s %8.3f %8.2f %12.3f %9s %14s\n", "--no-index (INFO, against the line above)", n, nc, n / z, "", ns
            printf "%-44s %8.3f %8.2f %12.3f %9s %14s\n", "as written (the index, " kb ", against above)", a, ac, a / n, "<= 1.05", as
        }'
    else
        echo "INFO and index skipped with the VCF case"
    fi
    echo
    if [ -n "$order_done" ]; then
        awk -v a="$order_same" -v as="$order_same_s" -v ac="$order_same_cpu" -v b="$order_other" \
            -v bs="$order_other_s" -v bc="$order_other_cpu" -v same="$order_outputs" 'BEGIN {
            printf "Sample order: DUOPICK_thresh, 2000 x 20000, pop.bcf as the family-based table, text outputs\n"
            printf "%-44s %8s %8s %12s %9s %14s\n", "", "time s", "CPU s", "x the line", "target", "runs s"
            printf "%-44s %8.3f %8.2f %12s %9s %14s\n", "pop.inorder.vcf.gz, the same order", a, ac, "", "", as
            printf "%-44s %8.3f %8.2f %12.3f %9s %14s\n", "pop.shuffled.vcf.gz, another order", b, bc, b / a, "<= 1.10", bs
            printf "outputs of the two: %s (cmp)\n", same
        }'
    else
        echo "Sample order skipped with the VCF case"
    fi
    echo
    if [ -n "$stream_done" ]; then
        awk -v a="$stream_on" -v as="$stream_on_s" -v ac="$stream_on_cpu" -v ak="$stream_on_kb" -v b="$stream_off" \
            -v bs="$stream_off_s" -v bc="$stream_off_cpu" -v bk="$stream_off_kb" -v same="$stream_outputs" 'BEGIN {
            printf "Streamed and held: DUOPICK_thresh, 2000 x 20000, pop.bcf beside pop.inorder.vcf.gz, to a BGZF VCF and a BCF\n"
            printf "%-44s %8s %8s %12s %14s\n", "", "time s", "CPU s", "peak MiB", "runs s"
            printf "%-44s %8.3f %8.2f %12.1f %14s\n", "held (--no-stream)", b, bc, bk / 1024, bs
            printf "%-44s %8.3f %8.2f %12.1f %14s\n", "streamed", a, ac, ak / 1024, as
            printf "streamed / held: time %.3f (target <= 1), CPU %.3f (target < 1), peak %.1f MiB (target < 300)\n", a / b, ac / bc, ak / 1024
        }'
        awk -v a="$stream_texton" -v as="$stream_texton_s" -v ac="$stream_texton_cpu" -v ak="$stream_texton_kb" \
            -v b="$stream_textoff" -v bs="$stream_textoff_s" -v bc="$stream_textoff_cpu" -v bk="$stream_textoff_kb" \
            -v same="$stream_outputs" 'BEGIN {
            printf "the same with fam.prob, the family-based text table, read by position\n"
            printf "%-44s %8.3f %8.2f %12.1f %14s\n", "held (--no-stream)", b, bc, bk / 1024, bs
            printf "%-44s %8.3f %8.2f %12.1f %14s\n", "streamed", a, ac, ak / 1024, as
            printf "streamed / held: time %.3f, CPU %.3f\n", a / b, ac / bc
            printf "outputs of each two: %s (records and header but the command line)\n", same
        }'
    else
        echo "Streamed and held skipped with the sample-order case"
    fi
    if [ -n "$large_done" ]; then
        echo
        awk -v a="$large_vcf_on" -v ac="$large_vcf_on_cpu" -v ak="$large_vcf_on_kb" -v b="$large_vcf_off" \
            -v bc="$large_vcf_off_cpu" -v bk="$large_vcf_off_kb" -v c="$large_text_on" -v cc="$large_text_on_cpu" \
            -v ck="$large_text_on_kb" -v d="$large_text_off" -v dc="$large_text_off_cpu" -v dk="$large_text_off_kb" 'BEGIN {
            printf "2000 x 200000 (DUOPICK_BENCH_LARGE=1), DUOPICK_thresh to a BGZF VCF and a BCF, one run each\n"
            printf "%-44s %8s %8s %12s\n", "", "time s", "CPU s", "peak MiB"
            printf "%-44s %8.3f %8.2f %12.1f\n", "pop.vcf.gz as both tables, held", b, bc, bk / 1024
            printf "%-44s %8.3f %8.2f %12.1f\n", "pop.vcf.gz as both tables, streamed", a, ac, ak / 1024
            printf "%-44s %8.3f %8.2f %12.1f\n", "fam.prob beside pop.vcf.gz, held", d, dc, dk / 1024
            printf "%-44s %8.3f %8.2f %12.1f\n", "fam.prob beside pop.vcf.gz, streamed", c, cc, ck / 1024
        }'
    fi
    if [ -n "$wide_done" ]; then
        echo
        awk -v a="$wide_on" -v ac="$wide_on_cpu" -v ak="$wide_on_kb" -v b="$wide_off" -v bc="$wide_off_cpu" \
            -v bk="$wide_off_kb" -v sk="$stream_on_kb" -v lk="${large_vcf_on_kb:-0}" -v same="$wide_outputs" 'BEGIN {
            printf "20000 x 20000 (DUOPICK_BENCH_LARGE=1), DUOPICK_thresh to a BGZF VCF and a BCF, one run each\n"
            printf "%-44s %8s %8s %12s\n", "", "time s", "CPU s", "peak MiB"
            printf "%-44s %8.3f %8.2f %12.1f\n", "pop.vcf.gz as both tables, held", b, bc, bk / 1024
            printf "%-44s %8.3f %8.2f %12.1f\n", "pop.vcf.gz as both tables, streamed", a, ac, ak / 1024
            # The 2000 x 20000 figure is the streamed run of the section "Streamed and held".
            printf "streamed peak: 2000 x 20000 %.1f MiB; ten times the SNPs, 2000 x 200000, %.1f MiB (%.2f x);\n", sk / 1024, lk / 1024, (sk > 0 ? lk / sk : 0)
            printf "  ten times the samples, 20000 x 20000, %.1f MiB (%.2f x)\n", ak / 1024, (sk > 0 ? ak / sk : 0)
            printf "outputs of the two: %s (records and header but the command line)\n", same
        }'
    fi
} >"$report"
cat "$report"
case "$same $gz_same $vcf_same ${order_outputs:-} ${stream_outputs:-} ${wide_outputs:-}" in *DIFFER*) exit 1 ;; esac
exit 0
