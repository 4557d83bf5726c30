// A full 64 MiB ROM dump through the real window (offscreen) against the same
// dump through the operations with a window that does nothing, on the same
// emulator in the same run. Rounds alternate so both see the same machine load.
#include "bench/support/goal.h"
#include "tools/cartemu/emulator_process.h"
#include "tools/romgen/romgen.h"
#include "vandrel/link/cart_link.h"
#include "vandrel/window/form1.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <time.h>
#include <vector>

namespace {

// A ProgrammerWindow that draws nothing. It keeps only the ROM name and the last log line, answers
// save prompts with the given dump path and open prompts with none, and reports ROM storage with
// no erasing. Programmer can therefore dump through it as through the real form.
class NullWindow : public vandrel::ProgrammerWindow {
public:
    explicit NullWindow(std::string dumpPath) : dumpPath_(std::move(dumpPath)) {}
    void addLogLine(std::string_view line) override { lastLine_ = line; }
    // Cuts the name at its first NUL byte; when there is none, find returns npos and substr keeps
    // the whole name.
    void setRomName(std::string_view name) override { name_ = name.substr(0, name.find('\0')); }
    std::string romName() const override { return name_; }
    void setProgress(int) override {}
    void setBarColor(std::uint32_t) override {}
    void setStatusText(std::string_view) override {}
    void stepAnimation() override {}
    void setBusyControls() override {}
    void setIdleControls() override {}
    void handlePendingEvents() override {}
    // Every save prompt gets the fixed dump path, so no dialog holds up a run.
    std::optional<std::string> askSaveFile(std::string_view) override { return dumpPath_; }
    std::optional<std::string> askOpenFile() override { return std::nullopt; }
    bool autoErase() const override { return false; }
    bool eraseOnSize() const override { return false; }
    int storageType() const override { return vandrel::ROM; }

private:
    std::string dumpPath_;
    std::string name_;
    std::string lastLine_;
};

// Sleep returns at once and the time of day is fixed, so neither side waits on a real clock.
class NoClock : public vandrel::Clock {
public:
    void Sleep(unsigned) override {}
    std::string timeOfDay() override { return "00:00:00"; }
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of this process: what the window itself costs, less disturbed by
// other load on the machine than the wall clock.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A wall time of -1 marks a failed run, meaning a dump of the wrong size.
struct Sample {
    double wall = -1;
    double cpu = 0;
};

// v is taken by value, so sorting leaves the caller's vector alone. For an even count this picks
// the upper middle value: with four values it gives the third smallest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Goes offscreen only when the variable is unset or empty, so a platform chosen by the caller
    // is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Rounds come from the first argument and are at least 1; text that is not a number gives atoi
    // 0, which becomes 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    QTemporaryDir dir;
    cartemu::PrivateRuntimeDir runtime;
    // Both files sit in the temporary directory, which is removed when dir goes out of scope at
    // the end of main.
    const std::string rom = QDir(dir.path()).filePath(QStringLiteral("bench.z64")).toStdString();
    const std::string dump = QDir(dir.path()).filePath(QStringLiteral("dump.v64")).toStdString();
    romgen::RomSpec image;
    image.size = 64u << 20;
    image.name = "BENCH IMAGE";
    if (!dir.isValid() || !romgen::writeRom(rom, image)) {
        std::fprintf(stderr, "cannot write the test image\n");
        return 1;
    }
    cartemu::EmulatorOptions options;
    options.rom = rom;
    cartemu::EmulatorProcess emulator(options);
    if (!emulator.start()) {
        std::fprintf(stderr, "cannot start the emulator: %s\n", emulator.error().c_str());
        return 1;
    }

    // The real form and the do-nothing Programmer share one link and one clock, so both dumps use
    // the same connection and neither sleeps.
    vandrel::CartLink link;
    NoClock clock;
    vandrel::TForm1 form(link, clock);
    // The form's save dialog is replaced by the fixed dump path, so a click dumps straight to that
    // file.
    form.setSaveChooser([&](const QString&) { return std::optional<QString>(QString::fromStdString(dump)); });
    form.show();
    // Handles the show events now, so the warm-up dump does not also carry the window's first
    // layout.
    QApplication::processEvents();

    NullWindow nullWindow(dump);
    vandrel::Programmer bare{link, nullWindow, clock};

    // Checks for exactly FullRomSize bytes and deletes the dump either way. A missing file sets
    // ec, and file_size then returns (uintmax_t)-1, which fails the check.
    auto checkDump = [&](const char* what) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(dump, ec);
        std::filesystem::remove(dump, ec);
        if (size != std::uintmax_t(vandrel::FullRomSize)) {
            std::fprintf(stderr, "%s: the dump has %ju bytes\n", what, std::uintmax_t(size));
            return false;
        }
        return true;
    };

    // Both clocks are read around the dump alone; the size check runs after they stop and turns a
    // wrong dump into wall = -1.
    auto timed = [&](auto&& dumpOnce, const char* what) {
        Sample sample;
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpuSeconds();
        dumpOnce();
        sample.cpu = cpuSeconds() - c0;
        sample.wall = seconds(std::chrono::steady_clock::now() - t0);
        if (!checkDump(what))
            sample.wall = -1;
        return sample;
    };
    // The window side goes through the form's button handler, as a click would; the baseline calls
    // Read on the bare Programmer.
    auto timeWindow = [&] { return timed([&] { form.BitBtn2Click(); }, "window"); };
    auto timeBare = [&] { return timed([&] { vandrel::Read(bare); }, "do-nothing window"); };

    // One unmeasured dump each warms the page cache and the emulator; then the
    // order alternates so neither side always runs first.
    if (timeWindow().wall < 0 || timeBare().wall < 0)
        return 1;
    std::vector<double> windowWall, bareWall, windowCpu, bareCpu;
    for (int round = 0; round < rounds; ++round) {
        // Even rounds run the window first and odd rounds the baseline first.
        const bool windowFirst = round % 2 == 0;
        const Sample first = windowFirst ? timeWindow() : timeBare();
        const Sample second = windowFirst ? timeBare() : timeWindow();
        if (first.wall < 0 || second.wall < 0)
            return 1;
        // Puts the pair back in order so w is always the window sample and b the baseline.
        const Sample& w = windowFirst ? first : second;
        const Sample& b = windowFirst ? second : first;
        windowWall.push_back(w.wall);
        bareWall.push_back(b.wall);
        windowCpu.push_back(w.cpu);
        bareCpu.push_back(b.cpu);
    }

    const double mib = double(vandrel::FullRomSize) / (1 << 20);
    const double wBest = *std::min_element(windowWall.begin(), windowWall.end());
    const double bBest = *std::min_element(bareWall.begin(), bareWall.end());
    const double wMed = median(windowWall), bMed = median(bareWall);
    const double wCpu = median(windowCpu), bCpu = median(bareCpu);
    std::printf("64 MiB ROM dump against the emulator, %d rounds each\n", rounds);
    std::printf("%-34s %10s %10s %8s\n", "", "window", "baseline", "ratio");
    std::printf("%-34s %9.3fs %9.3fs %7.3fx\n", "wall time, best", wBest, bBest, wBest / bBest);
    std::printf("%-34s %9.3fs %9.3fs %7.3fx\n", "wall time, median", wMed, bMed, wMed / bMed);
    // This ratio is window MiB/s over baseline MiB/s, which equals bBest / wBest: 2.0 s against
    // 1.6 s shows 0.800x, below 1 when the window is slower.
    std::printf("%-34s %10.1f %10.1f %7.3fx\n", "MiB/s, best", mib / wBest, mib / bBest, bBest / wBest);
    std::printf("%-34s %9.3fs %9.3fs %7.3fx\n", "CPU time of this process, median", wCpu, bCpu, wCpu / bCpu);
    std::printf("window: the real form (platform %s); baseline: the same operations with a\n"
                "do-nothing window seam.\n",
                qPrintable(QGuiApplication::platformName()));
    // The goal is the median wall-time ratio, which must stay under 1.1: 3.3 s against 3.0 s sits
    // exactly on the limit.
    bench::goal("ROM dump through the window vs a do-nothing window, median wall", wMed / bMed, 1.1, "x",
                bench::figures("window %.3f s, baseline %.3f s; best %.3fx", wMed, bMed, wBest / bBest));
    return 0;
}
