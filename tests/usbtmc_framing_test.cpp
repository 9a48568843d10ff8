// The USBTMC framing with no bus: headers, bTags, padding, putting answers together, and the
// names the backend lists.
#include "btag_sequence.h"
#include "instrument_name.h"
#include "response_assembler.h"
#include "usbtmc_header.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using usbtmc::ResponseAssembler;
using State = ResponseAssembler::State;

// Copied into a vector, so that a header and its expected row have one type and a difference in
// length shows up as a failed comparison.
Bytes bytesOf(const usbtmc::Header& header)
{
    return Bytes(header.begin(), header.end());
}

struct HeaderCase {
    const char* name;
    usbtmc::Header encoded;
    Bytes expected;
};

TEST(UsbtmcHeader, EncodesEveryFieldAtItsOffset)
{
    // In each row byte 2 is the bit complement of the tag in byte 1: 1 gives 0xFE, 0x5A gives
    // 0xA5, and 255, the largest tag, gives 0x00. Bytes 4 to 7 hold the size, low byte first, so
    // 201 is 0xC9 followed by zeros.
    const HeaderCase cases[] = {
        {"message out, end of message",
         usbtmc::encodeDevDepMsgOut(1, 6, true),
         {0x01, 0x01, 0xFE, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"message out, more to come, size little-endian",
         usbtmc::encodeDevDepMsgOut(255, 0x01020304, false),
         {0x01, 0xFF, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"request for an answer",
         usbtmc::encodeRequestDevDepMsgIn(0x5A, 201),
         {0x02, 0x5A, 0xA5, 0x00, 0xC9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"USB488 trigger: MsgID 128 and the tag, nothing else",
         usbtmc::encodeTrigger(7),
         {0x80, 0x07, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytesOf(c.encoded), c.expected);
    }
}

TEST(UsbtmcHeader, DecodesWhatADeviceSends)
{
    // The size bytes 10 27 00 00 read low byte first are 0x2710, which is 10000; 0xF8 is the
    // complement of tag 7.
    const Bytes answer = {0x02, 0x07, 0xF8, 0x00, 0x10, 0x27, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    const usbtmc::InHeader header = usbtmc::decodeInHeader(answer);
    EXPECT_EQ(header.msgId, 2);
    EXPECT_EQ(header.tag, 7);
    EXPECT_EQ(header.transferSize, 10000u);
    EXPECT_TRUE(header.endOfMessage);
}

TEST(UsbtmcHeader, PadsHeaderAndPayloadToFourBytes)
{
    // A multiple of four stays as it is and anything else goes up to the next one: 517 is 129 * 4
    // + 1, so it becomes 520.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0},   {1, 4},   {12, 12},  {13, 16},
                                                         {15, 16}, {16, 16}, {517, 520}};
    for (const auto& [size, padded] : cases) {
        SCOPED_TRACE(size);
        EXPECT_EQ(usbtmc::paddedSize(size), padded);
    }
}

TEST(BTagSequence, RunsFromOneTo255AndWrapsPastZero)
{
    usbtmc::BTagSequence tags;
    // The counter is an int because an 8-bit one would wrap to 0 after 255 and the loop would not
    // end. ASSERT stops at the first wrong tag, since the later ones would be off as well.
    for (int expected = 1; expected <= 255; ++expected) {
        ASSERT_EQ(tags.next(), expected);
    }
    EXPECT_EQ(tags.next(), 1) << "0 is never a bTag";
    EXPECT_EQ(tags.next(), 2);
}

// A DEV_DEP_MSG_IN transfer as a device sends it: header, payload, zero padding.
Bytes answer(std::uint8_t tag, const std::string& payload, bool endOfMessage,
             std::uint32_t declaredSize)
{
    // ~ works on an int, so the cast cuts the complement back to one byte: tag 9 gives 0xF6.
    Bytes transfer = {0x02, tag, static_cast<std::uint8_t>(~tag), 0x00};
    for (int i = 0; i < 4; ++i) {
        // Low byte first: a declared size of 300, 0x12C, becomes 2C 01 00 00.
        transfer.push_back(static_cast<std::uint8_t>(declaredSize >> (8 * i)));
    }
    transfer.insert(transfer.end(), {static_cast<std::uint8_t>(endOfMessage ? 1 : 0), 0, 0, 0});
    transfer.insert(transfer.end(), payload.begin(), payload.end());
    // Padding is counted over header and payload together and is not part of the declared size: a
    // payload of one byte makes 13 bytes, padded to 16.
    transfer.resize(usbtmc::paddedSize(transfer.size()), 0);
    return transfer;
}

// Declares the true payload size. The overload above takes the size separately, so that a test can
// promise more than the transfer carries.
Bytes answer(std::uint8_t tag, const std::string& payload, bool endOfMessage = true)
{
    return answer(tag, payload, endOfMessage, static_cast<std::uint32_t>(payload.size()));
}

// Works on its own copy of the transfer, which must not be empty, and leaves the tag and its
// complement valid, so that only the MsgID can be the reason for a rejection.
Bytes withMsgId(Bytes transfer, std::uint8_t msgId)
{
    transfer[0] = msgId;
    return transfer;
}

// The bytes of a follow-on transfer, which carries data straight away and no header of its own.
Bytes raw(const std::string& data)
{
    return Bytes(data.begin(), data.end());
}

// payload and endOfMessage are compared only when state is Complete; in the other rows they are
// just filled in.
struct AssemblyCase {
    const char* name;
    std::uint32_t requested;
    std::vector<Bytes> transfers; // as the bulk-IN pipe delivers them, tag 9 asked for
    State state;
    std::string payload;
    bool endOfMessage;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of its bytes.
void PrintTo(const AssemblyCase& c, std::ostream* out)
{
    *out << c.name;
}

class ResponseAssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(ResponseAssemblyTest, TakesThePayloadAndRejectsWhatIsNotTheAnswer)
{
    const AssemblyCase& c = GetParam();
    // In its own memory, and straight into the caller's: room for what was asked and a guard
    // behind it, which nothing may touch.
    for (const bool callersMemory : {false, true}) {
        SCOPED_TRACE(callersMemory ? "into the caller's memory" : "into its own");
        constexpr char kGuard = '#';
        std::string memory(std::size_t{c.requested} + 16, kGuard);
        // The span points into memory, so memory has to outlive the assembler and must not be
        // resized while it is in use.
        ResponseAssembler assembler =
            callersMemory ? ResponseAssembler(9, c.requested, std::span(memory.data(), c.requested))
                          : ResponseAssembler(9, c.requested);
        for (const Bytes& transfer : c.transfers) {
            // Checked before each transfer, so a row also fails if the assembler finishes, or
            // gives up, before its last transfer. In the "empty twice" row this shows that one
            // empty transfer does not end the answer.
            ASSERT_TRUE(assembler.needsMore()) << "fed past the end";
            assembler.feed(transfer);
        }
        EXPECT_EQ(assembler.state(), c.state) << usbtmc::stateName(assembler.state());
        if (c.state == State::Complete) {
            EXPECT_EQ(assembler.payload(), c.payload);
            EXPECT_EQ(assembler.endOfMessage(), c.endOfMessage);
            if (callersMemory) {
                // The same address means the payload was put in place; this is asked of the empty
                // message too.
                EXPECT_EQ(assembler.payload().data(), memory.data()) << "no copy of its own";
            }
        }
        EXPECT_EQ(memory.substr(c.requested), std::string(16, kGuard)) << "wrote past its room";
        // A row that ends in AwaitingData is neither complete nor failed, so failed() has to be
        // false there while needsMore() is still true.
        EXPECT_EQ(assembler.failed(), c.state != State::Complete && !assembler.needsMore());
    }
}

// With its header this makes 612 bytes, already a multiple of four, so the transfer has no
// padding.
const std::string k600(600, 'x');

// GoogleTest wants letters, digits and underscores in a test name, so "no END yet" becomes
// no_END_yet. Names have to stay different after this, or the suite is refused.
std::string caseName(const ::testing::TestParamInfo<AssemblyCase>& param)
{
    std::string name = param.param.name;
    for (char& c : name) {
        // isalnum() is undefined for negative values, which a plain char can have, hence the cast.
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// Whole answers come first, then answers spread over transfers, then the ways to fail. The limits
// are tight: five bytes are declared where four were asked for, and the short header has 8 of its
// 12 bytes.
INSTANTIATE_TEST_SUITE_P(
    Answers, ResponseAssemblyTest,
    ::testing::Values(
        AssemblyCase{"padding dropped", 200, {answer(9, "ABC\n")}, State::Complete, "ABC\n", true},
        AssemblyCase{"unpadded payload", 200, {answer(9, "1.5\n")}, State::Complete, "1.5\n", true},
        AssemblyCase{"no END yet", 4, {answer(9, "abcd", false)}, State::Complete, "abcd", false},
        AssemblyCase{"empty message with END", 200, {answer(9, "")}, State::Complete, "", true},
        AssemblyCase{
            "long answer in one transfer", 1000, {answer(9, k600)}, State::Complete, k600, true},
        AssemblyCase{"header only in the first transfer",
                     1000,
                     {answer(9, "0123", true, 10), raw("456789\0\0")},
                     State::Complete,
                     "0123456789",
                     true},
        AssemblyCase{"header alone, data after",
                     50,
                     {answer(9, "", true, 3), raw("xyz\0")},
                     State::Complete,
                     "xyz",
                     true},
        AssemblyCase{"data past TransferSize is padding",
                     200,
                     {[] {
                         // "ok" makes 14 bytes, padded to 16, and four more follow. TransferSize
                         // still says 2, so the payload has to end after "ok".
                         Bytes transfer = answer(9, "ok");
                         transfer.insert(transfer.end(), {'j', 'u', 'n', 'k'});
                         return transfer;
                     }()},
                     State::Complete,
                     "ok",
                     true},
        AssemblyCase{"empty first transfer let pass once",
                     200,
                     {Bytes{}, answer(9, "late\n")},
                     State::Complete,
                     "late\n",
                     true},
        AssemblyCase{"empty twice", 200, {Bytes{}, Bytes{}}, State::EmptyResponse, "", false},
        AssemblyCase{"short header",
                     200,
                     {Bytes{0x02, 9, 0xF6, 0, 1, 0, 0, 0}},
                     State::ShortHeader,
                     "",
                     false},
        AssemblyCase{
            "wrong MsgID", 200, {withMsgId(answer(9, "x"), 1)}, State::WrongMsgId, "", false},
        AssemblyCase{"wrong bTag", 200, {answer(8, "stale\n")}, State::WrongTag, "", false},
        AssemblyCase{"TransferSize above the request",
                     4,
                     {answer(9, "12345")},
                     State::OversizedTransfer,
                     "",
                     false},
        AssemblyCase{"TransferSize larger than the data",
                     200,
                     {answer(9, "ab", true, 6), Bytes{}},
                     State::TruncatedTransfer,
                     "",
                     false},
        AssemblyCase{"TransferSize larger than the data, nothing more yet",
                     200,
                     {answer(9, "ab", true, 6)},
                     State::AwaitingData,
                     "",
                     false}),
    caseName);

TEST(ResponseAssembler, AsksForRoomForTheWholeAnswerThenForWhatIsMissing)
{
    ResponseAssembler assembler(3, 500);
    EXPECT_EQ(assembler.nextTransferLimit(), 512u) << "header and 500 bytes";
    // Of the 300 bytes declared 100 come now, so 200 are missing. The limit adds 3 for padding
    // whatever the real need: here 12 + 300 = 312 would need none.
    assembler.feed(answer(3, std::string(100, 'a'), true, 300));
    ASSERT_EQ(assembler.state(), State::AwaitingData);
    EXPECT_EQ(assembler.nextTransferLimit(), 203u) << "200 bytes and at most 3 of padding";
}

// A short packet before TransferSize bytes: what came is the answer once the caller stops
// waiting for more, unless nothing but the header came (then the data is still to come).
TEST(ResponseAssembler, EndsShortOnlyWithDataInHand)
{
    ResponseAssembler overstated(3, 500);
    overstated.feed(answer(3, "short\n", true, 106));
    // An ASSERT, because the checks below mean nothing if the assembler refuses to end short.
    ASSERT_TRUE(overstated.canEndShort());
    overstated.endShort();
    EXPECT_EQ(overstated.state(), State::Complete);
    EXPECT_EQ(overstated.payload(), "short\n");
    EXPECT_TRUE(overstated.endOfMessage());

    ResponseAssembler headerOnly(3, 500);
    headerOnly.feed(answer(3, "", true, 20));
    EXPECT_FALSE(headerOnly.canEndShort());
    // Called although canEndShort() said no: it must change nothing, so that the data still to
    // come is accepted.
    headerOnly.endShort();
    EXPECT_EQ(headerOnly.state(), State::AwaitingData);

    ResponseAssembler whole(3, 500);
    whole.feed(answer(3, "all"));
    EXPECT_FALSE(whole.canEndShort());
}

TEST(ResponseAssembler, IgnoresTransfersOnceDone)
{
    ResponseAssembler assembler(3, 10);
    // Tag 4 against the 3 asked for puts the assembler into its failed state.
    assembler.feed(answer(4, "no"));
    ASSERT_TRUE(assembler.failed());
    // This transfer would have been the right answer; feed() still returns the first failure, and
    // none of its bytes reach the payload.
    EXPECT_EQ(assembler.feed(answer(3, "yes")), State::WrongTag);
    EXPECT_EQ(assembler.payload(), "");
}

TEST(InstrumentName, NamesTheInterfaceOnlyWhenTheDeviceHasSeveral)
{
    // The IDs come out as four upper-case hex digits, filled up with zeros: 0x12ab becomes 0x12AB
    // and 1 becomes 0x0001. An interface number, when given, goes between the third argument and
    // INSTR.
    EXPECT_EQ(usbtmc::instrumentName(0x12ab, 0x04ce, "SN000123", std::nullopt),
              "USB0::0x12AB::0x04CE::SN000123::INSTR");
    EXPECT_EQ(usbtmc::instrumentName(0x0001, 0xFFFF, "3-1.2", 2),
              "USB0::0x0001::0xFFFF::3-1.2::2::INSTR");
}

} // namespace
