// Bad input through the real window on the simulated VISA library, loaded by the real loader:
// each row says what the user sees. Then the hostile stand-in library, one row per way it
// misbehaves. The sanitizer build runs it too, so a write past a buffer fails it there even
// when the text shown happens to be right.
#include "shown_window.h"
#include "sim_bench.h"
#include "text_encoding.h"
#include "visa_loader.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <clocale>
#include <memory>
#include <string>

namespace {

constexpr const char* kFirst = "USB0::0x1111::0x0001::A1::INSTR";
constexpr const char* kSecond = "USB0::0x1111::0x0002::B2::INSTR";

// Two instruments that answer without line ends, so the expected texts stay plain, and a
// short time-out, so a read with nothing to read fails quickly.
QByteArray twoInstruments(const QByteArray& extraLines = {})
{
    // The extra lines go ahead of the first instrument, next to timeout_ms, so they stand outside
    // both instrument sections.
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
    // Padded to four decimal digits, so 128 gives SIM0128; the line feed at the end belongs to the
    // answer.
    return QStringLiteral("Brightbench Labs,SIM-100,SIM%1,1.0\n").arg(number, 4, 10, QChar('0'));
}

QString hostileIdentity(int number)
{
    return QStringLiteral("Hostile,Model,H%1,1.0\n").arg(number);
}

QString hostileDescriptor(int number)
{
    // The first arg fills %1 in hexadecimal and the second fills %2 in decimal: 128 gives 0x0080
    // and H128.
    return QStringLiteral("USB0::0x2222::0x%1::H%2::INSTR")
        .arg(number, 4, 16, QChar('0'))
        .arg(number);
}

// The hostile library's case for as long as this lives; its answers are UTF-8, so the
// locale's encoding is too, taken as main takes it, before the library can change the locale.
class HostileCase {
  public:
    // setlocale returns a pointer whose text a later call may overwrite, so the name is copied
    // into the member before the body changes the locale.
    explicit HostileCase(const QByteArray& name) : m_savedLocale(std::setlocale(LC_ALL, nullptr))
    {
        qputenv("BENCHTALK_HOSTILE", name);
        std::setlocale(LC_ALL, "C.UTF-8");
        // Has to follow setlocale, as the encoding is taken from the locale in force at this
        // moment.
        keepInstrumentEncoding();
    }
    // Undoes the constructor's steps, the encoding last because it is taken from the restored
    // locale; otherwise a later test would start with this one's case and encoding.
    ~HostileCase()
    {
        qunsetenv("BENCHTALK_HOSTILE");
        std::setlocale(LC_ALL, m_savedLocale.c_str());
        keepInstrumentEncoding();
    }
    HostileCase(const HostileCase&) = delete;
    HostileCase& operator=(const HostileCase&) = delete;

  private:
    std::string m_savedLocale;
};

} // namespace

// Qt Test runs each test slot once for every row that the slot of the same name ending in _data
// supplies, or once if there is none. The two libraries are loaded once and shared, while each run
// builds its own bench and window.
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
    void commandThatCannotGoOutWholeIsNamed_data();
    void commandThatCannotGoOutWholeIsNamed();
    void hostileLibraryShownAsItIs_data();
    void hostileLibraryShownAsItIs();
    void everyUnusableLibraryIsNamed_data();
    void everyUnusableLibraryIsNamed();

  private:
    // Owns the library whose function table m_visa points to, so it must stay loaded as long as a
    // window uses that table.
    VisaLoadResult m_loaded;
    const VisaFunctions* m_visa = nullptr;
    VisaLoadResult m_hostile;
};

// A failed check here makes Qt Test skip the test slots, so they can use both libraries without
// checking them again.
void BadInputTest::initTestCase()
{
    m_loaded = loadVisaLibrary();
    QVERIFY2(m_loaded.library, m_loaded.error.c_str());
    m_visa = &m_loaded.library->functions();
    m_hostile = loadVisaLibraryFrom({BENCHTALK_HOSTILE_LIBRARY});
    QVERIFY2(m_hostile.library, m_hostile.error.c_str());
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
    // All five spaces are trimmed away, yet SEND still writes its line feed.
    QTest::newRow("only spaces") << QStringLiteral("     ") << QByteArray("\n");
    // Trimming stops at the first character that is not a space, so the tab and the carriage
    // return both go out.
    QTest::newRow("tabs and carriage returns at the ends")
        << QStringLiteral("  \t*IDN?\r  ") << QByteArray("\t*IDN?\r\n");
}

void BadInputTest::commandArrivesAsMeant()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, sent);
    // The bench comes first: the window searches for instruments as it is built, and locals are
    // destroyed in reverse order, so the bench outlasts it.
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

    // The edge is 200 characters: 199 and 200 are shown whole, and 201 is the shortest answer that
    // must be marked cut.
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
    // A cut answer and a whole one of 200 characters show the same text; only this mark tells them
    // apart.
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
        // The window gets a scope of its own so that it is closed and gone before the log is
        // counted: 129 instruments give 128 slots and 129 closes, and an empty bench gives 2.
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
            // The list keeps the line feed as it came, while the response box shows it as the
            // picture U+240A.
            QCOMPARE(run.response(), genericIdentity(listed).replace('\n', QChar(0x240A)));
        }
        run.close();
    }

    // Every listed slot, or slot 0 when nothing was found, then the resource manager.
    QCOMPARE(bench.calls("viClose").size(), qMax(listed, 1) + 1);
}

// Each row breaks one operation and gives both the list after discovery and the text left in the
// box at the end. A number after the status picks the call that fails, so "fail viOpen
// VI_ERROR_RSRC_BUSY 2" strikes the second instrument's open.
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
    // The 2 s belongs to the message text; the bench itself gives up after 50 ms.
    const QString timedOut = "Read failed: VI_ERROR_TMO (0xBFFF0015): the instrument sent nothing "
                             "in 2 s — was the command a query?";

    // Calls are counted per operation: discovery makes call 1 of viOpen, viVPrintf and
    // viVScanf on the first instrument and call 2 on the second; SEND and READ make call 3.
    QTest::newRow("viOpenDefaultRM, error")
        << QByteArray("fail viOpenDefaultRM VI_ERROR_SYSTEM_ERROR")
        << QStringList{noDevice + " (resource manager failed: VI_ERROR_SYSTEM_ERROR)"} << 0
        << invalidObject;
    // A failed search still leaves a slot 0, but it has no session, so READ there names the
    // missing instrument.
    QTest::newRow("viFindRsrc, error")
        << QByteArray("fail viFindRsrc VI_ERROR_SYSTEM_ERROR")
        << QStringList{noDevice + " (search failed: VI_ERROR_SYSTEM_ERROR)"} << 0 << invalidObject;
    // What was found before the failure stays usable: the first instrument is listed and answers,
    // and the failure takes the next entry.
    QTest::newRow("viFindNext, error")
        << QByteArray("fail viFindNext VI_ERROR_IO")
        << QStringList{first, "Search failed: VI_ERROR_IO"} << 0 << first;
    // The second instrument keeps its place in the list under its resource name, since it never
    // gave an identity; row 1 has no session to read from.
    QTest::newRow("viOpen, error")
        << QByteArray("fail viOpen VI_ERROR_RSRC_BUSY 2")
        << QStringList{first, QString(kSecond) +
                                  " (open failed: VI_ERROR_RSRC_BUSY: another program has "
                                  "the instrument open — close it, then restart)"}
        << 1 << invalidObject;
    // The lost identity query leaves nothing to read, so the list names the read's time-out rather
    // than the write's error. The slot stays open: write 3 succeeds and the same instrument
    // answers.
    QTest::newRow("viVPrintf at discovery, error")
        << QByteArray("fail viVPrintf VI_ERROR_IO 1")
        << QStringList{QString(kFirst) + " (no answer: VI_ERROR_TMO)", second} << 0 << first;
    // The write of SEND fails, but the box is compared after READ, which found nothing waiting and
    // put its own time-out there.
    QTest::newRow("viVPrintf on SEND, error") << QByteArray("fail viVPrintf VI_ERROR_IO 3")
                                              << QStringList{first, second} << 0 << timedOut;
    // Only the identity read fails; the session is open, so the later SEND and READ on row 1 bring
    // the identity after all.
    QTest::newRow("viVScanf at discovery, error")
        << QByteArray("fail viVScanf VI_ERROR_IO 2")
        << QStringList{first, QString(kSecond) + " (no answer: VI_ERROR_IO)"} << 1 << second;
    QTest::newRow("viVScanf on READ, error")
        << QByteArray("fail viVScanf VI_ERROR_IO 3") << QStringList{first, second} << 0
        << "Read failed: VI_ERROR_IO (0xBFFF003E): the transfer failed — check the cable and that "
           "the instrument is on";
    // The fault strikes after the response is compared, so this row is decided by the count of
    // closes at the end of the test.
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
    // Each row expects what a run without faults gives: both identities listed and the first one
    // read back.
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
        // Two entries give three closes, even when one of them stands for a failed open or a
        // failed search; a lone No Device! entry gives two.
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

    // This is query 2, the last one answered; the query sent after it is number 3 and gets no
    // reply.
    run.send();
    run.read();
    QCOMPARE(run.response(), QStringLiteral("First,Meter,A1,1.0"));

    const QString timedOut = "Read failed: VI_ERROR_TMO (0xBFFF0015): the instrument sent nothing "
                             "in 2 s — was the command a query?";
    run.send();
    run.read();
    QCOMPARE(run.response(), timedOut);
    // Reading again without a SEND must repeat the failure, not bring back the earlier identity.
    run.read();
    QCOMPARE(run.response(), timedOut);
    QCOMPARE(run.entries(), QStringList{"First,Meter,A1,1.0"});
}

void BadInputTest::commandThatCannotGoOutWholeIsNamed_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("response"); // after SEND, in a box that was empty

    // Past a line edit's own 32,767 characters: a waveform's points pasted as text.
    QTest::newRow("40,000 characters go out whole")
        << QString(40000, 'P') << QByteArray(40000, 'P') + "\n"
        << QString();
    // VOLT 1 is six characters, the NUL is the seventh and the 0 the eighth. The message matters
    // because what goes out, VOLT 1, reads like a complete command.
    QTest::newRow("a pasted NUL: the characters before it, and the box says so")
        << QStringLiteral("VOLT 1") + QChar(0) + "0" << QByteArray("VOLT 1\n")
        << "Sent only the first 6 of 8 characters: character 7 is a NUL, which cannot be sent";
    // Nothing stands before the NUL, so none of *RST may go out. The NUL is joined on as a QChar,
    // since a plain C string would end at it.
    QTest::newRow("a NUL first: only the line feed")
        << QString(QChar(0)) + "*RST" << QByteArray("\n")
        << "Sent only the first 0 of 5 characters: character 1 is a NUL, which cannot be sent";
}

void BadInputTest::commandThatCannotGoOutWholeIsNamed()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, sent);
    QFETCH(QString, response);
    const SimBench bench(twoInstruments());
    const ShownWindow run(m_visa);

    run.setCommand(command);
    // Checked before SEND, so a box that cuts long text is told apart from a send that does.
    QCOMPARE(run.command(), command); // the box holds all of it
    run.send();

    QCOMPARE(bench.calls("viVPrintf").last().data, sent);
    QCOMPARE(run.response(), response);
}

// Each way the hostile library misbehaves, through the real window: what the list shows, what
// the box shows after SEND and after READ on one entry, and that every slot listed is closed.
void BadInputTest::hostileLibraryShownAsItIs_data()
{
    QTest::addColumn<QByteArray>("hostileCase");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("afterSend");
    QTest::addColumn<QString>("afterRead");

    const QStringList two{hostileIdentity(1), hostileIdentity(2)};
    const QString secondShown = QString(hostileIdentity(2)).replace('\n', QChar(0x240A));
    const QString overrun = "the VISA library wrote past its buffer";

    // Discovery stops at 128 slots, however long the search goes on supplying matches.
    QStringList endless;
    for (int number = 1; number <= 128; ++number) {
        endless.append(hostileIdentity(number));
    }
    // The library has two matches but says there are more: the rest are named failures.
    QStringList overcounted = two;
    // Two real entries and 126 failures fill the 128 slots.
    while (overcounted.size() < 128) {
        overcounted.append("Search failed: VI_ERROR_RSRC_NFOUND");
    }

    // The same library behaving well, which shows that the expected texts hold before a fault is
    // added.
    QTest::newRow("sound") << QByteArray("sound") << two << 1 << "" << secondShown;
    QTest::newRow("descriptor of 255 characters without a NUL")
        << QByteArray("descriptor_255_without_nul") << two << 1 << "" << secondShown;
    // 256 characters are VISA's whole descriptor size, leaving no room for a NUL, yet both
    // instruments must open as usual.
    QTest::newRow("descriptor of 256 characters without a NUL")
        << QByteArray("descriptor_256_without_nul") << two << 1 << "" << secondShown;
    // The overrun ends the search before anything is listed. READ still returns the first
    // identity, because slot 0 answers in this library even with no entry for it.
    QTest::newRow("descriptor of 300 characters: an overrun, named")
        << QByteArray("descriptor_overrun_300")
        << QStringList{"No Device! (search failed: " + overrun + ")"} << 0 << ""
        << QString(hostileIdentity(1)).replace('\n', QChar(0x240A));
    // The count decides: with 0, the match beside it is not listed.
    QTest::newRow("a count of 0 beside a match")
        << QByteArray("count_0_with_a_match") << QStringList{"No Device!"} << 0 << ""
        << QString(hostileIdentity(1)).replace('\n', QChar(0x240A));
    // As a signed 32-bit number 2^31 would be negative, and 0xFFFFFFFF in the next row would be
    // -1; both must be treated as large counts and cut to 128.
    QTest::newRow("a count of 2^31")
        << QByteArray("count_2_pow_31") << overcounted << 1 << "" << secondShown;
    QTest::newRow("a count of 0xFFFFFFFF")
        << QByteArray("count_0xFFFFFFFF") << overcounted << 1 << "" << secondShown;
    // Row 127 is the last of the 128 slots, chosen to show that the final one works too.
    QTest::newRow("viFindNext that never stops")
        << QByteArray("find_next_never_stops") << endless << 127 << ""
        << QString(hostileIdentity(128)).replace('\n', QChar(0x240A));
    // Session 0 counts as no open instrument, so the entries fall back on the descriptors and READ
    // names the same error.
    QTest::newRow("every session 0")
        << QByteArray("sessions_all_0")
        << QStringList{hostileDescriptor(1) + " (no answer: VI_ERROR_INV_OBJECT)",
                       hostileDescriptor(2) + " (no answer: VI_ERROR_INV_OBJECT)"}
        << 1 << ""
        << "Read failed: VI_ERROR_INV_OBJECT (0xBFFF000E): there is no open instrument here";
    // Both slots reach the same instrument, so identity 1 appears twice; there are still three
    // closes, one for each slot and one for the resource manager.
    QTest::newRow("every session the same")
        << QByteArray("sessions_all_the_same")
        << QStringList{hostileIdentity(1), hostileIdentity(1)} << 1 << ""
        << QString(hostileIdentity(1)).replace('\n', QChar(0x240A));
    // With no NUL among the 200 characters, the text has to end by length.
    QTest::newRow("answer filling the buffer without a NUL")
        << QByteArray("answer_fills_the_buffer_without_nul")
        << QStringList{QString(200, 'F'), QString(200, 'F')} << 0 << "" << QString(200, 'F');
    QTest::newRow("answer with NULs: the text before the first")
        << QByteArray("answer_with_nuls") << QStringList{"AB", "AB"} << 0 << ""
        << "AB";
    // Escape, bell, carriage return and line feed each become a visible picture in the box, while
    // the list entries hold the characters themselves.
    QTest::newRow("answer with control characters and escapes")
        << QByteArray("answer_with_controls_and_escapes")
        << QStringList{"\x1b[31mRED\x07\r\n", "\x1b[31mRED\x07\r\n"} << 0 << ""
        << QStringLiteral("␛[31mRED␇␍␊");
    // U+202E and U+2066 change the direction of text and U+200B has no width, so the box spells
    // out their code points instead.
    const QString bidi = QStringLiteral("\u202Egnp.exe,x,LIVE\u2066!\u200B");
    QTest::newRow("answer with bidi overrides: shown, not obeyed")
        << QByteArray("answer_with_bidi_overrides") << QStringList{bidi, bidi} << 0 << ""
        << QStringLiteral("⟨U+202E⟩gnp.exe,x,LIVE⟨U+2066⟩!⟨U+200B⟩");
    // In the box these look just like marked control characters; the clipboard comparison in the
    // test tells the two apart.
    QTest::newRow("answer with literal control pictures")
        << QByteArray("answer_with_literal_control_pictures")
        << QStringList{QStringLiteral("A␊B␛"), QStringLiteral("A␊B␛")} << 0 << ""
        << QStringLiteral("A␊B␛");
    // READ on row 0 comes after the longer second answer, so leftovers in the buffer would show as
    // text behind XY.
    QTest::newRow("short answer without a NUL after a long one: no stale tail")
        << QByteArray("answer_short_without_nul_after_a_long_one")
        << QStringList{"XY", "LONG-ANSWER-3002-" + QString(40, 'L') + "\n"} << 0 << ""
        << "XY";
    // An answer that overran is not shown even in part; the entry gives the descriptor and the
    // reason.
    QTest::newRow("answer of 300 characters ignoring the count: an overrun, named")
        << QByteArray("answer_overrun_300_ignoring_count")
        << QStringList{hostileDescriptor(1) + " (" + overrun + ")",
                       hostileDescriptor(2) + " (" + overrun + ")"}
        << 0 << ""
        << "Read failed: " + overrun;
    // The reported 5000 must not be taken as a length: two characters were written and two are
    // shown.
    QTest::newRow("short answer without a NUL, counted as 5000: only what it wrote")
        << QByteArray("answer_overcounted_short_without_nul")
        << QStringList{"XY", "LONG-ANSWER-3002-" + QString(40, 'L') + "\n"} << 0 << ""
        << "XY";
    QTest::newRow("answer of 70,000 characters ignoring the count: an overrun, named")
        << QByteArray("answer_overrun_70000_ignoring_count")
        << QStringList{hostileDescriptor(1) + " (" + overrun + ")",
                       hostileDescriptor(2) + " (" + overrun + ")"}
        << 0 << ""
        << "Read failed: " + overrun;
    QTest::newRow("descriptor of 70,000 characters: an overrun, named")
        << QByteArray("descriptor_overrun_70000")
        << QStringList{"No Device! (search failed: " + overrun + ")"} << 0 << ""
        << QString(hostileIdentity(1)).replace('\n', QChar(0x240A));
    const QString wide =
        "the VISA library wrote 8 bytes into a 4-byte value: built for wider types?";
    // The width shows at the first step, opening the resource manager, so no instrument is listed,
    // and READ on slot 0 reports the same.
    QTest::newRow("sessions and counts written as 8 bytes: named, nothing overrun")
        << QByteArray("out_parameters_8_bytes_wide")
        << QStringList{"No Device! (resource manager failed: " + wide + ")"} << 0 << ""
        << "Read failed: " + wide;
    // The micro and degree signs take two bytes each in UTF-8, so decoding them by the changed
    // locale would spoil them.
    const QString units = QStringLiteral("\u00B5V 25\u00B0C");
    QTest::newRow("the library sets the C locale: answers still decoded as UTF-8")
        << QByteArray("sets_locale_answers_in_utf8") << QStringList{units, units} << 1 << ""
        << units;
    const QString ignorables = QStringLiteral("A\u115FB\u3164C\uFFA0D\uFE0FE");
    QTest::newRow("answer with default-ignorable fillers and selectors: marked")
        << QByteArray("answer_with_default_ignorables") << QStringList{ignorables, ignorables} << 0
        << "" << QStringLiteral("A⟨U+115F⟩B⟨U+3164⟩C⟨U+FFA0⟩D⟨U+FE0F⟩E");
    QTest::newRow("unknown warnings everywhere")
        << QByteArray("unknown_warning_everywhere") << two << 1 << "" << secondShown;
    // The error stands in the box after SEND, and READ then replaces it with the answer.
    QTest::newRow("unknown error on SEND, shown once")
        << QByteArray("unknown_error_on_send") << two << 0 << "Send failed: 0xBFFF9999"
        << QString(hostileIdentity(1)).replace('\n', QChar(0x240A));
    QTest::newRow("unknown error on READ, shown once")
        << QByteArray("unknown_error_on_read") << two << 0 << ""
        << "Read failed: 0xBFFF9999";
    QTest::newRow("every close fails")
        << QByteArray("close_fails") << two << 1 << "" << secondShown;
}

void BadInputTest::hostileLibraryShownAsItIs()
{
    QFETCH(QByteArray, hostileCase);
    QFETCH(QStringList, entries);
    QFETCH(int, row);
    QFETCH(QString, afterSend);
    QFETCH(QString, afterRead);
    const SimBench bench; // its call log
    // Set before the window is built, since discovery already calls the library then.
    const HostileCase hostile(hostileCase);
    {
        const ShownWindow run(&m_hostile.library->functions());

        QCOMPARE(run.entries(), entries);
        run.select(row);
        run.send();
        QCOMPARE(run.response(), afterSend);
        run.read();
        QCOMPARE(run.response(), afterRead);

        // Copied, the answer is what the library stored, not what the marks stand for.
        auto* box = run.control<QLineEdit>("Text1");
        box->selectAll();
        // Sent as a key press, so the box's own handling of Copy is what gets tested.
        QTest::keySequence(box, QKeySequence::Copy);
        // (An empty bench's slot 0 answers here, as no list entry says.)
        if (!afterRead.startsWith("Read failed") && !entries.at(row).startsWith("No Device!")) {
            // The entry has a line feed where the box shows U+240A, so copying the marks would
            // fail here. Rows whose box shows a failure are left out, as they have no answer to
            // compare.
            QCOMPARE(QGuiApplication::clipboard()->text(), entries.at(row));
        }
        run.close();
    }

    // Every slot listed, or slot 0 for an empty bench, then the resource manager.
    QCOMPARE(bench.calls("viClose").size(), qMax(1, int(entries.size())) + 1);
}

void BadInputTest::everyUnusableLibraryIsNamed_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("entry");

    const QString noFindNext = BENCHTALK_INCOMPLETE_LIBRARY " unusable: no viFindNext";
    const QString noScanf = BENCHTALK_INCOMPLETE_LIBRARY_0 " unusable: no viVScanf";
    QTest::newRow("one") << QStringList{BENCHTALK_INCOMPLETE_LIBRARY}
                         << "No Device! (" + noFindNext + ")";
    // The reasons appear in the order the files were given, with a semicolon between them.
    QTest::newRow("two, each lacking another operation")
        << QStringList{BENCHTALK_INCOMPLETE_LIBRARY, BENCHTALK_INCOMPLETE_LIBRARY_0}
        << "No Device! (" + noFindNext + "; " + noScanf + ")";
}

// The backend taken in their place finds nothing; the list names every library passed over.
void BadInputTest::everyUnusableLibraryIsNamed()
{
    QFETCH(QStringList, files);
    QFETCH(QString, entry);
    // The two arrays own the bytes that constData points to, so they must live until the load is
    // done. value(1) gives an empty string instead of failing when there is just one file.
    const QByteArray first = files.value(0).toLocal8Bit();
    const QByteArray second = files.value(1).toLocal8Bit();
    // The braced list has a length fixed in the source, so one file and two files need separate
    // calls.
    const VisaLoadResult incomplete =
        files.size() == 1 ? loadVisaLibraryFrom({first.constData()})
                          : loadVisaLibraryFrom({first.constData(), second.constData()});
    QVERIFY(!incomplete.library);

    const SimBench bench("");
    // The working library runs the window; the ones passed over reach it only through the last
    // argument.
    const ShownWindow run(m_visa, ShownWindow::Search::Finished, incomplete.unusable);
    QCOMPARE(run.entries(), QStringList{entry});
}

// Supplies main, which creates the application object the windows need and runs the slots; the moc
// file follows because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(BadInputTest)
#include "bad_input_test.moc"
