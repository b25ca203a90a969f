# bash completion for cassabel-mktape: its options and their values, BBC BASIC sources after
# --basic, files after --binary and for the tape it writes.

_cassabel_mktape() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    case $prev in
        --basic)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -X '!*.[bB][aA][sS]' -- "$cur") $(compgen -d -- "$cur"))
            return ;;
        --binary)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --uef-version)
            COMPREPLY=($(compgen -W "0.9 0.10" -- "$cur"))
            return ;;
        --baud)
            COMPREPLY=($(compgen -W "1200 300 1200,300 300,1200" -- "$cur"))
            return ;;
        --format)
            COMPREPLY=($(compgen -W "8N1 8E1 8O1 7E2 7O2 8N2 8N-1" -- "$cur"))
            return ;;
        --name | --load | --exec | --repeat | --minutes | --origin | --base-frequency | --phase | --block-tone)
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--basic --binary --name --load --exec --repeat --minutes --origin --uef-version
                                 --baud --format --base-frequency --security-cycles --phase --float-gaps --block-tone
                                 -h --help" -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _cassabel_mktape cassabel-mktape
