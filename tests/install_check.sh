#!/usr/bin/env bash
# The installed tree works where it was put and after it was moved: cassabel finds its module,
# plays a tape, names the places searched when the module is gone; the man pages read; the bash
# completion loads.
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
            share/bash-completion/completions/cassabel share/zsh/site-functions/_cassabel; do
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

bash -c "source '$p/share/bash-completion/completions/cassabel' && complete -p cassabel" | grep -q "_cassabel cassabel" ||
  fail "the bash completion does not load"
bash -c "source '$p/share/bash-completion/completions/cassabel'
         COMP_WORDS=(cassabel play --no); COMP_CWORD=2; _cassabel; echo \"\${COMPREPLY[*]}\"" | grep -qx -- "--no-clobber" ||
  fail "the bash completion does not complete play's options"
if command -v zsh >/dev/null; then
  zsh -n "$p/share/zsh/site-functions/_cassabel" || fail "the zsh completion does not parse"
  zsh -c "fpath=('$p/share/zsh/site-functions' \$fpath); autoload -Uz compinit && compinit -u -d '$work/zcompdump' &&
          print -r -- \$_comps[cassabel]" | grep -qx _cassabel || fail "zsh does not take up the completion"
fi
echo "installed tree works after a move"
