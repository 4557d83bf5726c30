#pragma once
// The archive file as the ZIP library sees it: reads come from the archive as
// it is, writes go to a temporary file of ours, and the commit flushes that
// file before it takes the archive's name, then flushes the folder: the same
// order as a ROM's write-back, so a crash or power cut at any moment leaves
// the old archive or the new one, never neither.
#include <cstdint>
#include <string>

#include "common/platform/files.h"

struct zip_source;
struct zip_error;

namespace kestrin::archive_source {

// An existing archive, open for reading and writing as `input`, rewritten in
// place of `target` (its real path), the new file given its owner and mode.
// `input` is closed before the replace: Windows replaces no open file.
zip_source* rewrite(platform::files::Fd input, const std::string& target, const platform::files::FileStatus& original,
                    zip_error* error);
// An existing archive, open for reading as `input`, only read.
zip_source* read(platform::files::Fd input, const platform::files::FileStatus& original, zip_error* error);

// The commit renames over the archive only while the file at `target` is
// still the one that was opened (its identity, size and modification time);
// otherwise another program changed it meanwhile, and replacing it would lose
// that change: the commit fails with ZIP_ER_CHANGED and both files stay.
//
// Tests set a hook that runs just before that last look, to change the
// archive at exactly that moment; null (the default) in the programs.
using BeforeCommitHook = void (*)(const std::string& target);
void setBeforeCommitHook(BeforeCommitHook hook);

// A new archive written into `output` (already created by the caller, who
// links it into place when the library has closed it).
zip_source* create(platform::files::TempFile& output, zip_error* error);

} // namespace kestrin::archive_source
