#!/bin/sh
# Writes a help2man include file holding every subcommand's --help, so the man
# page tells as much as the program does. Usage: subcommand-help.sh BINARY OUT
set -eu
bin="$1"
out="$2"
{
  echo "[SUBCOMMANDS]"
  for sub in list detect read write erase verify; do
    echo ".SS $sub"
    echo ".nf"
    # The exit codes are on the main page already; roff needs a leading dot escaped.
    "$bin" "$sub" --help | sed '/^Exit codes:/,$d' | sed 's/\\/\\e/g; s/^\./\\\&./'
    echo ".fi"
  done
} > "$out.tmp"
mv "$out.tmp" "$out"
