# Bash completion of zivida-ctl: commands, options, setting names, spectrum
# names and the subcommands of spectrum and settings. Commands, options and
# settings are read from zivida-ctl's own help, so the completion never
# falls behind the tool; spectrum names from the run directory that --home
# names (else ZIVIDA_HOME, else the default one).
_zivida_ctl_help_words() {  # the words "  WORD ..." of a help text
  sed -n 's/^  \([A-Za-z][A-Za-z0-9_-]*\).*/\1/p'
}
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
    --png|--csv|--h5|--token-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --timeout|--watch|--count|--rows|--cells|--listen|--allow-host|--url|--board|--channel|--shift)
      return ;;
    --trailer) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
  esac
  # The command, its first argument and --home DIR: the first words that are
  # not options or an option's value.
  local i command="" sub="" home=""
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --home) home=${words[i+1]}; ((i++)) ;;
      --home=*) home=${words[i]#--home=} ;;
      --timeout|--watch|--count|--png|--rows|--cells|--csv|--h5|--listen|--allow-host|--url|\
--token-file|--board|--channel|--trailer|--shift) ((i++)) ;;
      --*) ;;
      *) if [[ -z $command ]]; then command=${words[i]}; elif [[ -z $sub ]]; then sub=${words[i]}; fi ;;
    esac
  done
  if [[ $cur == --* ]]; then
    # The options the command's help names, and the global ones.
    local options
    options=$( { "$ctl" --help; [[ -n $command ]] && "$ctl" help "$command"; } 2>/dev/null |
               grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$("$ctl" --help 2>/dev/null | _zivida_ctl_help_words) help" -- "$cur"))
    return
  fi
  if [[ -z $home ]]; then
    home=${ZIVIDA_HOME:-${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/zivida}}
    home=${home:-/dev/shm/zivida-$(id -u)}
  fi
  local spectra
  spectra=$(ls "$home/spectra" 2>/dev/null)
  case $command in
    set|set-string|get)
      # The settings, then the other NetVars of that run directory's store.
      if [[ -z $sub || ( $command == get && $sub == "$cur" ) ]]; then
        local names
        names=$( { "$ctl" help set 2>/dev/null | sed -n '/^The settings/,$p' | _zivida_ctl_help_words
                   "$ctl" --home "$home" list 2>/dev/null | cut -d' ' -f1; } | sort -u)
        COMPREPLY=($(compgen -W "$names" -- "$cur"))
      fi ;;
    spectrum)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "create add list show export region calibrate delete" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "$spectra" -- "$cur"))
      fi ;;
    settings)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "save load" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi ;;
    release-spectrum)
      COMPREPLY=($(compgen -W "$spectra" -- "$cur")) ;;
    read-spectra|raw-open)
      COMPREPLY=($(compgen -f -- "$cur")) ;;
    verbose)
      COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
    help)
      COMPREPLY=($(compgen -W "$("$ctl" --help 2>/dev/null | _zivida_ctl_help_words)" -- "$cur")) ;;
  esac
}
complete -F _zivida_ctl zivida-ctl
