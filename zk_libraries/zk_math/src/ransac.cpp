/*
 * Keeps the books of a RANSAC search: resets its counters, derives the iteration count from the
 * inlier ratio, draws samples without repeating a position, and carries parameters and reports to
 * and from XML. init_variables() prepares the state and compute_N() later replaces N with an
 * estimate. The random_sample() overloads all end in the one that draws from a pool it modifies;
 * they need the generator made by the constructor, so none may follow clear_random_generator().
 * Writers and parsers are tied together by their attribute names.
 */
#include <zk_math/ransac.hpp>

#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <zk_utils/log_source.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

void zk::math::ransac::init_variables(std::vector<std::uint64_t>& indices)
{
    std::iota(indices.begin(), indices.end(), std::uint64_t { 0 });
    best_inliers.assign(indices.size(), 0);
    best_inlier_count = 0;
    // One iteration is assumed until compute_N() puts an estimate from a counted inlier set in its
    // place.
    N = 1;
    iterations = 0;
}

// N is log(1 - p) / log(1 - w^s), rounded to nearest, for inlier ratio w and sample size s. With w
// = 0.5, s = 3 and p = 0.99 this is -4.605 / -0.1335 = 34.49, so N becomes 34. If all points are
// inliers, log(q) is minus infinity and N becomes 0.
void zk::math::ransac::compute_N(
    std::uint64_t inliers, std::uint64_t total, double log_one_minus_p, std::uint32_t sample_size)
{
    const double w = static_cast<double>(inliers) / static_cast<double>(total);
    double f = w;
    for (std::uint32_t i = 1; i < sample_size; ++i)
        f *= w;
    // Without inliers q would be 1 and its logarithm 0. The cap keeps the divisor negative: for p
    // = 0.99 the quotient is then about 4.6e9, which saturates at the 32-bit maximum below.
    const double q = std::min(0.999999999, 1.0 - f);
    const double n = std::floor(log_one_minus_p / std::log(q) + 0.5);
    // A count beyond 32 bits must not wrap to a small one, which would end the loop as if confident.
    constexpr double largest = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    // Written as a negation so that a NaN also takes this branch instead of reaching the cast.
    if (!(n >= 0.0))
        N = 0;
    else
        N = n >= largest ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(n);
}

QDomElement zk::math::ransac::parameters_t::write_node(QDomDocument& doc) const
{
    QDomElement e = doc.createElement(QStringLiteral("RANSACInputParameters"));
    e.setAttribute(QStringLiteral("Threshold"), threshold);
    // The casts select one integer overload of setAttribute, whatever the width of the field.
    e.setAttribute(QStringLiteral("MaxPointsForFitting"), static_cast<qulonglong>(max_points_for_fitting));
    e.setAttribute(QStringLiteral("RANSACMinIterations"), static_cast<qulonglong>(min_iterations));
    e.setAttribute(QStringLiteral("RANSACMaxIterations"), static_cast<qulonglong>(max_iterations));
    e.setAttribute(QStringLiteral("MaxDataFitTrials"), static_cast<qulonglong>(max_data_fit_trials));
    e.setAttribute(QStringLiteral("P"), p);
    return e;
}

namespace {

// The threshold must be positive and the probability inside (0, 1): run() asserts both, so a file
// that has them missing or out of range gets the default values, with a warning.
double ransac_checked_value(
    const QDomElement& e, const char* name, double fallback, bool (*usable)(double value))
{
    const QString text = e.attribute(QString::fromLatin1(name));
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (ok && usable(value))
        return value;
    ZK_LOG_FROM("zk_math/src/ransac", zk::utils::logging::log_level::warning,
        "RANSAC parameter {} has the unusable value \"{}\"; {} is used instead.", name, text.toStdString(),
        fallback);
    return fallback;
}

} // namespace

void zk::math::ransac::parameters_t::parse_node(const QDomElement& e)
{
    // Counts have no fallback warning: a missing, malformed or negative text, or one above
    // 4294967295, silently reads as 0.
    const auto count = [&e](const char* name) {
        return e.attribute(QString::fromLatin1(name), QStringLiteral("0")).toUInt(nullptr, 10);
    };
    const parameters_t defaults;
    threshold = ransac_checked_value(
        e, "Threshold", defaults.threshold, [](double v) { return std::isfinite(v) && v > 0.0; });
    max_points_for_fitting = count("MaxPointsForFitting");
    min_iterations = count("RANSACMinIterations");
    max_iterations = count("RANSACMaxIterations");
    max_data_fit_trials = count("MaxDataFitTrials");
    p = ransac_checked_value(e, "P", defaults.p, [](double v) { return v > 0.0 && v < 1.0; });
}

std::string zk::math::ransac::parameters_t::to_string() const
{
    return fmt::format("Threshold: {}m\nMax. points for fitting: {}\nRansac min. iterations: {}\nRansac max. "
                       "iterations: {}\nMax. data fit trials: {}\nProbability: {}",
        threshold, max_points_for_fitting, min_iterations, max_iterations, max_data_fit_trials, p);
}

QDomElement zk::math::ransac_report::write_node(QDomDocument& doc) const
{
    QDomElement e = doc.createElement(QStringLiteral("RANSACReport"));
    // The parameters become a child element, which parse_node() finds again by its tag name.
    e.appendChild(parameters.write_node(doc));
    e.setAttribute(QStringLiteral("NumSamples"), static_cast<qulonglong>(num_samples));
    e.setAttribute(QStringLiteral("SubsamplingUsed"), static_cast<qulonglong>(subsampling_used));
    e.setAttribute(QStringLiteral("InliersPercentage"), inliers_percentage);
    e.setAttribute(
        QStringLiteral("RANSACIterationsNeeded"), static_cast<qlonglong>(ransac_iterations_needed));
    e.setAttribute(QStringLiteral("FittingError"), fitting_error);
    return e;
}

void zk::math::ransac_report::parse_node(const QDomElement& e)
{
    // Text and comment nodes convert to a null element and are skipped. Without a parameters child
    // the current parameters stay as they are.
    for (QDomNode child = e.firstChild(); !child.isNull(); child = child.nextSibling()) {
        const QDomElement c = child.toElement();
        if (!c.isNull() && c.tagName() == QLatin1String("RANSACInputParameters"))
            parameters.parse_node(c);
    }
    // The counts are written as 64-bit values: read them back whole (a negative text keeps its
    // two's-complement value, as a sign-extended 32-bit read would give).
    const auto count64 = [&e](const char* name) -> std::uint64_t {
        const QString text = e.attribute(QString::fromLatin1(name), QStringLiteral("0"));
        bool ok = false;
        // "-1" fails here and goes through the signed read below, giving 18446744073709551615.
        const qulonglong u = text.toULongLong(&ok, 10);
        if (ok)
            return u;
        return static_cast<std::uint64_t>(text.toLongLong(nullptr, 10));
    };
    num_samples = count64("NumSamples");
    subsampling_used = count64("SubsamplingUsed");
    ransac_iterations_needed
        = e.attribute(QStringLiteral("RANSACIterationsNeeded"), QStringLiteral("0")).toInt(nullptr, 10);
    inliers_percentage = e.attribute(QStringLiteral("InliersPercentage"), QStringLiteral("0.0")).toDouble();
    fitting_error = e.attribute(QStringLiteral("FittingError"), QStringLiteral("0.0")).toDouble();
}

zk::math::optimal_ransac::optimal_ransac(std::uint32_t seed)
    : generator(new std::mt19937(seed))
    , distribution(new std::uniform_int_distribution<std::uint64_t>(0, 32767))
{ }

zk::math::optimal_ransac::~optimal_ransac()
{
    clear_random_generator();
}

void zk::math::optimal_ransac::clear_random_generator()
{
    // Both objects are owned here. Nulling the pointers makes a second call harmless, such as the
    // one from the destructor, and lets random_sample() detect the cleared state.
    delete generator;
    delete distribution;
    generator = nullptr;
    distribution = nullptr;
}

// Draws k entries from distinct positions. The first m entries of the pool are those not yet
// drawn; a drawn entry is overwritten by the last of them and m shrinks. With pool {10, 20, 30,
// 40} and v = 16384, d is 0.5 * 4 = 2: 30 is taken and the pool becomes {10, 20, 40, 40} with m =
// 3. The pool therefore no longer holds its full set afterwards.
std::vector<std::uint64_t> zk::math::optimal_ransac::random_sample(
    std::vector<std::uint64_t>& pool, std::uint64_t k)
{
    ZK_RELEASE_ASSERT(generator && distribution, zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(k <= pool.size(), zk::utils::assertion_kind::precondition);
    std::vector<std::uint64_t> result(k, 0);
    std::uint64_t m = pool.size();
    for (std::uint64_t j = 0; j < k; ++j) {
        const auto v = static_cast<double>((*distribution)(*generator));
        // Dividing by 32768, one more than the largest draw, keeps the factor below 1 and so d
        // below m.
        const auto d = static_cast<std::uint64_t>(std::floor(v * (1.0 / 32768.0) * static_cast<double>(m)));
        result[j] = pool[d];
        if (d != m - 1)
            pool[d] = pool[m - 1];
        --m;
    }
    return result;
}

std::vector<std::uint64_t> zk::math::optimal_ransac::random_sample(
    const std::vector<std::uint64_t>& pool, std::uint64_t k)
{
    // The copy must not be const: as a modifiable vector it selects the drawing overload, where a
    // const one would call this function again.
    std::vector<std::uint64_t> copy = pool;
    return random_sample(copy, k);
}

std::vector<std::uint64_t> zk::math::optimal_ransac::random_sample(std::uint64_t n, std::uint64_t k)
{
    // Refilled on each call, because the previous draw overwrote entries.
    indices.resize(n);
    std::iota(indices.begin(), indices.end(), std::uint64_t { 0 });
    return random_sample(indices, k);
}
