#include "common/platform/console.h"

// What both twins of the console seam share.

namespace platform::console {

Utf8Argv::Utf8Argv(int& argc, char**& argv) : texts_(utf8Arguments(argc, argv))
{
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
    argc = int(texts_.size());
    argv = pointers_.data();
}

} // namespace platform::console
