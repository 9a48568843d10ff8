// What the core tells a connection of a bus without END, with attributes of its own and a
// device that keeps locks for other programs: a recording stand-in behind a real VisaServer.
// Each row would fail if the core forgot to tell the connection, told it twice, or kept a lock
// the device refused.
#include "visa_server.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kName = "TCPIP0::127.0.0.1::5025::SOCKET";
constexpr ViAttr kOwnAttribute = 0x3FFF019Au;        // VI_ATTR_TCPIP_NODELAY
constexpr ViAttr kAnotherBusAttribute = 0x3FFF0021u; // VI_ATTR_ASRL_BAUD
constexpr ViUInt16 k4882Strings = 4;                 // VI_PROT_4882_STRS
// A value of the bus's own attribute its transport refuses.
constexpr ViAttrState kRefusedValue = 7;

// What the core asked of the connections, in order, as text: "termination \n 0", "set
// 0x3FFF019A 1", "lock 1 ''", "unlock 1".
struct Record {
    // Only the termination, attribute and lock hooks add lines here; clear, write and read leave
    // no trace.
    std::vector<std::string> calls;
    // Empty means the lock is granted. A status set here answers every later lock until it is
    // reset.
    std::optional<ViStatus> refuseLock; // lockDevice answers this
    std::string readData;               // what a read returns, with readStatus
    ViStatus readStatus = VI_SUCCESS;
    // Written by setBusAttribute and read back through OwnAttributes, so a protocol that was set
    // can be seen again by getAttribute.
    ViUInt16 protocol = VI_PROT_NORMAL;
};

class OwnAttributes final : public BusAttributes {
  public:
    explicit OwnAttributes(const Record& record) : m_record(record) {}
    AttributeRead read(ViAttr attribute, void* value) const override
    {
        if (attribute == VI_ATTR_IO_PROT) {
            // The target is an untyped pointer, so the type named here must match the caller's
            // variable, a ViUInt16 for this attribute.
            return putAttribute<ViUInt16>(value, m_record.protocol);
        }
        if (attribute == kOwnAttribute) {
            // Stays VI_TRUE whatever was set, since setBusAttribute only records a change of this
            // attribute.
            return putAttribute<ViBoolean>(value, VI_TRUE);
        }
        return {VI_ERROR_NSUP_ATTR, {}};
    }
    bool has(ViAttr attribute) const override
    {
        // Must name the same attributes that read() answers. kAnotherBusAttribute is in neither,
        // which the last row of the attribute test relies on.
        return attribute == VI_ATTR_IO_PROT || attribute == kOwnAttribute;
    }

  private:
    const Record& m_record;
};

class RecordingConnection final : public InstrumentConnection {
  public:
    explicit RecordingConnection(Record& record) : m_record(record) {}
    InstrumentDescription describe() const override
    {
        return {kName, {}, std::make_shared<OwnAttributes>(m_record)};
    }
    ViStatus clear(std::chrono::milliseconds) override { return VI_SUCCESS; }
    ViStatus write(std::string_view, bool, std::chrono::milliseconds) override
    {
        return VI_SUCCESS;
    }
    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds) override
    {
        // Nothing is consumed: each read starts again at the first byte, cut to maxBytes, with the
        // same status. One setting of readData thus serves several reads.
        return {m_record.readStatus, m_record.readData.substr(0, maxBytes)};
    }
    void setReadTermination(const ReadTermination& termination) override
    {
        m_record.calls.push_back("termination " + std::to_string(termination.termChar) + " " +
                                 std::to_string(termination.termCharEnabled));
    }
    ViStatus setBusAttribute(ViAttr attribute, ViAttrState value) override
    {
        // Recorded before the value is judged, so a refused value shows up too. The attribute is
        // written in decimal: 0x3FFF019A becomes 1073676698.
        m_record.calls.push_back("set " + std::to_string(attribute) + " " + std::to_string(value));
        // Comes before the protocol is stored, so a refused value leaves the old protocol in
        // place.
        if (value == kRefusedValue) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        if (attribute == VI_ATTR_IO_PROT) {
            m_record.protocol = static_cast<ViUInt16>(value);
        }
        return VI_SUCCESS;
    }
    ViStatus lockDevice(ViAccessMode type, std::string_view key, std::chrono::milliseconds) override
    {
        // Recorded before the answer, so a refused attempt counts as well. The quotes keep an
        // empty key visible, as in "lock 1 ''".
        m_record.calls.push_back("lock " + std::to_string(type) + " '" + std::string(key) + "'");
        return m_record.refuseLock.value_or(VI_SUCCESS);
    }
    void unlockDevice(ViAccessMode type) override
    {
        m_record.calls.push_back("unlock " + std::to_string(type));
    }

  private:
    Record& m_record;
};

class RecordingBus final : public Bus {
  public:
    explicit RecordingBus(Record& record) : m_record(record) {}
    std::vector<std::string> resourceNames() override { return {kName}; }
    OpenedConnection open(std::string_view, std::chrono::milliseconds) override
    {
        // Each open makes a new connection, but all write to the same Record, and no line says
        // which session it came from.
        return {VI_SUCCESS, std::make_unique<RecordingConnection>(m_record)};
    }

  private:
    Record& m_record;
};

class RecordingTransport final : public Transport {
  public:
    explicit RecordingTransport(Record& record) : m_record(record) {}
    ViUInt16 interfaceType() const override { return VI_INTF_TCPIP; }
    OpenedBus openBus() override { return {VI_SUCCESS, std::make_unique<RecordingBus>(m_record)}; }

  private:
    Record& m_record;
};

class TransportHooks : public ::testing::Test {
  protected:
    void SetUp() override
    {
        m_server =
            std::make_unique<VisaServer>(std::make_unique<RecordingTransport>(m_record), nullptr);
        ASSERT_EQ(m_server->openDefaultRM(&m_rm), VI_SUCCESS);
    }
    void TearDown() override { m_server->close(m_rm); }

    ViSession open(ViAccessMode mode = VI_NO_LOCK)
    {
        ViSession vi = VI_NULL;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(m_server->open(m_rm, kName, mode, 0, &vi), VI_SUCCESS);
        return vi;
    }
    // The calls since the last look.
    std::vector<std::string> calls() { return std::exchange(m_record.calls, {}); }

    // Declared before m_server so that it is destroyed after it; the transport, bus and
    // connections refer to it.
    Record m_record;
    std::unique_ptr<VisaServer> m_server;
    ViSession m_rm = VI_NULL;
};

using Calls = std::vector<std::string>;

TEST_F(TransportHooks, TerminationIsToldAtOpenAndAtEachChangeOfItsTwoAttributes)
{
    const ViSession vi = open();
    // 10 is '\n', told at open with the termination character still disabled.
    EXPECT_EQ(calls(), Calls{"termination 10 0"});
    EXPECT_EQ(m_server->setAttribute(vi, VI_ATTR_TERMCHAR, '\r'), VI_SUCCESS);
    EXPECT_EQ(m_server->setAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    // Not one of the two termination attributes, so it must add no line to the pair expected
    // below.
    EXPECT_EQ(m_server->setAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE), VI_SUCCESS);
    EXPECT_EQ(calls(), (Calls{"termination 13 0", "termination 13 1"}));
    // 0x100 is 256, one more than a byte can hold.
    EXPECT_EQ(m_server->setAttribute(vi, VI_ATTR_TERMCHAR, 0x100), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(calls(), Calls{}); // a refused value changes nothing to tell
}

TEST_F(TransportHooks, TheBusOwnAttributesAndItsProtocolGoToTheConnection)
{
    const ViSession vi = open();
    // Drops the termination line from the open, which would otherwise appear in the first row.
    calls();
    struct Row {
        ViAttr attribute;
        ViAttrState value;
        ViStatus expected;
        Calls told;
    };
    const Row rows[] = {
        {kOwnAttribute, VI_FALSE, VI_SUCCESS, {"set " + std::to_string(kOwnAttribute) + " 0"}},
        {kOwnAttribute,
         kRefusedValue,
         VI_ERROR_NSUP_ATTR_STATE,
         {"set " + std::to_string(kOwnAttribute) + " 7"}},
        {VI_ATTR_IO_PROT,
         k4882Strings,
         VI_SUCCESS,
         {"set " + std::to_string(VI_ATTR_IO_PROT) + " " + std::to_string(k4882Strings)}},
        // Not the bus's, and not the core's: nobody is asked.
        {kAnotherBusAttribute, 9600, VI_ERROR_NSUP_ATTR, {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(m_server->setAttribute(vi, row.attribute, row.value), row.expected)
            << row.attribute;
        EXPECT_EQ(calls(), row.told) << row.attribute;
    }
    ViUInt16 protocol = 0;
    // The third row stored 4 in the Record, and the read has to bring that back.
    ASSERT_EQ(m_server->getAttribute(vi, VI_ATTR_IO_PROT, &protocol), VI_SUCCESS);
    EXPECT_EQ(protocol, k4882Strings); // read back from the bus, not the core's default
}

TEST_F(TransportHooks, ADeviceLockIsTakenOnceAndGivenBackAtTheLastUnlock)
{
    const ViSession vi = open();
    calls();
    EXPECT_EQ(m_server->lock(vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(m_server->lock(vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr),
              VI_SUCCESS_NESTED_EXCLUSIVE);
    // Two locks, one line: the nested one is counted without asking the device again.
    EXPECT_EQ(calls(), Calls{"lock 1 ''"});
    EXPECT_EQ(m_server->unlock(vi), VI_SUCCESS);
    // One of the two locks is still held, so the device must not be told yet.
    EXPECT_EQ(calls(), Calls{});
    EXPECT_EQ(m_server->unlock(vi), VI_SUCCESS);
    EXPECT_EQ(calls(), Calls{"unlock 1"});

    ViChar key[VI_FIND_BUFLEN] = {};
    EXPECT_EQ(m_server->lock(vi, VI_SHARED_LOCK, 0, "bench", key), VI_SUCCESS);
    EXPECT_EQ(calls(), Calls{"lock 2 'bench'"});
    EXPECT_EQ(m_server->unlock(vi), VI_SUCCESS);
    EXPECT_EQ(calls(), Calls{"unlock 2"});
}

TEST_F(TransportHooks, ALockTheDeviceRefusesIsGivenBackSoAnotherSessionGetsIt)
{
    const ViSession first = open();
    const ViSession second = open();
    calls();
    m_record.refuseLock = VI_ERROR_RSRC_LOCKED; // another program holds the device
    EXPECT_EQ(m_server->lock(first, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_RSRC_LOCKED);
    ViAccessMode state = VI_NO_LOCK;
    // Asked through the second session, which would see a lock wrongly left behind by the first.
    ASSERT_EQ(m_server->getAttribute(second, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
    EXPECT_EQ(state, VI_NO_LOCK);
    m_record.refuseLock.reset();
    EXPECT_EQ(m_server->lock(second, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
    // The first line is the refused attempt, the second the granted one; no unlock stands between
    // them because the device never gave the first lock.
    EXPECT_EQ(calls(), (Calls{"lock 1 ''", "lock 1 ''"}));
    EXPECT_EQ(m_server->unlock(second), VI_SUCCESS);
}

TEST_F(TransportHooks, AnOpenWithAnExclusiveLockAsksTheDeviceAndFailsWhenItRefuses)
{
    const ViSession vi = open(VI_EXCLUSIVE_LOCK);
    EXPECT_EQ(calls(), (Calls{"termination 10 0", "lock 1 ''"}));
    EXPECT_EQ(m_server->close(vi), VI_SUCCESS);

    m_record.refuseLock = VI_ERROR_TMO;
    // Starts at a value other than VI_NULL, so the check below proves that the failed open wrote
    // to it.
    ViSession refused = 99;
    // The device answers VI_ERROR_TMO, yet the caller of open gets VI_ERROR_RSRC_LOCKED.
    EXPECT_EQ(m_server->open(m_rm, kName, VI_EXCLUSIVE_LOCK, 0, &refused), VI_ERROR_RSRC_LOCKED);
    EXPECT_EQ(refused, VI_NULL);
}

TEST_F(TransportHooks, WhatCameBeforeATimeOutReachesTheCaller)
{
    const ViSession vi = open();
    m_record.readData = "0.125,";
    m_record.readStatus = VI_ERROR_TMO;
    for (const ViBoolean termCharEnabled : {VI_FALSE, VI_TRUE}) { // the straight road, the buffer
        ASSERT_EQ(m_server->setAttribute(vi, VI_ATTR_TERMCHAR_EN, termCharEnabled), VI_SUCCESS);
        char buffer[32] = {};
        ViUInt32 got = 0;
        EXPECT_EQ(m_server->read(vi, reinterpret_cast<ViPBuf>(buffer), sizeof buffer, &got),
                  VI_ERROR_TMO);
        // Built from the reported count, so a wrong count fails as surely as wrong bytes; here it
        // must be 6.
        EXPECT_EQ(std::string(buffer, got), "0.125,") << int(termCharEnabled);
    }
}

} // namespace
