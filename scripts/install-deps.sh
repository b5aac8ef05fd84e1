#!/bin/sh
# Makes sure the Debian packages that building and testing DUOPICK need are installed:
#   sh scripts/install-deps.sh        (`make example`, `make test` and CI run it first)
# Run as root, it installs the missing ones with apt-get. Otherwise it stops, printing the one
# apt-get line to run. On a system without dpkg it checks nothing.
set -eu

# The build tools are looked for as commands (they may come from elsewhere), the libraries as packages.
# A tool is command:package where the two names differ. bcftools and bgzip make the VCF test fixtures;
# bcftools, tabix (from the same package as bgzip) and plink2 read the VCF and BCF outputs back in the tests.
tools="cmake g++ make bcftools bgzip:tabix plink2"
libraries="libgtest-dev zlib1g-dev libdeflate-dev libhts-dev"

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "deps: no dpkg here, nothing checked; the build needs: $(echo "$tools" | sed 's/[a-z]*://g') $libraries (or their equivalents)"
    exit 0
fi

missing=
for t in $tools; do
    command -v "${t%%:*}" >/dev/null 2>&1 || missing="$missing ${t#*:}"
done
for p in $libraries; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' || missing="$missing $p"
done
missing=${missing# }
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing Debian packages: $missing" >&2
    echo "deps: install them with this line, then run make again:" >&2
    echo "  sudo apt-get install -y $missing" >&2
    exit 1
fi

echo "deps: installing $missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update
# shellcheck disable=SC2086 # $missing is a list of package names
apt-get install -y --no-install-recommends $missing
