// A program that ends while a Properties dialog's check is still in its chunk:
// the check must be told to stop and be waited for before the application is
// gone, and the program must end cleanly. Exits 0 only when all of that held.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <QApplication>
#include <QTimer>

#include "job_test_support.h"
#include "kestrin/jobs/jobs.h"
#include "kestrin/jobs/properties_dialog.h"

namespace {
std::atomic<bool> entered{false}, loopLeft{false}, stoppedAtExit{false}, checkEnded{false};
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    {
        QApplication app(argc, argv);
        // The check waits for its stop flag; at most 20 s, so a program that
        // never sets it still ends, and fails.
        kestrin::setIntegrityCheck([](const kestrin::RomEntry&, kestrin::EngineContext&,
                                      const std::atomic<int>* stop) {
            entered = true;
            bool stopped = false;
            for (int i = 0; i < 20000 && !stopped; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                stopped = stop && stop->load() == 1;
            }
            stoppedAtExit = stopped && loopLeft.load();
            checkEnded = true;
            kestrin::RomIntegrity result;
            result.result = kestrin::RomIntegrity::Result::Stopped;
            return result;
        });
        jobs_test::FakeJobHost host;
        host.mark = kestrin::JobHost::MarkState::Ok;
        host.marked.path = "/roms/Held.z64";
        host.marked.fileSize = 64u << 20;
        kestrin::openPropertiesDialog(nullptr, host);
        QTimer::singleShot(0, &app, [&app] {
            while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // exit(), not quit(): quit() closes the windows first, and the
            // dialog must still be open, its check still running.
            QCoreApplication::exit(0);
        });
        app.exec();
        loopLeft = true;
    }
    // The application is gone: its worker must have ended before it.
    std::printf("check ended before the application: %s; stopped by the exit: %s\n", checkEnded ? "yes" : "no",
                stoppedAtExit ? "yes" : "no");
    return checkEnded && stoppedAtExit ? 0 : 1;
}
