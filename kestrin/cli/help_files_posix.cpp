/*
 * Returns one fixed raw-string literal holding the POSIX text of the Files and Environment help:
 * where the settings store, the cache of hashes and 7z listings, and the emulator catalog are
 * found, and which environment variables move them.
 */
#include "kestrin/cli/help_files.h"

namespace kestrin::cmdline {

const char* filesHelp()
{
    // A raw string, so its line breaks and indentation print exactly as written; it ends with an
    // empty line after the Environment entries.
    return R"help(Files:
  $XDG_CONFIG_HOME/Hollin/Kestrin.reg (~/.config/Hollin/Kestrin.reg)
      the settings store Kestrin's window reads and writes, its DAT Files
      list too; only settings set writes it from here.
  $XDG_CACHE_HOME/Hollin/Kestrin/cache.sqlite (~/.cache/Hollin/Kestrin/)
      the hashes of images read before and what was listed of each 7z archive,
      so neither is read again while the file is unchanged; safe to delete.
  $XDG_DATA_DIRS/games/mupen64plus/mupen64plus.ini
      the emulator catalog, when installed: game names, save types, players.

Environment:
  XDG_CONFIG_HOME, XDG_CACHE_HOME, HOME
      where the settings store and the cache live (above).
  XDG_DATA_DIRS
      where the emulator catalog is looked for (default /usr/local/share:/usr/share).
  TMPDIR
      where a 7z rewrite keeps its compressed data until it is written.

)help";
}

} // namespace kestrin::cmdline
