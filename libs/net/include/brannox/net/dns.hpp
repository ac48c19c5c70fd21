#pragma once
// DNS messages as multicast DNS uses them: queries written for a list of questions, and a
// bounds-checked reader of the records in a response (answers, authority and additional records
// alike). Compressed names may only point backwards, names are at most 255 bytes, and a record
// whose data does not fit its type is skipped.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "brannox/result.hpp"

namespace brannox::net::dns {

enum RecordType : std::uint16_t {
    kA = 1,
    kPtr = 12,
    kTxt = 16,
    kAaaa = 28,
    kSrv = 33,
};

struct Question {
    std::string name;  // dotted, a trailing dot allowed
    std::uint16_t type = kPtr;
};

// A standard query (class IN, multicast answers asked for) with id 0, as mDNS queriers send.
std::vector<std::uint8_t> build_query(std::span<const Question> questions);

struct Record {
    std::string name;  // the owner name, labels joined by dots, with a trailing dot
    std::uint16_t type = 0;
    std::uint32_t ttl = 0;
    std::string target;                      // PTR: the name pointed to; SRV: the host
    std::uint16_t port = 0;                  // SRV
    std::array<std::uint8_t, 16> address{};  // A: the first 4 bytes; AAAA: all 16
};

struct Message {
    bool response = false;
    std::vector<Record> records;  // the records of the known types, in packet order
    bool complete = true;         // false when reading stopped at a malformed part
};

// An authoritative response holding `answers` (PTR, SRV, A and AAAA records), as mDNS
// responders send: id 0, no questions, class IN with the cache-flush bit on unique records.
std::vector<std::uint8_t> build_response(std::span<const Record> answers);

// Error only when the packet is shorter than a header; a malformed part later ends the reading
// there (`complete` false) and keeps the records read before it.
Result<Message> parse_message(std::span<const std::uint8_t> packet);

// Names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);

}  // namespace brannox::net::dns
