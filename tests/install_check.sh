#!/usr/bin/env bash
# The installed tree works where it was put and after it was moved: cassabel finds its module,
# plays a tape, names the places searched when the module is gone; the man pages read; the bash
# completions load and offer the options, the zsh ones are taken up.
#   install_check.sh BUILD_DIR TAPE MANPAGES(ON|OFF)
set -euo pipefail
build=$1 tape=$2 manpages=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
mv "$work/prefix" "$work/moved"
p=$work/moved

for file in bin/cassabel bin/cassabel-mktape lib/cassabel/in_cassabel.so \
            share/bash-completion/completions/cassabel share/zsh/site-functions/_cassabel \
            share/bash-completion/completions/cassabel-mktape share/zsh/site-functions/_cassabel-mktape; do
  [ -f "$p/$file" ] || fail "$file is not installed"
done

"$p/bin/cassabel" play "$tape" -o "$work/tape.wav" || fail "the moved cassabel cannot play"
[ -s "$work/tape.wav" ] || fail "no sound file written"
"$p/bin/cassabel-mktape" --help >/dev/null || fail "cassabel-mktape does not run"

mv "$p/lib/cassabel" "$p/lib/elsewhere"
if "$p/bin/cassabel" play "$tape" -o "$work/again.wav" 2>"$work/err"; then fail "played without its module"; fi
grep -q "cannot find the plug-in module in_cassabel_archive.so (looked in $p/bin/, $p/bin/../lib/cassabel/)" "$work/err" ||
  fail "the missing module is not explained: $(cat "$work/err")"
"$p/bin/cassabel" play "$tape" -o "$work/again.wav" --plugin "$p/lib/elsewhere/in_cassabel.so" ||
  fail "--plugin does not name the module"
mv "$p/lib/elsewhere" "$p/lib/cassabel"

if [ "$manpages" = ON ]; then
  for page in cassabel cassabel-mktape; do
    [ -f "$p/share/man/man1/$page.1" ] || fail "no man page $page.1"
    man -l "$p/share/man/man1/$page.1" 2>"$work/err" | grep -q "^NAME" || fail "man -l $page.1: $(cat "$work/err")"
    [ ! -s "$work/err" ] || fail "man -l $page.1 warns: $(cat "$work/err")"
    MANPATH="$p/share/man" man "$page" | grep -q "$page" || fail "man $page does not find the page"
  done
fi

completions=$p/share/bash-completion/completions
bash -c "source '$completions/cassabel' && complete -p cassabel" | grep -q "_cassabel cassabel" ||
  fail "the bash completion does not load"
bash -c "source '$completions/cassabel-mktape' && complete -p cassabel-mktape" | grep -q "_cassabel_mktape cassabel-mktape" ||
  fail "the bash completion of cassabel-mktape does not load"
# What the completion function offers for the words typed so far (the last one being completed).
offers() {
  local script=$1 function=$2
  shift 2
  bash -c "source '$script'
           COMP_WORDS=(\"\$@\"); COMP_CWORD=\$((\$# - 1)); $function; echo \"\${COMPREPLY[*]}\"" completion "$@"
}
[ "$(offers "$completions/cassabel" _cassabel cassabel play --no)" = "--no-clobber" ] ||
  fail "the bash completion does not complete play's options"
[ "$(offers "$completions/cassabel" _cassabel cassabel play --st)" = "--strict --start" ] ||
  fail "the bash completion does not offer --strict and --start: $(offers "$completions/cassabel" _cassabel cassabel play --st)"
[ "$(offers "$completions/cassabel" _cassabel cassabel info tape.uef --parity '')" = "auto keep swap" ] ||
  fail "the bash completion does not offer the parity rules"
[ "$(offers "$completions/cassabel-mktape" _cassabel_mktape cassabel-mktape --uef)" = "--uef-version" ] ||
  fail "the bash completion of cassabel-mktape does not complete its options"
if command -v zsh >/dev/null; then
  zsh -n "$p/share/zsh/site-functions/_cassabel" || fail "the zsh completion does not parse"
  zsh -n "$p/share/zsh/site-functions/_cassabel-mktape" || fail "the zsh completion of cassabel-mktape does not parse"
  zsh -c "fpath=('$p/share/zsh/site-functions' \$fpath); autoload -Uz compinit && compinit -u -d '$work/zcompdump' &&
          print -r -- \$_comps[cassabel] \$_comps[cassabel-mktape]" | grep -qx "_cassabel _cassabel-mktape" ||
    fail "zsh does not take up the completions"
fi
echo "installed tree works after a move"
