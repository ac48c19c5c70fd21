/*
 * Tests the library by round trips, and by changing one thing at a time and expecting the matching
 * error. When a minisign binary is on the path, it also exchanges keys and signature files with it
 * in a temporary directory. The helpers read and write whole files in binary mode and run shell
 * commands with their output discarded, taking exit status 0 as success.
 */
#include "brannox/minisign.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ms = brannox::minisign;
namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the X's in place and creates a fresh directory; the destructor removes it and
// everything in it when the test ends.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "minisign-test-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// minisign -v succeeds only when the tool is installed; otherwise the interoperation test is
// skipped.
bool have_minisign() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

}  // namespace

TEST(Minisign, SignsAndVerifiesBothKindsAndRefusesEveryAlteration) {
    const auto kp = ms::generate_key_pair();
    const auto other = ms::generate_key_pair();
    const std::string data = "release bytes\n";
    // Every check below runs once for each signature kind.
    for (auto kind : {ms::SignatureKind::Plain, ms::SignatureKind::Prehashed}) {
        const std::string sig = ms::sign(kp.secret_key, data, "timestamp:1\tfile:x", kind);
        EXPECT_TRUE(ms::verify(kp.public_key, sig, data).ok());

        auto bad = ms::verify(kp.public_key, sig, data + "x");
        ASSERT_FALSE(bad.ok());
        // Changing the data leaves the format and key id intact, so the data signature is the
        // first check to fail.
        EXPECT_EQ(bad.error(), "signature verification failed");

        auto wrong_key = ms::verify(other.public_key, sig, data);
        ASSERT_FALSE(wrong_key.ok());
        EXPECT_NE(wrong_key.error().find("signed with another key"), std::string::npos);

        // Same key id, other key: the signature itself fails.
        ms::PublicKey impostor = other.public_key;
        impostor.key_id = kp.public_key.key_id;
        EXPECT_FALSE(ms::verify(impostor, sig, data).ok());

        std::string forged = sig;
        // Replacing the 11 characters of timestamp:1 keeps the data signature valid, so only the
        // global signature can fail.
        forged.replace(forged.find("timestamp:1"), 11, "timestamp:2");
        auto comment = ms::verify(kp.public_key, forged, data);
        ASSERT_FALSE(comment.ok());
        EXPECT_EQ(comment.error(), "trusted comment signature verification failed");

        // Empty text, a file cut in half and a four-line file whose signature line is not base64
        // must each be refused.
        for (std::string broken : {std::string(), sig.substr(0, sig.size() / 2),
                                   std::string("untrusted comment: x\n!!!\ntrusted comment: \nAA\n")})
            EXPECT_FALSE(ms::verify(kp.public_key, broken, data).ok()) << broken;
    }
}

TEST(Minisign, KeyFilesRoundTripAndTheSettingIsTheBase64OfTheFile) {
    const auto kp = ms::generate_key_pair();
    const std::string pub = ms::public_key_file(kp.public_key);
    EXPECT_TRUE(pub.starts_with("untrusted comment: minisign public key " +
                                ms::key_id_text(kp.public_key.key_id) + "\n"));
    auto back = ms::parse_public_key_file(pub);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->key, kp.public_key.key);
    EXPECT_EQ(back->key_id, kp.public_key.key_id);

    const std::string setting = ms::public_key_setting(kp.public_key);
    // 152 characters: the base64 of the 113-byte public key file.
    EXPECT_EQ(setting.size(), 152u);
    auto from_setting = ms::parse_public_key_setting(setting);
    ASSERT_TRUE(from_setting.ok());
    EXPECT_EQ(from_setting->key, kp.public_key.key);
    EXPECT_FALSE(ms::parse_public_key_setting("not base64!").ok());

    auto sk = ms::parse_secret_key_file(ms::secret_key_file(kp.secret_key));
    ASSERT_TRUE(sk.ok()) << sk.error();
    EXPECT_EQ(sk->key, kp.secret_key.key);

    std::string tampered = ms::secret_key_file(kp.secret_key);
    auto line = tampered.find('\n') + 1;
    // Base64 character 80 encodes bits 480 to 485 of the record, which fall in byte 60, part of
    // the key id at bytes 54 to 61, so the stored checksum no longer matches.
    tampered[line + 80] = tampered[line + 80] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(ms::parse_secret_key_file(tampered).ok());
}

// minisign itself is the peer: its keys and signatures are ours, and ours are its.
TEST(Minisign, InteroperatesWithMinisign) {
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
    TempDir dir;
    const auto d = dir.path;
    write(d / "payload", std::string(100000, 'p'));

    // -W writes the secret key without a password, the only kind parse_secret_key_file reads.
    ASSERT_EQ(run("minisign -G -W -p " + (d / "their.pub").string() + " -s " +
                  (d / "their.key").string()),
              0);
    auto their_pub = ms::parse_public_key_file(read(d / "their.pub"));
    auto their_key = ms::parse_secret_key_file(read(d / "their.key"));
    ASSERT_TRUE(their_pub.ok()) << their_pub.error();
    ASSERT_TRUE(their_key.ok()) << their_key.error();
    // One pass uses the tool's default and one adds -l, so both of its signing modes are checked
    // against verify.
    for (const char* legacy : {"", " -l"}) {
        ASSERT_EQ(run("minisign -S" + std::string(legacy) + " -s " + (d / "their.key").string() +
                      " -m " + (d / "payload").string()),
                  0);
        // The tool writes its signature next to the signed file as payload.minisig, replacing it
        // on each pass.
        auto ok = ms::verify(*their_pub, read(d / "payload.minisig"), read(d / "payload"));
        EXPECT_TRUE(ok.ok()) << legacy << ": " << ok.error();
    }

    const auto kp = ms::generate_key_pair();
    write(d / "our.pub", ms::public_key_file(kp.public_key));
    write(d / "our.key", ms::secret_key_file(kp.secret_key));
    // The tool checks our public key file against our signature of each kind; exit status 0 means
    // it accepted the signature.
    for (auto kind : {ms::SignatureKind::Prehashed, ms::SignatureKind::Plain}) {
        write(d / "our.minisig", ms::sign(kp.secret_key, read(d / "payload"), "file:payload", kind));
        EXPECT_EQ(run("minisign -V -p " + (d / "our.pub").string() + " -m " +
                      (d / "payload").string() + " -x " + (d / "our.minisig").string()),
                  0);
    }
    // minisign signs with the secret key file that we wrote.
    ASSERT_EQ(run("minisign -S -s " + (d / "our.key").string() + " -m " + (d / "payload").string()),
              0);
    // The tool's signature made with our secret key file verifies against our public key, so the
    // key id and key bytes are stored where the tool reads them.
    EXPECT_TRUE(ms::verify(kp.public_key, read(d / "payload.minisig"), read(d / "payload")).ok());
}
