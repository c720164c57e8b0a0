#pragma once
// fmt formatting of Eigen dense objects (matrices, vectors, arrays, blocks, expressions) and of
// Eigen::Transform (printed as its full square matrix, last row included).
//
// Options after the colon, in any order, other characters ignored:
//   p{n}, p{s}, p{f}   precision in significant digits; s: none, f: 15 digits
//   csep{..} rsep{..}  coefficient and row separators (default one blank and one line feed)
//   rpre{..} rsuf{..}  row prefix and suffix
//   mpre{..} msuf{..}  matrix prefix and suffix
//   t                  print the transpose
//   noal               no column alignment
//   {}                 take the options from the next argument, a C string
// Option names match by prefix ("prec{4}" is "p{4}"); a value cannot contain '}'.
#include <Eigen/Core>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace zk::math::matrix_format {

struct options
{
    int precision = -1; // -1 stream default, -2 full precision, else significant digits
    bool no_align = false;
    bool transpose = false;
    std::string coeff_separator = " ";
    std::string row_separator = "\n";
    std::string row_prefix;
    std::string row_suffix;
    std::string mat_prefix;
    std::string mat_suffix;
    int spec_arg_id = -1; // argument that carries the options at format time
};

// Parsing of an option string that comes from an argument: there a "{}" is no nested specification.
struct no_parse_context
{
};

constexpr bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool starts_with(const char* it, const char* end, std::string_view word)
{
    return static_cast<std::size_t>(end - it) >= word.size() && std::string_view(it, word.size()) == word;
}

// The integer conversion of std::stoi (leading blanks and a sign allowed, trailing characters
// ignored), usable while fmt checks a format string at compile time.
constexpr int to_int(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size() || text[i] < '0' || text[i] > '9')
        throw std::invalid_argument("stoi");
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL)
            throw std::out_of_range("stoi");
    }
    if (negative)
        value = -value;
    if (value > 2147483647LL)
        throw std::out_of_range("stoi");
    return static_cast<int>(value);
}

// Reads "{value}" after an option name; the search for '{' stops at the end of the options.
constexpr const char* read_value(const char* it, const char* end, std::string_view name, std::string& value)
{
    while (it != end && *it != '{' && *it != '}')
        ++it;
    const char* close = it;
    if (it != end && *it == '{') {
        close = it + 1;
        while (close != end && *close != '}')
            ++close;
    }
    if (it == end || *it != '{' || close == end)
        throw fmt::format_error(
            std::string("invalid format, option ") + std::string(name) + " needs a value in braces");
    value.assign(it + 1, close);
    return close + 1;
}

// Moves over the options until a '}' that is not part of a value, or the end; returns that position.
template<class ParseContext>
constexpr const char* parse_options(const char* it, const char* end, options& o, ParseContext* ctx)
{
    constexpr std::string_view string_options[] = { "csep", "rsep", "rpre", "rsuf", "mpre", "msuf" };
    while (it != end) {
        const char c = *it;
        if (c == '}')
            return it;
        if constexpr (!std::is_same_v<ParseContext, no_parse_context>) {
            if (c == '{' && it + 1 != end && it[1] == '}') {
                o.spec_arg_id = ctx->next_arg_id();
                return it + 2;
            }
        }
        if (!is_letter(c)) {
            ++it;
            continue;
        }
        if (starts_with(it, end, "p")) {
            std::string value;
            it = read_value(it + 1, end, "p", value);
            o.precision = value == "f" ? -2 : value == "s" ? -1 : to_int(value);
            continue;
        }
        std::string* target = nullptr;
        std::string_view name;
        std::string* const fields[] = { &o.coeff_separator, &o.row_separator, &o.row_prefix, &o.row_suffix,
            &o.mat_prefix, &o.mat_suffix };
        for (std::size_t k = 0; k < std::size(string_options) && !target; ++k)
            if (starts_with(it, end, string_options[k])) {
                target = fields[k];
                name = string_options[k];
            }
        if (target) {
            it = read_value(it + name.size(), end, name, *target);
        } else if (starts_with(it, end, "t")) {
            o.transpose = true;
            ++it;
        } else if (starts_with(it, end, "noal")) {
            o.no_align = true;
            it += 4;
        } else {
            const char* word_end = it;
            while (word_end != end && is_letter(*word_end))
                ++word_end;
            // The message names the separator option "cesp"; callers may match the text as it stands.
            throw fmt::format_error(std::string("invalid format, only p{int/str}, cesp{str}, rsep{str}, "
                                                "rpre{str}, rsuf{str}, mpre{str}, msuf{str}, t and noal "
                                                "are allowed. Found: ")
                + std::string(it, word_end));
        }
    }
    return it;
}

template<class Scalar, class Out>
Out write_coefficient(Out out, const Scalar& value, int width, int precision)
{
    if constexpr (std::is_floating_point_v<Scalar>) {
        if (width > 0 && precision != 0)
            return fmt::format_to(out, "{:{}.{}}", value, width, precision);
        if (precision != 0)
            return fmt::format_to(out, "{:.{}}", value, precision);
    }
    if (width > 0)
        return fmt::format_to(out, "{:{}}", value, width);
    return fmt::format_to(out, "{}", value);
}

template<class Out> Out write_text(Out out, const std::string& text)
{
    return std::copy(text.begin(), text.end(), out);
}

template<class Matrix, class Out> Out write_matrix(Out out, const Matrix& m, const options& o)
{
    const int precision = o.precision == -1 ? 0 : o.precision == -2 ? 15 : o.precision;
    std::string spacer;
    int width = 0;
    if (!o.no_align) {
        const std::size_t line_end = o.mat_suffix.rfind('\n');
        spacer.assign(
            line_end == std::string::npos ? o.mat_suffix.size() : o.mat_suffix.size() - line_end - 1, ' ');
        for (Eigen::Index j = 0; j < m.cols(); ++j)
            for (Eigen::Index i = 0; i < m.rows(); ++i)
                width = std::max(width, static_cast<int>(fmt::formatted_size("{}", m.coeff(i, j))));
    }
    out = write_text(out, o.mat_prefix);
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        if (i > 0)
            out = write_text(out, spacer);
        out = write_text(out, o.row_prefix);
        for (Eigen::Index j = 0; j < m.cols(); ++j) {
            if (j > 0)
                out = write_text(out, o.coeff_separator);
            out = write_coefficient(out, m.coeff(i, j), width, precision);
        }
        out = write_text(out, o.row_suffix);
        if (i + 1 < m.rows())
            out = write_text(out, o.row_separator);
    }
    return write_text(out, o.mat_suffix);
}

} // namespace zk::math::matrix_format

template<class Derived>
struct fmt::formatter<Derived, char, std::enable_if_t<std::is_base_of_v<Eigen::DenseBase<Derived>, Derived>>>
{
    zk::math::matrix_format::options m_options;

    template<class ParseContext> constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin())
    {
        return zk::math::matrix_format::parse_options(ctx.begin(), ctx.end(), m_options, &ctx);
    }

    template<class FormatContext>
    auto format(const Derived& object, FormatContext& ctx) const -> decltype(ctx.out())
    {
        namespace mf = zk::math::matrix_format;
        const mf::options* use = &m_options;
        mf::options nested;
        if (m_options.spec_arg_id != -1) {
            const char* text = fmt::visit_format_arg(
                [](auto value) -> const char* {
                    if constexpr (std::is_same_v<decltype(value), const char*>)
                        return value;
                    else
                        return nullptr;
                },
                ctx.arg(m_options.spec_arg_id));
            if (!text)
                throw fmt::format_error("Expected a string-like argument as format specifier");
            nested = m_options;
            mf::parse_options<mf::no_parse_context>(text, text + std::strlen(text), nested, nullptr);
            nested.spec_arg_id = -1;
            use = &nested;
        }
        // Evaluated once: expressions such as products have no cheap coefficient access.
        const typename Derived::PlainObject plain = object;
        if (use->transpose)
            return mf::write_matrix(ctx.out(), plain.transpose(), *use);
        return mf::write_matrix(ctx.out(), plain, *use);
    }
};

template<class Scalar, int Dim, int Mode, int Options>
struct fmt::formatter<Eigen::Transform<Scalar, Dim, Mode, Options>, char>
    : fmt::formatter<Eigen::Matrix<Scalar, Dim + 1, Dim + 1>, char>
{
    template<class FormatContext>
    auto format(const Eigen::Transform<Scalar, Dim, Mode, Options>& t, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        Eigen::Matrix<Scalar, Dim + 1, Dim + 1> m;
        if constexpr (Mode == Eigen::AffineCompact) {
            m.setIdentity();
            m.template topRows<Dim>() = t.matrix();
        } else {
            m = t.matrix();
        }
        return fmt::formatter<Eigen::Matrix<Scalar, Dim + 1, Dim + 1>, char>::format(m, ctx);
    }
};
