#include "tambril_visa_demo.h"

#include "command.h"
#include "control_picture_delegate.h"
#include "discovery.h"
#include "response_box.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

namespace {

// Sizes in device-independent pixels; Qt scales them on high-density screens.
constexpr QSize kClientSize{537, 424};

// The search starts once the window has painted, or after this at the latest.
constexpr std::chrono::milliseconds kLatestStart{200};

template <typename Control>
Control* placeControl(QWidget* window, const char* name, const QRect& geometry)
{
    auto* control = new Control(window);
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(geometry);
    return control;
}

} // namespace

TAMBRIL_VISA_demo::TAMBRIL_VISA_demo(VisaLoader loader, InstrumentTable& table, QWidget* parent)
    : QWidget(parent), m_loader(std::move(loader)), m_table(table)
{
    setWindowTitle(QStringLiteral("Demo"));
    resize(kClientSize);
    createControls();

    connect(Command1, &QPushButton::clicked, this, &TAMBRIL_VISA_demo::sendCommandClicked);
    connect(Command2, &QPushButton::clicked, this, &TAMBRIL_VISA_demo::readResponseClicked);
}

TAMBRIL_VISA_demo::TAMBRIL_VISA_demo(const VisaFunctions* visa, InstrumentTable& table,
                                     std::string libraryNote, QWidget* parent)
    : TAMBRIL_VISA_demo(
          [visa, note = std::move(libraryNote)] {
              return VisaChoice{visa, note};
          },
          table, parent)
{
}

TAMBRIL_VISA_demo::~TAMBRIL_VISA_demo()
{
    // The event loop can end without a close (a quit, a logout); the sessions still go back,
    // once the call under way returns (the thread ends after its last job).
    if (m_loaded && !m_closeAsked) {
        m_closing = true;
        m_calls.post([this] { releaseSessions(); });
    }
    if (m_calling) {
        QGuiApplication::restoreOverrideCursor();
    }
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

// Sessions opened once are released before the window goes; until then it stays, saying what
// it waits for.
void TAMBRIL_VISA_demo::closeEvent(QCloseEvent* event)
{
    if (m_released || !m_loaded) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_closeAsked) {
        // The first close waits for a call that may never return; the user means it.
        std::_Exit(EXIT_FAILURE);
    }
    m_closeAsked = true;
    m_closing = true;
    enableCommands(false);
    if (m_calling || isSearching()) {
        Text1->setResponse(QStringLiteral("Closing: waiting for the instrument to answer…"));
    }
    m_calls.post([this] {
        releaseSessions();
        QMetaObject::invokeMethod(this, &TAMBRIL_VISA_demo::sessionsReleased, Qt::QueuedConnection);
    });
}

// The search runs after the window appears; no busy cursor, as the window stays usable. A
// SEND or READ clicked meanwhile runs once the search has ended.
void TAMBRIL_VISA_demo::load()
{
    m_loaded = true;
    m_progress = new QListWidgetItem(List1);
    m_progress->setFlags(Qt::NoItemFlags); // never selected, so never a list position
    showProgress(0, 0);
    // In case no paint comes (a window never exposed), the search still starts.
    QTimer::singleShot(kLatestStart, this, &TAMBRIL_VISA_demo::startCalls);
}

void TAMBRIL_VISA_demo::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    // After this paint has reached the screen: on a machine with few cores the library's
    // loading and the search would otherwise hold up the window's first appearance.
    if (!m_callsStarted) {
        QMetaObject::invokeMethod(this, &TAMBRIL_VISA_demo::startCalls, Qt::QueuedConnection);
    }
}

void TAMBRIL_VISA_demo::startCalls()
{
    if (m_callsStarted || m_closeAsked) {
        return;
    }
    m_callsStarted = true;
    m_calls.post([this] {
        VisaChoice choice = m_loader();
        m_visa = choice.visa;
        m_discovery = std::make_unique<Discovery>(m_visa, m_table, std::move(choice.libraryNote));
        QMetaObject::invokeMethod(this, &TAMBRIL_VISA_demo::libraryLoaded, Qt::QueuedConnection);
        search();
    });
}

// On the VISA thread: the whole search in one job, each step's entry handed to the window as
// it comes. The window shows them when it next gets to it, many at once when they come fast,
// so progress costs no paint of its own per instrument.
void TAMBRIL_VISA_demo::search()
{
    while (!m_discovery->finished() && !m_closing) {
        SearchStep step;
        step.entry = m_discovery->step();
        step.listed = m_discovery->listed();
        step.total = m_discovery->total();
        step.finished = m_discovery->finished();
        QMetaObject::invokeMethod(
            this, [this, step = std::move(step)] { showStep(step); }, Qt::QueuedConnection);
    }
}

void TAMBRIL_VISA_demo::showStep(const SearchStep& step)
{
    if (m_closeAsked || m_progress == nullptr) {
        return;
    }
    if (step.entry) {
        List1->insertItem(List1->row(m_progress), QString::fromStdString(*step.entry));
        if (step.listed == 1) {
            List1->setCurrentRow(0);
        }
    }
    if (step.finished) {
        delete m_progress;
        m_progress = nullptr;
        emit searchFinished();
        return;
    }
    showProgress(step.listed, step.total);
}

void TAMBRIL_VISA_demo::showProgress(int listed, int total)
{
    if (total == 0) {
        m_progress->setText(QStringLiteral("Searching…"));
        return;
    }
    m_progress->setText(QStringLiteral("Searching… %1 of %2").arg(listed + 1).arg(total));
}

// On the VISA thread, after the call under way: stopped between two instruments, the table
// holds exactly the slots opened so far; a search not yet begun opened nothing.
void TAMBRIL_VISA_demo::releaseSessions()
{
    if (m_discovery && m_discovery->started()) {
        closeSessions(m_visa, m_table);
    }
}

void TAMBRIL_VISA_demo::sessionsReleased()
{
    m_released = true;
    close();
}

void TAMBRIL_VISA_demo::sendCommandClicked()
{
    const int position = selectedPosition();
    startCall([this, position, command = Text2->text().toStdString()] {
        std::string failure = sendCommand(m_visa, m_table, position, command);
        QMetaObject::invokeMethod(
            this,
            [this, failure = std::move(failure)] {
                finishCall();
                // A command that did not go out is named where the answer would appear.
                if (!m_closeAsked && !failure.empty()) {
                    Text1->setResponse(QString::fromStdString(failure));
                }
            },
            Qt::QueuedConnection);
    });
}

void TAMBRIL_VISA_demo::readResponseClicked()
{
    const int position = selectedPosition();
    startCall([this, position] {
        bool cut = false;
        std::string response = readResponse(m_visa, m_table, position, &cut);
        QMetaObject::invokeMethod(
            this,
            [this, response = std::move(response), cut] {
                finishCall();
                // A line edit would show a line feed as a blank; the box shows it as a mark.
                if (!m_closeAsked) {
                    Text1->setResponse(QString::fromStdString(response), cut);
                }
            },
            Qt::QueuedConnection);
    });
}

// Clicks and keys while the call runs reach disabled buttons, so none is kept for later.
void TAMBRIL_VISA_demo::startCall(std::function<void()> call)
{
    if (m_calling || m_closeAsked) {
        return;
    }
    m_calling = true;
    enableCommands(false);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    m_calls.post(std::move(call));
}

void TAMBRIL_VISA_demo::finishCall()
{
    m_calling = false;
    QGuiApplication::restoreOverrideCursor();
    enableCommands(!m_closeAsked);
    emit callFinished();
}

void TAMBRIL_VISA_demo::enableCommands(bool enabled)
{
    Command1->setEnabled(enabled);
    Command2->setEnabled(enabled);
}

// -1 when the user has cleared the selection; the operations then touch no session.
int TAMBRIL_VISA_demo::selectedPosition() const
{
    const QList<QListWidgetItem*> selected = List1->selectedItems();
    return selected.isEmpty() ? -1 : List1->row(selected.front());
}
