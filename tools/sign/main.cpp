// brannox-sign: the release-signing tool. Makes key pairs and signs release files in minisign's
// formats, and prints the public key in the form of the updater's build setting.
//
//   brannox-sign generate -p KEY.pub -s KEY.key     new key pair (refuses to overwrite)
//   brannox-sign sign -s KEY.key -m FILE [-x SIG] [-t COMMENT] [--plain]
//   brannox-sign verify -p KEY.pub -m FILE [-x SIG]
//   brannox-sign setting -p KEY.pub                 the base64 text for BRANNOX_UPDATER_PUBKEY

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "brannox/minisign.hpp"

namespace ms = brannox::minisign;

namespace {

// Exits with status 2 for a wrong invocation, so callers can tell it apart from the status 1 that
// error() returns for a failed operation.
int usage() {
    std::fputs(
        "usage: brannox-sign generate -p KEY.pub -s KEY.key\n"
        "       brannox-sign sign -s KEY.key -m FILE [-x SIG] [-t COMMENT] [--plain]\n"
        "       brannox-sign verify -p KEY.pub -m FILE [-x SIG]\n"
        "       brannox-sign setting -p KEY.pub\n",
        stderr);
    return 2;
}

int error(const std::string& text) {
    std::fprintf(stderr, "brannox-sign: %s\n", text.c_str());
    return 1;
}

// Reads the whole file in binary mode, so the bytes that are signed or verified are exactly the
// bytes on disk, with no newline translation.
brannox::Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return brannox::fail("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates a new file (never replaces one) with the given mode.
brannox::Result<brannox::Ok> write_new_file(const std::string& path, const std::string& text,
                                            mode_t mode) {
    // O_EXCL makes the open fail when the path already exists, which is how generate refuses to
    // overwrite a key. The mode applies only to the newly created file and is narrowed by the
    // process umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return brannox::fail("cannot create " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal before it wrote anything is retried.
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is treated as an error, so the loop cannot spin forever on a write that
        // makes no progress.
        if (n <= 0) {
            ::close(fd);
            return brannox::fail("cannot write " + path + ": " + std::strerror(errno));
        }
        // Partial writes are allowed: each pass resumes at the first unwritten byte.
        done += static_cast<std::size_t>(n);
    }
    // fsync runs before close, so success is reported only after the file's contents have been
    // handed to the storage device.
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        return brannox::fail("cannot write " + path + ": " + std::strerror(errno));
    return brannox::Ok{};
}

// Unlike write_new_file, this truncates and replaces an existing file, so signing again overwrites
// an earlier signature.
brannox::Result<brannox::Ok> write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return brannox::fail("cannot write " + path);
    return brannox::Ok{};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::map<std::string, std::string> opt;
    bool plain = false;
    // Any two-character argument that starts with '-' and has a following argument takes that
    // argument as its value. Unknown letters are stored and ignored, a repeated option keeps its
    // last value, and a flag given as the final argument falls to usage().
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--plain") {
            plain = true;
        } else if (a.size() == 2 && a[0] == '-' && i + 1 < argc) {
            opt[a] = argv[++i];
        } else {
            return usage();
        }
    }
    // Checks only that an option was given; an empty value still counts.
    auto need = [&](const char* k) { return opt.count(k) != 0; };

    if (command == "generate") {
        if (!need("-p") || !need("-s")) return usage();
        const auto kp = ms::generate_key_pair();
        if (auto r = write_new_file(opt["-s"], ms::secret_key_file(kp.secret_key), 0600); !r)
            return error(r.error());
        if (auto r = write_new_file(opt["-p"], ms::public_key_file(kp.public_key), 0644); !r)
            return error(r.error());
        std::printf("key id %s\npublic key setting %s\n", ms::key_id_text(kp.public_key.key_id).c_str(),
                    ms::public_key_setting(kp.public_key).c_str());
        return 0;
    }
    if (command == "sign") {
        if (!need("-s") || !need("-m")) return usage();
        auto key_text = read_file(opt["-s"]);
        if (!key_text) return error(key_text.error());
        auto key = ms::parse_secret_key_file(*key_text);
        if (!key) return error(opt["-s"] + ": " + key.error());
        auto data = read_file(opt["-m"]);
        if (!data) return error(data.error());
        // An explicit empty -t is treated the same as no -t, so it gets the default comment.
        std::string comment = opt.count("-t") ? opt["-t"] : "";
        if (comment.empty()) {
            // For example, -m dist/app.tar gives "timestamp:<seconds>\tfile:app.tar\thashed". Only
            // the file name is kept, not the directory.
            comment = "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" +
                      std::filesystem::path(opt["-m"]).filename().string();
            // "hashed" is added only to the default comment of a prehashed signature. A comment
            // given with -t is used unchanged.
            if (!plain) comment += "\thashed";
        }
        // The check also applies to a comment given with -t. A trusted comment occupies a single
        // line of the signature file, so a line break inside it would corrupt the layout.
        if (comment.find('\n') != std::string::npos || comment.find('\r') != std::string::npos)
            return error("the trusted comment must be one line");
        const std::string sig =
            ms::sign(*key, *data, comment, plain ? ms::SignatureKind::Plain : ms::SignatureKind::Prehashed);
        // Without -x, the signature is written next to the file as FILE.minisig, the same name
        // that verify looks for by default.
        const std::string out = opt.count("-x") ? opt["-x"] : opt["-m"] + ".minisig";
        if (auto r = write_file(out, sig); !r) return error(r.error());
        return 0;
    }
    if (command == "verify") {
        if (!need("-p") || !need("-m")) return usage();
        auto pub_text = read_file(opt["-p"]);
        if (!pub_text) return error(pub_text.error());
        auto pub = ms::parse_public_key_file(*pub_text);
        if (!pub) return error(opt["-p"] + ": " + pub.error());
        auto data = read_file(opt["-m"]);
        if (!data) return error(data.error());
        auto sig = read_file(opt.count("-x") ? opt["-x"] : opt["-m"] + ".minisig");
        if (!sig) return error(sig.error());
        if (auto r = ms::verify(*pub, *sig, *data); !r) return error(r.error());
        std::puts("Signature and comment signature verified");
        return 0;
    }
    if (command == "setting") {
        if (!need("-p")) return usage();
        auto pub_text = read_file(opt["-p"]);
        if (!pub_text) return error(pub_text.error());
        auto pub = ms::parse_public_key_file(*pub_text);
        if (!pub) return error(opt["-p"] + ": " + pub.error());
        // Prints the same text that generate shows after "public key setting", recovered from an
        // existing public key file.
        std::puts(ms::public_key_setting(*pub).c_str());
        return 0;
    }
    return usage();
}
