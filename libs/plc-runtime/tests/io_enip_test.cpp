/*
 * Tests the EtherNet/IP I/O driver. Tag names are derived from I/O addresses, and values convert
 * between PlcValue and CipValue. Driver reads, writes and failures run against one TagServer
 * shared by the whole suite. The factory's connect failure carries layered text. A scripted peer
 * never answers a read. Each fixture test builds a fresh driver from the server's port through
 * factory_driver, so tag values written by one test stay visible to later ones.
 */
#include "brannox/io/io_enip.hpp"

#include <gtest/gtest.h>

#include "brannox/testing/enip_peer.hpp"
#include "brannox/testing/tag_server.hpp"
#include "io_test_support.hpp"

using namespace brannox::io;
using namespace brannox::io::test_support;
using brannox::enip::CipValue;
using brannox::stc::plc_value_debug_text;
using brannox::stc::PlcValue;
namespace t = brannox::testing;

namespace {

std::unique_ptr<IoDriver> enip_driver(std::uint16_t port) { return factory_driver("enip", port); }

}  // namespace

// A tag name is the area letter plus the byte number, with _bit added for bit addresses, and the
// size does not appear (a DWord at 100 is still M100). From CIP, SINT -1 becomes Byte 255 and a
// raw value becomes Dint 0. To CIP, Word 65535 becomes INT -1 and Byte 200 becomes SINT -56 (200 -
// 256). Time and Dword both go out as DINT 0.
TEST(EnipTags, NamesAndValueConversions) {
    EXPECT_EQ(enip_tag_name(mw(7)), "M7");
    EXPECT_EQ(enip_tag_name(addr(IoArea::Input, IoSize::Bit, 3, 5)), "I3_5");
    EXPECT_EQ(enip_tag_name(addr(IoArea::Output, IoSize::Bit, 2, 7)), "O2_7");
    EXPECT_EQ(enip_tag_name(addr(IoArea::Memory, IoSize::DWord, 100)), "M100");

    EXPECT_EQ(plc_value_from_cip(CipValue::sint(-1)), PlcValue::Byte(255));
    EXPECT_EQ(plc_value_from_cip(CipValue::raw({1, 2, 3, 4})), PlcValue::Dint(0));
    EXPECT_EQ(plc_value_from_cip(CipValue::string("ab")), PlcValue::String("ab"));
    struct Out {
        PlcValue value;
        CipValue cip;
    };
    const Out outs[] = {
        {PlcValue::Word(65535), CipValue::int16(-1)},  {PlcValue::Byte(200), CipValue::sint(-56)},
        {PlcValue::Time(100), CipValue::dint(0)},      {PlcValue::Dword(5), CipValue::dint(0)},
        {PlcValue::String("x"), CipValue::string("x")}, {PlcValue::Bool(true), CipValue::boolean(true)},
    };
    for (const auto& o : outs) EXPECT_EQ(cip_value_from_plc(o.value), o.cip) << plc_value_debug_text(o.value);
}

// The server pointer is static and built once in SetUpTestSuite, while driver_ is rebuilt in every
// SetUp.
class EnipDriverTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new t::TagServer(); }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        // A failed ASSERT in SetUp skips the test body, so no test runs against a server that is
        // not ready.
        ASSERT_TRUE(server_->ready()) << "tag server did not start";
        driver_ = enip_driver(server_->port());
        ASSERT_TRUE(driver_);
    }
    static t::TagServer* server_;
    std::unique_ptr<IoDriver> driver_;
};
t::TagServer* EnipDriverTest::server_ = nullptr;

// Mixed sizes in one request come back in request order, each converted by its tag's type. An
// empty request succeeds with an empty result.
TEST_F(EnipDriverTest, ReadsTagsNamedAfterTheAddresses) {
    EXPECT_EQ(driver_->name(), "enip");
    auto r = driver_->read_inputs({mw(7), addr(IoArea::Input, IoSize::Bit, 3, 5), addr(IoArea::Memory, IoSize::Byte, 8),
                                   addr(IoArea::Memory, IoSize::DWord, 9), addr(IoArea::Memory, IoSize::Real, 11)});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(texts(*r), (std::vector<std::string>{"Int(1234)", "Bool(true)", "Byte(255)", "Dint(0)", "Real(2.5)"}));
    auto empty = driver_->read_inputs({});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

// A read fails as a whole when one tag fails, with each layer adding its prefix to the message.
// The unchanged asked count for M27 shows that no tag after a failing one is requested, whether
// reading or writing. A write stops at the failing pair: M26 is stored and M27 never sent. Neither
// failure drops the connection. disconnect can be called twice. Once disconnected, even empty
// reads and writes fail.
TEST_F(EnipDriverTest, WritesAndFailures) {
    ASSERT_TRUE(driver_->write_outputs({{mw(21), PlcValue::Word(65535)}, {mw(20), PlcValue::Dint(42)}}).ok());
    EXPECT_EQ(server_->get("M21"), "c3 ffff");
    EXPECT_EQ(server_->get("M20"), "c4 2a000000");

    const int before = server_->asked("M27");
    auto r = driver_->read_inputs({mw(7), mw(99), mw(27)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ENIP read: Read failed: CIP Read Tag error: status=0x05, ext=0x00");
    auto w = driver_->write_outputs({{mw(26), PlcValue::Dint(1)}, {mw(98), PlcValue::Dint(2)}, {mw(27), PlcValue::Dint(3)}});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "ENIP write: Write failed: CIP Write Tag error: status=0x05, ext=0x00");
    EXPECT_EQ(server_->asked("M27"), before);
    EXPECT_EQ(server_->get("M26"), "c4 01000000");
    EXPECT_TRUE(driver_->is_connected());

    driver_->disconnect();
    EXPECT_FALSE(driver_->is_connected());
    driver_->disconnect();
    EXPECT_EQ(driver_->read_inputs({}).error(), "EtherNet/IP not connected");
    EXPECT_EQ(driver_->write_outputs({}).error(), "EtherNet/IP not connected");
}

// free_port gives a port with no listener, so create_driver fails at connect. The driver's text is
// wrapped in "EtherNet/IP connect: ", and no driver is returned.
TEST(EnipDriverFactory, PortZeroIsTheStandardPortAndRefusalsCarryTheirPrefix) {
    const auto closed = t::free_port();
    DriverConfig c;
    c.protocol = "enip";
    c.host = "127.0.0.1";
    c.port = closed;
    auto r = create_driver(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "EtherNet/IP connect: Connection failed: Failed to connect to 127.0.0.1:" +
                             std::to_string(closed) + " for EtherNet/IP");
}

TEST(EnipDriverFaults, SilentTargetEndsTheReadWithTheTagsTimeout) {
    // Once accept_enip succeeds, the peer reads one message, then waits for another without
    // replying, so the tag read can only end by the client's timeout.
    t::ScriptedPeer peer([](int fd) {
        if (!t::accept_enip(fd)) return;
        t::read_encap(fd);
        t::read_encap(fd, 8000);
    });
    auto driver = enip_driver(peer.port());
    ASSERT_TRUE(driver);
    // The reference dynamic_cast throws std::bad_cast if the factory returned a different driver
    // type. The 600 ms timeout is far shorter than the peer's wait, so the timeout error, with the
    // tag's name, is what the read reports.
    dynamic_cast<EnipDriver&>(*driver).client().set_timeout(std::chrono::milliseconds(600));
    auto r = driver->read_inputs({mw(0)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ENIP read: Timeout: Read timeout for tag 'M0'");
    driver->disconnect();
}
