// Batch jobs against their baselines, measured in one run:
//   reorder: 20 images through the Reorder Progress dialog (offscreen) vs the
//            same reorderRom calls in a plain loop;
//   zip:     the same images through the Zip Progress dialog vs the same zipRom
//            calls in a plain loop, and vs `zip -6` and `sync` on each file
//            (ours flushes its archives too).
// Usage: jobs_bench WORK_DIR [count] [MiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>

#include "kestrin/archives/archives.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/reorder.h"
#include "kestrin/jobs/archive_job.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/message_box_notices.h"
#include "bench/support/goal.h"
#include "tools/romgen/romgen.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the ROM list window: the dialogs take the fixed rows as the selection, no row is
// ever marked, and a refresh does nothing, so the job time holds no list redraw.
class ListHost : public kestrin::JobHost {
public:
    std::vector<kestrin::RomEntry> rows;
    std::vector<kestrin::RomEntry> selectedEntries() const override { return rows; }
    MarkState markedEntry(kestrin::RomEntry&) const override { return MarkState::None; }
    void refreshRomList() override {}
};

// Any message during a benchmark is a failure of the run, not something to wait on.
class CountingPresenter : public kestrin::MessageBoxPresenter {
public:
    // Any count above zero makes main exit with 1, even when every ratio meets its goal.
    int count = 0;
    void exec(QWidget*, const kestrin::Notice& n) override { report(n); }
    // Calls closed at once, so a dialog that waits for its message box to close goes on without a
    // user.
    void open(QWidget*, const kestrin::Notice& n, std::function<void()> closed) override
    {
        report(n);
        closed();
    }

private:
    void report(const kestrin::Notice& n)
    {
        ++count;
        std::fprintf(stderr, "message: %s\n", n.text.c_str());
    }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sorts a copy and takes the middle element; for the five reorder rounds that is index 2, the
// third fastest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Probes every path afresh; runs call it just before timing, since each run has rewritten the
// images in the other order. An image that fails to probe ends the whole process with status 1.
std::vector<kestrin::RomEntry> listAll(const std::vector<std::string>& paths)
{
    std::vector<kestrin::RomEntry> rows;
    kestrin::RecordingNotices quiet;
    for (const auto& p : paths) {
        kestrin::RomEntry e;
        e.path = p;
        if (!kestrin::probeRomFile(e, quiet)) {
            std::fprintf(stderr, "not an image: %s\n", p.c_str());
            std::exit(1);
        }
        rows.push_back(e);
    }
    return rows;
}

// The ratio is ours over the baseline: 2.2 s against 2.0 s gives 1.10, just at the reorder goal.
void report(const std::string& what, double ours, double base, const char* baseName, double goal)
{
    bench::goal(what + " vs " + baseName, ours / base, goal, "x",
                bench::figures("ours %.3f s, %s %.3f s", ours, baseName, base));
}

} // namespace

int main(int argc, char** argv)
{
    // Dialogs need a platform but no display; an explicitly chosen platform is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORK_DIR [count] [MiB]\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 20;
    // Without arguments this makes 20 images of 32 MiB each.
    const std::uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 32;
    fs::create_directories(dir);

    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        romgen::RomSpec romSpec;
        // MiB to bytes: 32 << 20 is 33554432.
        romSpec.size = mib << 20;
        romSpec.order = romgen::Order::Byteswapped;
        // A distinct nonzero seed per image, so no two images share content.
        romSpec.seed = std::uint32_t(i + 1);
        paths.push_back((dir / ("image" + std::to_string(i) + ".v64")).string());
        if (!romgen::writeRom(paths.back(), romSpec)) {
            std::fprintf(stderr, "cannot write %s\n", paths.back().c_str());
            return 1;
        }
    }
    CountingPresenter presenter;
    // Installed before any dialog runs so every message box goes through the counter; it is
    // removed again before exit.
    kestrin::setMessageBoxPresenter(&presenter);

    // Same work both ways: names stay, no backups pile up, and each round turns
    // the images to the other order so every call converts and writes.
    kestrin::Settings settings;
    settings.CreateBackups = false;
    settings.RenameExts = false;
    std::vector<double> job, loop;
    // The images are written byteswapped, so the first run converts to big-endian. Each run flips
    // the target afterwards: round 0 loop to big-endian, job to byteswapped, round 1 job to
    // big-endian, and so on, ten conversions in all.
    int target = kestrin::ToBigEndian;
    auto flip = [&] { target = target == kestrin::ToBigEndian ? kestrin::ToByteswapped : kestrin::ToBigEndian; };
    auto runLoop = [&] {
        auto rows = listAll(paths);
        kestrin::RecordingNotices notices;
        kestrin::RomProgress progress;
        kestrin::EngineContext context{settings, notices, progress, nullptr};
        auto t0 = Clock::now();
        for (auto& row : rows) kestrin::reorderRom(row, target, context);
        loop.push_back(seconds(Clock::now() - t0));
        if (!notices.notices.empty()) std::fprintf(stderr, "message: %s\n", notices.notices[0].text.c_str());
        flip();
    };
    auto runJob = [&] {
        ListHost host;
        host.rows = listAll(paths);
        auto t0 = Clock::now();
        kestrin::runReorderDialog(nullptr, target, host, settings);
        job.push_back(seconds(Clock::now() - t0));
        flip();
    };
    // Alternate which goes first, so neither always inherits the other's
    // write-back.
    for (int round = 0; round < 5; ++round) {
        // Even rounds time the loop first, odd rounds the dialog first.
        if (round % 2 == 0) {
            runLoop();
            runJob();
        } else {
            runJob();
            runLoop();
        }
    }
    char what[96];
    std::snprintf(what, sizeof what, "reorder job, %d x %llu MiB (median of 5)", count,
                  static_cast<unsigned long long>(mib));
    // A goal of 1.1 lets the dialog take at most 10% longer than the bare loop.
    report(what, median(job), median(loop), "reorderRom loop", 1.1);

    // Zip: ours at the default level (the ZIP library's default, 6) against zip -6.
    auto removeArchives = [&] {
        // Each side must create its archives anew; image0.v64 maps to image0.zip.
        for (const auto& p : paths) fs::remove(fs::path(p).replace_extension(".zip"));
    };
    std::vector<double> ours, theirs, plain;
    // Only two rounds here, so the figure is the better of the two rather than a median.
    for (int round = 0; round < 2; ++round) {
        removeArchives();
        {
            auto rows = listAll(paths);
            kestrin::RecordingNotices notices;
            kestrin::RomProgress progress;
            kestrin::EngineContext context{settings, notices, progress, nullptr};
            auto t0 = Clock::now();
            for (auto& row : rows) kestrin::zipRom(row, context);
            plain.push_back(seconds(Clock::now() - t0));
            if (!notices.notices.empty()) std::fprintf(stderr, "message: %s\n", notices.notices[0].text.c_str());
        }
        removeArchives();
        ListHost host;
        host.rows = listAll(paths);
        auto t0 = Clock::now();
        kestrin::runArchiveDialog(nullptr, kestrin::ZipCommand, host, settings);
        ours.push_back(seconds(Clock::now() - t0));
        removeArchives();
        t0 = Clock::now();
        for (const auto& p : paths) {
            std::string zip = fs::path(p).replace_extension(".zip").string();
            // Running zip from inside the folder stores the bare file name, and sync flushes each
            // archive as ours does.
            std::string cmd = "cd '" + dir.string() + "' && zip -6 -q '" + zip + "' '" +
                              fs::path(p).filename().string() + "' && sync '" + zip + "'";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "zip failed\n");
                return 1;
            }
        }
        theirs.push_back(seconds(Clock::now() - t0));
    }
    removeArchives();
    std::snprintf(what, sizeof what, "zip job, %d x %llu MiB (best of 2)", count,
                  static_cast<unsigned long long>(mib));
    // The best dialog time is set against both baselines' best times.
    const double best = *std::min_element(ours.begin(), ours.end());
    report(what, best, *std::min_element(plain.begin(), plain.end()), "zipRom loop", 1.1);
    // Here the dialog must take at most half the time of the zip program.
    report(what, best, *std::min_element(theirs.begin(), theirs.end()), "zip -6 + sync per file", 0.5);
    for (const auto& p : paths) fs::remove(p);
    kestrin::setMessageBoxPresenter(nullptr);
    // The exit status reports messages, not ratios: a run that missed its goals but showed no
    // message still returns 0.
    return presenter.count == 0 ? 0 : 1;
}
