# Bash completion for bdl2: the command words and options as bdl2 itself
# lists them (bdl2 --commands, bdl2 --options COMMAND), and the script ids of
# the bindle at hand (the one --root names, else the local bindle).
#
# Every candidate is quoted for the shell (printf %q), so that what it
# inserts is one word however many spaces, quotes, backslashes or tabs an id
# holds. Lists are read from command substitutions, not process
# substitutions: with the latter a busy machine once gave an empty reply, and
# bash said nothing.

# Sets the variable named $2 to the text that the partly typed word $1 stands
# for: an opening quote and backslash escapes taken off.
_bdl2_dequote()
{
    local word=$1 text="" i
    case $word in
    \'*)
        printf -v "$2" '%s' "${word:1}"
        return
        ;;
    \"*) word=${word:1} ;;
    esac
    for ((i = 0; i < ${#word}; i++)); do
        [[ ${word:i:1} == \\ ]] && ((i++))
        text+=${word:i:1}
    done
    printf -v "$2" '%s' "$text"
}

# Sets the variable named $3 to the candidate $2 quoted for the place of the
# typed word $1. Inside an open quote readline replaces what follows the
# quote and closes it after a single match, so the text is quoted as that
# quote quotes: in single quotes a quote is '\'', in double quotes \, ", $
# and ` take a backslash. Elsewhere printf %q quotes it.
_bdl2_quote()
{
    local text=$2
    case $1 in
    \'*) text=${text//\'/\'\\\'\'} ;;
    \"*)
        text=${text//\\/\\\\}
        text=${text//\"/\\\"}
        text=${text//\$/\\\$}
        text=${text//\`/\\\`}
        ;;
    *) printf -v text '%q' "$text" ;;
    esac
    printf -v "$3" '%s' "$text"
}

# Fills COMPREPLY with the candidates (the arguments after the first) that
# begin with what the typed word $1 stands for, each quoted, behind the text
# $prefix (for --root=DIR).
_bdl2_reply()
{
    local word=$1 typed candidate quoted
    _bdl2_dequote "$word" typed
    shift
    COMPREPLY=()
    for candidate; do
        if [[ $candidate == "$typed"* ]]; then
            _bdl2_quote "$word" "$candidate" quoted
            COMPREPLY+=("${prefix-}$quoted")
        fi
    done
}

# Sets candidates to the lines that a command prints; none where it fails
# or prints nothing.
_bdl2_lines()
{
    local lines
    candidates=()
    lines=$("$@" 2>/dev/null) && [[ -n $lines ]] && mapfile -t candidates <<<"$lines"
    return 0
}

# The directories that the typed word $1 begins, each with a trailing "/"
# and no space after it, so that the next level completes at once.
_bdl2_directories()
{
    local typed
    local -a candidates=()
    _bdl2_dequote "$1" typed
    _bdl2_lines compgen -d -- "$typed"
    _bdl2_reply "$1" "${candidates[@]/%//}"
    compopt -o nospace 2>/dev/null
}

# Appends the options that bdl2 lists for a command ("" for the global ones)
# to options, and those that take a value to valued.
_bdl2_options()
{
    local name value lines
    lines=$("$1" --options "$2" 2>/dev/null) || return 0
    while IFS=$'\t' read -r name value; do
        options+=("$name")
        [[ -n $value ]] && valued+=("$name")
    done <<<"$lines"
}

_bdl2_takes_value()
{
    local option
    for option in "${valued[@]}"; do
        [[ $option == "$1" ]] && return 0
    done
    return 1
}

_bdl2()
{
    local program=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
    local command="" word value option="" prefix="" arguments=0 i
    local -a options=() valued=() root=() candidates=() given=()

    _bdl2_options "$program" ""
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == --*=* ]]; then
            [[ $word == --root=* ]] && root=(--root "${word#--root=}")
        elif [[ $word == -* ]] && _bdl2_takes_value "$word"; then
            # bash splits --root=DIR at the "=": the value is the word after it.
            [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))
            ((i + 1 < COMP_CWORD)) || {
                option=$word
                break
            }
            value=${COMP_WORDS[i + 1]}
            [[ $word == --root ]] && root=(--root "${value/#\~/$HOME}")
            ((i++))
        elif [[ $word != -* && -z $command ]]; then
            command=$word
            options=()
            valued=()
            _bdl2_options "$program" "$command"
        elif [[ $word != -* ]]; then
            given+=("$word")
            ((arguments++))
        fi
    done

    [[ $cur == = ]] && cur=""
    if [[ -n $option ]]; then
        [[ $option == --root ]] && _bdl2_directories "$cur"
        return 0
    fi
    if [[ $cur == --root=* ]]; then
        prefix=--root=
        _bdl2_directories "${cur#--root=}"
        return 0
    fi
    if [[ $cur == -* ]]; then
        _bdl2_reply "$cur" "${options[@]}"
        return 0
    fi
    if [[ -z $command ]]; then
        _bdl2_lines "$program" --commands
        _bdl2_reply "$cur" "${candidates[@]}"
        return 0
    fi

    _bdl2_argument "$program" "$command" "$arguments" "$cur"
    return 0
}

# Sets candidates to the topic ids of the script that the typed word $2
# names, as bdl2 $1 topics lists them: the first column, under the header.
_bdl2_topic_ids()
{
    local script line
    local -a lines=()
    _bdl2_dequote "$2" script
    _bdl2_lines "$1" "${root[@]}" topics "$script"
    lines=("${candidates[@]:1}")
    candidates=()
    for line in "${lines[@]}"; do
        candidates+=("${line%% *}")
    done
}

# Completes the argument at index $3 of command $2 by what bdl2 says it is
# (bdl2 --arguments COMMAND): a script id, a topic id of the script given
# before it, a file, or one of the words it takes.
_bdl2_argument()
{
    local name words line
    local -a candidates=() arguments=()
    COMPREPLY=()
    _bdl2_lines "$1" --arguments "$2"
    arguments=("${candidates[@]}")
    line=${arguments[$3]-}
    # A repeated last argument stands for every one after it.
    [[ -z $line && ${arguments[-1]-} == *...$'\t'* ]] && line=${arguments[-1]}
    IFS=$'\t' read -r name words <<<"$line"
    case ${name%...} in
    "") return 0 ;;
    SCRIPT-ID) _bdl2_lines "$1" "${root[@]}" list --ids ;;
    TOPIC-ID)
        candidates=()
        [[ ${given[1]-} == set || ${given[1]-} == remove ]] && _bdl2_topic_ids "$1" "${given[0]}"
        ;;
    FILE) _bdl2_lines compgen -f -- "$4" ;;
    *) read -ra candidates <<<"$words" ;;
    esac
    _bdl2_reply "$4" "${candidates[@]}"
}

complete -F _bdl2 bdl2
