/*
 * Checks the iteration bound and state reset of ransac, the XML form of its parameters and report,
 * and the random draws of optimal_ransac. compute_N leaves its bound in N, and init_variables puts
 * N, the counters and the inlier flags back to their starting values. Parameters go through
 * write_node into text and return through parse_node, which reads unusable counts as 0 but
 * replaces an unusable threshold or probability by its default. A report carries its parameters as
 * a child element and its own figures as attributes.
 */
#include <zk_math/ransac.hpp>
#include <zk_test_support/log_capture.hpp>

#include <QtCore/QStringList>
#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace ransac_tests {

using zk::math::optimal_ransac;
using zk::math::ransac;
using zk::math::ransac_report;

TEST(ransac, required_iterations)
{
    struct Case
    {
        std::uint64_t inliers, total;
        std::uint32_t s;
        std::uint32_t expected;
    };
    // The logarithm of the accepted chance of failure, ln(1e-7), about -16.118. It is the
    // numerator of the bound x / ln(1 - w^s), where w is inliers / total.
    const double x = std::log(1.0 - 0.9999999);
    // For 50 of 100 with s = 3, w^s is 0.125 and -16.118 / ln(0.875) is 120.7, expected as 121.
    // For 25 of 100 the quotient is 1023.5 before rounding (1023.48), expected as 1023, so the
    // bound is rounded to the nearest whole number and not always up. With no inliers the
    // logarithm is 0, and the bound saturates.
    const std::vector<Case> cases {
        { 50, 100, 3, 121 },
        { 25, 100, 3, 1023 },
        { 100, 100, 3, 0 }, // ln(0): no further iteration needed
        { 50, 100, 1, 23 }, // s = 1 uses w itself
        { 50, 100, 0, 23 },
        // The clamped denominator gives 16118096099, more than 32 bits: saturate instead of wrapping to
        // 3233194211, which could end the loop early as if confident.
        { 1, 1000, 3, std::numeric_limits<std::uint32_t>::max() },
        { 0, 100, 3, std::numeric_limits<std::uint32_t>::max() },
    };
    for (const auto& c : cases) {
        ransac r;
        r.compute_N(c.inliers, c.total, x, c.s);
        EXPECT_EQ(r.N, c.expected) << c.inliers << "/" << c.total << " s=" << c.s;
    }
}

TEST(ransac, init_variables_resets_state)
{
    ransac r;
    // The state is stale on purpose: five flags against three indices show that the flags take the
    // size of the index list, whose own values of 42 are replaced by 0, 1, 2.
    r.best_inliers = { 1, 1, 1, 1, 1 };
    r.best_inlier_count = 5;
    r.N = 77;
    r.iterations = 9;
    std::vector<std::uint64_t> idx(3, 42);
    r.init_variables(idx);
    EXPECT_EQ(idx, (std::vector<std::uint64_t> { 0, 1, 2 }));
    EXPECT_EQ(r.best_inliers, (std::vector<std::uint8_t> { 0, 0, 0 }));
    EXPECT_EQ(r.best_inlier_count, 0u);
    // N restarts at 1 and not at 0, so it stands above the iteration counter.
    EXPECT_EQ(r.N, 1u);
    EXPECT_EQ(r.iterations, 0u);

    std::vector<std::uint64_t> none;
    r.init_variables(none);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(r.best_inliers.empty());
}

TEST(ransac_parameters, xml_round_trip_with_exact_names)
{
    QDomDocument doc;
    ransac::parameters_t in;
    // The sum is 0.30000000000000004, which needs 17 significant digits. Writing fewer would break
    // the equality check after rereading.
    in.threshold = 0.1 + 0.2; // not a short decimal
    // Above 2147483647, so a detour through a signed 32-bit integer would spoil it.
    in.max_points_for_fitting = 4000000000u;
    in.min_iterations = 7;
    in.max_iterations = 123456;
    in.max_data_fit_trials = 0;
    in.p = 0.9999999;
    QDomElement e = in.write_node(doc);
    // write_node creates the element but does not insert it; the caller has to append it, as is
    // done below before the document is turned into text.
    EXPECT_TRUE(e.parentNode().isNull());
    EXPECT_EQ(e.tagName(), "RANSACInputParameters");
    const QStringList names { "Threshold", "MaxPointsForFitting", "RANSACMinIterations",
        "RANSACMaxIterations", "MaxDataFitTrials", "P" };
    // The count together with the names rules out any additional attribute.
    EXPECT_EQ(e.attributes().count(), names.size());
    for (const auto& n : names)
        EXPECT_TRUE(e.hasAttribute(n)) << n.toStdString();
    EXPECT_EQ(e.attribute("MaxPointsForFitting"), "4000000000");

    // Through text, as in a file.
    doc.appendChild(e);
    QDomDocument reread;
    ASSERT_TRUE(reread.setContent(doc.toString()));
    ransac::parameters_t out;
    out.parse_node(reread.documentElement());
    EXPECT_EQ(out.threshold, in.threshold);
    EXPECT_EQ(out.max_points_for_fitting, in.max_points_for_fitting);
    EXPECT_EQ(out.min_iterations, in.min_iterations);
    EXPECT_EQ(out.max_iterations, in.max_iterations);
    EXPECT_EQ(out.max_data_fit_trials, in.max_data_fit_trials);
    EXPECT_EQ(out.p, in.p);

    // Defaults survive too.
    QDomDocument d2;
    ransac::parameters_t def, back;
    back.parse_node(def.write_node(d2));
    EXPECT_EQ(back.threshold, 0.025);
    EXPECT_EQ(back.max_points_for_fitting, 2500u);
    EXPECT_EQ(back.min_iterations, 10000u);
    EXPECT_EQ(back.max_iterations, 50000u);
    EXPECT_EQ(back.max_data_fit_trials, 200u);
    EXPECT_EQ(back.p, 0.9999999);
}

TEST(ransac_parameters, missing_or_malformed_counts_read_as_zero)
{
    // A count that is absent, negative, in exponent form, too large for 32 bits or empty reads as
    // 0. It is neither clamped nor read in part: "1e3" gives neither 1 nor 1000.
    const std::vector<const char*> cases {
        "<RANSACInputParameters/>",
        "<Other Threshold=\"abc\" MaxPointsForFitting=\"-5\" RANSACMinIterations=\"1e3\" "
        "RANSACMaxIterations=\"99999999999\" MaxDataFitTrials=\"\" P=\"0,5\"/>",
    };
    for (const char* xml : cases) {
        QDomDocument doc;
        ASSERT_TRUE(doc.setContent(QString::fromLatin1(xml))) << xml;
        ransac::parameters_t p;
        p.parse_node(doc.documentElement());
        EXPECT_EQ(p.max_points_for_fitting, 0u) << xml;
        EXPECT_EQ(p.min_iterations, 0u) << xml;
        EXPECT_EQ(p.max_iterations, 0u) << xml;
        EXPECT_EQ(p.max_data_fit_trials, 0u) << xml;
    }
    // A null element (a failed lookup) reads as zeros as well.
    ransac::parameters_t p;
    p.parse_node(QDomElement());
    EXPECT_EQ(p.max_iterations, 0u);
}

// run() asserts a positive threshold and a probability inside (0, 1): a file that has them missing or
// out of range gets the defaults, with a warning, and the estimation then runs.
TEST(ransac_parameters, unusable_threshold_or_probability_reads_the_default_with_a_warning)
{
    struct Case
    {
        const char* threshold; // nullptr: absent
        const char* p;
        bool threshold_kept;
        bool p_kept;
    };
    // A threshold has to be finite and above 0, and a probability strictly between 0 and 1, so
    // both ends "0" and "1" are refused. The last row shows that extreme values inside these
    // ranges are kept.
    const Case cases[] = {
        { nullptr, nullptr, false, false },
        { "0.5", "0.99", true, true },
        { "0", "1", false, false },
        { "-0.1", "0", false, false },
        { "nan", "nan", false, false },
        { "inf", "-inf", false, false },
        { "abc", "1.5", false, false },
        { "1e300", "1e-300", true, true },
    };
    const ransac::parameters_t defaults;
    for (const Case& c : cases) {
        QDomDocument doc;
        QDomElement e = doc.createElement(QStringLiteral("RANSACInputParameters"));
        if (c.threshold)
            e.setAttribute(QStringLiteral("Threshold"), QString::fromLatin1(c.threshold));
        if (c.p)
            e.setAttribute(QStringLiteral("P"), QString::fromLatin1(c.p));
        // The counts are given in each case because absent ones would read as 0. Small values also
        // keep the estimation below short.
        e.setAttribute(QStringLiteral("RANSACMinIterations"), 5);
        e.setAttribute(QStringLiteral("RANSACMaxIterations"), 20);
        e.setAttribute(QStringLiteral("MaxDataFitTrials"), 10);
        // The capture has to exist before parse_node runs, or the warnings would not be recorded.
        const zk::test_support::log_capture log;
        ransac::parameters_t p;
        p.parse_node(e);
        const std::string what
            = std::string(c.threshold ? c.threshold : "(none)") + " / " + (c.p ? c.p : "(none)");
        // The expected value goes through the same Qt conversion as the attribute text, so exact
        // equality is fair even for 1e300.
        EXPECT_EQ(
            p.threshold, c.threshold_kept ? QString::fromLatin1(c.threshold).toDouble() : defaults.threshold)
            << what;
        EXPECT_EQ(p.p, c.p_kept ? QString::fromLatin1(c.p).toDouble() : defaults.p) << what;
        // One warning belongs to each replaced value, also when the attribute is absent, so two
        // replacements give two warnings.
        const std::size_t warnings = (c.threshold_kept ? 0 : 1) + (c.p_kept ? 0 : 1);
        EXPECT_EQ(log.at_level(zk::utils::logging::log_level::warning).size(), warnings) << what;

        // The parameters as read drive an estimation of a constant without ending the process.
        const std::vector<double> values { 1.0, 1.0, 1.0, 5.0 };
        double model = 0.0;
        ransac r;
        // A single drawn value fixes the model, and the distance to it is the residual. With the
        // default threshold of 0.025, drawing 1.0 gathers three of the four values, while drawing
        // 5.0 gathers only itself.
        const int result = r.run(
            values.begin(), values.end(),
            [](const std::vector<std::vector<double>::const_iterator>& sample, double& m) {
                m = *sample[0];
                return true;
            },
            [](double v, double m) { return std::abs(v - m); }, model, 1, p.threshold, p.p, p.min_iterations,
            p.max_data_fit_trials, p.max_iterations);
        EXPECT_NE(result, ransac::failed) << what;
    }
}

TEST(ransac_parameters, to_string_lists_every_field)
{
    // The probability needs seven digits: with six significant digits, the usual stream default,
    // 0.9999999 would be printed as 1.
    EXPECT_EQ(ransac::parameters_t {}.to_string(),
        "Threshold: 0.025m\nMax. points for fitting: 2500\nRansac min. iterations: 10000\n"
        "Ransac max. iterations: 50000\nMax. data fit trials: 200\nProbability: 0.9999999");
}

TEST(ransac_report, xml_round_trip)
{
    ransac_report in;
    in.parameters.threshold = 0.5;
    in.parameters.min_iterations = 3;
    in.num_samples = 6000000000ull; // beyond 32 bits
    in.subsampling_used = 5;
    // Neither 100 / 3 nor 1 / 7 ends in decimal form, so the equality checks after rereading hold
    // only if enough digits are written.
    in.inliers_percentage = 100.0 / 3.0;
    // A negative value shows that this field keeps its sign, unlike the unsigned counts.
    in.ransac_iterations_needed = -2;
    in.fitting_error = 1.0 / 7.0;

    QDomDocument doc;
    const QDomElement e = in.write_node(doc);
    EXPECT_EQ(e.tagName(), "RANSACReport");
    ASSERT_EQ(e.childNodes().count(), 1);
    EXPECT_EQ(e.firstChildElement().tagName(), "RANSACInputParameters");
    for (const char* n :
        { "NumSamples", "SubsamplingUsed", "InliersPercentage", "RANSACIterationsNeeded", "FittingError" })
        EXPECT_TRUE(e.hasAttribute(n)) << n;
    doc.appendChild(e);

    QDomDocument reread;
    ASSERT_TRUE(reread.setContent(doc.toString()));
    ransac_report out;
    out.parse_node(reread.documentElement());
    EXPECT_EQ(out.parameters.threshold, 0.5);
    EXPECT_EQ(out.parameters.min_iterations, 3u);
    EXPECT_EQ(out.parameters.p, in.parameters.p);
    EXPECT_EQ(out.num_samples, in.num_samples);
    EXPECT_EQ(out.subsampling_used, 5u);
    EXPECT_EQ(out.inliers_percentage, in.inliers_percentage);
    EXPECT_EQ(out.ransac_iterations_needed, -2);
    EXPECT_EQ(out.fitting_error, in.fitting_error);
}

TEST(ransac_report, parse_takes_last_parameters_child_and_zeroes_missing_attributes)
{
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QStringLiteral(
        "<RANSACReport NumSamples=\"-1\"><RANSACInputParameters Threshold=\"1\"/><Note Threshold=\"9\"/>"
        "<RANSACInputParameters Threshold=\"2\" P=\"0.5\"/></RANSACReport>")));
    ransac_report r;
    // These are set beforehand to show that parse_node overwrites a field with 0 when its
    // attribute is absent and does not keep the old value.
    r.subsampling_used = 9;
    r.fitting_error = 3;
    r.parse_node(doc.documentElement());
    // The last parameters child wins with 2; the first one's 1 and the 9 of the unrelated Note
    // element leave no trace.
    EXPECT_EQ(r.parameters.threshold, 2.0);
    EXPECT_EQ(r.parameters.p, 0.5);
    EXPECT_EQ(r.num_samples, std::numeric_limits<std::uint64_t>::max()); // sign-extended -1
    EXPECT_EQ(r.subsampling_used, 0u);
    EXPECT_EQ(r.fitting_error, 0.0);
    EXPECT_EQ(r.ransac_iterations_needed, 0);

    // Without a parameters child the parameters are kept.
    QDomDocument d2;
    ASSERT_TRUE(d2.setContent(QStringLiteral("<RANSACReport RANSACIterationsNeeded=\"12\"/>")));
    ransac_report k;
    // Unlike the report's own attributes, the nested parameters are not reset: 7 survives a report
    // that has no such child.
    k.parameters.threshold = 7;
    k.parse_node(d2.documentElement());
    EXPECT_EQ(k.parameters.threshold, 7.0);
    EXPECT_EQ(k.ransac_iterations_needed, 12);
}

TEST(optimal_ransac, draws_without_replacement)
{
    optimal_ransac o(12345);
    for (std::uint64_t n : { 1, 2, 10, 1000 }) {
        // The sample sizes cover nothing, one, half and the whole range. A request for all n
        // indices must return each of them once, and for n = 1 the half is 0.
        for (std::uint64_t k : { std::uint64_t { 0 }, std::uint64_t { 1 }, n / 2, n }) {
            const auto s = o.random_sample(n, k);
            ASSERT_EQ(s.size(), k);
            // A set drops repeats, so its size equals k only if no index was drawn twice.
            const std::set<std::uint64_t> distinct(s.begin(), s.end());
            EXPECT_EQ(distinct.size(), k) << n << " " << k;
            for (auto v : s)
                EXPECT_LT(v, n);
        }
    }
    // A modifiable pool is consumed from its end; a constant one is left as it is.
    std::vector<std::uint64_t> pool { 10, 20, 30, 40, 50 };
    // Drawing as many values as the pool holds must return all of them in some order, hence the
    // comparison as multisets. A caller who still needs the pool should pass a constant one.
    const auto drawn = o.random_sample(pool, 5);
    EXPECT_EQ(std::multiset<std::uint64_t>(drawn.begin(), drawn.end()),
        (std::multiset<std::uint64_t> { 10, 20, 30, 40, 50 }));
    const std::vector<std::uint64_t> fixed { 1, 2, 3 };
    o.random_sample(fixed, 3);
    EXPECT_EQ(fixed, (std::vector<std::uint64_t> { 1, 2, 3 }));
}

TEST(optimal_ransac, every_index_is_drawn)
{
    optimal_ransac o(7);
    std::vector<int> hits(50, 0);
    // An index of 50 or more would write past the end of hits, so this relies on the range checked
    // in the test above.
    for (int i = 0; i < 5000; ++i)
        ++hits[o.random_sample(50, 1)[0]];
    // A count has mean 5000 / 50 = 100 and a standard deviation of about 9.9, so 40 lies six
    // deviations below the mean. An index that is never drawn, such as a last one lost to an
    // off-by-one, would stay at 0.
    for (int h : hits)
        EXPECT_GT(h, 40); // about 100 each
}

} // namespace ransac_tests
