// The window's controls, their places, tab order, focus and names, as a user and a screen
// reader meet them. No VISA library is needed for any of it.
#include "tambril_visa_demo.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

// Builds a fresh demo window for each test row and compares its children with fixed tables of
// place, text, tab order and label pairing. Qt Test calls init before and cleanup after each row,
// so a test may resize the window or move the focus without affecting the next one. A _data slot
// supplies the rows for the slot it is named after, and each row's tag is the object name of the
// widget under test. Seven rows of controls, two of labelsNameTheirBoxes and two plain tests make
// eleven windows.
class WindowLayoutTest : public QObject {
    Q_OBJECT

  private slots:
    void init();
    void cleanup();

    void controls_data();
    void controls();
    void captionAndClientSize();
    void tabOrderStartsAtResponseBox();
    void labelsNameTheirBoxes_data();
    void labelsNameTheirBoxes();

  private:
    InstrumentTable m_table;
    TAMBRIL_VISA_demo* m_window = nullptr;
};

void WindowLayoutTest::init()
{
    m_table = InstrumentTable{};
    m_window = new TAMBRIL_VISA_demo(nullptr, m_table);
    m_window->show();
    // The window system may map the window some time after show() returns, so the checks of size
    // and focus need this wait.
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

void WindowLayoutTest::cleanup()
{
    delete m_window;
    m_window = nullptr;
}

void WindowLayoutTest::controls_data()
{
    QTest::addColumn<int>("creationIndex");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");

    // A null QString means the text is not compared. The "" of Text1 is empty but not null, so
    // that box is checked to start empty.
    QTest::newRow("List1") << 0 << "QListWidget" << QString() << QRect(40, 8, 393, 95);
    QTest::newRow("Command2") << 1 << "QPushButton"
                              << "READ" << QRect(288, 368, 97, 33);
    QTest::newRow("Command1") << 2 << "QPushButton"
                              << "SEND" << QRect(64, 368, 97, 33);
    QTest::newRow("Text2") << 3 << "QLineEdit"
                           << "*IDN?" << QRect(40, 320, 393, 25);
    QTest::newRow("Text1") << 4 << "QLineEdit"
                           << "" << QRect(40, 176, 393, 113);
    QTest::newRow("Label2") << 5 << "QLabel"
                            << "CMD" << QRect(40, 296, 113, 17);
    QTest::newRow("Label1") << 6 << "QLabel"
                            << "Return" << QRect(40, 152, 145, 17);
}

void WindowLayoutTest::controls()
{
    QFETCH(int, creationIndex);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    const QString name = QString::fromLatin1(QTest::currentDataTag());

    // Children stand in the order they were created, which is what creationIndex counts. Only
    // direct children are wanted: the list has inner widgets of its own, such as its viewport,
    // that would upset the count.
    const QList<QWidget*> created = m_window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(created.size(), 7);
    QWidget* control = created.at(creationIndex);
    QCOMPARE(control->objectName(), name);
    QCOMPARE(control->metaObject()->className(), kind);
    if (!text.isNull()) {
        QCOMPARE(control->property("text").toString(), text);
    }
    QCOMPARE(control->geometry(), geometry);

    // No layout: a resized window leaves every control where it was.
    m_window->resize(700, 560);
    QTRY_COMPARE(m_window->size(), QSize(700, 560));
    QCOMPARE(control->geometry(), geometry);
    // Command2 starts at y 368, wholly outside a window 200 high, and its geometry must still read
    // the same.
    m_window->resize(300, 200);
    QTRY_COMPARE(m_window->size(), QSize(300, 200));
    QCOMPARE(control->geometry(), geometry);
}

void WindowLayoutTest::captionAndClientSize()
{
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Demo"));
    QCOMPARE(m_window->size(), QSize(537, 424));
    QCOMPARE(m_window->layout(), nullptr);

    auto* list = m_window->findChild<QListWidget*>("List1");
    QVERIFY(list);
    QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(!list->isSortingEnabled());
    QVERIFY(list->uniformItemSizes()); // 128 one-line entries need no measuring each
}

void WindowLayoutTest::tabOrderStartsAtResponseBox()
{
    // QApplication::focusWidget() is null while no window of the program is active, so activation
    // has to come before the pointer is used.
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("Text1"));

    // Labels take no focus; the cycle comes back to the response box.
    const QStringList order = {"Text2", "Command1", "Command2", "List1", "Text1"};
    // Each Tab goes to the widget holding the focus at that moment, so the presses build on one
    // another. Five of them close the cycle; List1, though created first, comes fourth.
    for (const QString& next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), next);
    }
}

void WindowLayoutTest::labelsNameTheirBoxes_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("accessibleName");

    QTest::newRow("Text1") << "Label1"
                           << "Return";
    QTest::newRow("Text2") << "Label2"
                           << "CMD";
}

void WindowLayoutTest::labelsNameTheirBoxes()
{
    QFETCH(QString, label);
    QFETCH(QString, accessibleName);

    auto* box = m_window->findChild<QLineEdit*>(QString::fromLatin1(QTest::currentDataTag()));
    auto* labelWidget = m_window->findChild<QLabel*>(label);
    QVERIFY(box && labelWidget);
    QCOMPARE(labelWidget->buddy(), box);

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), accessibleName);
}

QTEST_MAIN(WindowLayoutTest)
#include "window_layout_test.moc"
