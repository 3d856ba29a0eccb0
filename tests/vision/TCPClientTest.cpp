/*
 * Runs TCPClient against a LoopbackServer on the local machine. The tests cover connecting,
 * logging of failed connects, resolves and sends, reading bytes, lines and the end of the stream,
 * and moving the open socket between objects. Log output is checked through LogCapture, and
 * asynchronous effects are awaited with WaitFor or the server's wait helpers.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "LoopbackServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vision/FakeCameras.h"
#include "vision/TCPClient.h"

using VisionTest::LoopbackServer;
using VisionTest::WaitFor;

static_assert(!std::is_copy_constructible<TCPClient>::value && !std::is_copy_assignable<TCPClient>::value,
              "a copy would close the socket under the other object");

TEST(TCPClient, ConnectsByAddressAndByName) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        LoopbackServer server;
        TCPClient client;
        ASSERT_TRUE(client.Setup(host, server.Port())) << host;
        ASSERT_TRUE(server.WaitForConnections(1)) << host;
        ASSERT_TRUE(client.Send("hello"));
        EXPECT_TRUE(server.WaitForReceived("hello")) << host;
        client.Close();
        // A second Close on an already closed client must be harmless.
        client.Close();
        EXPECT_FALSE(client.IsOpen());
    }
}

TEST(TCPClient, FailuresAreLoggedAndReported) {
    TestSupport::LogCapture log;
    TCPClient client;
    // Holds a port that refuses connections, so the connect attempt fails.
    const TestSupport::HeldPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    EXPECT_FALSE(client.Setup("127.0.0.1", refusing.Port()));
    EXPECT_TRUE(log.HasErrorContaining("TCPClient: Connect failed: "));
    client.Close();
    // The .invalid top-level domain never resolves, which makes the resolve path fail reliably.
    EXPECT_FALSE(client.Setup("no-such-host.invalid", 80));
    EXPECT_TRUE(log.HasErrorContaining("TCPClient: Failed to resolve hostname "));
    // Nothing open: polls report nothing, a send fails with a log line.
    client.Close();
    // A zero timeout makes the poll return at once.
    const timeval none{0, 0};
    EXPECT_FALSE(client.DataAvailable(&none));
    EXPECT_FALSE(client.Send("x"));
    EXPECT_TRUE(log.HasErrorContaining("TCPClient: Send failed: "));
}

TEST(TCPClient, ReadsBytesLinesAndTheEndOfTheStream) {
    LoopbackServer server;
    TCPClient client;
    ASSERT_TRUE(client.Setup("127.0.0.1", server.Port()));
    ASSERT_TRUE(server.WaitForConnections(1));
    // Waits until the server side is up so that the empty polls below test absence of data, not a
    // pending connection.
    ASSERT_TRUE(WaitFor([&] { return server.IsConnected(); }));

    const timeval zero{0, 0};
    const timeval shortWait{0, 50000};
    EXPECT_FALSE(client.DataAvailable(&zero));
    EXPECT_FALSE(client.DataAvailable(&shortWait));

    ASSERT_TRUE(server.Send("abc\n"));
    // The newline is kept in the returned line.
    EXPECT_EQ(client.ReadLine(), "abc\n");

    ASSERT_TRUE(server.Send(std::string("ab\0cd", 5)));
    ASSERT_TRUE(WaitFor([&] { return client.DataAvailable(&zero); }));
    // Everything up to the first zero byte.
    EXPECT_EQ(client.Receive(5), "ab");

    ASSERT_TRUE(server.Send("xyz"));
    char buffer[16];
    ASSERT_TRUE(WaitFor([&] { return client.DataAvailable(&zero); }));
    // ReadBytes returns the number of bytes read, which is less than the buffer size.
    EXPECT_EQ(client.ReadBytes(buffer, sizeof(buffer)), 3);

    TestSupport::LogCapture log;
    ASSERT_TRUE(server.Send("tail"));
    server.Disconnect();
    // A line cut by the end of the stream comes back as it is.
    EXPECT_EQ(client.ReadLine(), "tail");
    // After the peer closes, the socket polls readable and a read returns 0, and neither counts as
    // an error in the log.
    EXPECT_TRUE(client.DataAvailable(&zero));
    EXPECT_EQ(client.ReadBytes(buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(TCPClient, ASendToAClosedPeerIsLoggedAndTheProcessLives) {
    TestSupport::LogCapture log;
    LoopbackServer server;
    TCPClient client;
    ASSERT_TRUE(client.Setup("127.0.0.1", server.Port()));
    ASSERT_TRUE(WaitFor([&] { return server.IsConnected(); }));
    server.Disconnect();
    // The first send may still be accepted; a later one meets the reset connection.
    const std::string block(65536, 'x');
    // A 64 KiB block is sent repeatedly until one send fails, since the first sends may still be
    // buffered locally.
    EXPECT_TRUE(WaitFor([&] { return !client.Send(block); }));
    EXPECT_TRUE(log.HasErrorContaining("TCPClient: Send failed: "));
}

TEST(TCPClient, MovingHandsTheSocketOver) {
    LoopbackServer server;
    TCPClient first;
    ASSERT_TRUE(first.Setup("127.0.0.1", server.Port()));
    TCPClient second;
    // Move assignment leaves the source closed, so only one object owns the socket.
    second = std::move(first);
    EXPECT_FALSE(first.IsOpen());
    ASSERT_TRUE(second.IsOpen());
    EXPECT_TRUE(second.Send("moved"));
    EXPECT_TRUE(server.WaitForReceived("moved"));
}
