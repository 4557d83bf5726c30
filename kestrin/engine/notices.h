#pragma once
// How engine, archive and job code tell the user something: a message box on
// the window side, a recorder in tests.
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

enum class NoticeIcon { None, Error, Information };

struct Notice {
    std::string text;
    std::string caption;
    NoticeIcon icon = NoticeIcon::Error;
    bool operator==(const Notice&) const = default;
};

class Notices {
public:
    virtual ~Notices() = default;
    // Returns when the user has closed the message.
    virtual void notify(const Notice& notice) = 0;
};

// The usual failure report: caption "Error", error icon.
// Why an archived image could not be read: its data fails the entry's CRC (or
// cannot be unpacked). The archive module and the integrity check both say it.
inline constexpr std::string_view DamagedArchiveData = "The data in the archive is damaged (CRC mismatch).";

// The caption of the note that says where a backup went when the user's own
// backup had its name; a batch may gather these into one message.
inline constexpr std::string_view BackupNoteCaption = "Backup";

inline void showError(Notices& notices, std::string_view text)
{
    notices.notify({std::string(text), "Error", NoticeIcon::Error});
}

// Keeps every notice; for tests and for code that has no window.
class RecordingNotices : public Notices {
public:
    void notify(const Notice& notice) override { notices.push_back(notice); }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& n : notices) out.push_back(n.text);
        return out;
    }
    std::vector<Notice> notices;
};

} // namespace kestrin
