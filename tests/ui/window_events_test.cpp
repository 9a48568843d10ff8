// The window's events on the real simulated VISA library, loaded by the real loader:
// discovery before the first show, SEND, READ, and the release of every session at the end.
#include "response_box.h"
#include "shown_window.h"
#include "sim_bench.h"
#include "visa_loader.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace {

// The doubled backslash puts a backslash and an n into the configuration, which come back as a
// line feed in the identity. The plain \n ends a configuration line. One identity ends in LF and
// the other in CR LF.
const QByteArray kTwoInstruments = "instrument USB0::0x1111::0x0001::A1::INSTR\n"
                                   "idn First,Meter,A1,1.0\\n\n"
                                   "instrument USB0::0x1111::0x0002::B2::INSTR\n"
                                   "idn Second,Source,B2,2.0\\r\\n\n";

// The sessions stand in the order the log gives the opens, so at(1) is the second instrument's. A
// logged open without an out field would add an empty entry.
QList<QByteArray> sessionsOpened(const SimBench& bench)
{
    QList<QByteArray> sessions;
    for (const LoggedCall& call : bench.calls("viOpen")) {
        sessions.append(call.out);
    }
    return sessions;
}

// Whether the font draws every character of the text with a glyph of its own, not the box it
// shows for one it lacks.
bool drawnWithRealGlyphs(const QString& text, const QFont& font)
{
    // The layout applies Qt's font fallback, so a character the given font lacks may still pass
    // with a glyph from another font. Glyph index 0 is the one a font shows for a missing
    // character.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun& glyphs : layout.glyphRuns()) {
        for (const quint32 glyph : glyphs.glyphIndexes()) {
            if (glyph == 0) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the test it is named after, which then runs once per row. The tests share one process,
// and with it the clipboard, the tooltip and the font database.
class WindowEventsTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();

    // This has to stay ahead of the tests that show a mark in the response box: a font they load
    // stays in the application's font database, and the check that it is absent would then fail.
    void marksFontNotLoadedAtStartUp();
    void noInstrument();
    void twoInstrumentsSendThenReadOnTheSecond();
    void typedCommandArrivesAsTyped_data();
    void typedCommandArrivesAsTyped();
    void enterInCommandBoxSendsNothing();
    void readAfterFailedReadNamesTheFailure();
    void failedSendIsNamedAndSuccessfulOneLeavesTheBox();
    void lineEndsShownAsMarks_data();
    void lineEndsShownAsMarks();
    void undecodableBytesShowReplacementMarks();
    void cutAnswerIsMarkedNotCopiedAndItsRestReadNext();
    void wholeEntryIsItsTooltip_data();
    void wholeEntryIsItsTooltip();
    void copyGivesTheCharactersBehindTheSelection_data();
    void copyGivesTheCharactersBehindTheSelection();
    void endOfRunReleasesEverySessionOnce_data();
    void endOfRunReleasesEverySessionOnce();
    void searchShowsTheWindowFirstThenEntriesOneByOne();
    void closeBetweenTwoInstrumentsReleasesWhatWasOpened();
    void libraryFoundButUnusableIsNamedBesideAnEmptyBench();
    void callBlockedInTheLibraryLeavesTheWindowLive();
    void closeDuringACallWaitsForItThenReleasesEverySession();
    void slowLibraryLoadShowsTheWindowFirst();
    void commandClickedDuringTheSearchRunsAfterIt();

  private:
    // Owns the library that m_visa points into, so it has to outlive the windows the tests make.
    VisaLoadResult m_loaded;
    const VisaFunctions* m_visa = nullptr;
};

void WindowEventsTest::initTestCase()
{
    m_loaded = loadVisaLibrary();
    // When initTestCase fails, Qt Test runs none of the tests, so they can use m_visa without a
    // null check.
    QVERIFY2(m_loaded.library, m_loaded.error.c_str());
    m_visa = &m_loaded.library->functions();
}

void WindowEventsTest::noInstrument()
{
    // The bench comes before the window in each test because the window's search reads the
    // configuration. Locals are destroyed in reverse order, so the window also releases its
    // sessions while the bench still exists.
    const SimBench bench("");
    const ShownWindow run(m_visa);

    QCOMPARE(run.entries(), QStringList{"No Device!"});
    QCOMPARE(run.control<QListWidget>("List1")->currentRow(), 0);
    QVERIFY(run.control<QListWidget>("List1")->item(0)->isSelected());
    QCOMPARE(run.control<QLineEdit>("Text2")->text(), QStringLiteral("*IDN?"));
    QCOMPARE(run.response(), QString());
}

void WindowEventsTest::twoInstrumentsSendThenReadOnTheSecond()
{
    const SimBench bench(kTwoInstruments);
    const ShownWindow run(m_visa);

    // Entries keep the identity text as sent, line ends included.
    QCOMPARE(run.entries(), (QStringList{"First,Meter,A1,1.0\n", "Second,Source,B2,2.0\r\n"}));
    QVERIFY(run.control<QListWidget>("List1")->item(0)->isSelected());

    // This plays an earlier answer, which the READ below has to replace.
    run.control<QLineEdit>("Text1")->setText("left from before");
    run.select(1);
    run.send();
    run.read();

    QCOMPARE(run.response(), QStringLiteral("Second,Source,B2,2.0␍␊"));
    const QList<LoggedCall> writes = bench.calls("viVPrintf");
    QCOMPARE(writes.size(), 3); // two identity queries at discovery, then SEND
    // Index 1 is the session of the row selected above. The session at index 0 would mean that the
    // selection was ignored.
    QCOMPARE(writes.last().vi, sessionsOpened(bench).at(1));
    // The box still holds its initial *IDN?, and sending adds the line feed.
    QCOMPARE(writes.last().data, QByteArray("*IDN?\n"));
    QCOMPARE(bench.calls("viVScanf").last().vi, sessionsOpened(bench).at(1));
    // The override cursor belongs to the whole application, so one left behind by SEND or READ
    // would show here.
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void WindowEventsTest::typedCommandArrivesAsTyped_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("percent") << "SOUR:VOLT 10%" << QByteArray("SOUR:VOLT 10%\n");
    // viVPrintf is a formatting call. Passed as its format, this command would have it fetch
    // arguments nobody supplied; it has to arrive as plain text.
    QTest::newRow("format directives") << "%s%d%t" << QByteArray("%s%d%t\n");
    // The typed text holds a backslash followed by n, two characters, and they have to arrive as
    // those two, not as a line feed.
    QTest::newRow("backslash escapes") << "SYST:ERR\\n?\\x41" << QByteArray("SYST:ERR\\n?\\x41\n");
    // Spaces at either end are dropped before sending, though the box keeps them.
    QTest::newRow("spaces at the ends") << "  *IDN?  " << QByteArray("*IDN?\n");
    // An empty command is still sent, as a lone line feed.
    QTest::newRow("nothing") << "" << QByteArray("\n");
}

void WindowEventsTest::typedCommandArrivesAsTyped()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, sent);
    const SimBench bench;
    const ShownWindow run(m_visa);

    run.typeCommand(typed);
    QCOMPARE(run.control<QLineEdit>("Text2")->text(), typed);
    run.send();

    const QList<LoggedCall> writes = bench.calls("viVPrintf");
    QCOMPARE(writes.size(), 4); // three identity queries, then SEND
    // No row was selected by this test, so SEND goes to the first one, which the search leaves
    // selected.
    QCOMPARE(writes.last().vi, sessionsOpened(bench).at(0));
    QCOMPARE(writes.last().data, sent);
}

void WindowEventsTest::enterInCommandBoxSendsNothing()
{
    const SimBench bench(kTwoInstruments);
    const ShownWindow run(m_visa);

    run.typeCommand("*RST");
    // Qt gives the main keyboard's Return and the keypad's Enter different key codes, so both are
    // tried.
    QTest::keyClick(run.control<QLineEdit>("Text2"), Qt::Key_Return);
    QTest::keyClick(run.control<QLineEdit>("Text2"), Qt::Key_Enter);

    QCOMPARE(bench.calls("viVPrintf").size(), 2); // only discovery's identity queries
}

void WindowEventsTest::readAfterFailedReadNamesTheFailure()
{
    // The short timeout keeps the read that has to fail from holding up the test.
    const SimBench bench("timeout_ms 50\n"
                         "instrument USB0::0x1111::0x0001::A1::INSTR\n"
                         "idn Only,Once,A1,1.0\\n\n");
    const ShownWindow run(m_visa);

    run.read(); // discovery took the one answer: nothing is left to read
    QVERIFY2(run.response().startsWith("Read failed: "), qPrintable(run.response()));
    QVERIFY2(run.response().contains("VI_ERROR_TMO"), qPrintable(run.response()));
    QCOMPARE(bench.calls("viVScanf").last().status, QByteArray("VI_ERROR_TMO"));

    // The message is wider than the box; its beginning, the status, is what shows.
    const auto* box = run.control<QLineEdit>("Text1");
    // A precondition for the checks below: a message that fitted the box would show its beginning
    // wherever the cursor stood.
    QVERIFY(box->fontMetrics().horizontalAdvance(run.response()) > box->width());
    QCOMPARE(box->cursorPosition(), 0);
    const int firstLetter = box->fontMetrics().horizontalAdvance(QLatin1Char('R'));
    // The cursor position only counts characters, while this rectangle tells where the cursor is
    // drawn. If it lies less than the width of an R from the left edge, the text has not scrolled
    // away from its beginning.
    const int cursorLeft = box->inputMethodQuery(Qt::ImCursorRectangle).toRect().left();
    QVERIFY2(cursorLeft < box->contentsRect().left() + firstLetter,
             qPrintable(QString::number(cursorLeft)));
}

void WindowEventsTest::failedSendIsNamedAndSuccessfulOneLeavesTheBox()
{
    // Discovery's query is the first write; the first SEND is the second and fails.
    const SimBench bench("fail viVPrintf VI_ERROR_IO 2\n"
                         "instrument USB0::0x1111::0x0001::A1::INSTR\n"
                         "idn Only,Once,A1,1.0\n");
    const ShownWindow run(m_visa);
    run.control<QLineEdit>("Text1")->setText("left from before");

    run.send();
    QCOMPARE(run.response(),
             QStringLiteral("Send failed: VI_ERROR_IO (0xBFFF003E): the transfer failed — check "
                            "the cable and that the instrument is on"));

    // The failure message took the place of this text, so it is put back. The next SEND is the
    // third write, which the configured failure does not touch, and a success has to leave the box
    // as it is.
    run.control<QLineEdit>("Text1")->setText("left from before");
    run.send();
    QCOMPARE(run.response(), QStringLiteral("left from before"));
}

void WindowEventsTest::lineEndsShownAsMarks_data()
{
    // idnValue is written with the configuration's escapes, entry is the text the instrument then
    // sends, and shown has one mark for each line-end character. So \\r\\n arrives as two
    // characters and is shown as two marks.
    QTest::addColumn<QByteArray>("idnValue");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("shown");

    QTest::newRow("line feed") << QByteArray("A,B,C,1\\n") << "A,B,C,1\n"
                               << "A,B,C,1␊";
    QTest::newRow("carriage return and line feed") << QByteArray("A,B,C,1\\r\\n") << "A,B,C,1\r\n"
                                                   << "A,B,C,1␍␊";
    QTest::newRow("line feed inside") << QByteArray("A\\nB\\n") << "A\nB\n"
                                      << "A␊B␊";
}

void WindowEventsTest::lineEndsShownAsMarks()
{
    QFETCH(QByteArray, idnValue);
    QFETCH(QString, entry);
    QFETCH(QString, shown);
    const SimBench bench("instrument USB0::0x1111::0x0001::A1::INSTR\n"
                         "idn " +
                         idnValue + "\n");
    const ShownWindow run(m_visa);

    // The entry keeps the text; only its painting shows the marks.
    auto* list = run.control<QListWidget>("List1");
    QCOMPARE(run.entries(), QStringList{entry});
    auto* delegate = qobject_cast<QStyledItemDelegate*>(list->itemDelegate());
    QVERIFY(delegate);
    // displayText is where a styled delegate turns an item's data into the text it paints, so
    // calling it tests the marks while the item itself keeps its line ends.
    QCOMPARE(delegate->displayText(entry, QLocale()), shown);

    run.send();
    run.read();
    QCOMPARE(run.response(), shown);

    // Copied, the answer is the instrument's own text again, line ends and all.
    auto* box = run.control<QLineEdit>("Text1");
    box->selectAll();
    QTest::keySequence(box, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), entry);

    // In the box a mark is drawn with a real glyph, not the font's box for a missing one, and
    // by the font BenchTalk carries, whatever fonts this machine happens to have.
    QTextLayout layout(shown, box->font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    bool drawnByOurs = false;
    for (const QGlyphRun& glyphs : layout.glyphRuns()) {
        for (const quint32 glyph : glyphs.glyphIndexes()) {
            QVERIFY(glyph != 0);
        }
        // Fallback splits the line into runs by font, and the letters may come from the box's own
        // font. One run in the carried font is therefore enough.
        drawnByOurs |= glyphs.rawFont().familyName() == QLatin1String("BenchTalk Marks");
    }
    QVERIFY(drawnByOurs);

    // In the list the marks are painted after the text, in the room the row's size makes for
    // them: ink reaches past where the text without them would end.
    const QRect row = list->visualItemRect(list->item(0));
    const QImage image = list->viewport()->grab(row).toImage();
    // The row's colour depends on the style and on the row being selected, so it is sampled at the
    // right edge, halfway down. The measurement relies on that pixel holding no ink.
    const QRgb background = image.pixel(image.width() - 1, image.height() / 2);
    int inkEnds = 0;
    // The columns are scanned from left to right, so the last assignment leaves the rightmost
    // column with ink.
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixel(x, y) != background) {
                inkEnds = x;
            }
        }
    }
    const QString plain = QString(entry).remove('\r').remove('\n');
    // The margin of 4 is applied here and again in the check. If the plain text is 50 pixels wide,
    // plainEnds is 54 and the ink has to reach column 59 or beyond.
    const int plainEnds = QFontMetrics(list->font()).horizontalAdvance(plain) + 4;
    QVERIFY2(inkEnds > plainEnds + 4,
             qPrintable(QString("ink to %1, text to %2").arg(inkEnds).arg(plainEnds)));
    // The width the delegate asks for has to count the marks as well, or the row would have no
    // room for them.
    QVERIFY(delegate->sizeHint(QStyleOptionViewItem(), list->model()->index(0, 0)).width() >
            QFontMetrics(list->font()).horizontalAdvance(plain));
}

void WindowEventsTest::marksFontNotLoadedAtStartUp()
{
    // Loading a font costs start-up time; the list paints its marks without one.
    const SimBench bench("instrument USB0::0x1111::0x0001::A1::INSTR\n"
                         "idn A,B,C,1\\r\\n\n");
    const ShownWindow run(m_visa);
    // A window paints once it is exposed. Checked earlier, the missing font would say nothing
    // about how the list paints its marks.
    QVERIFY(QTest::qWaitForWindowExposed(&run.window()));
    QVERIFY(!QFontDatabase::families().contains(QStringLiteral("BenchTalk Marks")));

    // The first answer that holds a mark brings it.
    run.send();
    run.read();
    QVERIFY(QFontDatabase::families().contains(QStringLiteral("BenchTalk Marks")));
}

void WindowEventsTest::undecodableBytesShowReplacementMarks()
{
    // The doubled backslashes leave the escapes to the configuration, which turns them into the
    // single bytes FF, FE and C3.
    const SimBench bench("instrument USB0::0x1111::0x0001::A1::INSTR\n"
                         "idn Maker\\xFF\\xFE,Model,A1,1.0\n"
                         "reply READ? 1.5\\xC3\n");
    const ShownWindow run(m_visa);
#ifdef _WIN32
    // Windows decodes in the ANSI code page (1252 here), where each of these bytes is a letter.
    const QString maker = QStringLiteral("Maker\u00FF\u00FE,Model,A1,1.0");
    const QString reply = QStringLiteral("1.5\u00C3");
#else
    // FF and FE do not occur in UTF-8, and C3 starts a two-byte character that the reply ends
    // without completing. Each of the three bytes gives one mark.
    const QString maker = QStringLiteral("Maker\uFFFD\uFFFD,Model,A1,1.0");
    const QString reply = QStringLiteral("1.5\uFFFD");
#endif

    QCOMPARE(run.entries(), QStringList{maker});
    run.typeCommand("READ?");
    run.send();
    run.read();
    QCOMPARE(run.response(), reply);
}

void WindowEventsTest::cutAnswerIsMarkedNotCopiedAndItsRestReadNext()
{
    // The reply is 250 sevens and a line feed, 251 characters against the 200 one READ shows. The
    // first READ brings 200 sevens, the second the other 50 and the line feed.
    const SimBench bench("instrument USB0::0x1111::0x0001::A1::INSTR\n"
                         "idn Only,Once,A1,1.0\n"
                         "reply CURV? {7*250}\\n\n");
    const ShownWindow run(m_visa);
    auto* box = run.control<QLineEdit>("Text1");

    run.typeCommand("CURV?");
    run.send();
    run.read();
    QVERIFY(run.responseMarkedCut());
    // Exactly 200 sevens also shows that the sign of the cut is not part of the box's text.
    QCOMPARE(run.response(), QString(200, '7'));
    // The text stops short of the mark rather than running under it.
    auto* mark = box->findChild<QWidget*>("cutMark");
    QVERIFY(box->textMargins().right() >= mark->width());
    QVERIFY(box->rect().contains(mark->geometry()));

    box->selectAll();
    QTest::keySequence(box, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString(200, '7'));

    // READ again brings the rest, which fits: the mark goes, and its room with it.
    run.read();
    // U+240A is the mark shown for the line feed that ends the reply.
    QCOMPARE(run.response(), QString(50, '7') + QChar(0x240A));
    QVERIFY(!run.responseMarkedCut());
    QCOMPARE(box->textMargins().right(), 0);
}

void WindowEventsTest::wholeEntryIsItsTooltip_data()
{
    QTest::addColumn<QByteArray>("descriptor");
    QTest::addColumn<QString>("tooltip");

    // Cut at the list's edge, the reason would be hidden behind the scrollbar.
    QTest::newRow("an instrument that does not answer")
        << QByteArray("USB0::0x1111::0x0001::A-LONG-SERIAL-NUMBER-0001::INSTR")
        << QStringLiteral("USB0::0x1111::0x0001::A-LONG-SERIAL-NUMBER-0001::INSTR (no answer: "
                          "VI_ERROR_TMO)");
}

void WindowEventsTest::wholeEntryIsItsTooltip()
{
    QFETCH(QByteArray, descriptor);
    QFETCH(QString, tooltip);
    // The silent instrument is given up after this short timeout, and the search goes on to the
    // second one, whose identity looks like markup.
    const SimBench bench("timeout_ms 20\n"
                         "instrument " +
                         descriptor +
                         "\n"
                         "silent\n"
                         "instrument USB0::0x1111::0x0002::B2::INSTR\n"
                         "idn <b>Bold</b> & Co,Meter,B2,1.0\\n\n");
    const ShownWindow run(m_visa);
    auto* list = run.control<QListWidget>("List1");
    // One expected text per row, in list order. The second tooltip shows the line feed as its
    // mark.
    const QStringList expected{tooltip, QStringLiteral("<b>Bold</b> & Co,Meter,B2,1.0\u240A")};

    for (int row = 0; row < list->count(); ++row) {
        const QRect rect = list->visualItemRect(list->item(row));
        // The event is sent straight to the viewport in place of hovering, so the test does not
        // depend on the real pointer or on the tooltip delay.
        QHelpEvent help(QEvent::ToolTip, rect.center(),
                        list->viewport()->mapToGlobal(rect.center()));
        QApplication::sendEvent(list->viewport(), &help);
        QTRY_VERIFY(QToolTip::isVisible());
        // Shown as it stands: an answer that looks like markup is not taken as markup.
        QTextDocument shown;
        // Reading the tooltip as HTML and taking its plain text mirrors what the user sees. An
        // escaped <b> comes back as those three characters, while an unescaped one would vanish
        // and the comparison would fail.
        shown.setHtml(QToolTip::text());
        QCOMPARE(shown.toPlainText(), expected.at(row));
        QToolTip::hideText();
    }
}

void WindowEventsTest::copyGivesTheCharactersBehindTheSelection_data()
{
    // start and length count positions in shown, not in response, and copied is what the clipboard
    // has to hold afterwards.
    QTest::addColumn<QString>("response");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("copied");

    const QString override = QStringLiteral("\u202Eab");
    // The mark takes positions 0 to 7, so a is at 8 and b at 9. Selecting 3 from position 1 stays
    // inside the mark and still copies the whole character; selecting 4 from position 5 takes the
    // mark's last three positions and the a.
    const QString overrideShown = QStringLiteral("⟨U+202E⟩ab");
    QTest::newRow("a mark selected in part gives its character")
        << override << overrideShown << 1 << 3 << QStringLiteral("\u202E");
    QTest::newRow("from inside a mark to the character after it")
        << override << overrideShown << 5 << 4 << QStringLiteral("\u202Ea");
    QTest::newRow("after a mark") << override << overrideShown << 8 << 2 << "ab";
    // The character is a surrogate pair in a QString but has one mark of nine positions. With x
    // and y that makes the 11 selected here, and both halves of the pair have to be copied.
    QTest::newRow("a character outside the Basic Multilingual Plane")
        << QStringLiteral("x\U000E0001y") << QStringLiteral("x⟨U+E0001⟩y") << 0 << 11
        << QStringLiteral("x\U000E0001y");
    QTest::newRow("a line feed's mark") << "1.5\n" << QStringLiteral("1.5␊") << 3 << 1 << "\n";
    // Shown text is the same as in the row above, but here the instrument sent the picture itself.
    // The visible text alone cannot tell the two apart, so the copy has to go by the response.
    QTest::newRow("a literal control picture stays one")
        << QStringLiteral("1.5␊") << QStringLiteral("1.5␊") << 0 << 4 << QStringLiteral("1.5␊");
    // Here the mark takes eight positions, which with a and b makes 10.
    QTest::newRow("a separator that would break the line")
        << QStringLiteral("a\u2028b") << QStringLiteral("a⟨U+2028⟩b") << 0 << 10
        << QStringLiteral("a\u2028b");
}

void WindowEventsTest::copyGivesTheCharactersBehindTheSelection()
{
    QFETCH(QString, response);
    QFETCH(QString, shown);
    QFETCH(int, start);
    QFETCH(int, length);
    QFETCH(QString, copied);
    const SimBench bench("");
    const ShownWindow run(m_visa);
    auto* box = run.control<ResponseBox>("Text1");

    // The response is set directly, without an instrument, so characters that the 8-bit conversion
    // might replace reach the box unchanged.
    box->setResponse(response);
    QCOMPARE(box->text(), shown);
    QVERIFY2(drawnWithRealGlyphs(shown, box->font()), "a mark has no glyph in the box's font");
    box->setSelection(start, length);
    QTest::keySequence(box, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), copied);

    // Once typed over, the box holds the user's text, and that is what is copied.
    QTest::keyClicks(box, "7");
    box->selectAll();
    QTest::keySequence(box, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), box->text());
}

void WindowEventsTest::endOfRunReleasesEverySessionOnce_data()
{
    QTest::addColumn<bool>("closeFirst");

    QTest::newRow("window closed") << true;
    QTest::newRow("event loop ended, window destroyed unclosed") << false;
}

void WindowEventsTest::endOfRunReleasesEverySessionOnce()
{
    QFETCH(bool, closeFirst);
    const SimBench bench;
    {
        // The inner scope destroys the window before the log is read, so releases made by its
        // destructor count in both rows.
        ShownWindow run(m_visa);
        if (closeFirst) {
            run.close();
        }
    }

    const QList<QByteArray> opened = sessionsOpened(bench);
    // The bench was given no configuration, so these are the built-in three instruments.
    QCOMPARE(opened.size(), 3);
    const QList<LoggedCall> resourceManagers = bench.calls("viOpenDefaultRM");
    QCOMPARE(resourceManagers.size(), 1);

    QList<QByteArray> closed;
    for (const LoggedCall& call : bench.calls("viClose")) {
        QCOMPARE(call.status, QByteArray("VI_SUCCESS"));
        closed.append(call.vi);
    }
    // The instruments' sessions are closed in the order they were opened and the resource manager
    // last, since closing it in VISA also closes the sessions opened through it. Comparing whole
    // lists also rules out a session left open or closed twice.
    QCOMPARE(closed, opened + QList<QByteArray>{resourceManagers.front().out});
}

namespace {

// The hostile library in one of its cases, its slow reads taking `delayMs` each.
class HostileLibrary {
  public:
    // The variables are set before the library is loaded and stay set for the object's lifetime.
    // They belong to the whole process, so two of these objects must not exist at the same time.
    HostileLibrary(const char* hostileCase, int delayMs)
    {
        qputenv("BENCHTALK_HOSTILE", hostileCase);
        qputenv("BENCHTALK_HOSTILE_DELAY_MS", QByteArray::number(delayMs));
        m_loaded = loadVisaLibraryFrom({BENCHTALK_HOSTILE_LIBRARY});
        if (!m_loaded.library) {
            // QVERIFY would merely return from the constructor and let the test go on with a null
            // library, so a failed load ends the run here.
            qFatal("%s", m_loaded.error.c_str());
        }
    }
    ~HostileLibrary()
    {
        qunsetenv("BENCHTALK_HOSTILE");
        qunsetenv("BENCHTALK_HOSTILE_DELAY_MS");
    }
    // A copy's destructor would clear the variables while the other object still needed them.
    HostileLibrary(const HostileLibrary&) = delete;
    HostileLibrary& operator=(const HostileLibrary&) = delete;

    // The pointer leads into the loaded library, so this object has to be declared before the
    // window that uses it.
    const VisaFunctions* visa() const { return &m_loaded.library->functions(); }

  private:
    VisaLoadResult m_loaded;
};

// Five instruments whose identity reads take 100 ms each.
class SlowInstruments : public HostileLibrary {
  public:
    SlowInstruments() : HostileLibrary("slow_instruments", 100) {}
};

// One instrument that answers discovery at once, and every later read after `delayMs`.
class BlockingReads : public HostileLibrary {
  public:
    explicit BlockingReads(int delayMs) : HostileLibrary("read_blocks_after_discovery", delayMs) {}
};

// Counts the events of the given types a widget gets.
class EventCounter : public QObject {
  public:
    EventCounter(QWidget* widget, QList<QEvent::Type> types) : m_types(std::move(types))
    {
        widget->installEventFilter(this);
    }
    int count() const { return m_count; }

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (m_types.contains(event->type())) {
            ++m_count;
        }
        // Returning false passes the event on, so the widget still paints, moves and resizes as it
        // would without the counter.
        return false;
    }

  private:
    QList<QEvent::Type> m_types;
    int m_count = 0;
};

} // namespace

void WindowEventsTest::searchShowsTheWindowFirstThenEntriesOneByOne()
{
    const SimBench bench; // its call log
    const SlowInstruments slow;
    const ShownWindow run(slow.visa(), ShownWindow::Search::Running);
    // The spy is attached while the search still runs, as isSearching confirms below, so it
    // catches the signal at the end.
    QSignalSpy finished(&run.window(), &TAMBRIL_VISA_demo::searchFinished);
    QVERIFY(finished.isValid());
    auto* list = run.control<QListWidget>("List1");

    QVERIFY(run.window().isVisible());
    QVERIFY(run.window().isSearching());
    // The search shows no wait cursor, unlike a READ in progress.
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);

    // The first entry, selected, and below it what the search is doing; that row is never
    // a list position.
    QTRY_COMPARE(list->count(), 2);
    QCOMPARE(list->item(0)->text(), QStringLiteral("Hostile,Model,H1,1.0\n"));
    QVERIFY(list->item(0)->isSelected());
    QCOMPARE(list->item(1)->text(), QStringLiteral("Searching… 2 of 5"));
    QCOMPARE(list->item(1)->flags(), Qt::NoItemFlags);
    // A read is logged when it returns, so the second one, still under way, is not counted yet.
    QCOMPARE(bench.calls("viVScanf").size(), 1);

    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    // Five entries and no sixth row: the progress row is gone once the search ends.
    QCOMPARE(list->count(), 5);
    QCOMPARE(list->item(4)->text(), QStringLiteral("Hostile,Model,H5,1.0\n"));
    QVERIFY(list->item(0)->isSelected());
    QVERIFY(!run.window().isSearching());
}

void WindowEventsTest::closeBetweenTwoInstrumentsReleasesWhatWasOpened()
{
    const SimBench bench;
    const SlowInstruments slow;
    const ShownWindow run(slow.visa(), ShownWindow::Search::Running);
    // Two returned reads place the close in the middle of the search, with sessions already open
    // and instruments still to come.
    QTRY_VERIFY(bench.calls("viVScanf").size() >= 2);

    run.close();
    QTest::qWait(300); // three more instruments' worth, had the search gone on

    // The log is read after the wait, so a session opened late, after the window had gone, would
    // be in this list and would need a matching close.
    const QList<QByteArray> opened = sessionsOpened(bench);
    QVERIFY2(opened.size() < 5, "the search went on after the close");
    QList<QByteArray> closed;
    for (const LoggedCall& call : bench.calls("viClose")) {
        closed.append(call.vi);
    }
    QCOMPARE(closed, opened + QList<QByteArray>{bench.calls("viOpenDefaultRM").front().out});
}

void WindowEventsTest::libraryFoundButUnusableIsNamedBesideAnEmptyBench()
{
    // This library lacks one of the required functions, so the loader hands back no library and
    // gives the reason in unusable.
    const VisaLoadResult incomplete = loadVisaLibraryFrom({BENCHTALK_INCOMPLETE_LIBRARY});
    QVERIFY(!incomplete.library);
    QCOMPARE(QString::fromStdString(incomplete.unusable),
             QStringLiteral(BENCHTALK_INCOMPLETE_LIBRARY " unusable: no viFindNext"));

    // The backend taken in its place finds nothing.
    const SimBench bench("");
    const ShownWindow run(m_visa, ShownWindow::Search::Finished, incomplete.unusable);
    // The note is added to the row for an empty bench, so the user learns why the library found
    // was not used.
    QCOMPARE(run.entries(),
             QStringList{"No Device! (" + QString::fromStdString(incomplete.unusable) + ")"});
}

void WindowEventsTest::callBlockedInTheLibraryLeavesTheWindowLive()
{
    const SimBench bench;
    // The delay has to outlast the checks made during the call. Discovery's own read returns at
    // once, so the window is handed over without this wait.
    const BlockingReads blocking(1500);
    ShownWindow run(blocking.visa());
    QWidget& window = run.window();
    auto* send = run.control<QPushButton>("Command1");
    auto* read = run.control<QPushButton>("Command2");
    const EventCounter paints(&window, {QEvent::Paint});
    const EventCounter moves(&window, {QEvent::Move, QEvent::Resize});

    // mouseClick delivers the click before it returns. A read made on the window's own thread
    // would hold the test here for its full length, and isCalling would already be false on the
    // next line.
    QTest::mouseClick(read, Qt::LeftButton); // blocks in the library for 1.5 s
    QVERIFY(run.window().isCalling());
    QVERIFY(!send->isEnabled());
    QVERIFY(!read->isEnabled());
    QVERIFY(QGuiApplication::overrideCursor() != nullptr);
    QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);

    // Clicks and Enter meanwhile start nothing, then or later.
    for (int click = 0; click < 5; ++click) {
        QTest::mouseClick(read, Qt::LeftButton);
        QTest::mouseClick(send, Qt::LeftButton);
    }
    QTest::keyClick(run.control<QLineEdit>("Text2"), Qt::Key_Return);

    // Repainted, moved and resized while the call still runs.
    const int paintsBefore = paints.count();
    // update only schedules a paint. The wait after it runs the event loop, which delivers the
    // paint if the window's thread is free.
    window.update();
    QTRY_VERIFY(paints.count() > paintsBefore);
    window.move(window.pos() + QPoint(40, 30));
    window.resize(window.size() + QSize(20, 10));
    // One move and one resize make the two events expected here.
    QTRY_VERIFY(moves.count() >= 2);
    // Checked after the repaint and the move, this proves that they took place during the call.
    // Otherwise a slow machine could pass the test without trying anything.
    QVERIFY2(run.window().isCalling(), "the call ended before the window was tried");
    QCOMPARE(bench.calls("viVScanf").size(), 1); // discovery's only: READ's has not returned

    QTRY_VERIFY_WITH_TIMEOUT(!run.window().isCalling(), 20000);
    QCOMPARE(run.response(), QStringLiteral("Hostile,Model,H1,1.0␊"));
    QVERIFY(send->isEnabled());
    QVERIFY(read->isEnabled());
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    QTest::qWait(100); // anything kept for later would start now
    // Discovery's read and one READ: the five extra clicks on each button have left no call
    // behind.
    QCOMPARE(bench.calls("viVScanf").size(), 2);
    QCOMPARE(bench.calls("viVPrintf").size(), 1); // discovery's identity query
}

void WindowEventsTest::closeDuringACallWaitsForItThenReleasesEverySession()
{
    const SimBench bench;
    const BlockingReads blocking(800);
    ShownWindow run(blocking.visa());
    QSignalSpy finished(&run.window(), &TAMBRIL_VISA_demo::callFinished);
    QVERIFY(finished.isValid());

    QTest::mouseClick(run.control<QPushButton>("Command2"), Qt::LeftButton);
    // close returns false when the window ignores the close event. The window stays up because the
    // library is still using a session.
    QVERIFY(!run.window().close()); // refused for now, honoured when the call returns
    QVERIFY(run.window().isVisible());
    QVERIFY2(run.response().contains(QStringLiteral("waiting for the instrument")),
             qPrintable(run.response()));
    // No session may be released while the blocked read is using it.
    QVERIFY(bench.calls("viClose").isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(!run.window().isVisible(), 20000);
    QCOMPARE(finished.size(), 1);
    // The second read is in the log, so the close waited for it to return and did not abandon it.
    QCOMPARE(bench.calls("viVScanf").size(), 2);
    QList<QByteArray> closed;
    for (const LoggedCall& call : bench.calls("viClose")) {
        closed.append(call.vi);
    }
    // A delayed close releases in the same order as a plain one: the instruments' sessions as
    // opened, then the resource manager.
    QCOMPARE(closed,
             sessionsOpened(bench) + QList<QByteArray>{bench.calls("viOpenDefaultRM").front().out});
}

void WindowEventsTest::slowLibraryLoadShowsTheWindowFirst()
{
    const SimBench bench("");
    // Atomic because the load function is expected to run on another thread while the test reads
    // the flag on this one.
    std::atomic<bool> loading = true;
    // The window is given this table, so it is declared first and destroyed after the window.
    InstrumentTable table;
    TAMBRIL_VISA_demo window(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            loading = false;
            // The empty note is why the last check expects the plain text, without a reason in
            // brackets.
            return VisaChoice{m_visa, {}};
        },
        table);
    QSignalSpy loaded(&window, &TAMBRIL_VISA_demo::libraryLoaded);
    QVERIFY(loaded.isValid());
    window.show();

    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* list = window.findChild<QListWidget*>("List1");
    QCOMPARE(list->count(), 1);
    // Before the library is loaded the number of instruments is unknown, so the row has no count
    // such as "2 of 5".
    QCOMPARE(list->item(0)->text(), QStringLiteral("Searching…"));
    // The flag is still true, so the window was on screen before the load function returned. The
    // 800 ms sleep is the margin the window has for that.
    QVERIFY2(loading, "the window waited for the library");

    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 20000);
    // The search follows the load, so the list has its final text only after both waits.
    QTRY_VERIFY(!window.isSearching());
    QCOMPARE(list->item(0)->text(), QStringLiteral("No Device!"));
}

void WindowEventsTest::commandClickedDuringTheSearchRunsAfterIt()
{
    const SimBench bench;
    const SlowInstruments slow;
    const ShownWindow run(slow.visa(), ShownWindow::Search::Running);
    // SEND needs a selected instrument, so the test waits for the first entry while four more are
    // still to be read.
    QTRY_COMPARE(run.control<QListWidget>("List1")->count(), 2); // the first, then progress

    // send returns when the window is no longer calling. The command waits its turn behind the
    // search, so the search has to be over by then, as the next line checks.
    run.send(); // to the first instrument, selected
    QVERIFY(!run.window().isSearching());
    const QList<LoggedCall> writes = bench.calls("viVPrintf");
    QCOMPARE(writes.size(), 6); // five identity queries, then SEND
    // The command comes after the five identity queries, not between them, and still goes to the
    // instrument selected when the button was clicked.
    QCOMPARE(writes.last().vi, sessionsOpened(bench).front());
}

// QTEST_MAIN supplies the main function with its QApplication. The class with Q_OBJECT is defined
// in a source file, not a header, so the moc output has to be included after it or its meta-object
// code would be missing.
QTEST_MAIN(WindowEventsTest)
#include "window_events_test.moc"
