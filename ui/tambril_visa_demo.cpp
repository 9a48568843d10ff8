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

#include <limits>
#include <utility>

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
                                     std::string libraryNote, QWidget* parent)
    : QWidget(parent), m_visa(visa), m_table(table), m_libraryNote(std::move(libraryNote))
{
    setWindowTitle(QStringLiteral("Demo"));
    resize(kClientSize);
    createControls();

    // A short pause, not zero: the paint and window events of the step before come first.
    m_discoveryTurn.setSingleShot(true);
    m_discoveryTurn.setInterval(std::chrono::milliseconds(1));

    connect(&m_discoveryTurn, &QTimer::timeout, this, &TAMBRIL_VISA_demo::discoverNext);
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
    List1->setUniformItemSizes(true); // one line each: 128 entries need no measuring
    List1->setItemDelegate(new ControlPictureDelegate(List1));

    Command2 = placeControl<QPushButton>(this, "Command2", {288, 368, 97, 33});
    Command2->setText(QStringLiteral("READ"));

    Command1 = placeControl<QPushButton>(this, "Command1", {64, 368, 97, 33});
    Command1->setText(QStringLiteral("SEND"));

    Text2 = placeControl<QLineEdit>(this, "Text2", {40, 320, 393, 25});
    Text2->setText(QStringLiteral("*IDN?"));
    // A pasted command goes out whole: a line edit's own limit (32,767) would cut it unseen.
    Text2->setMaxLength(std::numeric_limits<int>::max());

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

// The search runs after the window appears; no busy cursor, as the window stays usable.
void TAMBRIL_VISA_demo::load()
{
    m_loaded = true;
    m_discovery = std::make_unique<Discovery>(m_visa, m_table, m_libraryNote);
    m_progress = new QListWidgetItem(List1);
    m_progress->setFlags(Qt::NoItemFlags); // never selected, so never a list position
    showProgress();
    m_discoveryTurn.start();
}

// One step per turn: each blocks only as long as one instrument takes to answer.
void TAMBRIL_VISA_demo::discoverNext()
{
    if (m_unloaded) {
        return;
    }
    if (const std::optional<std::string> entry = m_discovery->step()) {
        List1->insertItem(List1->row(m_progress), QString::fromStdString(*entry));
        if (m_discovery->listed() == 1) {
            List1->setCurrentRow(0);
        }
    }
    if (m_discovery->finished()) {
        delete m_progress;
        m_progress = nullptr;
        emit searchFinished();
        return;
    }
    showProgress();
    // Painted now: the next step may keep the event loop waiting for seconds.
    List1->repaint();
    m_discoveryTurn.start();
}

void TAMBRIL_VISA_demo::showProgress()
{
    if (m_discovery->total() == 0) {
        m_progress->setText(QStringLiteral("Searching…"));
        return;
    }
    m_progress->setText(QStringLiteral("Searching… %1 of %2")
                            .arg(m_discovery->listed() + 1)
                            .arg(m_discovery->total()));
}

void TAMBRIL_VISA_demo::unload()
{
    // Never shown means never loaded, and a search not yet begun opened nothing.
    if (m_unloaded || !m_loaded) {
        return;
    }
    m_unloaded = true;
    m_discoveryTurn.stop();
    // Stopped between two instruments, the table holds exactly the slots opened so far.
    if (m_discovery->started()) {
        closeSessions(m_visa, m_table);
    }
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
