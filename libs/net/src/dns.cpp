/*
 * Encodes DNS queries and responses and decodes received messages into the A, AAAA, PTR and SRV
 * records the mDNS code uses. put16 and put_name write big-endian fields and label-encoded names.
 * Reader walks a packet with bounds checks and follows name compression. parse_message steps over
 * the questions and keeps only records of the four types whose data fits. It marks a message
 * incomplete when a read runs off the end.
 */
#include "brannox/net/dns.hpp"

#include <cstring>
#include <optional>

namespace brannox::net::dns {

namespace {

constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kMaxName = 255;  // wire length, with the length bytes and the root

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Splits at dots into length-prefixed labels and ends with the zero root byte: "a.bc" becomes 1
// 'a' 2 'b' 'c' 0. Empty labels, as from "a..b" or a trailing dot, produce nothing. A label longer
// than 63 bytes is cut to 63, since the top two bits of a length byte mark compression pointers.
void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
    while (!name.empty()) {
        const auto dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.size() > 63) label = label.substr(0, 63);
        if (!label.empty()) {
            out.push_back(static_cast<std::uint8_t>(label.size()));
            out.insert(out.end(), label.begin(), label.end());
        }
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    out.push_back(0);
}

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
    std::size_t pos() const { return pos_; }
    std::size_t size() const { return p_.size(); }
    bool u16(std::uint16_t& v) {
        // Fails, with the position unchanged, when fewer than two bytes remain.
        if (p_.size() - pos_ < 2) return false;
        v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi, lo;
        if (!u16(hi) || !u16(lo)) return false;
        v = static_cast<std::uint32_t>(hi) << 16 | lo;
        return true;
    }
    // A name at the current position; compression pointers must point before the label that
    // holds them, so every jump goes backwards and the walk ends.
    bool name(std::string& out) {
        out.clear();
        // `at` follows the labels and jumps at pointers, while pos_ stays put until the whole name
        // is read, so a failure anywhere leaves pos_ where it was.
        std::size_t at = pos_;
        std::size_t end_of_name = 0;  // where reading continues after the name
        std::size_t wire = 1;         // the root label
        bool jumped = false;
        for (;;) {
            if (at >= p_.size()) return false;
            const std::uint8_t len = p_[at];
            // A pointer: the low six bits of this byte and the whole next byte form the offset, so
            // C0 0C jumps to offset 12.
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= p_.size()) return false;
                const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | p_[at + 1];
                if (target >= at) return false;
                // Reading resumes after the first pointer only; later jumps happen inside the
                // pointed-to name and do not move that end.
                if (!jumped) end_of_name = at + 2;
                jumped = true;
                at = target;
                continue;
            }
            if ((len & 0xC0) != 0) return false;  // the reserved label types
            if (len == 0) {
                if (!jumped) end_of_name = at + 1;
                break;
            }
            if (at + 1 + len > p_.size()) return false;
            wire += 1 + len;
            // wire counts the uncompressed length: the root byte, plus one length byte and the
            // label bytes for each label. For "a.bc" that is 1 + 2 + 3 = 6. A name over 255 is
            // rejected.
            if (wire > kMaxName) return false;
            out.append(reinterpret_cast<const char*>(&p_[at + 1]), len);
            // Each label is followed by a dot, so "a.bc" comes out as "a.bc." and a name with no
            // labels has nothing until it becomes ".".
            out += '.';
            at += 1 + len;
        }
        if (out.empty()) out = ".";
        pos_ = end_of_name;
        return true;
    }
    bool skip(std::size_t n) {
        if (p_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    void seek(std::size_t at) { pos_ = at; }
    const std::uint8_t* at(std::size_t i) const { return &p_[i]; }

  private:
    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
};

}  // namespace

// Header with zero id and flags, the question count, and empty answer, authority and additional
// sections. Every question asks in class IN.
std::vector<std::uint8_t> build_query(std::span<const Question> questions) {
    std::vector<std::uint8_t> out;
    put16(out, 0);  // id
    put16(out, 0);  // flags: a standard query
    put16(out, static_cast<std::uint16_t>(questions.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    for (const auto& q : questions) {
        put_name(out, q.name);
        put16(out, q.type);
        put16(out, kClassIn);
    }
    return out;
}

std::vector<std::uint8_t> build_response(std::span<const Record> answers) {
    std::vector<std::uint8_t> out;
    put16(out, 0);
    // 0x8400 sets the response and authoritative-answer bits. Only the answer count is filled in.
    put16(out, 0x8400);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(answers.size()));
    put16(out, 0);
    put16(out, 0);
    for (const auto& r : answers) {
        put_name(out, r.name);
        put16(out, r.type);
        // Shared records (PTR) keep the plain class; the host's own records flush caches.
        put16(out, r.type == kPtr ? kClassIn : 0x8000 | kClassIn);
        // The 32-bit time to live goes out as its high half, then its low half.
        put16(out, static_cast<std::uint16_t>(r.ttl >> 16));
        put16(out, static_cast<std::uint16_t>(r.ttl));
        std::vector<std::uint8_t> data;
        switch (r.type) {
            case kA:
                data.assign(r.address.begin(), r.address.begin() + 4);
                break;
            case kAaaa:
                data.assign(r.address.begin(), r.address.end());
                break;
            case kPtr:
                put_name(data, r.target);
                break;
            case kSrv:
                // SRV data: priority and weight written as zero, then the port and the target
                // name. Unlisted types get empty data.
                put16(data, 0);
                put16(data, 0);
                put16(data, r.port);
                put_name(data, r.target);
                break;
            default:
                break;
        }
        put16(out, static_cast<std::uint16_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

Result<Message> parse_message(std::span<const std::uint8_t> packet) {
    Reader r(packet);
    std::uint16_t id, flags, qd, an, ns, ar;
    // Id, flags and the four section counts. A packet shorter than these 12 bytes fails outright.
    if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
        return fail("DNS message shorter than its header");
    Message m;
    m.response = (flags & 0x8000) != 0;
    std::string name;
    for (unsigned i = 0; i < qd; ++i) {
        if (!r.name(name) || !r.skip(4)) {
            // A cut-off message is still returned, with the records read so far and complete set
            // to false, which a caller can tell apart from a failed header.
            m.complete = false;
            return m;
        }
    }
    // Answer, authority and additional records are read as one list. The sum is taken in unsigned,
    // so three counts of 65535 do not wrap.
    const unsigned records = static_cast<unsigned>(an) + ns + ar;
    for (unsigned i = 0; i < records; ++i) {
        Record rec;
        std::uint16_t cls, rdlength;
        // The record's data must fit in what is left of the packet before any of it is looked at.
        if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) ||
            !r.u16(rdlength) || r.size() - r.pos() < rdlength) {
            m.complete = false;
            return m;
        }
        const std::size_t data = r.pos(), data_end = data + rdlength;
        bool keep = false;
        switch (rec.type) {
            case kA:
                // An A record is kept only with exactly 4 data bytes, and an AAAA only with 16.
                // Other lengths are read past and dropped.
                if (rdlength == 4) {
                    std::memcpy(rec.address.data(), r.at(data), 4);
                    keep = true;
                }
                break;
            case kAaaa:
                if (rdlength == 16) {
                    std::memcpy(rec.address.data(), r.at(data), 16);
                    keep = true;
                }
                break;
            case kPtr:
                // A PTR or SRV target name must end exactly where the data length says; one that
                // runs on or stops short drops the record.
                keep = r.name(rec.target) && r.pos() == data_end;
                break;
            case kSrv: {
                std::uint16_t priority, weight;
                // Seven bytes is the least an SRV can hold: three 16-bit fields and the one-byte
                // root name.
                keep = rdlength >= 7 && r.u16(priority) && r.u16(weight) && r.u16(rec.port) &&
                       r.name(rec.target) && r.pos() == data_end;
                break;
            }
            default:
                break;
        }
        // Whatever the data held, the next record begins where its length says.
        r.seek(data_end);
        if (keep) m.records.push_back(std::move(rec));
    }
    return m;
}

// "Host.Local." and "host.local" match. Only one trailing dot is stripped, and only ASCII letters
// fold; other bytes compare as they are.
bool same_name(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) {
        if (!s.empty() && s.back() == '.') s.remove_suffix(1);
        return s;
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace brannox::net::dns
