/*
 * Test fixture that shows a TForm1 built on a CartLink and an InstantClock. It replaces the
 * window's message box and its save and open choosers with lambdas. These lambdas record each call
 * and return answers the test sets beforehand. Helpers find named children and simulate
 * drag-and-drop onto the window.
 */
#pragma once
// A real programmer window over a real cart link, in a private runtime folder so
// only the emulator a test starts (if any) can be found; time is instant.
#include "tools/cartemu/emulator_process.h"
#include "vandrel/link/cart_link.h"
#include "vandrel/window/form1.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QStatusBar>
#include <QUrl>

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vwtest {

class InstantClock : public vandrel::Clock {
public:
    // Returns at once but totals the requested milliseconds in slept, so tests can check waiting
    // without spending time.
    void Sleep(unsigned milliseconds) override { slept += milliseconds; }
    // A fixed time keeps any time-stamped text the window produces identical between runs.
    std::string timeOfDay() override { return "12:34:56"; }
    unsigned long long slept = 0;
};

struct ShownMessage {
    vandrel::TForm1::BoxKind kind;
    QString caption;
    QString text;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        form = std::make_unique<vandrel::TForm1>(link, clock);
        form->setMessageShower([this](vandrel::TForm1::BoxKind kind, const QString& caption, const QString& text) {
            messages.push_back({kind, caption, text});
        });
        // Each call counts itself, records the proposed name and runs the onSave hook before
        // returning saveAnswer, so a hook can change state mid-save.
        form->setSaveChooser([this](const QString& proposed) -> std::optional<QString> {
            ++saveAsked;
            proposedNames.push_back(proposed);
            if (onSave)
                onSave();
            return saveAnswer;
        });
        form->setOpenChooser([this]() -> std::optional<QString> {
            ++openAsked;
            if (onOpen)
                onOpen();
            return openAnswer;
        });
        form->show();
        // Lets events queued by show() run before the test body starts.
        QApplication::processEvents();
    }

    void TearDown() override
    {
        // The window goes first, while the link and clock it was given still exist.
        form.reset();
        QApplication::processEvents();
    }

    template <class T> T* child(const char* name) const
    {
        T* found = form->findChild<T*>(QString::fromLatin1(name));
        // EXPECT rather than ASSERT because the helper returns a value; a missing child fails the
        // test and yields nullptr.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QAction* action(const char* name) const { return child<QAction>(name); }

    // Drags the files over the window and, when it takes them, drops them there;
    // true when the window took them. A drop's work starts once the drop returned.
    bool drop(const QStringList& files)
    {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& file : files)
            urls.append(QUrl::fromLocalFile(file));
        data.setUrls(urls);
        const QPoint at(260, 200);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        // Like a real drag, the drop is only sent when the window accepted the enter event.
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &dropped);
        QApplication::processEvents();
        return dropped.isAccepted();
    }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }

    // Declared before link and form, so the runtime folder outlives both.
    cartemu::PrivateRuntimeDir runtime;
    vandrel::CartLink link;
    InstantClock clock;
    std::unique_ptr<vandrel::TForm1> form;

    std::vector<ShownMessage> messages;
    std::vector<QString> proposedNames;
    int saveAsked = 0;
    int openAsked = 0;
    std::optional<QString> saveAnswer;
    std::optional<QString> openAnswer;
    std::function<void()> onSave;
    std::function<void()> onOpen;
};

} // namespace vwtest
