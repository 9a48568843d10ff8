// One window on one simulated bench, shown the way main shows it, driven through its real
// controls found by object name. It is handed over once its search has run, unless asked
// for while the search runs; SEND, READ and a close are waited for.
#pragma once

#include "instrument_table.h"
#include "tambril_visa_demo.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStringList>
#include <QTest>

#include <memory>
#include <string>
#include <utility>

class ShownWindow {
  public:
    enum class Search { Finished, Running };

    explicit ShownWindow(const VisaFunctions* visa, Search search = Search::Finished,
                         std::string libraryNote = {})
        : m_window(std::make_unique<TAMBRIL_VISA_demo>(visa, m_table, std::move(libraryNote)))
    {
        m_window->show();
        if (search == Search::Finished) {
            waitForSearch();
        }
    }

    // Generous: the simulated instruments answer at once, a sanitizer build is slow.
    void waitForSearch() const
    {
        if (!QTest::qWaitFor([this] { return !m_window->isSearching(); }, 60000)) {
            qFatal("the search did not finish");
        }
    }

    TAMBRIL_VISA_demo& window() const { return *m_window; }

    template <typename Control> Control* control(const char* name) const
    {
        auto* found = m_window->findChild<Control*>(QString::fromLatin1(name));
        if (found == nullptr) {
            qFatal("no control %s", name);
        }
        return found;
    }

    QStringList entries() const
    {
        QStringList texts;
        auto* list = control<QListWidget>("List1");
        for (int row = 0; row < list->count(); ++row) {
            texts.append(list->item(row)->text());
        }
        return texts;
    }

    void select(int row) const
    {
        auto* list = control<QListWidget>("List1");
        list->scrollToItem(list->item(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(row)).center());
    }

    void typeCommand(const QString& text) const
    {
        auto* box = control<QLineEdit>("Text2");
        // A clicked button takes the focus, so the box is clicked before typing.
        QTest::mouseClick(box, Qt::LeftButton);
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Delete);
        QTest::keyClicks(box, text);
    }

    // As a paste puts it there: a tab or carriage return cannot be typed into the box.
    void setCommand(const QString& text) const { control<QLineEdit>("Text2")->setText(text); }
    QString command() const { return control<QLineEdit>("Text2")->text(); }

    // Each returns once the window has the library's answer.
    void send() const { clickAndWait("Command1"); }
    void read() const { clickAndWait("Command2"); }
    QString response() const { return control<QLineEdit>("Text1")->text(); }
    // The sign that the answer shown is not all of it; it sits over the box, not in its text.
    bool responseMarkedCut() const
    {
        auto* mark = control<QLineEdit>("Text1")->findChild<QWidget*>("cutMark");
        return mark != nullptr && mark->isVisible();
    }

    // Returns once the window is gone, its sessions released.
    void close() const
    {
        m_window->close();
        if (!QTest::qWaitFor([this] { return !m_window->isVisible(); }, 60000)) {
            qFatal("the window did not close");
        }
    }

  private:
    void clickAndWait(const char* button) const
    {
        QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton);
        if (!QTest::qWaitFor([this] { return !m_window->isCalling(); }, 60000)) {
            qFatal("the call did not return");
        }
    }

    InstrumentTable m_table;
    std::unique_ptr<TAMBRIL_VISA_demo> m_window;
};
