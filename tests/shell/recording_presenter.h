/*
 * Records each notice the window's jobs would show instead of showing it, appending under a mutex;
 * open calls its closed callback at once so callers go on without a user, and seen returns a copy
 * taken under the lock.
 */
#pragma once
// Every message box the window's jobs would show, kept and answered at once.
#include <functional>
#include <mutex>
#include <vector>

#include "kestrin/engine/notices.h"
#include "kestrin/jobs/message_box_notices.h"

namespace kestrin {

class RecordingPresenter : public MessageBoxPresenter {
public:
    void exec(QWidget*, const Notice& notice) override { record(notice); }
    void open(QWidget*, const Notice& notice, std::function<void()> closed) override
    {
        record(notice);
        closed();
    }
    std::vector<Notice> seen()
    {
        std::lock_guard lock(mutex_);
        return notices_;
    }

private:
    void record(const Notice& notice)
    {
        std::lock_guard lock(mutex_);
        notices_.push_back(notice);
    }
    std::mutex mutex_;
    std::vector<Notice> notices_;
};

} // namespace kestrin
