/*
 * Returns the Windows text of the same help: the registry key of the settings and the cache file's
 * folder, with no Environment section.
 */
#include "kestrin/cli/help_files.h"

namespace kestrin::cmdline {

const char* filesHelp()
{
    return R"help(Files:
  HKEY_CURRENT_USER\Software\Hollin\Kestrin
      the settings Kestrin's window reads and writes, its DAT Files list
      too; only settings set writes them from here.
  %LOCALAPPDATA%\Hollin\Kestrin\cache.sqlite
      the hashes of images read before and what was listed of each 7z archive,
      so neither is read again while the file is unchanged; safe to delete.

)help";
}

} // namespace kestrin::cmdline
