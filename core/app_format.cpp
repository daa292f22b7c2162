/*
 * Expands printf-like directives in one pass over the format. Plain characters are copied, and
 * each recognised directive takes the next argument in order, turns it into text by type and
 * argument kind, then applies precision and width. What cannot be expanded is copied from its
 * percent sign on, so it stays visible in the output instead of failing.
 */
#include "app_format.h"

#include <cstdlib>

namespace {

// Width is a minimum: a longer body is returned uncut.
QString Pad(QString body, int width, bool left, QChar fill) {
    if (body.size() >= width) return body;
    const QString padding(width - body.size(), fill);
    return left ? body + padding : padding + body;
}

}  // namespace

QString Format(const QString& format, std::initializer_list<TFormatArg> args) {
    QString out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    const qsizetype n = format.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = format[i];
        if (c != QLatin1Char('%')) {
            out += c;
            continue;
        }
        const qsizetype start = i;
        ++i;
        if (i < n && format[i] == QLatin1Char('%')) {
            out += QLatin1Char('%');
            continue;
        }
        bool left = false, zero = false;
        while (i < n && (format[i] == QLatin1Char('-') || format[i] == QLatin1Char('0'))) {
            if (format[i] == QLatin1Char('-'))
                left = true;
            else
                zero = true;
            ++i;
        }
        int width = 0, precision = -1;
        // Stopping at 1000 caps the number at 9999, so the int cannot overflow; in "%12345d" the 5
        // is then taken as the type and the directive is copied as text.
        while (i < n && format[i].isDigit() && width < 1000)
            width = width * 10 + format[i++].digitValue();
        if (i < n && format[i] == QLatin1Char('.')) {
            ++i;
            precision = 0;
            while (i < n && format[i].isDigit() && precision < 1000)
                precision = precision * 10 + format[i++].digitValue();
        }
        if (i >= n) {
            out += format.mid(start);
            break;
        }
        const QChar type = format[i];
        const bool known = type == QLatin1Char('s') || type == QLatin1Char('d') ||
                           type == QLatin1Char('u') || type == QLatin1Char('x') ||
                           type == QLatin1Char('X');
        // No argument is used up here, so the next directive still gets it.
        if (!known || next == args.end()) {
            out += format.mid(start, i - start + 1);
            continue;
        }
        const TFormatArg& arg = *next++;
        QString body;
        if (type == QLatin1Char('s')) {
            body = arg.kind() == TFormatArg::Kind::Text     ? arg.text()
                   : arg.kind() == TFormatArg::Kind::Signed ? QString::number(arg.asSigned())
                                                            : QString::number(arg.asUnsigned());
            if (precision >= 0) body.truncate(precision);
            out += Pad(body, width, left, QLatin1Char(' '));
            continue;
        }
        // The argument is already consumed, so a later directive continues with the one after it.
        if (arg.kind() == TFormatArg::Kind::Text) {
            out += format.mid(start, i - start + 1);
            continue;
        }
        bool negative = false;
        if (type == QLatin1Char('d')) {
            const std::int64_t v = arg.asSigned();
            negative = v < 0;
            // Adding 1 before negating keeps the lowest 64-bit value in range; the unsigned 1 then
            // restores its magnitude, 9223372036854775808.
            body = QString::number(negative ? -(v + 1) + std::uint64_t(1) : std::uint64_t(v));
        } else if (type == QLatin1Char('u')) {
            body = QString::number(arg.asUnsigned());
        } else {
            // Hexadecimal shows the 32-bit value unless the number needs more bits.
            std::uint64_t v = arg.asUnsigned();
            // A negative that fits 32 bits loses its sign extension: -1 gives ffffffff, not
            // sixteen f's.
            if (arg.kind() == TFormatArg::Kind::Signed && arg.asSigned() < 0 &&
                arg.asSigned() >= INT32_MIN)
                v &= 0xFFFFFFFFull;
            body = QString::number(v, 16);
            body = type == QLatin1Char('X') ? body.toUpper() : body.toLower();
        }
        if (precision >= 0 && body.size() < precision)
            body = QString(precision - body.size(), QLatin1Char('0')) + body;
        if (negative) body.prepend(QLatin1Char('-'));
        // Zeros go after the sign: "%05d" with -42 gives "-0042". A minus flag or a precision
        // turns them off, leaving spaces.
        const bool zeroPad = zero && !left && precision < 0;
        if (zeroPad && body.size() < width) {
            const int insertAt = negative ? 1 : 0;
            body.insert(insertAt, QString(width - body.size(), QLatin1Char('0')));
        }
        out += Pad(body, width, left, QLatin1Char(' '));
    }
    return out;
}
