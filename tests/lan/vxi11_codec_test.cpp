// The VXI-11 codec against byte strings written out by hand from ONC RPC's message layout and
// VXI-11's procedure definitions, not from the encoder under test.
#include "portmapper.h"
#include "rpc_message.h"
#include "vxi11_errors.h"
#include "vxi11_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace vxi11;

// "01 02 0a" -> bytes; spaces are for the eye.
std::string bytes(std::string_view hexText)
{
    // Digits are paired: the first of a pair waits in `high`, the second completes the byte. "0a"
    // stores 0, then pushes 0x0a. The text needs an even number of digits, since one left over is
    // not written.
    std::string out;
    int high = -1;
    for (const char c : hexText) {
        if (c == ' ') {
            continue;
        }
        // Setting bit 0x20 folds upper case to lower, so both 'F' and 'f' give 15. The input is
        // not validated: hex digits and spaces are all this handles.
        const int nibble = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            // The shift binds tighter than the OR: 6 then 9 gives 0x69.
            out.push_back(static_cast<char>(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

// In words: transaction id, message type 0 (call), RPC version 2, program 0x0607af, its version 1,
// procedure 10, then credentials and verifier, each an empty pair of flavour 0 and length 0.
constexpr std::string_view kCreateLinkCall = "01020304 00000000 00000002 000607af 00000001 0000000a"
                                             " 00000000 00000000 00000000 00000000";

// One row of the argument table. The structures encoded differ in type, so each row brings its own
// call as a function, with the expected words as text for bytes().
struct EncodeCase {
    const char* name;
    std::function<void(XdrEncoder&)> encodeArguments;
    const char* expected;
};

// Each case starts from an empty message and compares all of it, so a missing pad byte or an extra
// word fails as surely as a wrong value.
TEST(Vxi11Codec, ArgumentsAreWrittenAsTheProtocolLaysThemOut)
{
    const EncodeCase cases[] = {
        {"create_link",
         [](XdrEncoder& out) {
             // "inst0" is five bytes: its length word is 5 and three zero bytes fill the last
             // word, as XDR keeps items on four-byte boundaries.
             encode(out, CreateLinkParms{5, false, 10000, "inst0"});
         },
         "00000005 00000000 00002710 00000005 696e7374 30000000"},
        {"create_link, lock, gpib device",
         [](XdrEncoder& out) {
             // The client id -1 goes out in two's complement. The name is eight bytes long, so no
             // padding follows it.
             encode(out, CreateLinkParms{-1, true, 0, "gpib0,12"});
         },
         "ffffffff 00000001 00000000 00000008 67706962 302c3132"},
        {"device_write with END",
         [](XdrEncoder& out) {
             // The flags word 9 is 0x01 (wait for the lock) plus 0x08 (END). Six bytes of text
             // take two of padding.
             encode(out, WriteParms{0, 1000, 1000, kWaitLock | kEnd, "*IDN?\n"});
         },
         "00000000 000003e8 000003e8 00000009 00000006 2a49444e 3f0a0000"},
        {"device_write empty",
         [](XdrEncoder& out) {
             // Empty data is still announced: a zero length word and nothing after it.
             encode(out, WriteParms{3, 0, 0, 0, ""});
         },
         "00000003 00000000 00000000 00000000 00000000"},
        {"device_read, term char",
         [](XdrEncoder& out) {
             // The two flags combine to 0x81, and the terminator fills a whole word of its own.
             encode(out, ReadParms{7, 0x100000, 0, 0, kWaitLock | kTermCharSet, '\n'});
         },
         "00000007 00100000 00000000 00000000 00000081 0000000a"},
        {"device_read, high term char",
         [](XdrEncoder& out) {
             // Where char is signed, '\xfe' is negative. It has to be widened as an unsigned byte,
             // or the word would read fffffffe.
             encode(out, ReadParms{0, 1, 2, 3, 0, '\xfe'});
         },
         "00000000 00000001 00000002 00000003 00000000 000000fe"},
        {"generic (clear, trigger, readstb)",
         [](XdrEncoder& out) {
             // Three procedures share this layout of link, flags, lock timeout and I/O timeout, so
             // one case stands for them: 2000 is 0x7d0 and 3000 is 0xbb8.
             encode(out, GenericParms{1, kWaitLock, 2000, 3000});
         },
         "00000001 00000001 000007d0 00000bb8"},
        {"device_lock",
         [](XdrEncoder& out) {
             encode(out, LockParms{0, kWaitLock, 500});
         },
         "00000000 00000001 000001f4"},
        {"device_enable_srq",
         [](XdrEncoder& out) {
             // A bool takes a full word, and the handle follows the same length and padding rule
             // as a device name.
             encode(out, EnableSrqParms{2, true, "ab"});
         },
         "00000002 00000001 00000002 61620000"},
        {"create_intr_chan",
         [](XdrEncoder& out) {
             // The host goes as a plain 32-bit number and port 4321 as 0x10e1. The closing 0 is
             // VXI-11's own value for TCP, unlike the IP protocol number 6 in the portmapper case
             // below.
             encode(out, RemoteFunc{0x7f000001, 4321, 0x0607B1, 1, 0});
         },
         "7f000001 000010e1 000607b1 00000001 00000000"},
        {"portmapper GETPORT",
         [](XdrEncoder& out) { encodeGetPort(out, 0x0607AF, 1, kIpProtocolTcp); },
         "000607af 00000001 00000006 00000000"},
    };
    for (const EncodeCase& c : cases) {
        // The trace puts the row's name into a failure, which would otherwise show just two byte
        // strings.
        SCOPED_TRACE(c.name);
        std::string message;
        XdrEncoder out(message);
        c.encodeArguments(out);
        EXPECT_EQ(message, bytes(c.expected));
    }
}

TEST(Vxi11Codec, CallHeaderCarriesNoCredentials)
{
    std::string message;
    XdrEncoder out(message);
    encodeCallHeader(out, 0x01020304, kDeviceCore, CreateLink);
    EXPECT_EQ(message, bytes(kCreateLinkCall));
    // The portmapper query starts at its transaction id, with no record mark before it. It calls
    // procedure 3 of program 100000 (0x186a0), version 2, and asks for the core program over TCP;
    // the final port word is unused and zero.
    EXPECT_EQ(corePortQuery(0xa0b0c0d0),
              bytes("a0b0c0d0 00000000 00000002 000186a0 00000002 00000003 00000000 00000000"
                    " 00000000 00000000 000607af 00000001 00000006 00000000"));
}

// `refusal` carries a status of its own for Refused rows; the other kinds expect VI_SUCCESS there.
struct ReplyCase {
    const char* name;
    const char* reply;
    ReplyKind kind;
    ViStatus refusal;
};

TEST(Vxi11Codec, RepliesAreToldApart)
{
    // Words run: transaction id, message type (1 is a reply), reply status, verifier flavour and
    // length, accept status. A verifier body of 5 bytes must be skipped with its 3 bytes of
    // padding before the accept status is found. 0x191 is 401, one more than RPC's limit of 400
    // bytes.
    const ReplyCase cases[] = {
        {"accepted", "00000009 00000001 00000000 00000000 00000000 00000000", ReplyKind::Results,
         VI_SUCCESS},
        {"accepted, verifier with a body",
         "00000009 00000001 00000000 00000001 00000005 01020304 05000000 00000000",
         ReplyKind::Results, VI_SUCCESS},
        {"another call's reply", "00000008 00000001 00000000 00000000 00000000 00000000",
         ReplyKind::NotOurs, VI_SUCCESS},
        {"a call, not a reply", "00000009 00000000 00000002", ReplyKind::NotOurs, VI_SUCCESS},
        {"program unavailable", "00000009 00000001 00000000 00000000 00000000 00000001",
         ReplyKind::Refused, VI_ERROR_NSUP_OPER},
        {"procedure unavailable", "00000009 00000001 00000000 00000000 00000000 00000003",
         ReplyKind::Refused, VI_ERROR_NSUP_OPER},
        {"garbage arguments", "00000009 00000001 00000000 00000000 00000000 00000004",
         ReplyKind::Refused, VI_ERROR_IO},
        {"denied", "00000009 00000001 00000001 00000000 00000002 00000002", ReplyKind::Refused,
         VI_ERROR_NPERMISSION},
        {"no such message type", "00000009 00000007", ReplyKind::Malformed, VI_SUCCESS},
        {"no such reply status", "00000009 00000001 00000002", ReplyKind::Malformed, VI_SUCCESS},
        {"verifier too long", "00000009 00000001 00000000 00000000 00000191", ReplyKind::Malformed,
         VI_SUCCESS},
        {"cut short", "00000009 00000001 00000000 00000000", ReplyKind::Malformed, VI_SUCCESS},
        {"no such accept status", "00000009 00000001 00000000 00000000 00000000 00000009",
         ReplyKind::Malformed, VI_SUCCESS},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = bytes(c.reply);
        XdrDecoder in(reply);
        // All rows are read as the answer to call 9, so the row with id 8 must come out as another
        // call's reply.
        const ReplyHeader header = decodeReplyHeader(in, 9);
        EXPECT_EQ(header.kind, c.kind);
        EXPECT_EQ(header.refusal, c.refusal);
    }
}

TEST(Vxi11Codec, CreateLinkAnswerAndPortmapperAnswer)
{
    // Error 0, link 0, abort port 0x1234, and 0x400 bytes as the largest write the device takes.
    const std::string link = bytes("00000000 00000000 00001234 00000400");
    XdrDecoder in(link);
    CreateLinkResp resp;
    ASSERT_TRUE(decode(in, resp));
    // Zero is a usable link id, so it cannot serve as a sign of failure.
    EXPECT_EQ(resp.link, 0u);
    EXPECT_EQ(resp.abortPort, 0x1234u);
    EXPECT_EQ(resp.maxRecvSize, 1024u);

    // The bytes stop after the link id, before the abort port.
    const std::string truncated = bytes("00000000 00000003");
    XdrDecoder shortIn(truncated);
    EXPECT_FALSE(decode(shortIn, resp));

    // The id 0x2a is 42, and the result word 0x401 is port 1025.
    const std::string answer =
        bytes("0000002a 00000001 00000000 00000000 00000000 00000000 00000401");
    EXPECT_EQ(corePortOfAnswer(answer.data(), answer.size(), 42), 1025);
    // Zero means no port. An answer with a different id must give it, or a late reply to one
    // search could be taken for another's.
    EXPECT_EQ(corePortOfAnswer(answer.data(), answer.size(), 43), 0) << "another search's";
    EXPECT_EQ(corePortOfAnswer(answer.data(), answer.size() - 1, 42), 0) << "truncated";
    // 0x10000 is 65536, one past the largest port number.
    const std::string noPort =
        bytes("0000002a 00000001 00000000 00000000 00000000 00000000 00010000");
    EXPECT_EQ(corePortOfAnswer(noPort.data(), noPort.size(), 42), 0) << "beyond 16 bits";
}

TEST(Vxi11Codec, OpaqueLengthsAreCheckedBeforeTheyAreTaken)
{
    std::string text;
    // Three bytes of content and one of padding, behind a length of 3.
    const std::string withinBound = bytes("00000003 616263 00");
    XdrDecoder fits(withinBound);
    EXPECT_TRUE(fits.opaque(text, 3));
    EXPECT_EQ(text, "abc");

    // The bound is inclusive: 3 passed above, while 2 refuses the same bytes. A new decoder is
    // needed because the first has moved past them.
    XdrDecoder tooLong(withinBound);
    EXPECT_FALSE(tooLong.opaque(text, 2));
    const std::string huge = bytes("7fffffff 00000000");
    XdrDecoder lying(huge);
    // The caller's bound is the largest possible, so the count of bytes left is what must reject
    // this length of 2147483647.
    EXPECT_FALSE(lying.opaque(text, 0xFFFFFFFF)) << "says more than the message holds";
    std::uint32_t after = 0;
    // Four bytes still follow the length word, so this read could succeed if the failure were not
    // remembered.
    EXPECT_FALSE(lying.u32(after)) << "a failed decoder stays failed";
}

TEST(Vxi11Codec, EveryDeviceErrorHasItsStatus)
{
    // Errors 1 and 5 are the rows where the two columns differ: from create_link they mean that
    // the named device was not found. 99 is no VXI-11 error and checks the fallback to
    // VI_ERROR_IO.
    const struct {
        std::int32_t error;
        ViStatus status;
        ViStatus atCreateLink;
    } cases[] = {
        {0, VI_SUCCESS, VI_SUCCESS},
        {1, VI_ERROR_IO, VI_ERROR_RSRC_NFOUND},
        {3, VI_ERROR_RSRC_NFOUND, VI_ERROR_RSRC_NFOUND},
        {4, VI_ERROR_CONN_LOST, VI_ERROR_CONN_LOST},
        {5, VI_ERROR_INV_PARAMETER, VI_ERROR_RSRC_NFOUND},
        {6, VI_ERROR_IO, VI_ERROR_IO},
        {8, VI_ERROR_NSUP_OPER, VI_ERROR_NSUP_OPER},
        {9, VI_ERROR_RSRC_BUSY, VI_ERROR_RSRC_BUSY},
        {11, VI_ERROR_RSRC_LOCKED, VI_ERROR_RSRC_LOCKED},
        {12, VI_ERROR_SESN_NLOCKED, VI_ERROR_SESN_NLOCKED},
        {15, VI_ERROR_TMO, VI_ERROR_TMO},
        {17, VI_ERROR_IO, VI_ERROR_IO},
        {21, VI_ERROR_RSRC_NFOUND, VI_ERROR_RSRC_NFOUND},
        {23, VI_ERROR_ABORT, VI_ERROR_ABORT},
        {29, VI_ERROR_IO, VI_ERROR_IO},
        {99, VI_ERROR_IO, VI_ERROR_IO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(statusOfDeviceError(c.error), c.status);
        EXPECT_EQ(statusOfCreateLinkError(c.error), c.atCreateLink);
    }
}

} // namespace
