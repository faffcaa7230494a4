# bash completion for orvane-update. Kept beside the option table in
# terminal/Options.cpp; a test checks that it offers every option of the table.
_orvane_update() {
    local cur prev words cword
    _init_completion || return

    case "$prev" in
        --simulate)
            COMPREPLY=($(compgen -W "boot app" -- "$cur"))
            return
            ;;
        --wait | -d | --device | --sha256)
            return
            ;;
        -p | --package)
            _filedir dat
            return
            ;;
        --record | --replay)
            _filedir jsonl
            return
            ;;
        --backup)
            _filedir dat
            return
            ;;
    esac

    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "--package --sha256 --yes --wait --device --all --allow-older --force --allow-reinstall --verify --backup
            --dry-run --simulate --json --quiet --verbose --trace --record --record-serial --replay
            --version --help" -- "$cur"))
        return
    fi

    local word command=""
    for word in "${words[@]:1:cword-1}"; do
        case "$word" in
            update | info | list)
                command=$word
                break
                ;;
        esac
    done
    if [[ -z "$command" && $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "update info list" -- "$cur"))
    fi
    _filedir dat
}
complete -F _orvane_update orvane-update
