/*
 * Runs a command through cli::RunCli with stdout, stderr, the host and the interrupt flag replaced
 * by members of the rig, then hands the captured text back for checks. Bytes written to stdout
 * pass through CaptureBuf, which stores them under a mutex so another thread can read them
 * mid-run, and which can be told to refuse bytes past a limit. JSON output goes from there through
 * JsonLines to ParseFlatJson, whose cursor-based reader rejects a line at its first deviation.
 * Captured text belongs to the latest Run, because Run empties both streams before it starts.
 */
#include "tests/cli/cli_rig.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>

#include "platform/utf.h"

namespace vantor::testing {
namespace {

// A cursor over one line: the methods read at i and move it forward past what they accept. After a
// false return i may stand mid-token, so the caller gives up on the line instead of trying another
// rule. The string is held by reference and must outlive the reader.
struct JsonReader {
    const std::string& s;
    std::size_t i = 0;

    void Space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
            ++i;
        }
    }
    bool String(std::string& out) {
        if (i >= s.size() || s[i] != '"') {
            return false;
        }
        ++i;
        while (i < s.size() && s[i] != '"') {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20) {
                return false;  // raw control characters are not allowed in JSON strings
            }
            if (c != '\\') {
                out.push_back(s[i++]);
                continue;
            }
            if (++i >= s.size()) {
                return false;
            }
            const char e = s[i++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out.push_back(e);
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'u': {
                    unsigned long cp = 0;
                    if (!Hex4(cp)) {
                        return false;
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // A pair for a character beyond the basic plane.
                        unsigned long low = 0;
                        // Two more characters must exist before s[i + 1] is read; a high surrogate
                        // with no second escape behind it is refused.
                        if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') {
                            return false;
                        }
                        i += 2;
                        if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    AppendUtf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    return false;
            }
        }
        if (i >= s.size()) {
            return false;
        }
        ++i;
        return true;
    }
    bool Hex4(unsigned long& value) {
        if (i + 4 > s.size()) {
            return false;
        }
        for (std::size_t k = 0; k < 4; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) {
                return false;
            }
        }
        // The four digits were checked first because stoul alone would accept a sign, leading
        // blanks or fewer digits.
        value = std::stoul(s.substr(i, 4), nullptr, 16);
        i += 4;
        return true;
    }
    bool Literal(std::string& out) {
        const std::size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ') {
            ++i;
        }
        out = s.substr(start, i - start);
        if (out == "true" || out == "false" || out == "null") {
            return true;
        }
        char* end = nullptr;
        std::strtod(out.c_str(), &end);
        // strtod must consume the whole token, so 12x fails at the x; the empty test is needed
        // because an empty token also leaves end on the terminator.
        return !out.empty() && *end == '\0';
    }
};

}  // namespace

std::optional<std::map<std::string, std::string>> ParseFlatJson(const std::string& line) {
    JsonReader r{line};
    std::map<std::string, std::string> object;
    r.Space();
    if (r.i >= line.size() || line[r.i++] != '{') {
        return std::nullopt;
    }
    r.Space();
    if (r.i < line.size() && line[r.i] == '}') {
        ++r.i;
        return r.i == line.size() ? std::optional(object) : std::nullopt;
    }
    while (true) {
        std::string key, value;
        r.Space();
        if (!r.String(key)) {
            return std::nullopt;
        }
        r.Space();
        if (r.i >= line.size() || line[r.i++] != ':') {
            return std::nullopt;
        }
        r.Space();
        const bool ok = r.i < line.size() && line[r.i] == '"' ? r.String(value) : r.Literal(value);
        // A repeated key is refused, since storing it would silently replace the first value and
        // hide the mistake from a test.
        if (!ok || object.count(key)) {
            return std::nullopt;
        }
        object[key] = value;
        r.Space();
        if (r.i >= line.size()) {
            return std::nullopt;
        }
        const char c = line[r.i++];
        if (c == '}') {
            return r.i == line.size() ? std::optional(object) : std::nullopt;
        }
        if (c != ',') {
            return std::nullopt;
        }
    }
}

CliRig::CliRig() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    // The counter keeps rigs of one process apart, and the random number those of processes that
    // run at the same time.
    dir_ = std::filesystem::temp_directory_path() /
           ("vantor-cli-test-" + std::to_string(random()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_);
    context.out = &out_;
    context.err = &err_;
    context.makeSystemHost = [this](HidTransport) { return std::shared_ptr<HidHost>(host); };
    context.interrupted = &interrupted;
    context.permissionHint = "HINT: install packaging/linux/70-vantor-loader.rules";
    // Faster than the program's 250 ms, so the tests stay quick; the logic is the same.
    context.rescanInterval = std::chrono::milliseconds(20);
}

CliRig::~CliRig() {
    // The overload taking an error code keeps a failed cleanup from throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

int CliRig::Run(std::vector<std::string> args) {
    {
        std::lock_guard lock(outBuffer_.mutex);
        outBuffer_.text.clear();
    }
    // A refused write leaves the stream in a failed state, which would swallow the next command's
    // output; the limit itself stays in force.
    out_.clear();
    err_.str({});
    return cli::RunCli(args, context);
}

void CliRig::FailOutputAfter(std::size_t bytes, std::error_code why) {
    std::lock_guard lock(outBuffer_.mutex);
    outBuffer_.limit = outBuffer_.text.size() + bytes;
    context.outError = [why] { return why; };
}

CaptureBuf::int_type CaptureBuf::overflow(int_type c) {
    // With no put area set, single characters land here; an end-of-file argument carries no
    // character, so success is reported without storing one.
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    std::lock_guard lock(mutex);
    if (limit && text.size() >= *limit) {
        return traits_type::eof();
    }
    text.push_back(traits_type::to_char_type(c));
    return c;
}

std::streamsize CaptureBuf::xsputn(const char* s, std::streamsize n) {
    auto take = static_cast<std::size_t>(n);
    std::lock_guard lock(mutex);
    if (limit) {
        // With limit 100, 90 bytes held and 30 offered, 10 are stored and 10 returned, and the
        // short count makes the stream fail. The comparison comes before the subtraction, which is
        // unsigned and would wrap.
        take = std::min(take, *limit > text.size() ? *limit - text.size() : 0);
    }
    text.append(s, take);
    return static_cast<std::streamsize>(take);
}

std::vector<std::map<std::string, std::string>> CliRig::JsonLines() const {
    std::vector<std::map<std::string, std::string>> lines;
    std::istringstream in(out());
    std::string line;
    while (std::getline(in, line)) {
        const auto object = ParseFlatJson(line);
        EXPECT_TRUE(object.has_value()) << "not a JSON object: " << line;
        if (object) {
            lines.push_back(*object);
        }
    }
    return lines;
}

std::map<std::string, std::string> CliRig::Result() const {
    const auto lines = JsonLines();
    if (lines.empty() || lines.back().count("event") == 0 || lines.back().at("event") != "result") {
        ADD_FAILURE() << "the last line is no result object:\n" << out();
        return {};
    }
    return lines.back();
}

std::string CliRig::WriteFile(const std::string& name,
                              const std::vector<std::uint8_t>& bytes) const {
    const auto path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

}  // namespace vantor::testing
