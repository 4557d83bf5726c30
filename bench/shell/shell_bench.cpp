// ROM list figures over 10,000 generated sparse images:
//  - refreshRomList into the real model and view, against a plain
//    readdir/open/read 64 bytes/close loop over the same folder;
//  - sorting the rows by each column, both directions;
//  - scrolling the view one page at a time, against a frame at 60 Hz.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollBar>

#include "kestrin/engine/notices.h"
#include "kestrin/shell/rom_list.h"
#include "kestrin/shell/rom_scan.h"
#include "bench/support/goal.h"
#include "tools/romgen/romgen.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Elapsed steady-clock time in milliseconds, kept as a double so that sub-millisecond spans still
// count.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each image gets only its generated header written at the start. ftruncate then stretches the
// file to its nominal size, leaving the rest unwritten. Any failure prints the path and ends the
// whole benchmark with status 1.
void makeFolder(const fs::path& folder, int count)
{
    fs::create_directories(folder);
    const romgen::Order orders[] = {romgen::Order::BigEndian, romgen::Order::Byteswapped,
                                    romgen::Order::LittleEndian, romgen::Order::Wordswapped};
    const char regions[] = "ADEFIJPSUXY07";
    for (int i = 0; i < count; ++i) {
        romgen::RomSpec romSpec;
        // The four byte orders repeat in turn: image 5 gets orders[1], Byteswapped.
        romSpec.order = orders[i % 4];
        // 7 and 13 share no factor, so (i * 7) % 13 reaches all 13 characters once in every 13
        // images; i = 2 picks regions[1].
        romSpec.countryCode = static_cast<std::uint8_t>(regions[(i * 7) % 13]);
        // Sizes run from 1 to 64 MiB. For i = 5, 1 + 65 % 64 = 2, and shifting left by 20 bits
        // gives 2 MiB.
        romSpec.size = std::uint64_t(1 + (i * 13) % 64) << 20;
        char name[64];
        // 7919 shares no factor with 10,000, so (i * 7919) % count gives each number once and no
        // names collide. Name order also differs from creation order. Images with i divisible by 3
        // get "v64"; the rest get "z64".
        std::snprintf(name, sizeof name, "image %05d.%s", (i * 7919) % count, i % 3 ? "z64" : "v64");
        const std::vector<std::uint8_t> header = romgen::makeHeader(romSpec);
        const fs::path path = folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()) ||
            ::ftruncate(fd, static_cast<off_t>(romSpec.size)) != 0) {
            std::perror(path.c_str());
            std::exit(1);
        }
        ::close(fd);
    }
}

// What any program must do to look at every file's first bytes.
std::size_t plainLoop(const std::string& folder)
{
    // A file is counted only when it is not a dot name and its first read returns all 64 bytes
    // with a first byte other than 0xFF. main requires the count to equal the number of images.
    std::size_t seen = 0;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened counts as zero, which main treats as a failed run.
    if (!dir) return 0;
    unsigned char buffer[64];
    std::string path;
    while (const dirent* item = ::readdir(dir)) {
        if (item->d_name[0] == '.') continue;
        path = folder + "/" + item->d_name;
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        if (::read(fd, buffer, sizeof buffer) == 64 && buffer[0] != 0xFF) ++seen;
        ::close(fd);
    }
    ::closedir(dir);
    return seen;
}

} // namespace

int main(int argc, char** argv)
{
    // The final 0 keeps any platform already set in the environment; otherwise Qt draws offscreen
    // and needs no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const int count = 10000;
    // The folder is removed both before and after the run, so a folder given as the first argument
    // loses whatever it held.
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kestrin-shell-bench";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    makeFolder(folder, count);

    kestrin::Settings settings;
    settings.RomsDir = folder.string();
    kestrin::RecordingNotices notices;
    kestrin::RomList list(settings, notices);
    // The view has no parent and is deleted by hand at the end of main.
    kestrin::RomListView* view = list.createRomListView(nullptr);
    view->resize(900, 600);
    view->show();
    // This first fill is not timed. The row check after it proves every generated image was listed
    // before any figure is taken.
    list.setupRomList();
    if (list.model().rowCount() != count) {
        std::fprintf(stderr, "expected %d rows, got %d\n", count, list.model().rowCount());
        return 1;
    }

    // Alternate the two so both see the same cache; keep the best of each.
    double ours = 1e30, plain = 1e30, scanOnly = 1e30;
    // Each figure is the minimum of seven rounds, so one round slowed by other load does not
    // decide it.
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        // A wrong count ends the run with status 1 before any goal line is printed.
        if (plainLoop(folder.string()) != static_cast<std::size_t>(count)) return 1;
        plain = std::min(plain, msSince(start));
        start = Clock::now();
        list.refreshRomList();
        ours = std::min(ours, msSince(start));
        // Lets the view handle whatever the refresh queued, so that work is not charged to the
        // scan timed next.
        QApplication::processEvents();
        start = Clock::now();
        // The scan alone, with no model or view, shows how much of refreshRomList the scan itself
        // takes.
        const std::size_t scanned = kestrin::scanRomsDir(settings, notices).size();
        scanOnly = std::min(scanOnly, msSince(start));
        if (scanned != static_cast<std::size_t>(count)) return 1;
    }
    // The refresh may take at most 1.3 times the plain loop: 130 ms against 100 ms sits exactly on
    // the limit.
    bench::goal("refreshRomList, 10,000 images, vs plain readdir/open/read 64/close", ours / plain, 1.3, "x",
                bench::figures("ours %.1f ms, loop %.1f ms (best of 7)", ours, plain));
    std::printf("  of which the scan alone (no model): %8.1f ms   ratio %.2fx\n", scanOnly, scanOnly / plain);

    // Labels for the goal lines, indexed by the same column number passed to sortRows.
    const char* names[] = {"File Name", "Ext", "Byte Order", "Region", "Size", "Zip File Name"};
    double worst = 0;
    for (int column = 0; column < kestrin::RomColumnCount; ++column) {
        for (bool descending : {false, true}) {
            double best = 1e30;
            for (int round = 0; round < 5; ++round) {
                // Start from the same order each time so every sort does the same work.
                list.model().sortRows(kestrin::ColFileName, round % 2);
                const auto start = Clock::now();
                // Only this sort is timed; the reset sort just before it is not.
                list.model().sortRows(column, descending);
                best = std::min(best, msSince(start));
            }
            worst = std::max(worst, best);
            // For every column and direction, the best of five sorts must stay under 50 ms.
            bench::goal(std::string("sort by ") + names[column] + (descending ? ", descending" : ", ascending"), best,
                        50, "ms", "");
        }
    }

    // Scrolling: one page down and a full repaint of the view, many times.
    QScrollBar* bar = view->verticalScrollBar();
    // Starts at the top and lets pending events settle, so the first page is not charged for them.
    bar->setValue(0);
    QApplication::processEvents();
    double total = 0, slowest = 0;
    int pages = 0;
    // Stops at the bottom of the list or after 200 pages, whichever comes first.
    while (bar->value() < bar->maximum() && pages < 200) {
        const auto start = Clock::now();
        bar->setValue(bar->value() + bar->pageStep());
        // repaint() paints at once rather than queueing, so the timed span includes drawing the
        // new page.
        view->viewport()->repaint();
        const double ms = msSince(start);
        total += ms;
        slowest = std::max(slowest, ms);
        ++pages;
    }
    // The slowest page must fit in 16.7 ms. max(pages, 1) keeps the mean defined when the list
    // never scrolled.
    bench::goal("scroll one page and repaint, slowest page", slowest, 16.7, "ms",
                bench::figures("a frame at 60 Hz; mean %.2f ms over %d pages", total / std::max(pages, 1), pages));

    // The view has no parent, so it is deleted here before the folder goes.
    delete view;
    fs::remove_all(folder, ignored);
    return 0;
}
