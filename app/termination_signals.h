// Ctrl+C, SIGTERM and SIGHUP as a Qt signal, so they close the window the normal way and the
// instrument sessions are released.
#pragma once

#include <QObject>

class QSocketNotifier;

// One at a time: the handlers write to this object's socket pair.
class TerminationSignals : public QObject {
    Q_OBJECT

  public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Sets the handlers again, over any a library set or ignored while it was loaded.
    void reinstall();

  signals:
    void received();

  private:
    void drain();

    QSocketNotifier* m_notifier = nullptr;
};

// A write to a closed socket or pipe inside a library fails with EPIPE rather than ending the
// process with every session still open.
void ignoreBrokenPipes();
