// strun: compile Structured Text files and run the program in the machine for N scans.
//
//   strun [--scans N] [--cycle-ms M] [--time-scans] MAIN.st [MORE.st ...]
//
// Timers see a simulated clock that advances M milliseconds before each scan, so runs are
// deterministic. The watchdog is off. With --time-scans the output holds each scan's time by
// the wall clock (scan_us) and by the process's CPU clock (scan_cpu_us, the clock Lua's
// os.clock reads, which a loaded machine's preemptions do not inflate). compile_us and build_us
// are the compile's and the machine's building time by the wall clock. Output: one JSON
// object on standard output; compile
// diagnostics (file:line:col: severity: message, columns counted from 1) on standard error with
// exit status 1 when the program does not compile.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "brannox/rt/text.hpp"
#include "brannox/rt/vm.hpp"
#include "brannox/stc/compiler.hpp"
#include "brannox/stc/json.hpp"

namespace {

using namespace brannox;

int usage(const char* why) {
    std::cerr << "strun: " << why << "\n"
              << "usage: strun [--scans N] [--cycle-ms M] [--time-scans] MAIN.st [MORE.st ...]\n";
    return 2;
}

bool read_number(const char* text, std::uint64_t& out) {
    std::string_view t(text);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
}

// Counts strun can carry out: every scan's time is kept when timing, and the simulated clock
// (nanoseconds in 64 bits) must not run past its range.
constexpr std::uint64_t kMaxScans = 1'000'000'000;
constexpr std::uint64_t kMaxTimedScans = 10'000'000;
constexpr std::uint64_t kMaxSimulatedMs = 1'000'000'000'000;  // about 31 years

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = std::move(ss).str();
    return !in.bad();
}

void print_diagnostics(const stc::CompileResult& r, const std::vector<std::string>& files,
                       const std::vector<std::size_t>& owners) {
    for (std::size_t i = 0; i < r.diagnostics.size(); ++i) {
        const stc::Diagnostic& d = r.diagnostics[i];
        const std::string& file = files[i < owners.size() ? owners[i] : 0];
        std::string message = d.message;
        // Parse errors of several files name their file already.
        if (files.size() > 1 && message.rfind(file + ": ", 0) == 0)
            message.erase(0, file.size() + 2);
        // Analysis messages carry their severity in front; it is printed once, before them.
        if (message.rfind(d.severity + ": ", 0) == 0) message.erase(0, d.severity.size() + 2);
        std::cerr << file << ":" << d.line << ":" << d.col + 1 << ": " << d.severity << ": "
                  << message << "\n";
    }
}

void append_number(std::string& out, double v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    out.append(buf, ec == std::errc() ? p : buf);
}

// The CPU time of this process, in microseconds.
double cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// `"name":{"min":..,"median":..,"max":..}` of a list of times.
void append_times(std::string& out, const char* name, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    double median = 0;
    if (!times.empty())
        median = times.size() % 2 ? times[times.size() / 2]
                                  : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    out += '"';
    out += name;
    out += "\":{\"min\":";
    append_number(out, times.empty() ? 0 : times.front());
    out += ",\"median\":";
    append_number(out, median);
    out += ",\"max\":";
    append_number(out, times.empty() ? 0 : times.back());
    out += '}';
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t scans = 1, cycle_ms = 10;
    bool time_scans = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--scans" || a == "--cycle-ms") {
            if (i + 1 >= argc) return usage("missing number");
            if (!read_number(argv[++i], a == "--scans" ? scans : cycle_ms))
                return usage("not a number");
        } else if (a == "--time-scans") {
            time_scans = true;
        } else if (a.rfind("--", 0) == 0) {
            return usage("unknown option");
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) return usage("no source file");
    if (scans > kMaxScans) return usage("--scans: at most 1000000000");
    if (time_scans && scans > kMaxTimedScans)
        return usage("--scans: at most 10000000 with --time-scans");
    if (cycle_ms != 0 && scans > kMaxSimulatedMs / cycle_ms)
        return usage("--scans times --cycle-ms: at most 1000000000000 ms of simulated time");

    std::vector<stc::SourceFile> sources;
    for (const std::string& f : files) {
        stc::SourceFile s{f, {}};
        if (!read_file(f, s.content)) {
            std::cerr << "strun: cannot read " << f << "\n";
            return 1;
        }
        sources.push_back(std::move(s));
    }

    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    std::vector<std::size_t> owners;
    stc::CompileResult result = sources.size() == 1 ? stc::compile(sources[0].content)
                                                    : stc::compile_multi(sources, &owners);
    auto compile_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    if (!result.success || !result.module) {
        print_diagnostics(result, files, owners);
        return 1;
    }

    // The texts and the compile's findings (warnings) are not needed once compiled; the
    // machine is built without them.
    std::vector<stc::SourceFile>().swap(sources);
    stc::CompiledProgram program = std::move(*result.module);
    result = stc::CompileResult{};
    std::vector<std::size_t>().swap(owners);

    // The simulated clock: it stands still during a scan and moves before each one.
    auto now = std::make_shared<rt::Instant>(rt::Instant{} + std::chrono::hours(1));
    const auto b0 = Clock::now();
    rt::Vm vm(std::move(program),
              rt::RuntimeConfig{cycle_ms, std::numeric_limits<std::uint64_t>::max() / 2},
              [now] { return *now; });
    const auto build_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - b0).count();

    std::vector<double> scan_us, scan_cpu_us;
    if (time_scans) {
        scan_us.reserve(scans);
        scan_cpu_us.reserve(scans);
    }
    for (std::uint64_t n = 0; n < scans; ++n) {
        *now += std::chrono::milliseconds(cycle_ms);
        const double c0 = time_scans ? cpu_us() : 0;
        auto s0 = Clock::now();
        auto r = vm.run_scan_cycle();
        auto s1 = Clock::now();
        const double c1 = time_scans ? cpu_us() : 0;
        if (!r.ok()) {
            std::cerr << "strun: scan " << n + 1 << " failed: " << r.error() << "\n";
            return 1;
        }
        if (time_scans) {
            scan_us.push_back(std::chrono::duration<double, std::micro>(s1 - s0).count());
            scan_cpu_us.push_back(c1 - c0);
        }
    }

    std::string out = "{\"compile_us\":" + std::to_string(compile_us) +
                      ",\"build_us\":" + std::to_string(build_us) +
                      ",\"scans\":" + std::to_string(scans) + ",";
    append_times(out, "scan_us", std::move(scan_us));
    if (time_scans) {
        out += ',';
        append_times(out, "scan_cpu_us", std::move(scan_cpu_us));
    }
    out += ",\"variables\":{";
    bool first = true;
    // Hidden slots (one CASE selector per CASE statement) can share a name: each name is
    // written once, with its first slot, as lookups by name find it.
    std::unordered_set<std::string> written;
    for (const rt::WatchedVariable& w : vm.watched_variables()) {
        if (!written.insert(w.name).second) continue;
        if (!first) out += ',';
        first = false;
        stc::append_json_string(out, w.name);
        out += ':';
        rt::append_plain_json(out, w.value);
    }
    out += "}}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
