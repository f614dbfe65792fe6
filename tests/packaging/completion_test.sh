#!/usr/bin/env bash
# bash completion of quorvel-scan: options from its help, the values of options with a
# choice, file names where a file is wanted and nothing where a number or name is; and
# everything it offers is accepted by the program.
set -uo pipefail
completion=$1 tool=$2
source "$completion"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && touch alpha.png beta.tiff && mkdir pages

# What bash offers for the last word of "quorvel-scan LINE", sorted; bash makes the = of
# --name=value a word of its own.
offers() {
    local line=$1
    read -ra COMP_WORDS <<<"$tool ${line//=/ = }"
    [[ $line == *" " || -z $line ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _quorvel_scan "$tool" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}

cases=(
    "--emu-l|--emu-lamp-ageing"
    "--y-res|--y-resolution"
    "-t|-t"
    "-L --inf|--info"
    "--mode |color gray lineart"
    "--mode=g|gray"
    "--source f|flatbed"
    "--format pn|png pnm"
    "--transfer=|esc-g fs-g"
    "--tiff-compression |deflate lzw none"
    "--png-level |"
    "-o |alpha.png beta.tiff pages"
    "--output-file=b|beta.tiff"
    "--emu-document al|alpha.png"
    "--resolution |"
    "-d |"
    "al|"
)
for entry in "${cases[@]}"; do
    line=${entry%%|*} expected=${entry#*|}
    got=$(offers "$line")
    [[ $got == "$expected" ]] || fail "'quorvel-scan $line' offers '$got', not '$expected'"
done

# Each option offered is one the program knows, taking a value exactly when the
# completion says so.
while read -r option kind; do
    if [[ $kind == none ]]; then
        message=$("$tool" "$option" --help 2>&1 >/dev/null)
        [[ $message != *"unknown option"* && $message != *"needs a value"* ]] ||
            fail "$option: $message"
    else
        message=$("$tool" "$option" 2>&1 >/dev/null)
        [[ $message == *"needs a value"* ]] || fail "$option takes no value: $message"
    fi
done < <(_quorvel_scan_options "$tool")
[[ -n $(offers "-") ]] || fail "no options offered"

# Each value offered is one the program takes (a refusal quotes the value; another
# option may still be missing, as --dropout wants gray or lineart).
while read -r option kind; do
    [[ $kind == value ]] || continue
    for value in $(offers "$option "); do
        message=$("$tool" "$option" "$value" --help 2>&1 >/dev/null)
        [[ $message != *"'$value'"* ]] || fail "$option $value: $message"
    done
done < <(_quorvel_scan_options "$tool")

[[ $failures -eq 0 ]] || exit 1
echo "bash completion: ${#cases[@]} lines and every offered option checked"
