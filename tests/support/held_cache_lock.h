#pragma once
// Another program holding an SQLite database locked: python3's sqlite3 runs
// BEGIN EXCLUSIVE on it in a process of its own and keeps it until this
// object ends. The tests' own code never includes sqlite3.h.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

class HeldCacheLock {
public:
    explicit HeldCacheLock(const std::string& database) : marker_(database + ".held")
    {
        std::filesystem::remove(marker_);
        static const char* script = "import sqlite3, sys, time\n"
                                    "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=0)\n"
                                    "c.execute('BEGIN EXCLUSIVE')\n"
                                    "open(sys.argv[2], 'w').close()\n"
                                    "time.sleep(300)\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("python3", "python3", "-c", script, database.c_str(), marker_.c_str(), nullptr);
            ::_exit(127);
        }
        // Held once the marker is there (or never, when python3 failed).
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            if (std::filesystem::exists(marker_)) {
                held_ = true;
                break;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~HeldCacheLock()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove(marker_);
    }
    HeldCacheLock(const HeldCacheLock&) = delete;
    HeldCacheLock& operator=(const HeldCacheLock&) = delete;
    bool held() const { return held_; }

private:
    std::string marker_;
    pid_t pid_ = -1;
    bool held_ = false;
};

} // namespace testsupport
