// Bad input through the real window on the simulated VISA library, loaded by the real loader:
// each row says what the user sees. The sanitizer build runs it too, so a write past a buffer
// fails it there even when the text shown happens to be right.
#include "shown_window.h"
#include "sim_bench.h"
#include "visa_loader.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

constexpr const char* kFirst = "USB0::0x1111::0x0001::A1::INSTR";
constexpr const char* kSecond = "USB0::0x1111::0x0002::B2::INSTR";

// Two instruments that answer without line ends, so the expected texts stay plain, and a
// short time-out, so a read with nothing to read fails quickly.
QByteArray twoInstruments(const QByteArray& extraLines = {})
{
    return "timeout_ms 50\n" + extraLines + "instrument " + kFirst +
           "\n"
           "idn First,Meter,A1,1.0\n"
           "instrument " +
           kSecond +
           "\n"
           "idn Second,Source,B2,2.0\n";
}

QString genericIdentity(int number)
{
    return QStringLiteral("Brightbench Labs,SIM-100,SIM%1,1.0\n").arg(number, 4, 10, QChar('0'));
}

} // namespace

class BadInputTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();

    void commandArrivesAsMeant_data();
    void commandArrivesAsMeant();
    void answerShownUpToTheBuffer_data();
    void answerShownUpToTheBuffer();
    void instrumentsListedUpToTheSlots_data();
    void instrumentsListedUpToTheSlots();
    void failedOperationIsNamed_data();
    void failedOperationIsNamed();
    void instrumentThatStopsAnsweringIsNamed();

  private:
    VisaLoadResult m_loaded;
    const VisaFunctions* m_visa = nullptr;
};

void BadInputTest::initTestCase()
{
    m_loaded = loadVisaLibrary();
    QVERIFY2(m_loaded.library, m_loaded.error.c_str());
    m_visa = &m_loaded.library->functions();
}

void BadInputTest::commandArrivesAsMeant_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("10,000 characters") << QString(10000, 'A') << QByteArray(10000, 'A') + "\n";
    // The test runs in the C locale, whose encoding is ASCII: each character it lacks, from
    // Latin-1 to outside the Basic Multilingual Plane, becomes one question mark.
    QTest::newRow("characters outside the 8-bit encoding")
        << QStringLiteral("VOLT \u00e9 \u03a9 \u20ac \U0001F600") << QByteArray("VOLT ? ? ? ?\n");
    QTest::newRow("only spaces") << QStringLiteral("     ") << QByteArray("\n");
    QTest::newRow("tabs and carriage returns at the ends")
        << QStringLiteral("  \t*IDN?\r  ") << QByteArray("\t*IDN?\r\n");
}

void BadInputTest::commandArrivesAsMeant()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, sent);
    const SimBench bench(twoInstruments());
    const ShownWindow run(m_visa);

    run.setCommand(command);
    run.send();

    // The box keeps what the user gave; the instrument gets it trimmed of spaces only.
    QCOMPARE(run.command(), command);
    const QList<LoggedCall> writes = bench.calls("viVPrintf");
    QCOMPARE(writes.size(), 3); // two identity queries, then SEND
    QCOMPARE(writes.last().data, sent);
    QCOMPARE(writes.last().status, QByteArray("VI_SUCCESS"));
}

void BadInputTest::answerShownUpToTheBuffer_data()
{
    QTest::addColumn<QByteArray>("countReading");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("cut");

    const struct {
        const char* name;
        QByteArray answer;
        QString shown;
        bool cut;
    } answers[] = {
        {"0 characters", "", "", false},
        {"199 characters", "{x*199}", QString(199, 'x'), false},
        {"200 characters", "{x*200}", QString(200, 'x'), false},
        {"201 characters: the first 200, marked cut", "{x*201}", QString(200, 'x'), true},
        {"10,000 characters: the first 200, marked cut", "{x*10000}", QString(200, 'x'), true},
        {"a NUL inside: the text before it", "AB\\0CD", "AB", false},
    };
    // Libraries read the "%#t" count either way; each answer must fit under both.
    for (const char* countReading : {"buffer_size", "max_chars"}) {
        for (const auto& row : answers) {
            QTest::addRow("%s, count as %s", row.name, countReading)
                << QByteArray(countReading) << row.answer << row.shown << row.cut;
        }
    }
}

void BadInputTest::answerShownUpToTheBuffer()
{
    QFETCH(QByteArray, countReading);
    QFETCH(QByteArray, answer);
    QFETCH(QString, shown);
    const SimBench bench("hash_t_count " + countReading + "\n" + "instrument " + kFirst +
                         "\n"
                         "idn First,Meter,A1,1.0\n"
                         "reply MEAS? " +
                         answer + "\n");
    const ShownWindow run(m_visa);

    run.setCommand("MEAS?");
    run.send();
    run.read();

    QFETCH(bool, cut);
    // Discovery's longer identity is still in the buffer behind an empty answer's NUL.
    QCOMPARE(run.response(), shown);
    QCOMPARE(run.responseMarkedCut(), cut);
}

void BadInputTest::instrumentsListedUpToTheSlots_data()
{
    QTest::addColumn<int>("instruments");
    QTest::addColumn<int>("listed");

    QTest::newRow("0: No Device!") << 0 << 0;
    QTest::newRow("128: all") << 128 << 128;
    QTest::newRow("129: the first 128") << 129 << 128;
    QTest::newRow("1,000: the first 128") << 1000 << 128;
}

void BadInputTest::instrumentsListedUpToTheSlots()
{
    QFETCH(int, instruments);
    QFETCH(int, listed);
    const SimBench bench("generic " + QByteArray::number(instruments) + "\n");
    {
        const ShownWindow run(m_visa);

        const QStringList entries = run.entries();
        if (listed == 0) {
            QCOMPARE(entries, QStringList{"No Device!"});
        } else {
            QCOMPARE(entries.size(), listed);
            QCOMPARE(entries.front(), genericIdentity(1));
            QCOMPARE(entries.back(), genericIdentity(listed));

            // The last slot works like the first.
            run.select(listed - 1);
            run.send();
            run.read();
            QCOMPARE(run.response(), genericIdentity(listed).replace('\n', QChar(0x240A)));
        }
        run.close();
    }

    // Every listed slot, or slot 0 when nothing was found, then the resource manager.
    QCOMPARE(bench.calls("viClose").size(), qMax(listed, 1) + 1);
}

void BadInputTest::failedOperationIsNamed_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("response"); // after SEND "*IDN?" and READ on that row

    const QString first = "First,Meter,A1,1.0";
    const QString second = "Second,Source,B2,2.0";
    const QString noDevice = "No Device!";
    const QString invalidObject =
        "Read failed: VI_ERROR_INV_OBJECT (0xBFFF000E): there is no open instrument here";
    const QString timedOut = "Read failed: VI_ERROR_TMO (0xBFFF0015): the instrument sent nothing "
                             "in 2 s — was the command a query?";

    // Calls are counted per operation: discovery makes call 1 of viOpen, viVPrintf and
    // viVScanf on the first instrument and call 2 on the second; SEND and READ make call 3.
    QTest::newRow("viOpenDefaultRM, error")
        << QByteArray("fail viOpenDefaultRM VI_ERROR_SYSTEM_ERROR")
        << QStringList{noDevice + " (resource manager failed: VI_ERROR_SYSTEM_ERROR)"} << 0
        << invalidObject;
    QTest::newRow("viFindRsrc, error")
        << QByteArray("fail viFindRsrc VI_ERROR_SYSTEM_ERROR")
        << QStringList{noDevice + " (search failed: VI_ERROR_SYSTEM_ERROR)"} << 0 << invalidObject;
    QTest::newRow("viFindNext, error")
        << QByteArray("fail viFindNext VI_ERROR_IO")
        << QStringList{first, "Search failed: VI_ERROR_IO"} << 0 << first;
    QTest::newRow("viOpen, error")
        << QByteArray("fail viOpen VI_ERROR_RSRC_BUSY 2")
        << QStringList{first,
                       QString(kSecond) + " (open failed: VI_ERROR_RSRC_BUSY: another program has "
                                          "the instrument open — close it, then restart)"}
        << 1 << invalidObject;
    QTest::newRow("viVPrintf at discovery, error")
        << QByteArray("fail viVPrintf VI_ERROR_IO 1")
        << QStringList{QString(kFirst) + " (no answer: VI_ERROR_TMO)", second} << 0 << first;
    QTest::newRow("viVPrintf on SEND, error") << QByteArray("fail viVPrintf VI_ERROR_IO 3")
                                              << QStringList{first, second} << 0 << timedOut;
    QTest::newRow("viVScanf at discovery, error")
        << QByteArray("fail viVScanf VI_ERROR_IO 2")
        << QStringList{first, QString(kSecond) + " (no answer: VI_ERROR_IO)"} << 1 << second;
    QTest::newRow("viVScanf on READ, error")
        << QByteArray("fail viVScanf VI_ERROR_IO 3") << QStringList{first, second} << 0
        << "Read failed: VI_ERROR_IO (0xBFFF003E): the transfer failed — check the cable and that "
           "the instrument is on";
    QTest::newRow("viClose, error") << QByteArray("fail viClose VI_ERROR_INV_OBJECT 1")
                                    << QStringList{first, second} << 0 << first;

    // A warning is not a failure: the call did its work, and BenchTalk shows its result as
    // after a success.
    const QList<QPair<const char*, QByteArray>> warnings = {
        {"viOpenDefaultRM, warning", "fail viOpenDefaultRM 0x3FFF0077"}, // VI_WARN_CONFIG_NLOADED
        {"viFindRsrc, warning", "fail viFindRsrc 0x3FFF0077"},
        {"viFindNext, warning", "fail viFindNext 0x3FFF0077"},
        {"viOpen, warning", "fail viOpen 0x3FFF007D 2"}, // VI_SUCCESS_DEV_NPRESENT
        {"viVPrintf at discovery, warning", "fail viVPrintf 0x3FFF0077 1"},
        {"viVPrintf on SEND, warning", "fail viVPrintf 0x3FFF0077 3"},
        {"viVScanf at discovery, warning", "fail viVScanf 0x3FFF0006 2"}, // VI_SUCCESS_MAX_CNT
        {"viVScanf on READ, warning", "fail viVScanf 0x3FFF0006 3"},
        {"viClose, warning", "fail viClose 0x3FFF0082 1"}, // VI_WARN_NULL_OBJECT
    };
    for (const auto& [name, fault] : warnings) {
        QTest::newRow(name) << fault << QStringList{first, second} << 0 << first;
    }
}

void BadInputTest::failedOperationIsNamed()
{
    QFETCH(QByteArray, fault);
    QFETCH(QStringList, entries);
    QFETCH(int, row);
    QFETCH(QString, response);
    const SimBench bench(twoInstruments(fault + "\n"));
    {
        const ShownWindow run(m_visa);

        QCOMPARE(run.entries(), entries);
        run.select(row);
        run.send();
        run.read();
        QCOMPARE(run.response(), response);
        run.close();
    }

    // A failed close stops none of the others.
    QCOMPARE(bench.calls("viClose").size(), qMax(1, int(entries.size())) + 1);
}

void BadInputTest::instrumentThatStopsAnsweringIsNamed()
{
    // Discovery's identity query is the first of the two it answers.
    const SimBench bench("timeout_ms 50\n"
                         "instrument USB0::0x1111::0x0001::A1::INSTR\n"
                         "idn First,Meter,A1,1.0\n"
                         "silent_after 2\n");
    const ShownWindow run(m_visa);

    run.send();
    run.read();
    QCOMPARE(run.response(), QStringLiteral("First,Meter,A1,1.0"));

    const QString timedOut = "Read failed: VI_ERROR_TMO (0xBFFF0015): the instrument sent nothing "
                             "in 2 s — was the command a query?";
    run.send();
    run.read();
    QCOMPARE(run.response(), timedOut);
    run.read();
    QCOMPARE(run.response(), timedOut);
    QCOMPARE(run.entries(), QStringList{"First,Meter,A1,1.0"});
}

QTEST_MAIN(BadInputTest)
#include "bad_input_test.moc"
