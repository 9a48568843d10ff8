// What the emulated instrument answers, and the faults it can be told to make, for every bus
// an emulated device sits on: in USBTMC transfers for the USB gadget (written apart from the
// host's framing so that the two check each other), as plain bytes for the byte-stream buses
// (LAN servers, serial).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// The identity an instrument with this serial gives; one without a serial says "0" there.
std::string guestIdentity(std::string_view serial);

// The answer text "LONG? n" and its kin produce: n bytes, a letter pattern ending in a line feed.
std::string patternText(std::size_t length);

// Byte i of the data in the answer to "BLOCK? n" and of what "DATA" expects: every byte's value
// depends on its place, so a lost, doubled or misplaced packet changes the data.
std::uint8_t blockByte(std::size_t index);
// The IEEE 488.2 definite-length block header of n data bytes, e.g. "#41000".
std::string blockHeader(std::size_t length);

// Faults of the USB device itself rather than of its answers, taken by the gadget.
struct DeviceFaults {
    int unansweredClassRequests = 0;  // class requests left without a reply, not even a STALL
    int pendingClearChecks = 0;       // CHECK_CLEAR_STATUS answers PENDING for the next clear
    bool stallBulkIn = false;         // the next REQUEST_DEV_DEP_MSG_IN is answered by a STALL
    bool stallBulkOut = false;        // bulk-OUT halts now
    std::optional<int> answerDelayMs; // from now on, each answer waits this long to go out
    std::optional<int> freezeMs;      // takes nothing in, answers no request, for this long
    // Bulk-OUT takes this many more bytes, then nothing until INITIATE_ABORT_BULK_OUT or a clear.
    std::optional<std::size_t> bulkOutBudget;
};

// One request's bulk-IN transfers, in order; an empty one is a zero-length packet.
struct Answer {
    std::vector<Bytes> transfers;
    bool stopsAfter = false; // the device then sends nothing more until it is aborted or cleared
};

class EmulatedInstrument {
  public:
    explicit EmulatedInstrument(std::string identity) : m_identity(std::move(identity)) {}

    // A whole DEV_DEP_MSG_OUT message (END seen), without its final line feed.
    //   *IDN?            the identity
    //   ECHO? <text>     the text
    //   LONG? n          n bytes in one DEV_DEP_MSG_IN
    //   SPLIT? n         the same, the header only in the first of two transfers
    //   PIECES? n        n bytes in answers of at most 64, END on the last
    //   EMPTYFIRST? t    t, after a zero-length transfer
    //   BADTAG? t        t, under a bTag one past the one requested
    //   BADMSGID? t      t, under MsgID VENDOR_SPECIFIC_IN instead of DEV_DEP_MSG_IN
    //   OVERSIZE? t      t, whose header claims 100 bytes more than it carries
    //   STOPMID? n       n bytes, of which only the first packet is ever sent
    //   ENDLESS?         letters in every transfer asked for, never END
    //   STALL? IN|OUT    a STALL on bulk-IN for the next request, or on bulk-OUT at once
    //   NOCONTROL? n     the next n class requests are left unanswered
    //   SLOWCLEAR? n     the next clear stays pending for n status checks
    //   DELAY? ms        every answer from now on goes out ms later (0: at once again)
    //   FREEZE? ms       the device stops altogether for ms: no bulk-OUT, no class request
    //   BLOCK? n         "#<digits><n>", n bytes of blockByte(i), a line feed: made as it goes
    //                    out, a piece per request, so any size costs the device no memory
    //   DATA #<block>    a block of blockByte(i) to take and check
    //   DATA?            what the last DATA brought, e.g. "16777216 exact" or "short 65536 of
    //                    16777216" or "wrong at 4096"
    //   STOPTAKING? n    bulk-OUT takes n more bytes (a multiple of the packet size), then
    //                    stops until an abort or a clear
    //   TAKEN?           how many bytes of its message the last aborted bulk-OUT had brought
    //   TRIGGERS?        how many USB488 TRIGGER messages came, e.g. "2"
    //   REMOTE?          the remote/local state the USB488 requests set, e.g. "REN=1 LLO=0"
    //   BUSY ms          an operation that completes ms later (a slow measurement)
    //   *SRE n, *SRE?, *ESE n, *ESE?, *ESR?, *STB?, *OPC, *CLS: the IEEE 488.2 status
    //                    registers; commands of a message separated by ';' when it has one
    //                    of these
    //   anything else    no answer (the host times out)
    void onMessage(std::string_view message);

    // The USB488 bus trigger (a TRIGGER message on bulk-OUT).
    void onTrigger() { ++m_triggers; }
    // REN_CONTROL (value 1 asserts), GO_TO_LOCAL and LOCAL_LOCKOUT.
    void onRemoteRequest(std::uint8_t request, std::uint16_t value);
    // The IEEE 488.2 status byte as READ_STATUS_BYTE reads it: MAV (bit 4) while an answer
    // waits, ESB (bit 5).
    std::uint8_t serialPoll() const;
    // A new service request, when an enabled summary bit has just come on: the status byte the
    // notification carries, with RQS (bit 6). The notification is the request's poll, so a
    // status byte read later finds RQS clear.
    std::optional<std::uint8_t> takeServiceRequest();
    // When the operation under way (BUSY) completes, if one is.
    std::optional<std::chrono::steady_clock::time_point> operationDue() const
    {
        return m_operationDue;
    }
    // Completes an operation due by `now`: an *OPC waiting for it sets OPC in the event status.
    void completeOperations(std::chrono::steady_clock::time_point now);

    bool hasOutput() const
    {
        return !m_output.empty() || m_shape == Shape::Endless ||
               (m_shape == Shape::Block && blockLeft() > 0);
    }

    // The transfers that answer REQUEST_DEV_DEP_MSG_IN(tag, maxSize). Each transfer that fills
    // its last packet is followed by a zero-length packet.
    Answer answer(std::uint8_t tag, std::uint32_t maxSize, std::size_t packetSize);

    // The next bytes of the answer for a bus without USBTMC's framing: at most maxBytes, and
    // whether they end the message (END). The USB-only shapes come out as plain bytes (BADTAG?
    // and its kin answer their text); PIECES? ends its pieces at 64 bytes, ENDLESS? never
    // ends. Empty when nothing waits.
    struct StreamPiece {
        std::string bytes;
        bool endOfMessage = false;
    };
    StreamPiece takeBytes(std::size_t maxBytes);

    // Faults the gadget acts on; taking them resets them.
    DeviceFaults takeFaults();

    void clear();

    // The aborted bulk-OUT message: how much of it came, for TAKEN?.
    void onBulkOutAborted(std::size_t payloadTaken) { m_takenBeforeAbort = payloadTaken; }

  private:
    void onCommand(std::string_view command);
    bool onStatusCommand(std::string_view command);
    std::uint8_t summary() const;

    enum class Shape {
        Whole,
        Split,
        Pieces,
        EmptyFirst,
        BadTag,
        BadMsgId,
        Oversize,
        StopsMidway,
        Endless,
        Block
    };

    std::size_t blockLeft() const { return m_blockTotal - m_blockPosition; }
    // The next bytes of the block answer: header, data, line feed.
    std::string takeBlock(std::size_t size);
    void checkData(std::string_view block);

    std::string m_identity;
    std::string m_output;
    Shape m_shape = Shape::Whole;
    DeviceFaults m_faults;
    int m_triggers = 0;
    bool m_remoteEnable = false;
    bool m_localLockout = false;
    std::string m_blockHeader;
    std::size_t m_blockTotal = 0; // header, data and line feed
    std::size_t m_blockPosition = 0;
    std::string m_lastData = "none";
    std::size_t m_takenBeforeAbort = 0;
    std::uint8_t m_serviceEnable = 0; // *SRE
    std::uint8_t m_eventEnable = 0;   // *ESE
    std::uint8_t m_eventStatus = 0;   // *ESR?
    bool m_requestReason = false;     // an enabled summary bit is on
    std::optional<std::chrono::steady_clock::time_point> m_operationDue;
    bool m_completionWanted = false; // *OPC came while an operation was under way
};

// Device side of the bulk-OUT pipe: collects transfers into messages and requests.
class BulkOutParser {
  public:
    struct Request {
        std::uint8_t tag;
        std::uint32_t maxSize;
    };
    struct Event {
        std::optional<std::string> message; // a whole message, END seen
        std::optional<Request> request;
        bool trigger = false; // a USB488 TRIGGER
    };

    std::vector<Event> feed(const Bytes& transfer);
    void reset();

    // The bTag of a DEV_DEP_MSG_OUT transfer that has begun and not yet ended, if any.
    std::optional<std::uint8_t> partialTag() const;
    // How many message bytes have come since the last END, in that transfer too.
    std::size_t payloadSoFar() const;

  private:
    Bytes m_pending;
    std::string m_message;
};
