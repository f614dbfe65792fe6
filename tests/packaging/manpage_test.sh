#!/usr/bin/env bash
# The manual page made from a program's --help (quorvel-scan's by default): every option
# line of the help is there as written, the sections the help lacks are added, the version
# is the program's, and man renders it without a warning.
set -euo pipefail
tool=$1 page=$2
name=${3:-"quorvel-scan - scan with the quorvel scanner plug-in"}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man warns about the page: $warnings"

text=$(LC_ALL=C MANWIDTH=200 man -l "$page" 2>/dev/null | col -bx | sed -E 's/^ +//')

# An option line of the help starts near the margin; its description begins at the first
# double space.
entries=$("$tool" --help | grep -E '^ {1,8}-' | sed -E 's/^ +//; s/  .*//')
[[ -n $entries ]] || fail "no option lines in the help"
count=0
while IFS= read -r entry; do
    count=$((count + 1))
    awk -v entry="$entry" '$0 == entry || index($0, entry " ") == 1 { found = 1 } END { exit !found }' \
        <<<"$text" || fail "the page has no entry '$entry'"
done <<<"$entries"

for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    grep -qx -- "$section" <<<"$text" || fail "the page has no section $section"
done
grep -qx -- "$name" <<<"$text" ||
    fail "the NAME line is not the one for whatis"

version=$("$tool" --version)
grep -qF -- "$version" <<<"$(tail -n 1 <<<"$text")" || fail "the page's footer does not name $version"

[[ $failures -eq 0 ]] || exit 1
echo "manual page: $count option entries checked"
