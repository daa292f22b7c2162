// printf-like formatting for texts that carry their own format (log lines, progress texts):
// %s, %d, %u, %x, %X with flags, width and precision (e.g. "%3d", "%8.8X"), and "%%".
#pragma once

#include <QString>
#include <cstdint>
#include <initializer_list>
#include <string>

class TFormatArg {
public:
    enum class Kind { Text, Signed, Unsigned };
    TFormatArg(const QString& s) : kind_(Kind::Text), text_(s) {}
    TFormatArg(const char* s) : kind_(Kind::Text), text_(QString::fromUtf8(s)) {}
    TFormatArg(const std::string& s) : kind_(Kind::Text), text_(QString::fromStdString(s)) {}
    TFormatArg(int v) : kind_(Kind::Signed), signed_(v) {}
    TFormatArg(long v) : kind_(Kind::Signed), signed_(v) {}
    TFormatArg(long long v) : kind_(Kind::Signed), signed_(v) {}
    TFormatArg(unsigned v) : kind_(Kind::Unsigned), unsigned_(v) {}
    TFormatArg(unsigned long v) : kind_(Kind::Unsigned), unsigned_(v) {}
    TFormatArg(unsigned long long v) : kind_(Kind::Unsigned), unsigned_(v) {}

    Kind kind() const { return kind_; }
    const QString& text() const { return text_; }
    std::int64_t asSigned() const {
        return kind_ == Kind::Unsigned ? std::int64_t(unsigned_) : signed_;
    }
    std::uint64_t asUnsigned() const {
        return kind_ == Kind::Signed ? std::uint64_t(signed_) : unsigned_;
    }

private:
    Kind kind_;
    QString text_;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
};

// Fills `format` with `args`. A directive without an argument, or a number given to %s,
// is written as it stands; nothing here throws.
QString Format(const QString& format, std::initializer_list<TFormatArg> args);
