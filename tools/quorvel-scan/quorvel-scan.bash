# bash completion for quorvel-scan.
# Options and their values come from the very program being completed, so they follow
# it through every version.

# One line per option of the help: its name and what follows it (none, value or file).
# Option lines start near the left margin ("  -d, --device NAME   text"); the description
# begins at the first double space.
_quorvel_scan_options() {
    "$1" --help 2>/dev/null | awk '
        /^ +-/ {
            match($0, /^ +/)
            if (RLENGTH > 8) next
            entry = substr($0, RLENGTH + 1)
            sub(/  .*/, "", entry)
            n = split(entry, words, /,? +/)
            argument = ""
            for (i = 1; i <= n; i++) {
                if (words[i] !~ /^-/) argument = words[i]
                else if (words[i] ~ /^[^[]*=/) argument = substr(words[i], index(words[i], "=") + 1)
            }
            kind = argument == "" ? "none" : argument ~ /^(FILE|FILES|PATH|DIR)$/ ? "file" : "value"
            for (i = 1; i <= n; i++) {
                if (words[i] !~ /^-/) continue
                name = words[i]
                sub(/[[=].*/, "", name)
                print name, kind
            }
        }'
}

# The values the program accepts for an option, one a line, as it names them when it
# refuses one that cannot be right; --help keeps it from doing anything else.
_quorvel_scan_values() {
    "$1" "$2" '?' --help 2>&1 >/dev/null | sed -n 's/.*; use one of //p' | sed 's/, /\n/g'
}

_quorvel_scan() {
    local cur=${COMP_WORDS[COMP_CWORD]} option=${COMP_WORDS[COMP_CWORD-1]}
    # bash splits --name=value into --name, = and value.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $option == = ]]; then
        option=${COMP_WORDS[COMP_CWORD-2]}
    fi
    COMPREPLY=()

    local listing kind value
    listing=$(_quorvel_scan_options "$1")
    kind=$(awk -v option="$option" '$1 == option { print $2; exit }' <<<"$listing")
    case $kind in
        file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        value)
            while IFS= read -r value; do
                [[ $value == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$value")")
            done < <(_quorvel_scan_values "$1" "$option")
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(awk '{ print $1 }' <<<"$listing")" -- "$cur")
    fi
}

complete -F _quorvel_scan quorvel-scan
