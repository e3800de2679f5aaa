# bash completion for pelko: commands, their options, and the values of the
# options that take one of a few words. Installed as
# share/bash-completion/completions/pelko.

_pelko_options() {
  case $1 in
    demo) echo "-r --report -s --seed -h --help" ;;
    track) echo "-a --app --feature -i --interface -o --op -t --time -r --report -h --help" ;;
    summary) echo "-b --by -f --format --sort --top --from --to --tz -h --help" ;;
    export) echo "-f --format --source --tz --state --commit -h --help" ;;
    size | recover) echo "-h --help" ;;
    purge) echo "--force -h --help" ;;
  esac
}

# The words an option's value may be, "<file>" for a file name, "<zone>" for a
# time-zone name, nothing when any text goes.
_pelko_values() {
  case $1:$2 in
    summary:-b | summary:--by) echo "app feature interface action day" ;;
    summary:-f | summary:--format) echo "table csv json html" ;;
    summary:--sort) echo "uses name first last" ;;
    export:-f | export:--format) echo "ndjson csv" ;;
    track:-i | track:--interface) echo "gui cli snmp wmi none" ;;
    track:-o | track:--op) echo "read write" ;;
    track:-t | track:--time) echo "now" ;;
    *:-r | *:--report | export:--state) echo "<file>" ;;
    *:--tz) echo "<zone>" ;;
  esac
}

# Options that take a value, so that the word after them is that value.
_pelko_takes_value() {
  case $1:$2 in
    *:-h | *:--help | purge:--force | export:--commit) return 1 ;;
    demo:* | track:* | summary:* | export:*) return 0 ;;
  esac
  return 1
}

# The zone names of the time-zone database: its files whose names start with a
# capital (Europe/Berlin, UTC), not the tables and the posix/ and right/ copies.
_pelko_zones() {
  (cd /usr/share/zoneinfo 2>/dev/null && find . \( -type f -o -type l \) -print | sed 's|^\./||' |
    grep '^[A-Z][^.]*$')
}

_pelko() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local commands="demo track summary export size purge recover help"
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi
  local command=${COMP_WORDS[1]}
  if [[ $command == help ]]; then
    ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "${commands% help}" -- "$cur")
    return
  fi
  local previous=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits "--by=ap" at "=" into "--by", "=" and "ap" (and "--by=" into
  # "--by" and "="), so the option is the word before the "=".
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $previous == = ]] && ((COMP_CWORD >= 3)); then
    previous=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  if [[ $previous == -* ]] && _pelko_takes_value "$command" "$previous"; then
    local values
    values=$(_pelko_values "$command" "$previous")
    case $values in
      "<file>") mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
      "<zone>") mapfile -t COMPREPLY < <(compgen -W "$(_pelko_zones)" -- "$cur") ;;
      *) mapfile -t COMPREPLY < <(compgen -W "$values" -- "$cur") ;;
    esac
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_pelko_options "$command")" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

complete -o filenames -F _pelko pelko
