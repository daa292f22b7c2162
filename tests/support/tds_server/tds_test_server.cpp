/*
 * Runs a Python TDS server as a child process for tests and talks to it in JSON. Start writes the
 * seed file, spawns the script and waits for its ready file, which names the ports the later calls
 * use; Control then sends one command per connection, and Stop ends the child. The small JSON
 * reader serves both the ready file and the control replies. A separate part writes ODBC and
 * FreeTDS settings and points the process environment at them.
 */
#include "tds_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Handed to posix_spawnp, so the server inherits the environment as it stands when Start is
// called.
extern char** environ;

#ifndef KESTROVA_TDS_SERVER_SCRIPT
#error "KESTROVA_TDS_SERVER_SCRIPT must name tds_server.py"
#endif
#ifndef KESTROVA_PYTHON3
// A bare name is enough, as posix_spawnp looks it up in PATH.
#define KESTROVA_PYTHON3 "python3"
#endif

namespace kestrova::test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------- JSON

class JsonParser {
public:
    // Keeps only a view, so the text must outlive the parser. Json::Parse meets this by parsing
    // within a single expression.
    explicit JsonParser(std::string_view text) : s_(text) {}

    // Accepts exactly one value with optional white space around it. The newline that ends a
    // control reply is therefore fine, while "1 2" fails at offset 2.
    Json ParseDocument() {
        Json v = ParseValue();
        SkipSpace();
        if (pos_ != s_.size()) Fail("trailing characters");
        return v;
    }

private:
    // Being noreturn, it lets callers go on without a return or break after it. The offset is pos_
    // at the time of the call, which may already be past the offending character.
    [[noreturn]] void Fail(const char* what) const {
        throw std::runtime_error("JSON: " + std::string(what) + " at offset " +
                                 std::to_string(pos_));
    }

    void SkipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    // Moves pos_ only on a full match, so a failed try costs nothing and the caller can test for
    // the next alternative. Near the end substr yields a shorter view, which simply does not
    // match.
    bool Consume(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Recursive descent: the first character after white space picks the kind of value, and arrays
    // and objects call back here for their members. On return pos_ stands just behind the value;
    // white space after it is left to the caller.
    Json ParseValue() {
        SkipSpace();
        if (pos_ >= s_.size()) Fail("unexpected end");
        Json v;
        const char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            Json::Object obj;
            SkipSpace();
            // The empty object is handled apart because the loop below demands a key first. For
            // the same reason a trailing comma, as in {"a":1,}, fails with "string expected".
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
            } else {
                for (;;) {
                    SkipSpace();
                    std::string key = ParseString();
                    SkipSpace();
                    if (!Consume(":")) Fail("':' expected");
                    // A repeated key overwrites the earlier value: {"a":1,"a":2} ends up with a =
                    // 2.
                    obj[key] = ParseValue();
                    SkipSpace();
                    if (Consume("}")) break;
                    if (!Consume(",")) Fail("',' or '}' expected");
                }
            }
            v.value_ = std::move(obj);
        } else if (c == '[') {
            ++pos_;
            Json::Array arr;
            SkipSpace();
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
            } else {
                for (;;) {
                    // After a comma a value must follow, so [1,] fails in the nested call with
                    // "value expected".
                    arr.push_back(ParseValue());
                    SkipSpace();
                    if (Consume("]")) break;
                    if (!Consume(",")) Fail("',' or ']' expected");
                }
            }
            v.value_ = std::move(arr);
        } else if (c == '"') {
            v.value_ = ParseString();
        } else if (Consume("true")) {
            v.value_ = true;
        } else if (Consume("false")) {
            v.value_ = false;
        } else if (Consume("null")) {
            v.value_ = std::monostate{};
        } else {
            // Whatever is left must be a number. The run of number characters is collected first,
            // and an empty run means that no value starts here.
            const std::size_t start = pos_;
            while (pos_ < s_.size() && std::strchr("+-0123456789.eE", s_[pos_]) != nullptr) ++pos_;
            if (start == pos_) Fail("value expected");
            // The copy into a std::string supplies the terminating null that strtod needs and a
            // string_view does not promise. Numbers are kept as double, so integers are exact up
            // to 2^53.
            v.value_ = std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
        }
        return v;
    }

    unsigned ParseHex4() {
        if (pos_ + 4 > s_.size()) Fail("short \\u escape");
        unsigned cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[pos_++];
            cp <<= 4;
            if (h >= '0' && h <= '9')
                cp |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f')
                cp |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                cp |= unsigned(h - 'A' + 10);
            else
                Fail("bad \\u escape");
        }
        return cp;
    }

    // Appends one code point as one to four bytes: the lead byte carries the length and the top
    // bits, each following byte six more. For example 0xE9 becomes C3 A9, and 0x1F600 becomes F0
    // 9F 98 80.
    static void AppendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    // Expects pos_ on the opening quote and leaves it behind the closing one. Bytes outside
    // escapes are copied as they are, so UTF-8 text passes through unchanged.
    std::string ParseString() {
        if (!Consume("\"")) Fail("string expected");
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) Fail("unterminated string");
            const char c = s_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) Fail("unterminated escape");
            const char e = s_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = ParseHex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && Consume("\\u")) {
                        const unsigned low = ParseHex4();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    Fail("bad escape");
            }
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

Json Json::Parse(std::string_view text) {
    return JsonParser(text).ParseDocument();
}

bool Json::AsBool() const {
    if (const auto* b = std::get_if<bool>(&value_)) return *b;
    throw std::runtime_error("JSON: not a boolean");
}

// The cast drops the fraction, so 3.9 becomes 3.
std::int64_t Json::AsInt() const {
    if (const auto* d = std::get_if<double>(&value_)) return static_cast<std::int64_t>(*d);
    throw std::runtime_error("JSON: not a number");
}

const std::string& Json::AsString() const {
    if (const auto* s = std::get_if<std::string>(&value_)) return *s;
    throw std::runtime_error("JSON: not a string");
}

const Json::Array& Json::AsArray() const {
    if (const auto* a = std::get_if<Array>(&value_)) return *a;
    throw std::runtime_error("JSON: not an array");
}

const Json::Object& Json::AsObject() const {
    if (const auto* o = std::get_if<Object>(&value_)) return *o;
    throw std::runtime_error("JSON: not an object");
}

// Answers false for a value that is not an object, where operator[] would throw, so it can be
// asked of any value.
bool Json::Has(const std::string& key) const {
    const auto* o = std::get_if<Object>(&value_);
    return o != nullptr && o->count(key) != 0;
}

// Throws on a missing member and never adds one, unlike the map operator of the same look. Ask Has
// first when a member is optional, as Control does for "error".
const Json& Json::operator[](const std::string& key) const {
    const auto& o = AsObject();
    const auto it = o.find(key);
    if (it == o.end()) throw std::runtime_error("JSON: no member \"" + key + "\"");
    return it->second;
}

const Json& Json::operator[](std::size_t index) const {
    // at() checks the range, so a bad index throws std::out_of_range.
    return AsArray().at(index);
}

// Strings, numbers, booleans and null count as 0, the same as an empty array or object.
std::size_t Json::Size() const {
    if (const auto* a = std::get_if<Array>(&value_)) return a->size();
    if (const auto* o = std::get_if<Object>(&value_)) return o->size();
    return 0;
}

// Returns the text with its surrounding quotes, ready to be put into a command. Line breaks come
// out escaped, so quoted text cannot end a control request early, as that is a single line.
std::string JsonQuote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------------------- server process

namespace {

// A file that cannot be opened gives an empty string and no exception, so Start can add the log to
// an error message whether or not it exists.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// One request line out, one reply line back, over a fresh loopback connection.
std::string ControlRoundTrip(const std::string& host, std::uint16_t port, const std::string& line) {
    // The host has to be a dotted IPv4 address, since inet_pton looks up no names.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved before close, which may change errno.
        const std::string err = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("control connect: " + err);
    }
    std::string out = line + "\n";
    for (std::size_t sent = 0; sent < out.size();) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into an error return; without it SIGPIPE would end the test
        // program.
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("control send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[65536];
    // A reply may come in several pieces, and only the newline marks its end. If the server closes
    // before sending one, the check below rejects what has arrived.
    while (reply.empty() || reply.back() != '\n') {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (reply.empty() || reply.back() != '\n') throw std::runtime_error("control reply cut short");
    return reply;
}

}  // namespace

TdsTestServer::TdsTestServer(std::string host) : host_(std::move(host)) {}

// The server goes first, so that it no longer writes to the directory while it is removed. Removal
// errors land in ec and are dropped, as a destructor must not throw.
TdsTestServer::~TdsTestServer() {
    Stop();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

// Returns once the server has written its ready file and the ports are known; on failure it throws
// with no child left running. It may be called again after Stop, with the same directory and a new
// seed.
void TdsTestServer::Start(const std::string& seedJson) {
    if (pid_ > 0) throw std::logic_error("TDS test server already started");
    if (dir_.empty()) {
        std::string templ = (fs::temp_directory_path() / "kestrova-tds-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so templ must be a writable string, and it
        // holds the real name afterwards.
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = templ;
    }
    const fs::path dir(dir_);
    const fs::path ready = dir / "ready.json";
    const fs::path seed = dir / "seed.json";
    const fs::path log = dir / "server.log";
    // A ready file left from an earlier start would end the wait below at once and yield the old
    // ports.
    fs::remove(ready);
    WriteFile(seed, seedJson);

    // The server reads our end of this pipe: when this process dies, the server follows.
    int fds[2];
    // O_CLOEXEC keeps the write end out of the child. If the child held a copy of it, its standard
    // input would never reach end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added. Standard error is duplicated from descriptor 1
    // only after that has been opened on the log, so both streams end up in the same file.
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    const std::string script = KESTROVA_TDS_SERVER_SCRIPT;
    std::vector<std::string> args = {KESTROVA_PYTHON3,
                                     "-B",
                                     script,
                                     "--host",
                                     host_,
                                     "--port",
                                     "0",
                                     "--control-port",
                                     "0",
                                     "--ready-file",
                                     ready.string(),
                                     "--seed",
                                     seed.string(),
                                     "--exit-on-stdin-eof"};
    // These pointers refer to the strings in args, which must stay unchanged until the spawn. The
    // array has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // posix_spawnp returns its error code and does not promise to set errno. The value of pid_ is
    // unspecified after a failure, so it is reset for the pid_ > 0 tests elsewhere.
    if (rc != 0) {
        ::close(fds[1]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + script + ": " + std::strerror(rc));
    }
    stdinPipe_ = fds[1];

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(ready)) {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child runs. Once it returns the pid the child
        // is reaped, and pid_ must be cleared so that Stop does not signal a number the system may
        // have given to another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ::close(stdinPipe_);
            stdinPipe_ = -1;
            throw std::runtime_error("TDS test server exited at start:\n" + ReadFile(log));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Stop waits for the child to end, so the log read next is no longer being written.
            Stop();
            throw std::runtime_error("TDS test server not ready in time:\n" + ReadFile(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Json info = Json::Parse(ReadFile(ready));
    // Both ports were requested as 0, which lets the system choose free ones, so several servers
    // can run side by side. The numbers chosen are known only from this file.
    port_ = static_cast<std::uint16_t>(info["port"].AsInt());
    controlPort_ = static_cast<std::uint16_t>(info["control_port"].AsInt());
}

// Can be called repeatedly, or before Start, as each step checks and then clears its own field. It
// waits without a time limit for the child to end after SIGTERM. The directory stays until the
// destructor, so the log can still be read.
void TdsTestServer::Stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (stdinPipe_ >= 0) {
        ::close(stdinPipe_);
        stdinPipe_ = -1;
    }
}

std::string TdsTestServer::ServerAndPort() const {
    return host_ + "," + std::to_string(port_);
}

// Sends one JSON command and returns the whole reply. A reply whose "ok" is false becomes an
// exception, so callers need not check it. The command must be on one line, because a newline ends
// the request.
Json TdsTestServer::Control(const std::string& commandJson) const {
    if (pid_ <= 0) throw std::logic_error("TDS test server not running");
    Json reply = Json::Parse(ControlRoundTrip(host_, controlPort_, commandJson));
    if (!reply["ok"].AsBool()) {
        const std::string error = reply.Has("error") ? reply["error"].AsString() : "?";
        throw std::runtime_error("TDS test server refused " + commandJson + ": " + error);
    }
    return reply;
}

// ---------------------------------------------------------------------------- ODBC set-up

std::string FreeTdsDriverPath() {
    // The first path that exists wins, so the distribution's driver is preferred to one under
    // /usr/local.
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
                          "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
                          "/usr/lib/odbc/libtdsodbc.so", "/usr/local/lib/libtdsodbc.so"}) {
        if (fs::exists(p)) return p;
    }
    throw std::runtime_error("FreeTDS ODBC driver (libtdsodbc.so) not found; install tdsodbc");
}

// Changes the environment of the whole process, so call it before the first ODBC connection and
// before other threads read the environment. Existing values of the four variables are
// overwritten.
void PrepareOdbcEnvironment(const std::string& dir) {
    fs::create_directories(dir);
    const fs::path d(dir);
    // The section name is what a connection string gives as its driver, so Driver={SQL Server}
    // loads FreeTDS here.
    WriteFile(d / "odbcinst.ini",
              "[SQL Server]\n"
              "Description=FreeTDS ODBC driver for the warehouse test servers\n"
              "Driver=" +
                  FreeTdsDriverPath() +
                  "\n"
                  "UsageCount=1\n");
    // Left empty on purpose: with ODBCINI pointing to it, data sources from the user's own file do
    // not come into play.
    WriteFile(d / "odbc.ini", "");
    // The machine's /etc/freetds/freetds.conf is not ours to rely on; this one is.
    WriteFile(d / "freetds.conf",
              "[global]\n"
              "\ttds version = 7.4\n");
    ::setenv("ODBCSYSINI", dir.c_str(), 1);
    ::setenv("ODBCINSTINI", "odbcinst.ini", 1);
    ::setenv("ODBCINI", (d / "odbc.ini").c_str(), 1);
    ::setenv("FREETDSCONF", (d / "freetds.conf").c_str(), 1);
}

}  // namespace kestrova::test
