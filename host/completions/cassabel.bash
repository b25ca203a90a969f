# bash completion for cassabel: its commands, each command's options and their values, tapes
# (UEF files, gzip files, zip archives and folders) for arguments and files after -o.

_cassabel_tapes() {
    local file
    COMPREPLY=()
    while IFS= read -r file; do
        if [[ -d $file ]]; then
            COMPREPLY+=("$file")
        else
            case ${file,,} in
                *.uef | *.gz | *.zip | *.csw) COMPREPLY+=("$file") ;;
            esac
        fi
    done < <(compgen -f -- "$1")
}

_cassabel() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local command="" opts="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            play | info | capture | help) command=${COMP_WORDS[i]}; break ;;
        esac
    done
    case $command in
        "")
            COMPREPLY=($(compgen -W "play info capture help --help --version" -- "$cur"))
            return ;;
        help)
            COMPREPLY=($(compgen -W "play info capture" -- "$cur"))
            return ;;
    esac
    # The values of the options that play and info share.
    case $prev in
        --parity)
            COMPREPLY=($(compgen -W "auto keep swap" -- "$cur"))
            return ;;
        --carrier-stretch)
            COMPREPLY=($(compgen -W "1 2 3 4 5 6 7 8" -- "$cur"))
            return ;;
        --carrier-min | --member)
            return ;;
    esac
    case $command in
        play)
            case $prev in
                -o | --output)
                    compopt -o filenames 2>/dev/null
                    COMPREPLY=($(compgen -f -- "$cur"))
                    return ;;
                --format)
                    COMPREPLY=($(compgen -W "wav flac aiff ogg opus csw au caf w64 rf64" -- "$cur"))
                    return ;;
                --device)
                    COMPREPLY=($(compgen -W "default null $(aplay -L 2>/dev/null | grep -v '^[[:space:]]')" -- "$cur"))
                    return ;;
                --plugin)
                    compopt -o filenames 2>/dev/null
                    COMPREPLY=($(compgen -f -- "$cur"))
                    return ;;
                --wave)
                    COMPREPLY=($(compgen -W "sine square" -- "$cur"))
                    return ;;
                --gain | --rate | -j | --jobs | --start | --file | --block | --only)
                    return ;;
            esac
            opts="-o --output --device --format --gain --invert --wave --rate --member -n --no-clobber -j --jobs
                  -v --verbose --plugin --strict -q --quiet --start --file --block --only --carrier-stretch
                  --carrier-min --parity --pause-between-files -h --help" ;;
        info)
            opts="--chunks --json --json-lines --strict --member --carrier-stretch --carrier-min --parity -h --help" ;;
        capture)
            case $prev in
                -o | --output | --report)
                    compopt -o filenames 2>/dev/null
                    COMPREPLY=($(compgen -f -- "$cur"))
                    return ;;
                --channel | --seconds)
                    return ;;
                --device)
                    COMPREPLY=($(compgen -W "default $(arecord -L 2>/dev/null | grep -v '^[[:space:]]')" -- "$cur"))
                    return ;;
            esac
            opts="-o --output --report --plain --channel --device --seconds -q --quiet -h --help"
            if [[ $cur != -* ]]; then
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -f -- "$cur"))
                return
            fi ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null
    _cassabel_tapes "$cur"
}

complete -F _cassabel cassabel
