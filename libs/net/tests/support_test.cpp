/*
 * Unit tests of the net support pieces: the display texts of DriverError, saturating_cast from
 * double to integers, the sender/receiver queue, the diagnostics sink with lazy formatting, and
 * stopping a BackgroundTask.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "brannox/net/diag.hpp"
#include "brannox/net/driver_error.hpp"
#include "brannox/net/queue.hpp"
#include "brannox/net/task.hpp"
#include "brannox/saturate.hpp"

using namespace std::chrono_literals;

TEST(DriverError, DisplayTexts) {
    using brannox::DriverError;
    // Each text is a fixed prefix, a colon and a space, then the detail; not_connected takes no
    // detail.
    EXPECT_EQ(DriverError::connection_failed("x").text(), "Connection failed: x");
    EXPECT_EQ(DriverError::timeout("x").text(), "Timeout: x");
    EXPECT_EQ(DriverError::read_failed("x").text(), "Read failed: x");
    EXPECT_EQ(DriverError::write_failed("x").text(), "Write failed: x");
    EXPECT_EQ(DriverError::not_connected().text(), "Not connected");
    EXPECT_EQ(DriverError::invalid_config("x").text(), "Invalid config: x");
    EXPECT_EQ(DriverError::protocol_error("x").text(), "Protocol error: x");
}

TEST(SaturatingCast, NanGivesZeroAndRangesSaturate) {
    using brannox::saturating_cast;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN has no nearest integer and maps to 0, while the infinities saturate to the type's
    // limits.
    EXPECT_EQ(saturating_cast<std::int32_t>(nan), 0);
    EXPECT_EQ(saturating_cast<std::int32_t>(inf), 2147483647);
    EXPECT_EQ(saturating_cast<std::int32_t>(-inf), -2147483647 - 1);
    EXPECT_EQ(saturating_cast<std::int32_t>(1e10), 2147483647);
    // Fractions are cut toward zero before the range check, so 2147483647.9 gives the maximum
    // without overflowing, and -3.7 gives -3 rather than -4.
    EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.9), 2147483647);
    EXPECT_EQ(saturating_cast<std::int32_t>(-3.7), -3);
    EXPECT_EQ(saturating_cast<std::int16_t>(-40000.0), -32768);
    // Below the range of an unsigned type the result is 0, and above it the maximum: 70000.0 gives
    // 65535.
    EXPECT_EQ(saturating_cast<std::uint16_t>(-5.0), 0);
    EXPECT_EQ(saturating_cast<std::uint16_t>(70000.0), 65535);
    EXPECT_EQ(saturating_cast<std::uint16_t>(12.9), 12);
    EXPECT_EQ(saturating_cast<std::int64_t>(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint64_t>(-1.0), 0u);
}

TEST(Queue, DeliversInOrderAndDropsAfterReceiverIsGone) {
    // make_queue returns a sender and a receiver, and a copy of the sender feeds the same queue,
    // so 1 and then 2 arrive in send order.
    auto [tx, rx] = brannox::net::make_queue<int>();
    EXPECT_TRUE(tx.send(1));
    auto tx2 = tx;
    EXPECT_TRUE(tx2.send(2));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.recv_for(10ms), 2);
    // recv_for waits up to 10 ms and gives nullopt on an empty queue, whereas try_recv does not
    // wait.
    EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
    rx.close();
    // Once the receiver is closed, send reports failure with false.
    EXPECT_FALSE(tx.send(3));
}

TEST(Diagnostics, NothingIsFormattedWithoutSinkAndSinkSeesLevelAndTarget) {
    bool built = false;
    // With no sink installed, the message lambda is never called, so no formatting cost is paid.
    brannox::diag::emit_lazy(brannox::diag::Level::Info, "t", [&] {
        built = true;
        return std::string("m");
    });
    EXPECT_FALSE(built);
    std::vector<std::string> seen;
    brannox::diag::set_sink([&](const brannox::diag::Event& e) {
        seen.push_back(std::string(brannox::diag::level_name(e.level)) + " " +
                       std::string(e.target) + " " + e.message);
    });
    brannox::diag::emit(brannox::diag::Level::Warn, "brannox::modbus::client", "hello");
    // The sink is process-wide state; resetting it with an empty function keeps "after" unseen and
    // leaves later tests unaffected.
    brannox::diag::set_sink({});
    brannox::diag::emit(brannox::diag::Level::Warn, "x", "after");
    // level_name gives "WARN" for Level::Warn; the event text is the level, then the target, then
    // the message, separated by spaces.
    EXPECT_EQ(seen, std::vector<std::string>{"WARN brannox::modbus::client hello"});
}

TEST(BackgroundTask, StopEndsAWaitingBodyAtOnce) {
    std::atomic<int> ticks{0};
    auto t0 = std::chrono::steady_clock::now();
    {
        // sleep_for returns false once a stop is requested, which ends the loop; a tick is counted
        // only after a full 10 s sleep.
        brannox::net::BackgroundTask task([&](std::stop_token st) {
            while (brannox::net::sleep_for(st, 10s)) ++ticks;
        });
        EXPECT_TRUE(task.running());
        task.stop();
        EXPECT_FALSE(task.running());
    }
    // Under 2 s, with no tick counted, shows that stop cut the 10 s sleep short instead of waiting
    // for it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(ticks, 0);
}
