// The one window: the instrument list, the response and command boxes, SEND and READ.
#pragma once

#include "call_thread.h"
#include "discovery.h"
#include "instrument_table.h"

#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class ResponseBox;

// The VISA functions to talk through, null when no library could be loaded, and why a library
// that was found is not the one in use ("libvisa.so unusable: no viFindNext"), for an empty
// bench's entry to name.
struct VisaChoice {
    const VisaFunctions* visa = nullptr;
    std::string libraryNote;
};

// Loads the VISA library; runs on the window's VISA thread, before any other call.
using VisaLoader = std::function<VisaChoice()>;

// Every VISA call, loading the library included, runs on a thread of the window's own, so the
// window paints, moves and takes a close whatever a library does. Its first paint starts the
// library's loading and the search; entries appear as instruments answer. SEND or READ makes one
// call at a time, after the search; while it waits, neither button starts another. A close waits
// for the call under way, then releases every session opened once; a second close while it waits
// ends the process. Controls carry their member names as object names.
class TAMBRIL_VISA_demo : public QWidget {
    Q_OBJECT

  public:
    TAMBRIL_VISA_demo(VisaLoader loader, InstrumentTable& table, QWidget* parent = nullptr);
    // A library already loaded (or none: visa null).
    TAMBRIL_VISA_demo(const VisaFunctions* visa, InstrumentTable& table,
                      std::string libraryNote = {}, QWidget* parent = nullptr);
    // Destroyed unclosed (the event loop ended without a close), it still releases the
    // sessions, waiting for the call under way.
    ~TAMBRIL_VISA_demo() override;

    bool isSearching() const { return m_progress != nullptr; }
    // Whether SEND or READ waits for the library.
    bool isCalling() const { return m_calling; }

  signals:
    void libraryLoaded();
    void searchFinished();
    void callFinished();

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    struct SearchStep {
        std::optional<std::string> entry;
        int listed = 0;
        int total = 0;
        bool finished = false;
    };

    void createControls();
    void load();
    void startCalls();
    void search();
    void showStep(const SearchStep& step);
    void showProgress(int listed, int total);
    void releaseSessions();
    void sessionsReleased();
    void sendCommandClicked();
    void readResponseClicked();
    void startCall(std::function<void()> call);
    void finishCall();
    void enableCommands(bool enabled);
    int selectedPosition() const;

    // Given and used on the VISA thread only, apart from the constructor.
    VisaLoader m_loader;
    InstrumentTable& m_table;
    const VisaFunctions* m_visa = nullptr;
    std::unique_ptr<Discovery> m_discovery;
    // Set by a close: the search ends at the next instrument.
    std::atomic<bool> m_closing = false;

    QListWidgetItem* m_progress = nullptr; // the list's last row while the search runs
    bool m_loaded = false;
    bool m_callsStarted = false;
    bool m_calling = false;
    bool m_closeAsked = false;
    bool m_released = false;

    QListWidget* List1 = nullptr;
    QPushButton* Command2 = nullptr;
    QPushButton* Command1 = nullptr;
    QLineEdit* Text2 = nullptr;
    ResponseBox* Text1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label1 = nullptr;

    // Last, so it ends first: its jobs use the members above.
    CallThread m_calls;
};
