#!/usr/bin/env bash
# The library exports exactly the vocade functions declared in the public header, nothing else.
set -euo pipefail
library=$1
header=$2
expected=$(grep -oE 'VOCADE_API [^(]*\b(vocade[A-Za-z0-9_]+)\(' "$header" | grep -oE 'vocade[A-Za-z0-9_]+\($' | tr -d '(' | sort -u)
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TWV]$/ {print $3}' | grep -v '^_init$\|^_fini$' | sort -u)
if [ "$expected" != "$actual" ]; then
    echo "exported symbols differ from the header's functions"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
echo "exports: $(echo "$actual" | wc -l) vocade functions"
