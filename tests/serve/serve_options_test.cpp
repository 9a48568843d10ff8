// benchtalk-serve's options: the configuration file, the command line over it, and every value
// checked before the server runs with it.
#include "serve_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>

namespace {

using serve::ServeOptions;
using testing::HasSubstr;

class ServeOptionsTest : public testing::Test {
  protected:
    void SetUp() override
    {
        char path[] = "/tmp/benchtalk-serve-conf-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::close(fd);
        m_config = path;
    }
    void TearDown() override { ::unlink(m_config.c_str()); }

    // Each call overwrites the file, so one test can parse several texts in turn. The file is
    // closed before the parser opens it.
    std::optional<ServeOptions> parse(const std::string& file, std::vector<std::string> arguments,
                                      std::string& error)
    {
        std::ofstream(m_config) << file;
        // The option goes in front so that a row ending in a bare "--listen" really has nothing
        // after it to be taken as the value.
        arguments.insert(arguments.begin(), {"--config", m_config});
        return serve::parseServeOptions(arguments, error);
    }

    std::string m_config;
};

// Builds an IPv4 peer as the filter would get it from a connection. The port stays 0, and
// addresses with a colon cannot be tested this way.
bool allows(const serve::ClientFilter& filter, const char* address)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, address, &peer.sin_addr);
    return filter.allows(reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

std::vector<std::string> hosts(const ServeOptions& options)
{
    std::vector<std::string> listed;
    for (const serve::ListenAddress& address : options.settings.listen) {
        listed.push_back(address.host);
    }
    return listed;
}

TEST_F(ServeOptionsTest, DefaultsServeThisMachineOnly)
{
    std::string error;
    // The empty file is still named with --config, so the values checked are the built-in ones.
    const auto options = parse("", {}, error);
    ASSERT_TRUE(options.has_value()) << error;
    EXPECT_THAT(hosts(*options), testing::ElementsAre("127.0.0.1", "::1"));
    EXPECT_TRUE(allows(options->settings.clients, "127.0.0.1"));
    EXPECT_FALSE(allows(options->settings.clients, "192.168.1.2"));
    EXPECT_EQ(options->settings.hislipPort, 4880);
    EXPECT_EQ(options->settings.portmapperPort, 111);
    EXPECT_EQ(options->devicesFile, "/var/lib/benchtalk-serve/devices");
    EXPECT_TRUE(options->library.empty());
    EXPECT_TRUE(options->announce);
}

TEST_F(ServeOptionsTest, TheCommandLineOverridesTheFileAndReplacesItsLists)
{
    // The text mixes the accepted spellings: a comment, an indented line, "=" with and without
    // spaces, a repeated key that extends its list, and a switch without a value.
    const std::string file = "# the bench\n"
                             "listen = 192.168.10.5\n"
                             "  listen=::\n"
                             "allow = 192.168.10.0/24\n"
                             "hislip-port = 4881\n"
                             "portmapper-port = 1111\n"
                             "max-message-size = 64K\n"
                             "client-timeout = 3s\n"
                             "devices-file = /srv/devices\n"
                             "library = /opt/visa/libvisa.so\n"
                             "no-mdns\n";
    std::string error;
    const auto fromFile = parse(file, {}, error);
    ASSERT_TRUE(fromFile.has_value()) << error;
    EXPECT_THAT(hosts(*fromFile), testing::ElementsAre("192.168.10.5", "::"));
    EXPECT_TRUE(allows(fromFile->settings.clients, "192.168.10.9"));
    EXPECT_FALSE(allows(fromFile->settings.clients, "127.0.0.1"));
    EXPECT_EQ(fromFile->settings.hislipPort, 4881);
    EXPECT_EQ(fromFile->settings.portmapperPort, 1111);
    EXPECT_EQ(fromFile->settings.maxMessageBytes, 64u * 1024);
    EXPECT_EQ(fromFile->settings.clientTimeout, std::chrono::seconds(3));
    EXPECT_EQ(fromFile->devicesFile, "/srv/devices");
    EXPECT_EQ(fromFile->library, "/opt/visa/libvisa.so");
    EXPECT_FALSE(fromFile->announce);

    // The added "no-mdns = no" undoes the bare switch earlier in the file, and --no-mdns on the
    // command line turns it on again. Values are given both as the next argument and after "=".
    const auto overridden =
        parse(file + "no-mdns = no\n",
              {"--listen", "10.0.0.1", "--allow=10.0.0.0/8", "--allow", "10.1.0.0/16",
               "--hislip-port", "0", "--client-timeout=2500ms", "--max-message-size", "2M",
               "--library", "/tmp/lib.so", "--no-mdns"},
              error);
    ASSERT_TRUE(overridden.has_value()) << error;
    EXPECT_THAT(hosts(*overridden), testing::ElementsAre("10.0.0.1"));
    EXPECT_TRUE(allows(overridden->settings.clients, "10.200.0.1"));
    EXPECT_FALSE(allows(overridden->settings.clients, "192.168.10.9")) << "the file's list gone";
    EXPECT_EQ(overridden->settings.hislipPort, 0);
    // Not given on the command line, so the file's value stays: replacement works option by
    // option.
    EXPECT_EQ(overridden->settings.portmapperPort, 1111);
    EXPECT_EQ(overridden->settings.clientTimeout, std::chrono::milliseconds(2500));
    // 2M is counted in powers of two, 2 x 1024 x 1024 = 2097152 bytes, as 64K above is 65536.
    EXPECT_EQ(overridden->settings.maxMessageBytes, 2u << 20);
    EXPECT_EQ(overridden->library, "/tmp/lib.so");
    EXPECT_FALSE(overridden->announce);
}

TEST_F(ServeOptionsTest, RefusesWhatItCannotServeWithNamingTheCulprit)
{
    struct Case {
        std::string file;
        std::vector<std::string> arguments;
        std::string said;
    };
    const Case cases[] = {
        {"", {"--listen", "bench.local"}, "--listen: \"bench.local\""},
        {"", {"--listen"}, "--listen needs a value"},
        {"", {"--listen="}, "--listen: needs a value"},
        {"", {"--allow", "10.0.0.0/40"}, "10.0.0.0/40"},
        {"", {"--hislip-port", "65536"}, "--hislip-port"},
        {"", {"--portmapper-port", "-1"}, "--portmapper-port"},
        {"", {"--max-message-size", "2G"}, "--max-message-size"},
        {"", {"--max-message-size", "100"}, "--max-message-size"},
        {"", {"--max-message-size", "18446744073709551616"}, "--max-message-size"},
        {"", {"--client-timeout", "5m"}, "--client-timeout"},
        {"", {"--client-timeout", "10"}, "--client-timeout"},
        {"", {"--client-timeout", "2d"}, "--client-timeout"},
        {"", {"--frobnicate"}, "--frobnicate: no such option"},
        {"", {"serve"}, "not an option: serve"},
        {"", {"--no-mdns=maybe"}, "--no-mdns"},
        {"\nlisten = 1.2.3.4.5\n", {}, "line 2"},
        {"frobnicate = 1\n", {}, "line 1: no such option"},
        {"config = /etc/other\n", {}, "belongs on the command line"},
        {"hislip-port\n", {}, "line 1: needs a value"},
    };
    for (const Case& row : cases) {
        std::string error;
        // Each row has its fault either in the file or in the arguments, not both, so the message
        // can come from one culprit alone.
        EXPECT_FALSE(parse(row.file, row.arguments, error).has_value())
            << testing::PrintToString(row.arguments);
        EXPECT_THAT(error, HasSubstr(row.said)) << testing::PrintToString(row.arguments);
    }
    std::string error;
    // Calls the parser directly, because the helper would put its own, existing file in front.
    EXPECT_FALSE(serve::parseServeOptions({"--config", "/nonexistent/serve.conf"}, error));
    EXPECT_THAT(error, HasSubstr("/nonexistent/serve.conf"));
}

} // namespace
