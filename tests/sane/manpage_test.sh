#!/usr/bin/env bash
# sane-quorvel(5) against the backend it describes: every option scanimage -A shows and
# every option the page lists, every setting of the sample quorvel.conf, every fault the
# emulator takes, the sections and variables a backend's page has; man renders it
# without a warning.
set -euo pipefail
page=$1 scanimage=$2 backend_dir=$3 plugin=$4 sample=$5 tool=$6 preload=$7
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man warns about the page: $warnings"
text=$(LC_ALL=C MANWIDTH=200 man -l "$page" 2>/dev/null | col -bx | sed -E 's/^ +//')
has() { grep -qF -- "$1" <<<"$text"; }

conf=$(mktemp -d)
trap 'rm -rf "$conf"' EXIT
echo quorvel >"$conf/dll.conf"
printf 'plugin %s\nemulator\n' "$plugin" >"$conf/quorvel.conf"
sane_env=(SANE_CONFIG_DIR="$conf" LD_LIBRARY_PATH="$backend_dir")
[[ -z $preload ]] || sane_env+=(LD_PRELOAD="$preload" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
options=$(env "${sane_env[@]}" "$scanimage" -d quorvel:emulator -A | grep -E '^ +-' | awk '{ print $1 }' | sed 's/\[.*//')
[[ $(wc -l <<<"$options") -ge 10 ]] || fail "scanimage -A listed too few options: $options"
for option in $options; do has "$option" || fail "the page has no option $option"; done
# Each option the OPTIONS section names is one the backend has.
listed=$(sed -n '/^OPTIONS$/,/^FILES$/p' <<<"$text" | grep -oE '(^| )--?[a-z][a-z-]*' | sed 's/^ //' | sort -u)
for option in $listed; do grep -qx -- "$option" <<<"$options" || fail "the page lists $option, which the backend lacks"; done

# A commented setting of the sample starts with '#' and its keyword, and the forms of the
# usb lines are listed as "#   usb ..."; the emulator's options as "#   NAME ...".
settings=$( (grep -oE '^#[a-z][a-z-]*' "$sample" | tr -d '#'; grep -oE '^# +usb ' "$sample" | awk '{ print $2 }') |
    sort -u)
emulator_options=$(sed -nE '/^#emulator$/q; /^# +[a-z-]+  /p' "$sample" | awk '{ print $2 }')
[[ -n $settings && -n $emulator_options ]] || fail "no settings found in $sample"
for keyword in $settings; do has "$keyword" || fail "the page has no setting $keyword"; done
for name in $emulator_options; do has "option $name" || fail "the page has no 'option $name'"; done

faults=$("$tool" --emu-fault help | grep -E '^  [a-z]' | awk '{ print $1 }' | sed 's/[:\[].*//' | sort -u)
[[ -n $faults ]] || fail "no faults in quorvel-scan --emu-fault help"
for fault in $faults; do grep -qE -- "(^| )$fault(:|$| )" <<<"$text" || fail "the page has no fault $fault"; done

for section in NAME DESCRIPTION "DEVICE NAMES" CONFIGURATION OPTIONS FILES ENVIRONMENT "SEE ALSO"; do
    grep -qx -- "$section" <<<"$text" || fail "the page has no section $section"
done
for word in SANE_DEBUG_QUORVEL SANE_CONFIG_DIR quorvel:emulator quorvel:usb:BBB:DDD "$(basename "$sample")"; do
    has "$word" || fail "the page does not name $word"
done
grep -qx -- "sane-quorvel - SANE backend for scanners driven by the quorvel plug-in" <<<"$text" ||
    fail "the NAME line is not the one for whatis"

[[ $failures -eq 0 ]] || exit 1
echo "manual page: $(wc -w <<<"$options") options, $(wc -w <<<"$settings") settings, $(wc -w <<<"$faults") faults checked"
