# Bash completion of zivida-ctl: commands, options, spectrum names and the
# subcommands of spectrum and settings. The commands are read from
# 'zivida-ctl --help' itself, so the completion never falls behind the tool.
_zivida_ctl() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local ctl=${words[0]}
  case $prev in
    --home) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --png|--csv) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --timeout|--watch|--count|--rows|--cells) return ;;
  esac
  if [[ $cur == --* ]]; then
    COMPREPLY=($(compgen -W "--home --timeout --help --version --all --json --watch --count
                             --png --rows --log --cells --csv" -- "$cur"))
    return
  fi
  # The command: the first word that is not an option or an option's value.
  local i command="" sub=""
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --home|--timeout|--watch|--count|--png|--rows|--cells|--csv) ((i++)) ;;
      --*) ;;
      *) if [[ -z $command ]]; then command=${words[i]}; elif [[ -z $sub ]]; then sub=${words[i]}; fi ;;
    esac
  done
  if [[ -z $command ]]; then
    local commands
    commands=$("$ctl" --help 2>/dev/null | sed -n 's/^  \([a-z][a-z0-9-]*\).*/\1/p')
    COMPREPLY=($(compgen -W "$commands help" -- "$cur"))
    return
  fi
  local home=${ZIVIDA_HOME:-${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/zivida}}
  home=${home:-/dev/shm/zivida-$(id -u)}
  case $command in
    spectrum)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "create list show export delete" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "$(ls "$home/spectra" 2>/dev/null)" -- "$cur"))
      fi ;;
    settings)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "save load" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi ;;
    release-spectrum)
      COMPREPLY=($(compgen -W "$(ls "$home/spectra" 2>/dev/null)" -- "$cur")) ;;
    read-spectra|raw-open)
      COMPREPLY=($(compgen -f -- "$cur")) ;;
    verbose)
      COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
    help)
      COMPREPLY=($(compgen -W "$("$ctl" --help 2>/dev/null | sed -n 's/^  \([a-z][a-z0-9-]*\).*/\1/p')" -- "$cur")) ;;
  esac
}
complete -F _zivida_ctl zivida-ctl
