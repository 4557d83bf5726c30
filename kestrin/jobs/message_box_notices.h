#pragma once
// The Qt side of kestrin::Notices. On the UI thread a message box is shown and
// closed before notify() returns. From a worker thread the UI thread is asked to
// show a non-modal box and the worker waits for its answer, so the job dialog
// (and its Stop button) keeps working meanwhile.
#include <functional>

#include <QPointer>
#include <QWidget>

#include "kestrin/engine/notices.h"

namespace kestrin {

// How a message box reaches the screen; tests install a recorder instead.
class MessageBoxPresenter {
public:
    virtual ~MessageBoxPresenter() = default;
    // UI thread: show the box and return when the user has closed it.
    virtual void exec(QWidget* parent, const Notice& notice) = 0;
    // UI thread: show a non-modal box and return at once; call closed() once, on
    // the UI thread, when the user has closed it.
    virtual void open(QWidget* parent, const Notice& notice, std::function<void()> closed) = 0;
};

// The presenter every MessageBoxNotices uses unless it was given one. Passing
// nullptr restores the QMessageBox presenter. Set it on the UI thread while no
// job runs.
MessageBoxPresenter& messageBoxPresenter();
void setMessageBoxPresenter(MessageBoxPresenter* presenter);

class MessageBoxNotices : public Notices {
public:
    // parent: the window a box belongs to (a job dialog for worker boxes, or
    // nullptr for a box of its own).
    explicit MessageBoxNotices(QWidget* parent = nullptr, MessageBoxPresenter* presenter = nullptr);
    void notify(const Notice& notice) override;

private:
    QPointer<QWidget> parent_;
    MessageBoxPresenter* presenter_;
};

} // namespace kestrin
