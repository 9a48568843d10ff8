// The simulated VISA library as a window test meets it: the configuration it reads and the
// call log it writes, both in a folder of their own for each test.
#pragma once

#include "sim_harness.h"

#include <QByteArray>
#include <QList>

struct LoggedCall {
    QByteArray operation;
    QByteArray vi;     // the session or object called on
    QByteArray out;    // the session an open wrote, or empty
    QByteArray data;   // the bytes sent, read or named, decoded from hex
    QByteArray status; // the status's name
};

class SimBench {
  public:
    // Points the simulated library at this configuration text; a null text means its
    // three built-in instruments.
    explicit SimBench(const QByteArray& config = QByteArray());

    QList<LoggedCall> calls(const QByteArray& operation) const;

  private:
    SimHarness m_harness{"window"};
};
