/*
 * Gives window tests the harness's call log as Qt byte arrays they can compare directly. Each
 * query asks the harness again and converts its calls in the order they come.
 */
#include "sim_bench.h"

namespace {

QByteArray bytes(const std::string& text)
{
    // The explicit size keeps NUL bytes inside the data.
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Fields a line does not have stay empty, as the tests expect of a field not written.
QByteArray fieldOf(const SimCall& call, const std::string& key)
{
    const auto found = call.fields.find(key);
    return found == call.fields.end() ? QByteArray() : bytes(found->second);
}

} // namespace

SimBench::SimBench(const QByteArray& config)
{
    // An empty text is not null: it is configured, as a bench without instruments.
    if (!config.isNull()) {
        m_harness.configure(config.toStdString());
    }
}

QList<LoggedCall> SimBench::calls(const QByteArray& operation) const
{
    QList<LoggedCall> found;
    for (const SimCall& call : m_harness.calls(operation.toStdString())) {
        found.append(LoggedCall{bytes(call.operation), fieldOf(call, "vi"), fieldOf(call, "out"),
                                bytes(SimHarness::fromHex(fieldOf(call, "data").toStdString())),
                                fieldOf(call, "status")});
    }
    return found;
}
