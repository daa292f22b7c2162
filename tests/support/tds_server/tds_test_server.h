// Test-side handle on the warehouse TDS test server (tds_server.py).
//
// TdsTestServer starts the server as a child process on a loopback address, waits for
// its ready file, talks to its JSON control channel and stops it on destruction.
// PrepareOdbcEnvironment registers the FreeTDS driver as "SQL Server" in a test-local
// odbcinst.ini (ODBCSYSINI) and a test-local freetds.conf (FREETDSCONF).
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::test {

// A parsed JSON value, just enough to read the control replies.
class Json {
public:
    using Array = std::vector<Json>;
    using Object = std::map<std::string, Json>;

    Json() = default;
    static Json Parse(std::string_view text);  // throws std::runtime_error

    bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
    bool IsString() const { return std::holds_alternative<std::string>(value_); }
    bool IsNumber() const { return std::holds_alternative<double>(value_); }
    bool IsArray() const { return std::holds_alternative<Array>(value_); }
    bool IsObject() const { return std::holds_alternative<Object>(value_); }

    bool AsBool() const;
    std::int64_t AsInt() const;
    const std::string& AsString() const;
    const Array& AsArray() const;
    const Object& AsObject() const;

    bool Has(const std::string& key) const;
    const Json& operator[](const std::string& key) const;  // throws when missing
    const Json& operator[](std::size_t index) const;
    std::size_t Size() const;  // elements of an array or members of an object

private:
    friend class JsonParser;
    std::variant<std::monostate, bool, double, std::string, Array, Object> value_;
};

// The text as a JSON string literal, quotes included (for building commands).
std::string JsonQuote(std::string_view text);

class TdsTestServer {
public:
    // host must be a loopback address; the TDS and control ports are picked freely.
    explicit TdsTestServer(std::string host = "127.0.0.1");
    ~TdsTestServer();
    TdsTestServer(const TdsTestServer&) = delete;
    TdsTestServer& operator=(const TdsTestServer&) = delete;

    // Starts the process with the given initial state (the "seed" document of README.md).
    void Start(const std::string& seedJson = "{}");
    // SIGTERM and wait; also done by the destructor.
    void Stop();

    const std::string& Host() const { return host_; }
    std::uint16_t Port() const { return port_; }
    std::uint16_t ControlPort() const { return controlPort_; }
    // "host,port", as the ODBC Server keyword takes it.
    std::string ServerAndPort() const;

    // Sends one JSON command; returns the reply; throws when the reply is not ok.
    Json Control(const std::string& commandJson) const;
    Json State() const { return Control(R"({"cmd":"state"})"); }

private:
    std::string host_;
    std::string dir_;
    pid_t pid_ = -1;
    int stdinPipe_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t controlPort_ = 0;
};

// Path of the FreeTDS ODBC driver library of this machine.
std::string FreeTdsDriverPath();

// Writes odbcinst.ini (driver "SQL Server" = FreeTDS) and freetds.conf into dir and
// points ODBCSYSINI and FREETDSCONF there. Call before the first ODBC environment is
// allocated: unixODBC reads the driver list when a connection is made.
void PrepareOdbcEnvironment(const std::string& dir);

}  // namespace kestrova::test
