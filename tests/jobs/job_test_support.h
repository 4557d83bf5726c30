#pragma once
// Shared fixtures of the job tests: a JobHost over a list of records, a message
// box recorder, and generated images in a temporary folder.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QWidget>

#include "kestrin/engine/notices.h"
#include "kestrin/engine/rom.h"
#include "kestrin/jobs/job_host.h"
#include "kestrin/jobs/message_box_notices.h"
#include "tools/romgen/romgen.h"

namespace jobs_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "jobs-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return fs::path(path_) / name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::vector<std::uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes a generated image and lists it as the ROM list would.
inline kestrin::RomEntry makePlainRom(const fs::path& path, const romgen::RomSpec& romSpec)
{
    if (!romgen::writeRom(path.string(), romSpec)) throw std::runtime_error("cannot write " + path.string());
    kestrin::RomEntry entry;
    entry.path = path.string();
    kestrin::RecordingNotices quiet;
    if (!kestrin::probeRomFile(entry, quiet)) throw std::runtime_error("not listed: " + path.string());
    return entry;
}

// The list as far as the jobs see it. refreshRomList runs on the worker and
// calls onRefresh there, so a test can look at the dialog at that moment.
class FakeJobHost : public kestrin::JobHost {
public:
    std::vector<kestrin::RomEntry> selected;
    MarkState mark = MarkState::None;
    kestrin::RomEntry marked;
    std::function<void()> onRefresh;
    std::atomic<int> refreshCount{0};
    std::atomic<bool> refreshedOffUiThread{false};

    std::vector<kestrin::RomEntry> selectedEntries() const override { return selected; }
    MarkState markedEntry(kestrin::RomEntry& out) const override
    {
        if (mark == MarkState::Ok) out = marked;
        return mark;
    }
    void refreshRomList() override
    {
        refreshedOffUiThread = std::this_thread::get_id() != uiThread_;
        ++refreshCount;
        if (onRefresh) onRefresh();
    }

private:
    std::thread::id uiThread_ = std::this_thread::get_id();
};

// Records every message box. Boxes opened for a worker are answered at once,
// unless a test takes them over with onOpen (which then owns `closed`).
class RecordingPresenter : public kestrin::MessageBoxPresenter {
public:
    struct Shown {
        kestrin::Notice notice;
        QWidget* parent;
        bool fromWorker;
    };
    std::vector<Shown> shown;
    std::function<void(QWidget* parent, const kestrin::Notice&, std::function<void()> closed)> onOpen;

    RecordingPresenter() { kestrin::setMessageBoxPresenter(this); }
    ~RecordingPresenter() override { kestrin::setMessageBoxPresenter(nullptr); }

    void exec(QWidget* parent, const kestrin::Notice& notice) override
    {
        shown.push_back({notice, parent, false});
    }
    void open(QWidget* parent, const kestrin::Notice& notice, std::function<void()> closed) override
    {
        shown.push_back({notice, parent, true});
        if (onOpen)
            onOpen(parent, notice, std::move(closed));
        else
            closed();
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& s : shown) out.push_back(s.notice.text);
        return out;
    }
};

} // namespace jobs_test
