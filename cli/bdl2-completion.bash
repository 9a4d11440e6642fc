# Bash completion for bdl2: its commands, their options, and the script ids
# of the bindle at hand (the one --root names, else the local bindle).

_bdl2()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="init list show paths add import remove topics check"
    local globals="--root --json --verbose --wait"
    local command="" arguments=0 i
    local -a root=()

    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --root)
            root=(--root "${COMP_WORDS[i + 1]/#\~/$HOME}")
            ((i++))
            ;;
        --wait | --exercise-id | --exercise-name | --script-id | --script-name | --custom-name | --created-at)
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
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
    --wait | --exercise-id | --exercise-name | --script-id | --script-name | --custom-name | --created-at)
        return
        ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$globals --help --version" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        fi
        return
    fi

    if [[ $cur == -* ]]; then
        local options="$globals --help"
        case $command in
        add) options+=" --exercise-id --exercise-name --script-id --script-name --custom-name --created-at --replace" ;;
        import) options+=" --replace" ;;
        esac
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi

    case $command in
    show | topics | remove | paths)
        if ((arguments == 0)); then
            local IFS=$'\n'
            mapfile -t COMPREPLY < <(compgen -W "$("${COMP_WORDS[0]}" "${root[@]}" list --ids 2>/dev/null)" -- "$cur")
        fi
        ;;
    import)
        if ((arguments == 0)); then
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        ;;
    esac
}

complete -F _bdl2 bdl2
