#!/bin/sh
# How DUOPICK fails:  sh bench/failures.sh <path to DUOPICK> [case...]
#
# Runs the given binary where runs go wrong in the field, and prints one line per run (or per group
# of runs that ended alike): the case, the exit status as the shell sees it (128 + n for a process
# ended by signal n: 137 is SIGKILL, as the OOM killer sends it), the tool's last console line, and
# where it matters the peak memory and the size of each output afterwards. It checks nothing and
# stops on nothing: it reports, so that two builds can be compared line by line.
#
# Cases (all of them when none is given):
#   truncated   compressed inputs cut short: BGZF VCF (bgzip and bcftools), BGZF and gzip text
#               tables, BCF; cut at 10%, 25%, 50% and 99% of the file, just before its end-of-file
#               block and at a block boundary in the middle; each cut run 4 times on all CPUs and
#               once on one CPU (taskset). Expected: status 1, "... is corrupt or truncated
#               compressed data. Check your files!", empty outputs.
#   signals     SIGTERM, SIGINT and SIGHUP sent halfway through writing text, BGZF VCF and BCF
#               outputs. Expected: status 128 + n, "Stopped by signal NAME: the outputs are left
#               empty.", empty outputs.
#   fsize       the same runs under `ulimit -f` of 20,000 KiB, below the outputs' size. Expected:
#               status 1, "Error writing OutProb file" (or OutDose), empty outputs.
#   memory-a ... memory-f, or memory for all six: runs in a memory control group of a given limit
#               (see the shapes below). Expected: status 0, or status 1 with "Not enough memory for
#               the probability tables. Check your files!" (or "... for the output buffers ..."),
#               never 137, and the peak within the limit.
#
# Memory shapes, each run at several limits:
#   a  2,000 samples x 10,000 SNPs, text family-based table, population-based table as BGZF VCF
#      also given as the R-square file, text outputs; then the same study as text tables
#   b  100,000 samples x 3 records, one BGZF VCF as both tables and R-square, outputs o.vcf.gz and
#      /dev/null; c  20,000 samples x 100 records, the same way
#   d  2,000 samples x 60,000 records whose first 59,200 records are one certain genotype and the
#      last 800 varied probabilities: the first megabyte of BGZF holds 270 MB of text, the rest
#      compresses about twice (30 MB in all, 1.5 GB of text)
#   e  a trio, 3 samples x 2,000,000 records
#   f  2 records of 5,000,000 samples, lines of 200 MB
#   (d, e and f given as b and c are.) The peak is the group's (memory.max_usage_in_bytes, v2
#   memory.peak), which counts the page cache the run writes and cannot pass the limit; beside it,
#   the tool's own peak resident set, which also counts mapped file pages charged elsewhere.
#
# Needs: Linux, g++ (C++20), coreutils (timeout, env), util-linux taskset, bgzip and bcftools
# (Debian packages tabix and bcftools), gzip. The memory cases need root and a memory control group
# that it may create groups in: cgroup v1 (memory.limit_in_bytes) or v2 (memory.max), under the
# group this script runs in. Without one, they print "skipped (needs root and a writable memory
# cgroup)".
#
# The inputs are generated once and cached outside the source tree, beside bench/run.sh's, in
#   $DUOPICK_BENCH_DIR, by default ${XDG_CACHE_HOME:-$HOME/.cache}/duopick-bench
# The 2,000 x 2,000 and 2,000 x 10,000 studies are bench/run.sh's own (bench/gen_study.cpp), their
# VCF forms come from bench/to_vcf.cpp, the skewed and wide VCFs from bench/gen_shapes.cpp. The first
# run takes about a minute more to generate them on 15 CPUs (1.1 GB in the cache); after that the
# whole script takes about a minute there.
# DUOPICK_FAILURES_METHOD=cert runs the certainty method instead of DUOPICK_thresh;
# DUOPICK_FAILURES_TIMEOUT sets the seconds after which one run is stopped (default 300).
#
# POSIX sh on purpose, as bench/run.sh: it runs wherever the tool is built. Where the shell itself
# would change what is measured, the script says why: background jobs of a non-interactive shell
# start with SIGINT ignored, so signals go through `env --default-signal`; dash counts ulimit -f in
# 512-byte blocks and bash in 1024-byte ones, so the unit is measured first; and each run goes
# through a child sh (launch, below) where a ( subshell ) would do, for dash's sake.
set -u

usage() {
    echo "usage: sh bench/failures.sh <path to DUOPICK> [truncated|signals|fsize|memory|memory-a..memory-f ...]" >&2
    exit 2
}
[ "$#" -ge 1 ] || usage
[ -x "$1" ] || { echo "failures: $1 is not an executable" >&2; exit 1; }
bin=$(cd -- "$(dirname -- "$1")" && pwd -P)/$(basename -- "$1")
shift
cases="$*"
[ -n "$cases" ] || cases="truncated signals fsize memory"
for c in $cases; do
    case "$c" in
    truncated | signals | fsize | memory | memory-[a-f]) ;;
    *) echo "failures: unknown case '$c'" >&2; usage ;;
    esac
done
# wanted NAME: true when the case NAME (memory-x also through "memory") was asked for.
wanted() {
    for c in $cases; do
        [ "$c" = "$1" ] && return 0
        case "$1" in memory-*) [ "$c" = memory ] && return 0 ;; esac
    done
    return 1
}

here=$(cd -- "$(dirname -- "$0")" && pwd -P)
root=$(cd -- "$here/.." && pwd -P)
cache=${DUOPICK_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/duopick-bench}
mkdir -p -- "$cache" || exit 1
cache=$(cd -- "$cache" && pwd -P)
case "$cache/" in
"$root"/*)
    echo "failures: the cache $cache lies inside the source tree $root; set DUOPICK_BENCH_DIR elsewhere" >&2
    exit 1 ;;
esac
for tool_needed in g++ bgzip bcftools gzip timeout taskset; do
    command -v "$tool_needed" >/dev/null 2>&1 || { echo "failures: $tool_needed is needed" >&2; exit 1; }
done

method=${DUOPICK_FAILURES_METHOD:-thresh}
case "$method" in thresh | cert) ;; *) echo "failures: DUOPICK_FAILURES_METHOD is thresh or cert" >&2; exit 2 ;; esac
limit_s=${DUOPICK_FAILURES_TIMEOUT:-300}
case "$limit_s" in "" | *[!0-9]*) limit_s=300 ;; esac
nb_cpus=$(nproc)
first_cpu=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status | sed 's/[-,].*//')

# ---------------------------------------------------------------- generators and cached inputs
cxx=${CXX:-g++}
cxx_version=$("$cxx" --version | head -n 1)
sum_of() { (cat "$@"; echo "$cxx_version") | cksum | cut -d ' ' -f 1; }
# The study generator and its studies are shared with bench/run.sh: the same names, the same key.
key=$(sum_of "$here/gen_study.cpp")
gen=$cache/gen_study-$key
studies=$cache/study-$key
to_vcf=$cache/to_vcf-$(sum_of "$here/to_vcf.cpp")
# This script's own inputs depend on all three generators; older ones weigh gigabytes.
fkey=$(sum_of "$here/gen_study.cpp" "$here/to_vcf.cpp" "$here/gen_shapes.cpp")
inputs=$cache/failures-$fkey
for old in "$cache"/failures-*; do
    [ -e "$old" ] || continue
    [ "$old" = "$inputs" ] || rm -rf -- "$old"
done
mkdir -p -- "$inputs"

build() { # $1 source, $2 binary, then extra flags
    src=$1 exe=$2
    shift 2
    if [ ! -x "$exe" ]; then
        "$cxx" -O2 -std=c++20 -Wall -Wextra "$@" "$src" -o "$exe.tmp" || exit 1
        mv -f -- "$exe.tmp" "$exe"
    fi
}
build "$here/gen_study.cpp" "$gen" -ffp-contract=off -pthread
build "$here/to_vcf.cpp" "$to_vcf"
build "$here/gen_shapes.cpp" "$inputs/gen_shapes"
build "$here/run_timed.cpp" "$inputs/run_timed"
shapes=$inputs/gen_shapes
timer=$inputs/run_timed

# $1 samples, $2 SNPs: $d = the folder of that study (bench/run.sh's layout), generated on first use.
study_dir() {
    d=$studies/$1x$2
    if [ ! -f "$d/complete" ]; then
        echo "failures: generating the $1 x $2 study in $d"
        rm -rf -- "$d" "$d.tmp"
        mkdir -p -- "$d.tmp"
        "$gen" "$1" "$2" "$d.tmp" || exit 1
        : >"$d.tmp/complete"
        mv -- "$d.tmp" "$d"
    fi
}

# make_once FILE COMMAND...: FILE is COMMAND's standard output, made once (through FILE.tmp, so
# that a run stopped halfway leaves nothing that looks whole).
make_once() {
    target=$1
    shift
    [ -f "$target" ] && return 0
    echo "failures: writing $target (once)"
    if ! sh -c "$*" >"$target.tmp"; then
        echo "failures: could not write $target" >&2
        rm -f -- "$target.tmp"
        exit 1
    fi
    mv -- "$target.tmp" "$target"
}

# Every run is of this copy, so a rebuild of the binary meanwhile cannot mix two versions.
work=$inputs/work
rm -rf -- "$work"
mkdir -p -- "$work"
tool=$work/DUOPICK
cp -- "$bin" "$tool"
# The tool's parameter files (the study generator's, in every study folder).
params_text="maf 0.05"
if [ "$method" = thresh ]; then params_text="$params_text
method DUOPICK_thresh"; else params_text="$params_text
method DUOPICK"; fi
params=$work/params
printf '%s\n' "$params_text" >"$params"

# ---------------------------------------------------------------- reporting
# A status as the shell gives it, with the signal's name when it is 128 + a signal.
show_status() {
    if [ "$1" -gt 128 ] && [ "$1" -lt 193 ]; then
        echo "$1 (SIG$(kill -l "$1" 2>/dev/null || echo ?))"
    elif [ "$1" -eq 124 ]; then
        echo "124 (timed out after ${limit_s} s)"
    else
        echo "$1"
    fi
}
# The last console line: of standard output, where the tool prints, else of standard error.
console_line() { # $1 stdout file, $2 stderr file
    l=$(awk 'NF { l = $0 } END { sub(/[ \t\r]+$/, "", l); print l }' "$1")
    if [ -z "$l" ]; then
        l=$(awk 'NF { l = $0 } END { sub(/[ \t\r]+$/, "", l); print l }' "$2")
        [ -z "$l" ] && l="(nothing printed)" || l="stderr: $l"
    fi
    echo "\"$l\""
}
size_of() { if [ -e "$1" ]; then wc -c <"$1" | tr -d ' '; else echo none; fi; }
# "o.prob 0, o.dose 0" for the outputs named (paths), /dev/null left out.
outputs_of() {
    o=
    for f in "$@"; do
        [ "$f" = /dev/null ] && continue
        o="$o${o:+, }$(basename -- "$f") $(size_of "$f")"
    done
    echo "${o:-none}"
}
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }

# launch SO SE DIR BLOCKS GROUP COMMAND...: runs COMMAND with its standard output in SO and its
# standard error in SE, from the folder DIR, under ulimit -f BLOCKS and in the memory control group
# GROUP (each left out when empty); $st = its status, 126 when it could not be started so.
# It goes through a child sh, which takes the redirections itself and execs COMMAND: dash drops the
# redirections of a ( subshell ) inside a redirected { group }, and writes "Killed", "Terminated" or
# "File size limit exceeded" to the stderr of the command that died, which would then pass for the
# tool's own. A new sh also has a $$ of its own to put in the group (a subshell's $$ is the script's).
# shellcheck disable=SC2016
launcher='so=$1 se=$2 dir=$3 blocks=$4 group=$5
shift 5
if [ -n "$group" ]; then echo $$ >"$group/cgroup.procs" || exit 126; fi
if [ -n "$dir" ]; then cd "$dir" || exit 126; fi
if [ -n "$blocks" ]; then ulimit -f "$blocks" || exit 126; fi
exec "$@" >"$so" 2>"$se"'
launch() {
    { sh -c "$launcher" sh "$@"; } 2>/dev/null
    st=$?
}

echo "machine: nproc $nb_cpus, $(awk '/^MemTotal:/ { printf "MemTotal %.1f GiB (%s kB)", $2 / 1048576, $2 }' /proc/meminfo), $(uname -sr), load $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "binary: $bin ($(size_of "$bin") bytes), method DUOPICK_$method (cert = DUOPICK), one run stopped after $limit_s s"

# ---------------------------------------------------------------- 1. truncated compressed inputs
if wanted truncated; then
    study_dir 2000 2000; tenth=$d
    t=$inputs/tenth
    mkdir -p -- "$t"
    make_once "$t/pop.bgzip.vcf.gz" "'$to_vcf' '$tenth' | bgzip -@ $nb_cpus -c"
    make_once "$t/pop.bcftools.vcf.gz" "'$to_vcf' '$tenth' contig | bcftools view --threads $nb_cpus -Oz"
    make_once "$t/pop.bcf" "'$to_vcf' '$tenth' contig | bcftools view --threads $nb_cpus -Ob"
    make_once "$t/fam.prob.bgz" "bgzip -@ $nb_cpus -c '$tenth/fam.prob'"
    make_once "$t/fam.prob.gz" "gzip -c '$tenth/fam.prob'"

    # cut_runs NAME CUT_FILE KIND: the cut file given as the tool's inputs, 4 runs on all CPUs and
    # one on the first CPU, one line per group of runs that ended alike.
    cut_runs() {
        name=$1 in=$2 kind=$3
        # Run in $work on relative names, so that the console lines name the file as typed.
        case "$kind" in
        vcf) o1=o.vcf.gz o2=o.dose; set -- "$in" "$in" "$in" ;;
        text) o1=o.prob o2=o.dose; set -- "$in" "$in" "$tenth/rsqr.txt" ;;
        esac
        : >"$work/runs"
        for r in all1 all2 all3 all4 cpu$first_cpu; do
            pin=
            case "$r" in cpu*) pin="taskset -c $first_cpu" ;; esac
            rm -f -- "$work/$o1" "$work/$o2"
            # shellcheck disable=SC2086 # $pin is a word list on purpose
            launch "$work/so" "$work/se" "$work" "" "" timeout -k 5 "$limit_s" $pin "$tool" "$@" "$params" "$o1" "$o2"
            o1=$work/$o1 o2=$work/$o2
            printf '%s\t%s\t%s\t%s\n' "$r" "$(show_status $st)" "$(outputs_of "$o1" "$o2")" \
                "$(console_line "$work/so" "$work/se")" >>"$work/runs"
            o1=${o1##*/} o2=${o2##*/}
        done
        awk -F '\t' -v name="$name" '
            { k = $2 SUBSEP $3 SUBSEP $4
              if (!(k in runs)) { order[++n] = k; st[k] = $2; out[k] = $3; line[k] = $4 }
              runs[k] = runs[k] (runs[k] == "" ? "" : ",") $1 }
            END { for (i = 1; i <= n; i++) { k = order[i]
                printf "%-60s runs %-27s status %-4s outputs %s  %s\n", (i == 1 ? name : ""), runs[k], st[k], out[k], line[k] } }' \
            "$work/runs"
    }
    # block_cuts FILE: $eof_cut = the offset of its last block (the file without its end-of-file
    # block), $mid_cut = the block boundary nearest the middle, found by walking the block headers.
    block_cuts() {
        "$shapes" blocks "$1" >"$work/blocks" || exit 1
        eof_cut=$(awk '$1 != "end" { last = $1 } END { print last }' "$work/blocks")
        mid_cut=$(awk -v half="$(($(size_of "$1") / 2))" '$1 != "end" && $1 > 0 {
                d = $1 - half; if (d < 0) d = -d; if (best == "" || d < bd) { best = $1; bd = d } }
                END { print best }' "$work/blocks")
        last_size=$(awk '$1 != "end" { s = $2 } END { print s }' "$work/blocks")
    }
    # truncated_set LABEL FILE KIND EXT [blocks]: the whole file, then each cut of it.
    truncated_set() {
        label=$1 src=$2 kind=$3 ext=$4 blocks=${5:-}
        size=$(size_of "$src")
        ln -sf -- "$src" "$work/whole.$ext"
        cut_runs "truncated $label whole ($size B)" "whole.$ext" "$kind"
        for pc in 10 25 50 99; do
            n=$((size * pc / 100))
            head -c "$n" "$src" >"$work/c.$ext"
            cut_runs "truncated $label $pc% ($n B)" "c.$ext" "$kind"
        done
        if [ -n "$blocks" ]; then
            block_cuts "$src"
            head -c "$mid_cut" "$src" >"$work/c.$ext"
            cut_runs "truncated $label mid block edge ($mid_cut B)" "c.$ext" "$kind"
            head -c "$eof_cut" "$src" >"$work/c.$ext"
            cut_runs "truncated $label no EOF block ($eof_cut B, -$last_size)" "c.$ext" "$kind"
        fi
        rm -f -- "$work/c.$ext" "$work/whole.$ext" "$work"/o.*
    }
    echo "== 1. truncated compressed inputs (2,000 x 2,000; VCF/BCF as all three inputs, outputs o.vcf.gz o.dose; text tables as arguments 1 and 2 with rsqr.txt, outputs o.prob o.dose)"
    truncated_set "vcf (to_vcf | bgzip)" "$t/pop.bgzip.vcf.gz" vcf vcf.gz blocks
    truncated_set "vcf (bcftools -Oz)" "$t/pop.bcftools.vcf.gz" vcf vcf.gz blocks
    truncated_set "text table (bgzip)" "$t/fam.prob.bgz" text prob.gz blocks
    truncated_set "text table (gzip)" "$t/fam.prob.gz" text prob.gz
    truncated_set "bcf (bcftools -Ob)" "$t/pop.bcf" vcf bcf blocks
fi

# ---------------------------------------------------------------- 2. signals and file-size limit
# The 2,000 x 10,000 study: both text tables, and its population-based side as BGZF VCF.
half_study() {
    study_dir 2000 10000; half=$d
    make_once "$inputs/half.pop.vcf.gz" "'$to_vcf' '$half' | bgzip -@ $nb_cpus -c"
    half_vcf=$inputs/half.pop.vcf.gz
    # The text table's lines are the VCF's samples in its own order, which names them (--samples).
    make_once "$inputs/half.ids.txt" "bcftools query -l '$half_vcf'"
    half_ids=$inputs/half.ids.txt
}
# kind_args KIND: the arguments ($1 to $6 through set) and $o1 $o2 of the runs writing KIND outputs.
kind_args() {
    case "$1" in
    text) o1=$work/o.prob o2=$work/o.dose; args="$half/fam.prob $half/pop.prob $half/rsqr.txt" ;;
    vcf.gz) o1=$work/o.vcf.gz o2=$work/o.dose.vcf.gz; args="--samples $half_ids $half/fam.prob $half_vcf $half_vcf" ;;
    bcf) o1=$work/o.bcf o2=$work/o.dose.bcf; args="--samples $half_ids $half/fam.prob $half_vcf $half_vcf" ;;
    esac
}
# A background job of a non-interactive shell starts with SIGINT and SIGQUIT ignored (POSIX), and a
# script started under nohup passes SIGHUP ignored: the tool would then see signals no terminal
# would give it ignored. `env --default-signal` (coreutils 8.31) gives it every signal at its
# default, as a shell at a terminal does.
dfl=
if env --default-signal true 2>/dev/null; then dfl="env --default-signal"; fi

if wanted signals || wanted fsize; then
    half_study
    # path names with no spaces: the cache is under $HOME and the study's names are fixed
    case "$half$half_vcf$work" in *[[:space:]]*) echo "failures: the cache path must not hold spaces" >&2; exit 1 ;; esac
fi

if wanted signals; then
    echo "== 2a. signals halfway through writing (2,000 x 10,000; text outputs from the text tables, VCF and BCF outputs from fam.prob and the population-based BGZF VCF)"
    [ -n "$dfl" ] || echo "signals: env --default-signal is missing here; SIGINT reaches the tool ignored, as the shell gives it"
    cat "$half/fam.prob" "$half/pop.prob" "$half_vcf" >/dev/null
    for kind in text vcf.gz bcf; do
        kind_args $kind
        # shellcheck disable=SC2086 # $args is a word list on purpose
        set -- $args
        rm -f -- "$o1" "$o2"
        launch "$work/so" "$work/se" "" "" "" timeout -k 5 "$limit_s" "$timer" "$work/timed" "$tool" "$@" "$params" "$o1" "$o2"
        full1=$(size_of "$o1")
        wall=$(awk '{ printf "%.2f", $1 }' "$work/timed" 2>/dev/null)
        printf '%-44s status %-14s %6s s  outputs %s  %s\n' "signals $kind outputs, no signal" "$(show_status $st)" \
            "$wall" "$(outputs_of "$o1" "$o2")" "$(console_line "$work/so" "$work/se")"
        case "$full1" in none | 0) continue ;; esac
        for sig in TERM INT HUP; do
            rm -f -- "$o1" "$o2"
            $dfl "$tool" "$@" "$params" "$o1" "$o2" >"$work/so" 2>"$work/se" &
            pid=$!
            # Poll the first output's size, and signal once it holds half of what the whole run
            # wrote. A finished process stays a zombie until waited for, so its state tells the end.
            sent=
            start=$(date +%s)
            while :; do
                state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c 1)
                case "$state" in "" | Z) break ;; esac
                s=$(size_of "$o1")
                if [ "$s" != none ] && [ "$s" -ge $((full1 / 2)) ]; then
                    kill -s "$sig" "$pid" && sent=$s
                    break
                fi
                if [ $(($(date +%s) - start)) -gt "$limit_s" ]; then
                    kill -s KILL "$pid"
                    break
                fi
            done
            # (The braces keep the shell's own "Terminated" or "Hangup" off the report.)
            { wait "$pid"; } 2>/dev/null
            st=$?
            if [ -n "$sent" ]; then
                when="sent at $sent of $full1 B"
            else
                when="NOT SENT: the run ended first"
            fi
            printf '%-44s status %-14s %s  outputs %s  %s\n' "signals $kind outputs, SIG$sig" "$(show_status $st)" \
                "$when" "$(outputs_of "$o1" "$o2")" "$(console_line "$work/so" "$work/se")"
        done
    done
    rm -f -- "$work"/o.*
fi

if wanted fsize; then
    # The unit of ulimit -f in sh, which runs it below: a file cut at one block by a limit of 1 tells it.
    launch "$work/unit" /dev/null "" 1 "" head -c 4096 /dev/zero
    unit=$(size_of "$work/unit")
    case "$unit" in 512 | 1024) ;; *) unit=1024 ;; esac
    blocks=$((20000 * 1024 / unit))
    echo "== 2b. file-size limit: ulimit -f $blocks (20,000 KiB in sh's $unit-byte blocks), outputs larger than that"
    for kind in text vcf.gz bcf; do
        kind_args $kind
        # shellcheck disable=SC2086
        set -- $args
        rm -f -- "$o1" "$o2"
        # shellcheck disable=SC2086 # $dfl is a word list on purpose
        launch "$work/so" "$work/se" "" "$blocks" "" timeout -k 5 "$limit_s" $dfl "$tool" "$@" "$params" "$o1" "$o2"
        printf '%-44s status %-14s outputs %s  %s\n' "fsize $kind outputs, ulimit -f 20000 KiB" "$(show_status $st)" \
            "$(outputs_of "$o1" "$o2")" "$(console_line "$work/so" "$work/se")"
    done
    rm -f -- "$work"/o.* "$work/unit"
fi

# ---------------------------------------------------------------- 3. memory control groups
# The group this script runs in, in the memory hierarchy mounted here: v1 where the memory
# controller has a hierarchy of its own (then v2 has none), else v2. $cg_base is where the groups
# are made, $cg_kind v1 or v2; empty when neither can be used.
cg_base='' cg_kind=''
find_cgroup() {
    mnt=$(awk '$3 == "cgroup" && $4 ~ /(^|,)memory(,|$)/ { print $2; exit }' /proc/self/mounts)
    if [ -n "$mnt" ]; then
        own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3; exit }' /proc/self/cgroup)
        base=$mnt$own
        [ -d "$base" ] || base=$mnt      # another cgroup namespace's path
        probe=$base/duopick-failures-probe-$$
        if mkdir "$probe" 2>/dev/null; then
            if echo 1073741824 >"$probe/memory.limit_in_bytes" 2>/dev/null; then cg_base=$base cg_kind=v1; fi
            rmdir "$probe"
        fi
        return
    fi
    mnt=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
    [ -n "$mnt" ] || return
    own=$(awk -F: '$1 == "0" { print $3; exit }' /proc/self/cgroup)
    base=$mnt$own
    [ -d "$base" ] || base=$mnt
    probe=$base/duopick-failures-probe-$$
    if mkdir "$probe" 2>/dev/null; then
        # The new group has memory.max only where the memory controller is on for the children of
        # this one. A v2 group that holds processes, as this script's own does, cannot turn it on
        # (only the root group may), and the root's setting is the whole machine's: it is left alone.
        if [ -e "$probe/memory.max" ] && echo max >"$probe/memory.max" 2>/dev/null; then cg_base=$base cg_kind=v2; fi
        rmdir "$probe"
    fi
}
cg=
# Leaves no group behind, however the script ends.
cleanup() { [ -n "$cg" ] && [ -d "$cg" ] && rmdir "$cg" 2>/dev/null; }
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

# cg_value FILE KEY: the value of KEY in a "key value" file of the group, or 0.
cg_value() { awk -v k="$2" '$1 == k { print $2; f = 1 } END { if (!f) print 0 }' "$1" 2>/dev/null || echo 0; }

# mem_run NAME LIMIT_MIB OUT1 OUT2 INPUT...: one run in a new group of that limit, then its line.
mem_run() {
    name=$1 lim=$2 o1=$3 o2=$4
    shift 4
    if [ -z "$cg_kind" ]; then
        printf '%-58s skipped (needs root and a writable memory cgroup)\n' "$name, limit $lim MiB"
        return
    fi
    cg=$cg_base/duopick-failures-$$
    rmdir "$cg" 2>/dev/null
    mkdir "$cg" || { printf '%-58s skipped (needs root and a writable memory cgroup)\n' "$name, limit $lim MiB"; cg=; return; }
    bytes=$((lim * 1048576))
    if [ "$cg_kind" = v1 ]; then
        echo "$bytes" >"$cg/memory.limit_in_bytes"
        # memory + swap at the same limit, so that swap cannot hold what is over it
        [ -e "$cg/memory.memsw.limit_in_bytes" ] && echo "$bytes" >"$cg/memory.memsw.limit_in_bytes"
    else
        echo "$bytes" >"$cg/memory.max"
        [ -e "$cg/memory.swap.max" ] && echo 0 >"$cg/memory.swap.max"
    fi
    # Only the outputs in the work folder: an output may be /dev/null, which must stay.
    for o in "$o1" "$o2" "$work/timed"; do
        case "$o" in "$work"/*) rm -f -- "$o" ;; esac
    done
    # run_timed gives the tool's own peak resident memory beside the group's.
    launch "$work/so" "$work/se" "" "" "$cg" timeout -k 5 "$limit_s" "$timer" "$work/timed" "$tool" "$@" "$params" "$o1" "$o2"
    rss=0 wall='?'
    read -r wall _ _ rss <"$work/timed" 2>/dev/null
    [ -n "$rss" ] || rss=0
    if [ -n "$wall" ]; then wall=$(awk -v w="$wall" 'BEGIN { printf "%.2f", w }'); else wall='?'; fi
    if [ "$cg_kind" = v1 ]; then
        peak=$(cat "$cg/memory.max_usage_in_bytes" 2>/dev/null || echo 0)
        # With memory + swap at the same limit, the memsw counter is the one that fails first.
        hits=$(cat "$cg/memory.failcnt" "$cg/memory.memsw.failcnt" 2>/dev/null | sort -n | tail -n 1)
        kills=$(cg_value "$cg/memory.oom_control" oom_kill)
    else
        peak=$(cat "$cg/memory.peak" 2>/dev/null || echo 0)
        hits=$(cg_value "$cg/memory.events" max)
        kills=$(cg_value "$cg/memory.events" oom_kill)
    fi
    [ -n "$hits" ] || hits=0
    # The group's processes are gone, but the kernel may take a moment to let the group go.
    i=0
    while ! rmdir "$cg" 2>/dev/null && [ "$i" -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    cg=
    [ "$st" -eq 126 ] && { printf '%-58s skipped (needs root and a writable memory cgroup)\n' "$name, limit $lim MiB"; return; }
    printf '%-58s status %-14s %6s s  peak %s (tool RSS %s), limit hits %s, oom_kill %s  outputs %s  %s\n' \
        "$name, limit $lim MiB" "$(show_status $st)" "$wall" "$(mib "$peak")" "$(mib $((rss * 1024)))" "$hits" "$kills" \
        "$(outputs_of "$o1" "$o2")" "$(console_line "$work/so" "$work/se")"
}

if wanted memory-a || wanted memory-b || wanted memory-c || wanted memory-d || wanted memory-e || wanted memory-f; then
    find_cgroup
    if [ -n "$cg_kind" ]; then
        echo "== 3. memory control groups: $cg_kind, made under $cg_base (peak: the group's, which counts the page cache it writes)"
    else
        echo "== 3. memory control groups: none can be made here"
    fi
fi
# vcf_shape LETTER SAMPLES RECORDS: $shape_vcf = that study's population-based side as BGZF VCF.
vcf_shape() {
    shape_vcf=$inputs/$1.vcf.gz
    [ -f "$shape_vcf" ] && return
    study_dir "$2" "$3"
    make_once "$shape_vcf" "'$to_vcf' '$d' | bgzip -@ $nb_cpus -c"
    rm -rf -- "$d"      # its text tables are of no further use, here or to bench/run.sh
}
# One BGZF VCF as both tables and the R-square file, outputs o.vcf.gz and /dev/null.
vcf_limits() { # NAME VCF LIMIT...
    name=$1 v=$2
    shift 2
    cat "$v" >/dev/null
    for lim in "$@"; do mem_run "$name" "$lim" "$work/o.vcf.gz" /dev/null "$v" "$v" "$v"; done
    rm -f -- "$work/o.vcf.gz"
}
if wanted memory-a; then
    half_study
    cat "$half/fam.prob" "$half/pop.prob" "$half_vcf" >/dev/null
    for lim in 300 400 500 565 700 1000; do
        mem_run "memory a 2000x10000 fam text, pop BGZF VCF" "$lim" "$work/o.prob" "$work/o.dose" \
            --samples "$half_ids" "$half/fam.prob" "$half_vcf" "$half_vcf"
    done
    for lim in 300 400 500 565 700 1000; do
        mem_run "memory a 2000x10000 text tables" "$lim" "$work/o.prob" "$work/o.dose" \
            "$half/fam.prob" "$half/pop.prob" "$half/rsqr.txt"
    done
    rm -f -- "$work"/o.*
fi
if wanted memory-b; then
    vcf_shape b 100000 3
    vcf_limits "memory b 100000 samples x 3" "$shape_vcf" 300 600 1000 1500
fi
if wanted memory-c; then
    vcf_shape c 20000 100
    vcf_limits "memory c 20000 samples x 100" "$shape_vcf" 200 300 500
fi
if wanted memory-d; then
    make_once "$inputs/d.vcf.gz" "'$shapes' skew 2000 59200 800 | bgzip -@ $nb_cpus -c"
    vcf_limits "memory d 2000x60000 skewed BGZF" "$inputs/d.vcf.gz" 300 600 1000 3000
fi
if wanted memory-e; then
    vcf_shape e 3 2000000
    vcf_limits "memory e trio 3 x 2000000" "$shape_vcf" 500 750 800 1000 1500
fi
if wanted memory-f; then
    make_once "$inputs/f.vcf.gz" "'$shapes' wide 5000000 2 | bgzip -@ $nb_cpus -c"
    vcf_limits "memory f 5000000 samples x 2 (200 MB lines)" "$inputs/f.vcf.gz" 300 450 600 900 1500
fi
rm -rf -- "$work"
