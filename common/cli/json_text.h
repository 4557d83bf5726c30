#pragma once
// The one way both command lines turn a JSON value into text: indented, bytes
// that are not UTF-8 as U+FFFD instead of an exception, and every character
// that could drive or reorder a terminal escaped as \uXXXX.
#include <string>

#include "common/cli/terminal_text.h"

namespace cli {

template <class Json>
std::string jsonText(const Json& value)
{
    return jsonControlsEscaped(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

} // namespace cli
