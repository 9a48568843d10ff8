// The core with two transports of the test's own, in real threads: a LAN stand-in that hangs in
// its search and its open until the test ends, and a USB stand-in that answers at once. Each
// call on USB must finish while the LAN bus hangs; a search of every bus asks both at once and
// lists them in the transports' order; a name of a bus no transport serves is parsed but not
// found. Run under ThreadSanitizer by scripts/test too.
#include "visa_server.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUsbName = "USB0::0x1209::0x0001::FAST1::INSTR";
constexpr const char* kLanName = "TCPIP0::slow.example::inst0::INSTR";
// Far longer than any call here takes; reaching it means a call waited for the hanging bus.
constexpr std::chrono::seconds kHangBound{60};

// Where the LAN stand-in's calls wait until the test lets them go, and counts who came.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int searching = 0;
    int opening = 0;
    int freeing = 0;
    std::atomic<bool> hangWhenFreed{false}; // a bus freed at its manager's close waits here too

    void wait(int& arrived)
    {
        std::unique_lock<std::mutex> held(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(held, [this] { return open; });
    }
    void waitFor(const int& arrived)
    {
        std::unique_lock<std::mutex> held(mutex);
        changed.wait(held, [&] { return arrived > 0; });
    }
    void release()
    {
        const std::lock_guard<std::mutex> held(mutex);
        open = true;
        changed.notify_all();
    }
};

class AnsweringConnection : public InstrumentConnection {
  public:
    InstrumentDescription describe() const override { return {kUsbName, {}, nullptr}; }
    ViStatus clear(std::chrono::milliseconds) override { return VI_SUCCESS; }
    ViStatus write(std::string_view, bool, std::chrono::milliseconds) override
    {
        return VI_SUCCESS;
    }
    ReadResult read(std::size_t, std::chrono::milliseconds) override
    {
        return {VI_SUCCESS, "FAST,1\n"};
    }
};

// What the USB stand-in was asked, for the rows that look at it.
struct UsbRecord {
    std::mutex mutex;
    std::condition_variable changed;
    int searches = 0;
    std::chrono::milliseconds openTimeout{-1};
};

class UsbBus : public Bus {
  public:
    explicit UsbBus(UsbRecord& record) : m_record(record) {}
    std::vector<std::string> resourceNames() override
    {
        const std::lock_guard<std::mutex> held(m_record.mutex);
        ++m_record.searches;
        m_record.changed.notify_all();
        return {kUsbName};
    }
    OpenedConnection open(std::string_view name, std::chrono::milliseconds timeout) override
    {
        {
            const std::lock_guard<std::mutex> held(m_record.mutex);
            m_record.openTimeout = timeout;
        }
        if (name != kUsbName) {
            return {VI_ERROR_RSRC_NFOUND, nullptr};
        }
        return {VI_SUCCESS, std::make_unique<AnsweringConnection>()};
    }

  private:
    UsbRecord& m_record;
};

class UsbStandIn : public Transport {
  public:
    explicit UsbStandIn(UsbRecord& record) : m_record(record) {}
    ViUInt16 interfaceType() const override { return VI_INTF_USB; }
    OpenedBus openBus() override { return {VI_SUCCESS, std::make_unique<UsbBus>(m_record)}; }

  private:
    UsbRecord& m_record;
};

// A LAN bus whose host does not answer: its search and its open wait at the gate.
class HangingBus : public Bus {
  public:
    explicit HangingBus(Gate& gate) : m_gate(gate) {}
    ~HangingBus() override
    {
        if (m_gate.hangWhenFreed) {
            m_gate.wait(m_gate.freeing);
        }
    }
    std::vector<std::string> resourceNames() override
    {
        m_gate.wait(m_gate.searching);
        return {kLanName};
    }
    // What a LAN bus knows without a search: here, nothing yet.
    std::vector<std::string> namesAtHand() override { return {}; }
    OpenedConnection open(std::string_view, std::chrono::milliseconds) override
    {
        m_gate.wait(m_gate.opening);
        return {VI_ERROR_RSRC_NFOUND, nullptr};
    }

  private:
    Gate& m_gate;
};

class HangingLan : public Transport {
  public:
    explicit HangingLan(Gate& gate) : m_gate(gate) {}
    ViUInt16 interfaceType() const override { return VI_INTF_TCPIP; }
    OpenedBus openBus() override { return {VI_SUCCESS, std::make_unique<HangingBus>(m_gate)}; }

  private:
    Gate& m_gate;
};

class TransportRouting : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // LAN first, so that the order of a merged list is seen not to be the order of
        // finishing.
        std::vector<std::unique_ptr<Transport>> transports;
        transports.push_back(std::make_unique<HangingLan>(m_gate));
        transports.push_back(std::make_unique<UsbStandIn>(m_usb));
        m_server = std::make_unique<VisaServer>(std::move(transports), nullptr);
        ASSERT_EQ(m_server->openDefaultRM(&m_rm), VI_SUCCESS);
    }
    void TearDown() override
    {
        m_gate.release();
        for (std::future<void>& hanging : m_hanging) {
            hanging.wait();
        }
        m_server->close(m_rm);
    }

    // Starts a LAN call on a thread of its own and returns once the bus hangs in it.
    void hangInSearch()
    {
        m_hanging.push_back(std::async(std::launch::async, [this] {
            ViUInt32 count = 0;
            m_server->findRsrc(m_rm, "TCPIP?*", nullptr, &count, nullptr);
        }));
        m_gate.waitFor(m_gate.searching);
    }
    void hangInOpen()
    {
        m_hanging.push_back(std::async(std::launch::async, [this] {
            ViSession vi = VI_NULL;
            m_server->open(m_rm, kLanName, VI_NO_LOCK, VI_TMO_INFINITE, &vi);
        }));
        m_gate.waitFor(m_gate.opening);
    }

    // Runs `call` on another thread; true when it ended while the LAN bus still hangs.
    bool endsWhileTheLanHangs(const std::function<void()>& call)
    {
        std::future<void> done = std::async(std::launch::async, call);
        if (done.wait_for(kHangBound) == std::future_status::ready) {
            return true;
        }
        m_gate.release(); // so that the waiting call, and the test, can end
        return false;
    }

    std::vector<std::string> findAll(const char* expression, ViStatus& status)
    {
        std::vector<std::string> names;
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        std::array<ViChar, VI_FIND_BUFLEN> name{};
        status = m_server->findRsrc(m_rm, expression, &list, &count, name.data());
        if (status != VI_SUCCESS) {
            return names;
        }
        names.emplace_back(name.data());
        for (ViUInt32 i = 1; i < count; ++i) {
            EXPECT_EQ(m_server->findNext(list, name.data()), VI_SUCCESS);
            names.emplace_back(name.data());
        }
        m_server->close(list);
        return names;
    }

    Gate m_gate;
    UsbRecord m_usb;
    std::unique_ptr<VisaServer> m_server;
    ViSession m_rm = VI_NULL;
    std::vector<std::future<void>> m_hanging;
};

TEST_F(TransportRouting, UsbSearchesAndOpensWhileTheLanBusHangs)
{
    enum class Hang { InSearch, InOpen };
    enum class Call { SearchUsb, OpenAndQuery, ParseEx, SearchAnotherBus };
    const struct {
        const char* what;
        Hang hang;
        Call call;
    } rows[] = {
        {"search USB?* while LAN hangs in its search", Hang::InSearch, Call::SearchUsb},
        {"open and query USB while LAN hangs in its search", Hang::InSearch, Call::OpenAndQuery},
        {"search USB?* while LAN hangs in its open", Hang::InOpen, Call::SearchUsb},
        {"open and query USB while LAN hangs in its open", Hang::InOpen, Call::OpenAndQuery},
        {"parse a USB name in full while LAN hangs in its search", Hang::InSearch, Call::ParseEx},
        {"search GPIB?* while LAN hangs in its search", Hang::InSearch, Call::SearchAnotherBus},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        m_gate.open = false;
        m_gate.searching = m_gate.opening = 0;
        m_hanging.clear();
        SetUp();
        row.hang == Hang::InSearch ? hangInSearch() : hangInOpen();
        const bool ended = endsWhileTheLanHangs([&] {
            ViStatus status = VI_SUCCESS;
            switch (row.call) {
            case Call::SearchUsb:
                EXPECT_EQ(findAll("USB?*", status), std::vector<std::string>{kUsbName});
                EXPECT_EQ(statusName(status), statusName(VI_SUCCESS));
                break;
            case Call::OpenAndQuery: {
                ViSession vi = VI_NULL;
                ASSERT_EQ(m_server->open(m_rm, kUsbName, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
                std::array<ViUInt8, 16> answer{};
                ViUInt32 got = 0;
                EXPECT_EQ(m_server->read(vi, answer.data(), answer.size(), &got), VI_SUCCESS);
                EXPECT_EQ(got, 7u);
                EXPECT_EQ(m_server->close(vi), VI_SUCCESS);
                break;
            }
            case Call::ParseEx: {
                ViUInt16 type = 0;
                ViUInt16 board = 0;
                std::array<ViChar, VI_FIND_BUFLEN> resourceClass{};
                std::array<ViChar, VI_FIND_BUFLEN> expanded{};
                EXPECT_EQ(m_server->parseRsrcEx(m_rm, "usb::0x1209::0x0001::FAST1", &type, &board,
                                                resourceClass.data(), expanded.data(), nullptr),
                          VI_SUCCESS);
                EXPECT_EQ(type, VI_INTF_USB);
                EXPECT_STREQ(expanded.data(), kUsbName) << "as the USB bus lists it";
                break;
            }
            case Call::SearchAnotherBus:
                // No transport serves GPIB: nobody is asked, the LAN bus least of all.
                EXPECT_TRUE(findAll("GPIB?*", status).empty());
                EXPECT_EQ(statusName(status), statusName(VI_ERROR_RSRC_NFOUND));
                break;
            }
        });
        EXPECT_TRUE(ended) << "waited for the hanging LAN bus";
    }
}

// viParseRsrcEx gives a name as its bus lists it from what the bus has at hand: a LAN name is
// parsed at once, never after a search of the LAN.
TEST_F(TransportRouting, ParsingALanNameNeverStartsItsSearch)
{
    const bool ended = endsWhileTheLanHangs([&] {
        ViUInt16 type = 0;
        ViUInt16 board = 0;
        std::array<ViChar, VI_FIND_BUFLEN> resourceClass{};
        std::array<ViChar, VI_FIND_BUFLEN> expanded{};
        EXPECT_EQ(m_server->parseRsrcEx(m_rm, "tcpip::slow.example", &type, &board,
                                        resourceClass.data(), expanded.data(), nullptr),
                  VI_SUCCESS);
        EXPECT_EQ(type, VI_INTF_TCPIP);
        EXPECT_STREQ(expanded.data(), kLanName);
    });
    EXPECT_TRUE(ended) << "searched the LAN to parse a name";
    const std::lock_guard<std::mutex> held(m_gate.mutex);
    EXPECT_EQ(m_gate.searching, 0);
}

TEST_F(TransportRouting, ABusFreedAtItsManagersCloseHoldsUpNoOtherCall)
{
    // Freeing a bus may take its time (a USB bus ends its libusb context there).
    ViSession closing = VI_NULL;
    ASSERT_EQ(m_server->openDefaultRM(&closing), VI_SUCCESS);
    m_gate.hangWhenFreed = true;
    m_hanging.push_back(
        std::async(std::launch::async, [this, closing] { m_server->close(closing); }));
    m_gate.waitFor(m_gate.freeing);
    const bool ended = endsWhileTheLanHangs([&] {
        ViStatus status = VI_SUCCESS;
        EXPECT_EQ(findAll("USB?*", status), std::vector<std::string>{kUsbName});
        ViSession another = VI_NULL;
        EXPECT_EQ(m_server->openDefaultRM(&another), VI_SUCCESS);
        m_gate.hangWhenFreed = false;
        EXPECT_EQ(m_server->close(another), VI_SUCCESS);
    });
    EXPECT_TRUE(ended) << "a call waited for another manager's bus to be freed";
}

TEST_F(TransportRouting, ASearchOfEveryBusAsksThemAtOnceAndListsThemInTheirOrder)
{
    ViStatus status = VI_SUCCESS;
    std::future<std::vector<std::string>> everything =
        std::async(std::launch::async, [&] { return findAll("?*", status); });
    {
        // USB is asked while the LAN search, first in order, still hangs.
        std::unique_lock<std::mutex> held(m_usb.mutex);
        EXPECT_TRUE(m_usb.changed.wait_for(held, kHangBound, [&] { return m_usb.searches > 0; }))
            << "the USB search waited for the LAN one";
    }
    EXPECT_EQ(everything.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a search of every bus ends when the last bus has answered";
    m_gate.release();
    EXPECT_EQ(everything.get(), (std::vector<std::string>{kLanName, kUsbName}));
    EXPECT_EQ(statusName(status), statusName(VI_SUCCESS));
}

TEST_F(TransportRouting, ANameGoesToTheTransportOfItsInterfaceWithTheOpenTimeOut)
{
    const struct {
        const char* name;
        ViUInt32 openTimeout;
        ViStatus opened;
        ViUInt16 type;                  // viParseRsrc
        std::chrono::milliseconds seen; // by the USB bus; -1: not asked
    } rows[] = {
        {kUsbName, 1234, VI_SUCCESS, VI_INTF_USB, std::chrono::milliseconds(1234)},
        {kUsbName, VI_TMO_INFINITE, VI_SUCCESS, VI_INTF_USB, kWaitForever},
        {"USB0::0x1209::0x0002::NONE::INSTR", 0, VI_ERROR_RSRC_NFOUND, VI_INTF_USB,
         std::chrono::milliseconds(0)},
        // Well-formed, of a bus no transport serves: parsed, never found, no bus asked.
        {"GPIB0::5::INSTR", 0, VI_ERROR_RSRC_NFOUND, VI_INTF_GPIB, std::chrono::milliseconds(-1)},
        {"VXI0::1::INSTR", 0, VI_ERROR_RSRC_NFOUND, VI_INTF_VXI, std::chrono::milliseconds(-1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_usb.openTimeout = std::chrono::milliseconds(-1);
        ViSession vi = 77;
        EXPECT_EQ(statusName(m_server->open(m_rm, row.name, VI_NO_LOCK, row.openTimeout, &vi)),
                  statusName(row.opened));
        EXPECT_EQ(m_usb.openTimeout, row.seen);
        if (vi != VI_NULL) {
            m_server->close(vi);
        }
        ViUInt16 type = 0;
        ViUInt16 board = 99;
        EXPECT_EQ(m_server->parseRsrc(m_rm, row.name, &type, &board), VI_SUCCESS);
        EXPECT_EQ(type, row.type);
        EXPECT_EQ(board, 0);
    }
    EXPECT_EQ(m_gate.opening, 0) << "no name here is the LAN bus's";
}

} // namespace
