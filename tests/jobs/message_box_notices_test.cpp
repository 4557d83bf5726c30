// Message boxes from the UI thread and from a worker.
#include <atomic>
#include <thread>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <gtest/gtest.h>

#include "job_test_support.h"
#include "kestrin/jobs/message_box_notices.h"

using namespace jobs_test;

namespace {

// The expected notice for every test below: text, title and icon, compared whole against what the
// presenter records, and read back as the real box's text, title and Critical icon in the test
// that shows one.
const kestrin::Notice sample{"Error Reading ROM", "Error", kestrin::NoticeIcon::Error};

TEST(MessageBoxNotices, OnTheUiThreadTheBoxIsShownDirectly)
{
    // The recorder installs itself as the presenter when constructed and removes itself when
    // destroyed, so it is declared before the notices and outlives them.
    RecordingPresenter boxes;
    QDialog owner;
    kestrin::MessageBoxNotices notices(&owner);
    // From the UI thread notify goes through exec, synchronously, so exactly one box is recorded
    // by the time the call returns and it is not marked as coming from a worker.
    notices.notify(sample);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].notice, sample);
    EXPECT_EQ(boxes.shown[0].parent, &owner);
    EXPECT_FALSE(boxes.shown[0].fromWorker);
}

TEST(MessageBoxNotices, AWorkerWaitsForTheAnswerWhileTheUiThreadRuns)
{
    RecordingPresenter boxes;
    QDialog owner;
    std::function<void()> answer;
    bool openedOnUiThread = false;
    // Keeping `closed` instead of calling it leaves the box unanswered, which holds the worker
    // inside notify until the test calls answer().
    boxes.onOpen = [&](QWidget*, const kestrin::Notice&, std::function<void()> closed) {
        openedOnUiThread = QThread::currentThread() == qApp->thread();
        answer = std::move(closed);
    };
    kestrin::MessageBoxNotices notices(&owner);
    std::atomic<bool> returned{false};
    // The worker's notify must reach the presenter through the UI thread, which only advances
    // while the loop below processes events.
    std::thread worker([&] {
        notices.notify(sample);
        returned = true;
    });
    while (!answer) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    EXPECT_TRUE(openedOnUiThread);
    // At this point `closed` has been stored but not called, so a worker that had already returned
    // would mean notify does not block.
    EXPECT_FALSE(returned) << "the worker must wait for the answer";
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].parent, &owner);
    EXPECT_TRUE(boxes.shown[0].fromWorker);
    // Answering releases the worker; without this call the join below would wait forever.
    answer();
    worker.join();
    EXPECT_TRUE(returned);
}

TEST(MessageBoxNotices, AWorkerBoxWithoutOwnerGoesIntoTheRunningModalDialog)
{
    // The list rebuild at the end of a job reports through notices that have no
    // owner; while the job's modal dialog runs, such a box must belong to it.
    RecordingPresenter boxes;
    QDialog job;
    // An application-modal shown dialog is what activeModalWidget reports, and the assertion
    // checks that precondition before the notices rely on it.
    job.setWindowModality(Qt::ApplicationModal);
    job.show();
    ASSERT_EQ(QApplication::activeModalWidget(), &job);
    // No owner here, so the parent recorded below can only come from the running modal dialog.
    kestrin::MessageBoxNotices notices(nullptr);
    std::thread worker([&] { notices.notify(sample); });
    while (boxes.shown.empty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The box was answered at once by the recorder (no onOpen set), so the worker has returned or
    // is about to and the join does not hang.
    worker.join();
    EXPECT_EQ(boxes.shown[0].parent, &job);
    EXPECT_TRUE(boxes.shown[0].fromWorker);
}

TEST(MessageBoxNotices, TheRealBoxForAWorkerIsNonModalAndAnswersOnce)
{
    // With no presenter set, messageBoxPresenter() supplies one that builds a real QMessageBox as
    // a child of the owner, as the findChild below relies on.
    kestrin::setMessageBoxPresenter(nullptr);
    // Both ways of ending the box must call `closed` once: OK followed by deleting the owner, or
    // deleting the owner while the box is still open.
    for (bool closeByDeletingOwner : {false, true}) {
        auto* owner = new QDialog;
        owner->show();
        int answers = 0;
        kestrin::messageBoxPresenter().open(owner, sample, [&answers] { ++answers; });
        auto* box = owner->findChild<QMessageBox*>();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
        EXPECT_EQ(box->text(), "Error Reading ROM");
        EXPECT_EQ(box->windowTitle(), "Error");
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        if (closeByDeletingOwner) {
            delete owner;
        } else {
            box->button(QMessageBox::Ok)->click();
            // Posted deferred deletions are delivered before the owner goes, so the count below
            // also shows that deleting the owner afterwards adds no second answer.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            delete owner;
        }
        EXPECT_EQ(answers, 1) << (closeByDeletingOwner ? "owner deleted" : "OK clicked");
    }
}

// A name from a file or a catalog may look like markup; the box shows it as it is.
TEST(MessageBoxNotices, MarkupInANameIsShownAsText)
{
    kestrin::setMessageBoxPresenter(nullptr);
    // The text holds tags, an ampersand and a non-ASCII UTF-8 sequence, any of which rich-text
    // handling would alter.
    const kestrin::Notice named{"Not Read:\n<b>Bold</b> & <img src=\"x\"> \xC3\xA9.z64: Error Reading ROM", "Verify",
                                kestrin::NoticeIcon::Error};
    QDialog owner;
    owner.show();
    kestrin::messageBoxPresenter().open(&owner, named, [] {});
    auto* box = owner.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    // The label inside the box is checked too, since the box's own format alone does not show what
    // the label renders.
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // Plain text means the label holds the UTF-8 text unchanged, tags and ampersand included.
    EXPECT_EQ(label->text(), QString::fromUtf8(named.text.c_str()));
    // OK closes the box before the owner on the stack is destroyed.
    box->button(QMessageBox::Ok)->click();
}

} // namespace
