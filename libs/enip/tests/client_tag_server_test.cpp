// The EtherNet/IP client against the scripted tag server, cross-checked with st-ethernet-ip, an
// independent client: both read the same values, and each sees what the other wrote.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "brannox/enip/client.hpp"
#include "brannox/net/diag.hpp"
#include "brannox/testing/tag_server.hpp"

using namespace brannox::enip;
namespace t = brannox::testing;

namespace {

// Every request in these tests is built this way, so the cases differ only by tag name.
EnipTagRequest tag(std::string name) { return {std::move(name), std::nullopt, 1}; }

class EnipTagServerTest : public ::testing::Test {
  protected:
    // One server serves the whole suite, so tag values and ask counts carry over from test to
    // test.
    static void SetUpTestSuite() { server_ = new t::TagServer(); }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        // A failed assertion here ends the test before its body runs, so no test talks to a server
        // that never started.
        ASSERT_TRUE(server_->ready()) << "tag server did not start";
        auto r = client_.connect("127.0.0.1", server_->port());
        ASSERT_TRUE(r.ok()) << r.error().text();
    }
    // Each test gets a fresh session, opened in SetUp and closed here.
    void TearDown() override { client_.disconnect(); }

    static t::TagServer* server_;
    EnipClient client_;
};
t::TagServer* EnipTagServerTest::server_ = nullptr;

}  // namespace

TEST_F(EnipTagServerTest, ReadsTypedTagsAsTheIndependentClientDoes) {
    const EnipTagRequest tags[] = {tag("M7"), tag("I3_5"), tag("M8"), tag("M10"), tag("M11"),
                                   tag("M12"), tag("M9"), tag("M13")};
    // All eight tags go in one read call, and the values come back in request order.
    auto r = client_.read(tags);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> ours;
    for (const auto& v : *r) ours.push_back(debug_text(v));
    EXPECT_EQ(ours, (std::vector<std::string>{"Int(1234)", "Bool(true)", "Sint(-1)", "Dint(42)",
                                              "Real(2.500000)", "String(\"hello\")",
                                              "Raw(00 00 00 00 00 01 00 00)", "Raw(EF BE AD DE)"}));
    // Only the five typed tags are checked with st-ethernet-ip; it gets its own connection on the
    // same port.
    EXPECT_EQ(t::st_ethernet_ip(server_->port(), {"read:M7", "read:I3_5", "read:M8", "read:M10", "read:M11"}),
              (std::vector<std::string>{"M7=1234", "I3_5=true", "M8=-1", "M10=42", "M11=2.5"}));
}

TEST_F(EnipTagServerTest, WritesLandAndTheIndependentClientReadsThem) {
    struct Case {
        const char* name;
        CipValue value;
        const char* stored;
        const char* independent;
    };
    // The stored form is the type code, then the data as little-endian hex: -70000 is 0xFFFEEE90,
    // stored as 90eefeff, and -0.5f is 0xBF000000, stored as 000000bf.
    const Case cases[] = {
        {"M20", CipValue::dint(-70000), "c4 90eefeff", "M20=-70000"},
        {"M21", CipValue::int16(-1), "c3 ffff", "M21=-1"},
        {"M22", CipValue::real(-0.5f), "ca 000000bf", "M22=-0.5"},
        {"M23", CipValue::boolean(true), "c1 ff", "M23=true"},
        {"M24", CipValue::sint(-3), "c2 fd", "M24=-3"},
    };
    for (const auto& c : cases) {
        auto w = client_.write(tag(c.name), c.value);
        ASSERT_TRUE(w.ok()) << c.name << ": " << w.error().text();
        EXPECT_EQ(server_->get(c.name), c.stored) << c.name;
        // The independent client reads each tag right after our write, before the next case
        // writes.
        EXPECT_EQ(t::st_ethernet_ip(server_->port(), {std::string("read:") + c.name}),
                  std::vector<std::string>{c.independent});
    }
    auto s = client_.write(tag("M25"), CipValue::string("hi"));
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The first 15 characters hold the type code, a 4-byte little-endian length of 2 and the bytes
    // of "hi"; anything after them is not compared.
    EXPECT_EQ(server_->get("M25").substr(0, 15), "d0 020000006869");
    // And the other way round: what st-ethernet-ip writes, our client reads.
    EXPECT_EQ(t::st_ethernet_ip(server_->port(), {"write:M26:123456"}), std::vector<std::string>{"M26 written"});
    const EnipTagRequest m26[] = {tag("M26")};
    auto back = client_.read(m26);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(debug_text(back->front()), "Dint(123456)");
}

TEST_F(EnipTagServerTest, MissingTagOrWrongTypeFailsAndLaterTagsAreNotAsked) {
    const EnipTagRequest tags[] = {tag("M7"), tag("NoSuchTag"), tag("M27")};
    // The ask count carries over from other tests on the shared server, so it is compared with its
    // value before the read rather than with zero.
    const int before = server_->asked("M27");
    auto r = client_.read(tags);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Read failed: CIP Read Tag error: status=0x05, ext=0x00");
    // The read stops at the failing tag, so the server was never asked for M27.
    EXPECT_EQ(server_->asked("M27"), before);
    // M21 is stored as an INT (type code c3 above), so writing a DINT to it is refused.
    auto w = client_.write(tag("M21"), CipValue::dint(5));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), "Write failed: CIP Write Tag error: status=0xFF, ext=0x01");
    // A CIP error reply leaves the session open.
    EXPECT_TRUE(client_.connected());
}

// Records the replies of the tag server as seeds for the fuzz target's corpus; run by hand with
// BRANNOX_RECORD_ENIP_CORPUS=1.
TEST_F(EnipTagServerTest, RecordCorpus) {
    if (!std::getenv("BRANNOX_RECORD_ENIP_CORPUS")) GTEST_SKIP() << "recording not asked for";
    std::vector<std::string> replies;
    // The sink keeps the diagnostic messages that start with "reply " and strips that 6-character
    // prefix.
    auto previous = brannox::diag::set_sink([&](const brannox::diag::Event& e) {
        if (e.message.rfind("reply ", 0) == 0) replies.push_back(e.message.substr(6));
    });
    const EnipTagRequest tags[] = {tag("M7"), tag("M11"), tag("M12"), tag("M9"), tag("Nope")};
    // One tag per read, so each reply is its own seed; a missing tag and an INT write to the DINT
    // M20 add error replies to the corpus.
    for (const auto& one : tags) (void)client_.read(std::span(&one, 1));
    (void)client_.write(tag("M20"), CipValue::dint(1));
    (void)client_.write(tag("M20"), CipValue::int16(1));
    // The old sink is put back before `replies` goes out of scope, because the lambda holds it by
    // reference.
    brannox::diag::set_sink(previous);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        std::ofstream out(std::filesystem::path(BRANNOX_FUZZ_CORPUS) / ("tag-server-" + std::to_string(i)),
                          std::ios::binary);
        // Each pair of hex digits becomes one byte, so "c4fd" is written as 0xC4 0xFD; a trailing
        // odd digit is dropped.
        for (std::size_t k = 0; k + 1 < replies[i].size(); k += 2)
            out.put(static_cast<char>(std::stoi(replies[i].substr(k, 2), nullptr, 16)));
    }
}
