# bash completion for brivon-util.
#
# The program itself knows its commands and options: asked with the hidden option
# "--_autocomplete WORD" placed after the words typed so far, it prints the candidates for
# the next word, one per line, and runs nothing. An empty answer means "a file name".
# Installed as share/bash-completion/completions/brivon-util, or loaded with
#     source brivon-util.bash

_brivon_util() {
   local cur=${COMP_WORDS[COMP_CWORD]}
   local -a before=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
   local option="" prefix=""
   # bash splits "--print-from=bo" into "--print-from", "=" and "bo": the value of such an
   # option is asked for by giving the request as that value.
   if [[ $cur == "=" && $COMP_CWORD -ge 2 ]]; then
      option=${COMP_WORDS[COMP_CWORD-1]}
      cur=""
      before=("${COMP_WORDS[@]:1:COMP_CWORD-2}")
   elif [[ $COMP_CWORD -ge 3 && ${COMP_WORDS[COMP_CWORD-1]} == "=" ]]; then
      option=${COMP_WORDS[COMP_CWORD-2]}
      before=("${COMP_WORDS[@]:1:COMP_CWORD-3}")
   elif [[ $cur == -*=* ]]; then
      # "=" is not a word break in this shell.
      option=${cur%%=*}
      prefix="$option="
      cur=${cur#*=}
   fi

   local answer
   if [[ -n $option ]]; then
      answer=$("${COMP_WORDS[0]}" "${before[@]}" "$option=--_autocomplete" 2>/dev/null) || answer=""
   else
      answer=$("${COMP_WORDS[0]}" "${before[@]}" --_autocomplete "$cur" 2>/dev/null) || answer=""
   fi

   COMPREPLY=()
   if [[ -z $answer ]]; then
      compopt -o filenames 2>/dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -f -- "$cur"))
      COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
      return 0
   fi
   # The program lists every candidate; the word typed so far chooses among them.
   local candidate
   while IFS= read -r candidate; do
      [[ $candidate == "$cur"* ]] && COMPREPLY+=("$prefix$candidate")
   done <<< "$answer"
   return 0
}

complete -F _brivon_util brivon-util
