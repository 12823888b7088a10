#!/bin/sh
# tsan_cases.sh BINARY FILTER
# Runs each GoogleTest case of BINARY that FILTER selects in a process of its
# own (as the per-case rows do), so that a race report names the case it came
# from and no case sees another's leftovers (the whole-run rows check those).
# Fails when no case matches or any case fails; lists the failed cases.
bin=$1
filter=$2
cases=$("$bin" --gtest_list_tests --gtest_filter="$filter" | awk '/^[^ ]/ { s = $1 } /^  / { print s $1 }')
if [ -z "$cases" ]; then
    echo "tsan_cases.sh: no case of $bin matches $filter"
    exit 1
fi
failed=
for c in $cases; do
    "$bin" --gtest_filter="$c" || failed="$failed $c"
done
if [ -n "$failed" ]; then
    echo "tsan_cases.sh: failed:$failed"
    exit 1
fi
