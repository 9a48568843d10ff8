#include "sim_bench.h"

#include <QFile>

namespace {

// One log line: "viOpen vi=1 data=55.. out=2 status=VI_SUCCESS".
LoggedCall parseLine(const QByteArray& line)
{
    const QList<QByteArray> words = line.trimmed().split(' ');
    LoggedCall call;
    call.operation = words.value(0);
    for (const QByteArray& word : words.mid(1)) {
        const qsizetype equals = word.indexOf('=');
        const QByteArray key = word.left(equals);
        const QByteArray value = word.mid(equals + 1);
        if (key == "vi") {
            call.vi = value;
        } else if (key == "out") {
            call.out = value;
        } else if (key == "data") {
            call.data = QByteArray::fromHex(value);
        } else if (key == "status") {
            call.status = value;
        }
    }
    return call;
}

} // namespace

SimBench::SimBench(const QByteArray& config)
{
    if (config.isNull()) {
        qunsetenv("BENCHTALK_SIM_CONFIG");
    } else {
        const QString path = m_folder.filePath("sim.conf");
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(config);
        }
        qputenv("BENCHTALK_SIM_CONFIG", path.toLocal8Bit());
    }
    qputenv("BENCHTALK_SIM_LOG", m_folder.filePath("calls.log").toLocal8Bit());
}

SimBench::~SimBench()
{
    qunsetenv("BENCHTALK_SIM_CONFIG");
    qunsetenv("BENCHTALK_SIM_LOG");
}

QList<LoggedCall> SimBench::calls(const QByteArray& operation) const
{
    QFile file(m_folder.filePath("calls.log"));
    QList<LoggedCall> found;
    if (!file.open(QIODevice::ReadOnly)) {
        return found;
    }
    while (!file.atEnd()) {
        LoggedCall call = parseLine(file.readLine());
        if (call.operation == operation) {
            found.append(std::move(call));
        }
    }
    return found;
}
