#include "kestrin/jobs/message_box_notices.h"

#include <future>
#include <memory>

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace kestrin {
namespace {

QMessageBox::Icon iconOf(NoticeIcon icon)
{
    switch (icon) {
    case NoticeIcon::Error: return QMessageBox::Critical;
    case NoticeIcon::Information: return QMessageBox::Information;
    case NoticeIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

QMessageBox* makeBox(QWidget* parent, const Notice& notice)
{
    // Engine texts are ASCII but may name a file, whose bytes are in the
    // system's encoding.
    auto* box = new QMessageBox(iconOf(notice.icon), QString::fromLatin1(notice.caption),
                                QString::fromLocal8Bit(notice.text), QMessageBox::Ok, parent);
    // Names from files and catalogs are data: "<b>" in one is shown, never obeyed.
    box->setTextFormat(Qt::PlainText);
    return box;
}

class QMessageBoxPresenter : public MessageBoxPresenter {
public:
    void exec(QWidget* parent, const Notice& notice) override
    {
        std::unique_ptr<QMessageBox> box(makeBox(parent, notice));
        box->exec();
    }

    void open(QWidget* parent, const Notice& notice, std::function<void()> closed) override
    {
        QMessageBox* box = makeBox(parent, notice);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        // Whether the user answers or the box goes with its parent, the waiting
        // worker is released exactly once.
        auto once = std::make_shared<std::function<void()>>(std::move(closed));
        auto release = [once] {
            if (*once) {
                auto f = std::move(*once);
                *once = nullptr;
                f();
            }
        };
        QObject::connect(box, &QMessageBox::finished, box, release);
        QObject::connect(box, &QObject::destroyed, release);
        box->show();
    }
};

QMessageBoxPresenter defaultPresenter;
MessageBoxPresenter* currentPresenter = &defaultPresenter;

} // namespace

MessageBoxPresenter& messageBoxPresenter() { return *currentPresenter; }

void setMessageBoxPresenter(MessageBoxPresenter* presenter)
{
    currentPresenter = presenter ? presenter : &defaultPresenter;
}

MessageBoxNotices::MessageBoxNotices(QWidget* parent, MessageBoxPresenter* presenter)
    : parent_(parent), presenter_(presenter)
{
}

void MessageBoxNotices::notify(const Notice& notice)
{
    MessageBoxPresenter& presenter = presenter_ ? *presenter_ : messageBoxPresenter();
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        presenter.exec(parent_.data(), notice);
        return;
    }
    // A blocking queued call would keep the UI thread inside the box's own
    // loop; instead the box is opened non-modally and the worker waits here.
    std::promise<void> answered;
    std::future<void> done = answered.get_future();
    QPointer<QWidget> parent = parent_;
    QMetaObject::invokeMethod(
        app,
        [&presenter, &answered, parent, notice] {
            // A box outside the running modal dialog (a job's) would be blocked by
            // it while the worker waits for the answer: put it in that dialog.
            QWidget* owner = parent.data();
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && owner != modal && !(owner && modal->isAncestorOf(owner)))
                owner = modal;
            presenter.open(owner, notice, [&answered] { answered.set_value(); });
        },
        Qt::QueuedConnection);
    done.wait();
}

} // namespace kestrin
