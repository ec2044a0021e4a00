#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and checks what landed there:
# every program in bin/ answers --help (and --version, where it has one) when
# run from the prefix with nothing of the build tree in reach, the operator
# guides the source tree has are in share/doc/corvantis, and nothing else is
# installed.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2

fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

[ -x "$prefix/bin/corvantis-vevozev" ] || fail "corvantis-vevozev is not in bin/"
[ -x "$prefix/bin/corvantis-till" ] || fail "corvantis-till is not in bin/"
[ -x "$prefix/bin/corvantis-wallet" ] || fail "corvantis-wallet is not in bin/"

# Programs whose command line has no version option.
without_version=" corvantis-receipt-evidence "

for program in "$prefix"/bin/*; do
  name=$(basename "$program")
  [ -x "$program" ] || fail "bin/$name is not executable"
  if [ "$name" == corvantis-core ]; then
    # The desktop program reads no help or version option; without a display it
    # must start, find no GUI and say so.
    out=$(cd / && env -i PATH=/usr/bin:/bin "$program" 2>&1) && fail "$name ran without a display"
    grep -q "^Error: the GUI cannot run" <<<"$out" || fail "$name without a display printed: $out"
    continue
  fi
  out=$(cd / && env -i PATH=/usr/bin:/bin "$program" --help 2>&1) || fail "$name --help ended with status $?"
  grep -q "$name" <<<"$out" || fail "$name --help does not name the program: $out"
  if [[ $without_version != *" $name "* ]]; then
    out=$(cd / && env -i PATH=/usr/bin:/bin "$program" --version 2>&1) || fail "$name --version ended with status $?"
    [[ $out == "$name "?* ]] || fail "$name --version printed '$out', not the name and a version"
  fi
done

docs=share/doc/corvantis
expected=$(cd "$prefix" && ls bin | sed 's|^|bin/|')
for guide in NODE-KIT.md MY-NODE.md RPC.md; do
  if [ -f "$source/docs/$guide" ]; then
    cmp -s "$source/docs/$guide" "$prefix/$docs/$guide" || fail "$docs/$guide is missing or differs from docs/$guide"
    expected+=$'\n'"$docs/$guide"
  fi
done
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" == "$(sort <<<"$expected")" ] || fail "installed files differ from the programs and guides:"$'\n'"$installed"
echo "installed and ran: $(ls "$prefix/bin" | tr '\n' ' ')"
