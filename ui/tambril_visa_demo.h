// The one window: the instrument list, the response and command boxes, SEND and READ.
#pragma once

#include "discovery.h"
#include "instrument_table.h"

#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class ResponseBox;

// Its first show starts discovery, one instrument per turn of the event loop, so the window
// paints, shows the search's progress and honours a close while slow instruments answer.
// Closing it, or destroying it unclosed, releases every session opened once. Controls carry
// their member names as object names.
class TAMBRIL_VISA_demo : public QWidget {
    Q_OBJECT

  public:
    // visa null means no VISA library could be loaded; the list then says so. `libraryNote`
    // says why a VISA library that was found is not in use; an empty bench's entry names it.
    TAMBRIL_VISA_demo(const VisaFunctions* visa, InstrumentTable& table,
                      std::string libraryNote = {}, QWidget* parent = nullptr);
    ~TAMBRIL_VISA_demo() override;

    bool isSearching() const { return m_progress != nullptr; }

  signals:
    void searchFinished();

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void createControls();
    void load();
    void discoverNext();
    void showProgress();
    void unload();
    void sendCommandClicked();
    void readResponseClicked();
    int selectedPosition() const;

    const VisaFunctions* m_visa = nullptr;
    InstrumentTable& m_table;
    std::string m_libraryNote;
    std::unique_ptr<Discovery> m_discovery;
    QTimer m_discoveryTurn;
    QListWidgetItem* m_progress = nullptr; // the list's last row while the search runs
    bool m_loaded = false;
    bool m_unloaded = false;

    QListWidget* List1 = nullptr;
    QPushButton* Command2 = nullptr;
    QPushButton* Command1 = nullptr;
    QLineEdit* Text2 = nullptr;
    ResponseBox* Text1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label1 = nullptr;
};
