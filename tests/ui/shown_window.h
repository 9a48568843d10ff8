// One window on one simulated bench, shown the way main shows it, driven through its real
// controls found by object name.
#pragma once

#include "instrument_table.h"
#include "tambril_visa_demo.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStringList>
#include <QTest>

#include <memory>

class ShownWindow {
  public:
    explicit ShownWindow(const VisaFunctions* visa)
        : m_window(std::make_unique<TAMBRIL_VISA_demo>(visa, m_table))
    {
        m_window->show();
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

    void send() const { QTest::mouseClick(control<QPushButton>("Command1"), Qt::LeftButton); }
    void read() const { QTest::mouseClick(control<QPushButton>("Command2"), Qt::LeftButton); }
    QString response() const { return control<QLineEdit>("Text1")->text(); }
    // The sign that the answer shown is not all of it; it sits over the box, not in its text.
    bool responseMarkedCut() const
    {
        auto* mark = control<QLineEdit>("Text1")->findChild<QWidget*>("cutMark");
        return mark != nullptr && mark->isVisible();
    }

    void close() const { m_window->close(); }

  private:
    InstrumentTable m_table;
    std::unique_ptr<TAMBRIL_VISA_demo> m_window;
};
