#pragma once
// A window and clock that record what the operations do, and an in-process cart
// (the emulator's core behind a CartBackend) that records every byte sent to it.
#include "tools/cartemu/cart_core.h"
#include "vandrel/link/cart_link.h"
#include "vandrel/operations/operations.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace carttest {

class RecordingWindow : public vandrel::ProgrammerWindow {
public:
    std::vector<std::string> log;
    std::string name = "Undefined";
    std::vector<int> progress;
    std::vector<std::uint32_t> colours;
    std::vector<std::string> statuses;
    std::vector<std::string> controlSets; // "busy" / "idle" in order
    std::vector<std::string> proposedNames;
    std::optional<std::string> saveAnswer;
    std::optional<std::string> openAnswer;
    bool autoEraseBox = false;
    bool eraseOnSizeBox = false;
    bool verifyBox = false;
    int storage = vandrel::ROM;
    int events = 0;
    unsigned long steps = 0;
    std::function<void(int call)> onEvents; // call index, from 0

    void addLogLine(std::string_view line) override { log.emplace_back(line); }
    void setRomName(std::string_view n) override { name = std::string(n.substr(0, n.find('\0'))); }
    std::string romName() const override { return name; }
    void setProgress(int p) override { progress.push_back(p); }
    void setBarColor(std::uint32_t c) override { colours.push_back(c); }
    void setStatusText(std::string_view t) override { statuses.emplace_back(t); }
    void stepAnimation() override { ++steps; }
    void setBusyControls() override { controlSets.push_back("busy"); }
    void setIdleControls() override { controlSets.push_back("idle"); }
    void handlePendingEvents() override
    {
        if (onEvents)
            onEvents(events);
        ++events;
    }
    std::optional<std::string> askSaveFile(std::string_view proposed) override
    {
        proposedNames.emplace_back(proposed);
        return saveAnswer;
    }
    std::optional<std::string> askOpenFile() override { return openAnswer; }
    bool autoErase() const override { return autoEraseBox; }
    bool eraseOnSize() const override { return eraseOnSizeBox; }
    int storageType() const override { return storage; }
    bool verifyAfterWrite() const override { return verifyBox; }
};

class FakeClock : public vandrel::Clock {
public:
    unsigned long sleptMs = 0;
    void Sleep(unsigned ms) override { sleptMs += ms; }
    std::string timeOfDay() override { return "12:34:56"; }
};

// The cart in this process: what the host writes goes to the core at once, and its
// answers wait for the host's reads. A read that finds too few bytes fails at once
// (a real transport would wait for its time-out first).
struct InProcessCart {
    cartemu::CartCore core{4u << 20}; // small chip: the rest reads as erased
    std::vector<std::uint8_t> wire;      // every byte the host wrote
    std::vector<std::uint8_t> answers;   // bytes the host has not read yet
    bool present = true;
    bool recordWire = true;
    std::size_t readPos = 0;
};

std::unique_ptr<vandrel::CartBackend> makeInProcessBackend(InProcessCart& cart);

// Helpers for the image files of a test.
std::string writeTempFile(const std::string& name, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readFile(const std::string& path);
std::string tempDir();

// The first line Detect logs for the cart the default link finds (the
// emulator serving under its default name, say).
std::string detectedLine();

} // namespace carttest
