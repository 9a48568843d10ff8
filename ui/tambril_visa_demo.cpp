#include "tambril_visa_demo.h"

#include "busy_cursor.h"
#include "command.h"
#include "control_picture_delegate.h"
#include "discovery.h"
#include "response_box.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

namespace {

// Sizes in device-independent pixels; Qt scales them on high-density screens.
constexpr QSize kClientSize{537, 424};

template <typename Control>
Control* placeControl(QWidget* window, const char* name, const QRect& geometry)
{
    auto* control = new Control(window);
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(geometry);
    return control;
}

} // namespace

TAMBRIL_VISA_demo::TAMBRIL_VISA_demo(const VisaFunctions* visa, InstrumentTable& table,
                                     QWidget* parent)
    : QWidget(parent), m_visa(visa), m_table(table)
{
    setWindowTitle(QStringLiteral("Demo"));
    resize(kClientSize);
    createControls();

    connect(Command1, &QPushButton::clicked, this, &TAMBRIL_VISA_demo::sendCommandClicked);
    connect(Command2, &QPushButton::clicked, this, &TAMBRIL_VISA_demo::readResponseClicked);
}

TAMBRIL_VISA_demo::~TAMBRIL_VISA_demo()
{
    // The event loop can end without a close (a quit, a logout); the sessions still go back.
    unload();
}

// No layout manager: each control keeps this place and size however the window is resized.
void TAMBRIL_VISA_demo::createControls()
{
    List1 = placeControl<QListWidget>(this, "List1", {40, 8, 393, 95});
    List1->setSelectionMode(QAbstractItemView::SingleSelection);
    List1->setItemDelegate(new ControlPictureDelegate(List1));

    Command2 = placeControl<QPushButton>(this, "Command2", {288, 368, 97, 33});
    Command2->setText(QStringLiteral("READ"));

    Command1 = placeControl<QPushButton>(this, "Command1", {64, 368, 97, 33});
    Command1->setText(QStringLiteral("SEND"));

    Text2 = placeControl<QLineEdit>(this, "Text2", {40, 320, 393, 25});
    Text2->setText(QStringLiteral("*IDN?"));

    // Single-line, as tall as it is: a response is one line of text however it is shown.
    Text1 = placeControl<ResponseBox>(this, "Text1", {40, 176, 393, 113});

    Label2 = placeControl<QLabel>(this, "Label2", {40, 296, 113, 17});
    Label2->setText(QStringLiteral("CMD"));
    Label2->setBuddy(Text2);

    Label1 = placeControl<QLabel>(this, "Label1", {40, 152, 145, 17});
    Label1->setText(QStringLiteral("Return"));
    Label1->setBuddy(Text1);

    // Neither button is a default button, so Enter in a box presses nothing.
    Command1->setAutoDefault(false);
    Command2->setAutoDefault(false);

    setTabOrder(Text1, Text2);
    setTabOrder(Text2, Command1);
    setTabOrder(Command1, Command2);
    setTabOrder(Command2, List1);
    Text1->setFocus();
}

void TAMBRIL_VISA_demo::showEvent(QShowEvent* event)
{
    // Sent before the window is mapped, so the list is full when it first appears.
    if (!m_loaded) {
        load();
    }
    QWidget::showEvent(event);
}

void TAMBRIL_VISA_demo::closeEvent(QCloseEvent* event)
{
    unload();
    event->accept();
}

void TAMBRIL_VISA_demo::load()
{
    m_loaded = true;
    std::vector<std::string> entries;
    {
        const BusyCursor busy;
        entries = discoverInstruments(m_visa, m_table);
    }
    for (const std::string& entry : entries) {
        List1->addItem(QString::fromStdString(entry));
    }
    List1->setCurrentRow(0);
}

void TAMBRIL_VISA_demo::unload()
{
    // Never shown means never loaded: there is nothing to release.
    if (m_unloaded || !m_loaded) {
        return;
    }
    m_unloaded = true;
    closeSessions(m_visa, m_table);
}

void TAMBRIL_VISA_demo::sendCommandClicked()
{
    std::string failure;
    {
        const BusyCursor busy;
        failure = sendCommand(m_visa, m_table, selectedPosition(), Text2->text().toStdString());
    }
    // A command that did not go out is named where the answer would appear.
    if (!failure.empty()) {
        Text1->setResponse(QString::fromStdString(failure));
    }
}

void TAMBRIL_VISA_demo::readResponseClicked()
{
    std::string response;
    bool cut = false;
    {
        const BusyCursor busy;
        response = readResponse(m_visa, m_table, selectedPosition(), &cut);
    }
    // A line edit would show a line feed as a blank; the box shows it as a mark.
    Text1->setResponse(QString::fromStdString(response), cut);
}

// -1 when the user has cleared the selection; the operations then touch no session.
int TAMBRIL_VISA_demo::selectedPosition() const
{
    const QList<QListWidgetItem*> selected = List1->selectedItems();
    return selected.isEmpty() ? -1 : List1->row(selected.front());
}
