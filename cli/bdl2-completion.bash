# Bash completion for bdl2: its commands, their options, and the script ids
# of the bindle at hand (the one --root names, else the local bindle).

# Fills COMPREPLY with compgen's matches, one per line. It reads them from a
# command substitution, not from a process substitution: with the latter a
# busy machine once gave an empty reply, and bash said nothing.
_bdl2_reply()
{
    local words
    COMPREPLY=()
    words=$(compgen "$@") || return 0
    mapfile -t COMPREPLY <<<"$words"
}

_bdl2()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="init list show paths add import edit rename remove topics check"
    local globals="--root --json --verbose --wait"
    local command="" arguments=0 i
    local -a root=()

    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --root)
            root=(--root "${COMP_WORDS[i + 1]/#\~/$HOME}")
            ((i++))
            ;;
        --wait | --exercise-id | --exercise-name | --script-id | --script-name | --custom-name | --created-at | \
            --id | --channel | --type | --start | --duration | --filter | --filename | --description)
            ((i++))
            ;;
        -*) ;;
        *)
            if [[ -z $command ]]; then
                command=${COMP_WORDS[i]}
            else
                ((arguments++))
            fi
            ;;
        esac
    done

    case $prev in
    --root)
        _bdl2_reply -d -- "$cur"
        return
        ;;
    --wait | --exercise-id | --exercise-name | --script-id | --script-name | --custom-name | --created-at | \
        --id | --channel | --type | --start | --duration | --filter | --filename | --description)
        return
        ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            _bdl2_reply -W "$globals --help --version" -- "$cur"
        else
            _bdl2_reply -W "$commands" -- "$cur"
        fi
        return
    fi

    if [[ $cur == -* ]]; then
        local options="$globals --help"
        case $command in
        add) options+=" --exercise-id --exercise-name --script-id --script-name --custom-name --created-at --replace" ;;
        import) options+=" --replace" ;;
        edit) options+=" --exercise-id --exercise-name --script-id --script-name --created-at" ;;
        rename) options+=" --custom-name --no-custom-name --exercise-id --script-id --move-files" ;;
        remove) options+=" --with-files" ;;
        topics) options+=" --id --channel --type --start --duration --filter --filename --description" ;;
        esac
        case $command in
        init | add | import | edit | rename | remove | topics) options+=" --local --server --dry-run" ;;
        esac
        _bdl2_reply -W "$options" -- "$cur"
        return
    fi

    case $command in
    remove)
        local IFS=$'\n'
        _bdl2_reply -W "$("${COMP_WORDS[0]}" "${root[@]}" list --ids 2>/dev/null)" -- "$cur"
        ;;
    topics)
        if ((arguments == 0)); then
            local IFS=$'\n'
            _bdl2_reply -W "$("${COMP_WORDS[0]}" "${root[@]}" list --ids 2>/dev/null)" -- "$cur"
        elif ((arguments == 1)); then
            _bdl2_reply -W "add remove set" -- "$cur"
        fi
        ;;
    show | edit | rename | paths)
        if ((arguments == 0)); then
            local IFS=$'\n'
            _bdl2_reply -W "$("${COMP_WORDS[0]}" "${root[@]}" list --ids 2>/dev/null)" -- "$cur"
        fi
        ;;
    import)
        if ((arguments == 0)); then
            _bdl2_reply -f -- "$cur"
        fi
        ;;
    esac
}

complete -F _bdl2 bdl2
