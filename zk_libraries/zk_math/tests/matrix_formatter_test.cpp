#include <zk_math/matrix_formatter.hpp>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <ostream>
#include <stdexcept>
#include <string>

namespace matrix_formatter_tests {

namespace {

const Eigen::Vector3d sample_vector(1.0, 2.5, -3.0);

Eigen::Matrix2d sample_matrix()
{
    Eigen::Matrix2d m;
    m << 1.0, 2.0, 3.0, 4.0;
    return m;
}

std::string vector_with(const char* spec)
{
    return fmt::format(fmt::runtime(spec), sample_vector);
}

} // namespace

struct option_case
{
    const char* format;
    std::string expected;
};

void PrintTo(const option_case& c, std::ostream* os)
{
    *os << c.format;
}

class vector_options : public ::testing::TestWithParam<option_case>
{
};

TEST_P(vector_options, render)
{
    EXPECT_EQ(vector_with(GetParam().format), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(matrix_formatter, vector_options,
    ::testing::Values(
        // Aligned to the widest shortest representation (2.5), one coefficient per row.
        option_case { "{}", "  1\n2.5\n -3" }, option_case { "{:t}", "  1 2.5  -3" },
        option_case { "{:noal;t;csep{, };mpre{[};msuf{]}}", "[1, 2.5, -3]" },
        // Precision counts significant digits; the width stays that of the shortest form.
        option_case { "{:p{2};t}", "  1 2.5  -3" }, option_case { "{:p{s}}", "  1\n2.5\n -3" },
        option_case { "{:p{0}}", "  1\n2.5\n -3" },
        // Braces right after an option name are its value, even when empty.
        option_case { "{:t;csep{}}", "  12.5 -3" },
        // Names match by prefix, a repeated flag is set once, other characters are skipped.
        option_case { "{:tt}", "  1 2.5  -3" }, option_case { "{: t , noal}", "1 2.5 -3" },
        option_case { "{:noal;rpre{<};rsuf{>};rsep{|}}", "<1>|<2.5>|<-3>" },
        option_case { "{:noal;t;csep{,};mpre{(};msuf{)};rpre{<}}", "(<1,2.5,-3)" }));

TEST(matrix_formatter, precision_rounds_to_significant_digits)
{
    const Eigen::Vector2d v(3.14159265358979, 123456.0);
    EXPECT_EQ(fmt::format("{:prec{4};noal}", v), "3.142\n1.235e+05");
    EXPECT_EQ(fmt::format("{:p{f};noal;t}", v), "3.14159265358979 123456");
    // Aligned to the width of the shortest forms (3.14159265358979 has 16 characters).
    EXPECT_EQ(fmt::format("{:p{3};t}", v), fmt::format("{:>16} {:>16}", "3.14", "1.23e+05"));
}

TEST(matrix_formatter, matrix_suffix_gives_the_row_spacer)
{
    const Eigen::Matrix2d m = sample_matrix();
    EXPECT_EQ(fmt::format("{}", m), "1 2\n3 4");
    EXPECT_EQ(fmt::format("{:msuf{]}}", m), "1 2\n 3 4]");
    EXPECT_EQ(fmt::format("{:mpre{[};msuf{]]}}", m), "[1 2\n  3 4]]");
    // Only the characters after the last line feed of the suffix count.
    EXPECT_EQ(fmt::format(fmt::runtime("{:msuf{]\n}}"), m), "1 2\n3 4]\n");
    EXPECT_EQ(fmt::format(fmt::runtime("{:msuf{;\n.}}"), m), "1 2\n 3 4;\n.");
    EXPECT_EQ(fmt::format("{:noal;msuf{]}}", m), "1 2\n3 4]");
}

TEST(matrix_formatter, transposes_matrices_and_blocks)
{
    Eigen::Matrix<double, 2, 3> m;
    m << 1, 2, 3, 4, 5, 6;
    EXPECT_EQ(fmt::format("{}", m), "1 2 3\n4 5 6");
    EXPECT_EQ(fmt::format("{:t}", m), "1 4\n2 5\n3 6");
    EXPECT_EQ(fmt::format("{:noal}", m.block<2, 2>(0, 1)), "2 3\n5 6");
    EXPECT_EQ(fmt::format("{:t}", m.col(2)), "3 6");
    EXPECT_EQ(fmt::format("{}", m.row(1)), "4 5 6");
    // Expressions are evaluated before printing.
    EXPECT_EQ(fmt::format("{:noal}", sample_matrix() * sample_matrix()), "7 10\n15 22");
}

TEST(matrix_formatter, affine_transform_prints_its_full_matrix)
{
    Eigen::Affine3d a = Eigen::Affine3d::Identity();
    a.linear() = Eigen::AngleAxisd(0.5 * EIGEN_PI, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    a.linear() = a.linear().array().round().matrix();
    a.translation() = Eigen::Vector3d(1.5, -2.0, 3.0);
    EXPECT_EQ(fmt::format("{:noal}", a), "0 -1 0 1.5\n1 0 0 -2\n0 0 1 3\n0 0 0 1");
    EXPECT_EQ(fmt::format("{:noal;t}", a), "0 1 0 0\n-1 0 0 0\n0 0 1 0\n1.5 -2 3 1");
    // The compact form stores no last row; it is printed all the same.
    const Eigen::AffineCompact3d c(a);
    EXPECT_EQ(fmt::format("{:noal}", c), fmt::format("{:noal}", a));
    // Default options: aligned on the widest coefficient ("1.5", "-2").
    EXPECT_EQ(fmt::format("{}", Eigen::Affine3d(Eigen::Translation3d(1.5, 0, 0))),
        "  1   0   0 1.5\n  0   1   0   0\n  0   0   1   0\n  0   0   0   1");
    EXPECT_EQ(fmt::format("{:noal;t}", a.translation()), "1.5 -2 3");
}

TEST(matrix_formatter, integer_and_float_coefficients)
{
    EXPECT_EQ(fmt::format("{:t}", Eigen::Vector3i(1, 22, -3)), " 1 22 -3");
    EXPECT_EQ(fmt::format("{:noal;t}", Eigen::Vector2f(0.1f, 2.0f)), "0.1 2");
    EXPECT_EQ(fmt::format("{:noal;t}", Eigen::Array3d(1, 2, 3)), "1 2 3");
}

TEST(matrix_formatter, options_from_an_argument)
{
    EXPECT_EQ(fmt::format("{:{}}", sample_vector, "noal;t;csep{, }"), "1, 2.5, -3");
    // Options before the nested field stay; a "{}" inside the argument is not nested again.
    EXPECT_EQ(fmt::format("{:t{}}", sample_vector, "noal"), "1 2.5 -3");
    EXPECT_EQ(fmt::format("{:{}} {}", sample_vector, "noal;t{}", 7), "1 2.5 -3 7");

    const std::string text = "t";
    EXPECT_THROW(
        {
            try {
                (void)fmt::format(fmt::runtime("{:{}}"), sample_vector, text);
            } catch (const fmt::format_error& e) {
                EXPECT_STREQ(e.what(), "Expected a string-like argument as format specifier");
                throw;
            }
        },
        fmt::format_error);
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:{}}"), sample_vector, 3), fmt::format_error);
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:{}}"), sample_vector), fmt::format_error);
    try {
        (void)fmt::format(fmt::runtime("{0:{}}"), sample_vector, "t");
        ADD_FAILURE() << "manual then automatic indexing was accepted";
    } catch (const fmt::format_error& e) {
        EXPECT_STREQ(e.what(), "cannot switch from manual to automatic argument indexing");
    }
}

TEST(matrix_formatter, rejects_unknown_options_with_the_found_word)
{
    const std::string prefix = "invalid format, only p{int/str}, cesp{str}, rsep{str}, rpre{str}, rsuf{str}, "
                               "mpre{str}, msuf{str}, t and noal are allowed. Found: ";
    struct bad
    {
        const char* format;
        const char* found;
    };
    for (const bad& b : { bad { "{:tx}", "x" }, bad { "{:no}", "no" }, bad { "{:t;width}", "width" },
             bad { "{:t;X1}", "X" } }) {
        try {
            (void)vector_with(b.format);
            ADD_FAILURE() << b.format << " was accepted";
        } catch (const fmt::format_error& e) {
            EXPECT_EQ(e.what(), prefix + b.found) << b.format;
        }
    }
    // An option from an argument is checked the same way.
    EXPECT_THROW((void)fmt::format("{:{}}", sample_vector, "noalx"), fmt::format_error);
}

TEST(matrix_formatter, rejects_bad_values)
{
    EXPECT_THROW((void)vector_with("{:p{x}}"), std::invalid_argument);
    EXPECT_THROW((void)vector_with("{:p{}}"), std::invalid_argument);
    EXPECT_THROW((void)vector_with("{:p{99999999999}}"), std::out_of_range);
    // Negative precisions other than s and f reach fmt, which refuses them.
    EXPECT_THROW((void)vector_with("{:p{-3}}"), fmt::format_error);
    EXPECT_EQ(vector_with("{:p{ +2xyz};noal;t}"), "1 2.5 -3");
    // A value must follow in braces; the search for it stays inside this field.
    for (const char* format : { "{:p}", "{:csep}", "{:msuf}", "{:t;rsep} {}" })
        EXPECT_THROW((void)fmt::format(fmt::runtime(format), sample_vector, 1), fmt::format_error) << format;
    EXPECT_THROW((void)fmt::format("{:{}}", sample_vector, "csep{,"), fmt::format_error);
}

} // namespace matrix_formatter_tests
