#!/bin/sh
# Runs both methods on the bundled example: sh examples/run.sh <path to DUOPICK> <output folder>
set -eu

if [ "$#" -ne 2 ]; then
    echo "usage: sh examples/run.sh <path to DUOPICK> <output folder>"
    exit 2
fi
bin=$1
out=$2
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)

mkdir -p -- "$out"

# $1 parameter file, $2 output name
run_method() {
    if ! "$bin" "$here/fam.prob" "$here/pop.prob" "$here/rsqr.txt" "$here/$1" "$out/$2.prob" "$out/$2.dose"; then
        echo "DUOPICK failed with $1" >&2
        exit 1
    fi
    echo "Wrote $out/$2.prob and $out/$2.dose"
}

run_method params.thresh thresh
run_method params.score score
