#pragma once
// A dump is written under a temporary name beside its target and moved into place
// only when it is worth keeping, so the target name never shows half a file and an
// existing file is never replaced unless asked.
#include <string>

namespace vandrel::terminal {

class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile(); // removes the temporary file unless it was placed
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates an empty temporary file in the target's folder.
    bool create(const std::string& target);
    // Flushes it to disk and moves it to the target; with replace an existing
    // target gives way, without it the move fails when the target exists.
    bool place(bool replace);

    const std::string& target() const { return target_; }
    const std::string& tempPath() const { return temp_; }
    const std::string& error() const { return error_; } // says why the last call failed

private:
    bool fail(const std::string& what);

    std::string target_;
    std::string temp_;
    std::string error_;
};

} // namespace vandrel::terminal
