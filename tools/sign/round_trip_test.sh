#!/bin/sh
# generate, sign, verify with the tool (and with minisign when present); a changed file and an
# existing key file are refused.
set -eu
tool="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tool" generate -p "$dir/k.pub" -s "$dir/k.key" > "$dir/out"
grep -q '^public key setting ' "$dir/out"
[ "$(stat -c %a "$dir/k.key")" = 600 ]
if "$tool" generate -p "$dir/k.pub" -s "$dir/k.key" 2>/dev/null; then
  echo "an existing key was overwritten"; exit 1
fi
printf 'release' > "$dir/file"
"$tool" sign -s "$dir/k.key" -m "$dir/file"
"$tool" verify -p "$dir/k.pub" -m "$dir/file"
"$tool" sign -s "$dir/k.key" -m "$dir/file" -x "$dir/plain.sig" --plain
"$tool" verify -p "$dir/k.pub" -m "$dir/file" -x "$dir/plain.sig"
if command -v minisign >/dev/null; then
  minisign -Vq -p "$dir/k.pub" -m "$dir/file"
  minisign -Vq -p "$dir/k.pub" -m "$dir/file" -x "$dir/plain.sig"
fi
[ "$("$tool" setting -p "$dir/k.pub" | tr -d '\n' | wc -c)" = 152 ]
printf 'changed' > "$dir/file"
if "$tool" verify -p "$dir/k.pub" -m "$dir/file" 2>/dev/null; then
  echo "a changed file verified"; exit 1
fi
echo "round trip passed"
