// XML parameters: the RANSAC parameters and report and the ICP registration parameters of a
// parameter file, read from any XML text; the RANSAC ones are then used the way the estimations use
// them.
#include <zk_algorithms/registration/icp_parameters.hpp>
#include <zk_fuzz/fuzz_support.hpp>
#include <zk_math/ransac.hpp>

#include <QtCore/QString>
#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

using zk::math::ransac;
using zk::math::ransac_report;
using zk::registration::icp_parameters;

namespace {

// Input that parses as XML is read from its root element as a RANSAC report, as plain RANSAC
// parameters and as ICP parameters; other input is dropped. Both sets of RANSAC values then drive
// a tiny estimation, where a failed precondition would end the process. No results are compared,
// so a run passes by finishing. Seeds come from the same classes' node writers, turned into text
// here.
std::string xml_of(const QDomDocument& doc)
{
    return doc.toByteArray(1).toStdString();
}

void write_xml_parameter_seeds(const std::filesystem::path& folder)
{
    {
        QDomDocument doc;
        // The node is made with the document but is not part of its tree until appended; without
        // that the seed would lack it.
        QDomElement e = ransac::parameters_t {}.write_node(doc);
        doc.appendChild(e);
        zk::fuzz::write_seed(folder, "parameters", xml_of(doc));
        // Once read as a probability of 0, which the estimation's assertion ended the process on.
        e.removeAttribute(QStringLiteral("P"));
        zk::fuzz::write_seed(folder, "parameters_without_probability", xml_of(doc));
    }
    {
        QDomDocument doc;
        ransac_report report;
        report.parameters.threshold = 0.5;
        report.parameters.p = 0.99;
        report.num_samples = 12345;
        report.subsampling_used = 3;
        report.inliers_percentage = 87.5;
        report.ransac_iterations_needed = 420;
        report.fitting_error = 0.004;
        doc.appendChild(report.write_node(doc));
        zk::fuzz::write_seed(folder, "report", xml_of(doc));
    }
    {
        QDomDocument doc;
        icp_parameters icp;
        icp.set_default();
        icp.set_constraints(true, false);
        icp.constraints.origin_horiz_confidence = 0.05;
        icp.register_scan = QStringLiteral("scan 2");
        icp.reference_scans = QStringList { QStringLiteral("scan 1") };
        doc.appendChild(icp.save_to_node(doc));
        zk::fuzz::write_seed(folder, "icp", xml_of(doc));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_xml_parameter_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    QDomDocument doc;
    // Only well-formed XML gets past this point; the readers below never see a broken tree.
    if (!doc.setContent(QByteArray(reinterpret_cast<const char*>(bytes), int(size))))
        return 0;
    const QDomElement root = doc.documentElement();
    ransac_report report;
    // The report and the plain parameters read the same root, whatever its tag, so one input
    // exercises both readers.
    report.parse_node(root);
    ransac::parameters_t parameters;
    parameters.parse_node(root);
    (void)parameters.to_string();
    icp_parameters icp;
    // The ICP element may be the root or its direct child. If it is neither, firstChildElement
    // returns a null element and the reader is run on that.
    icp.parse_node(root.tagName() == QLatin1String("RegistrationParameters")
            ? root
            : root.firstChildElement(QStringLiteral("RegistrationParameters")));
    (void)icp.constraints.to_string();

    // What was read must be usable by an estimation (its preconditions are release assertions).
    for (const ransac::parameters_t* p : { &parameters, &report.parameters }) {
        // Three equal values and one outlier keep each estimation small while still giving it
        // something to reject.
        const std::vector<double> values { 1.0, 1.0, 2.0, 1.0 };
        double model = 0.0;
        // The three counts from the file are capped at 50, 50 and 100 in the call, so a count of
        // 4000000000 cannot stall the fuzzer. The threshold and the probability go in as read,
        // because those are the values under test.
        ransac r;
        (void)r.run(
            values.begin(), values.end(),
            [](const std::vector<std::vector<double>::const_iterator>& sample, double& m) {
                // The model is simply the first sampled value. If 1.0 is drawn, the errors over
                // the four values are 0, 0, 1 and 0.
                m = *sample[0];
                return true;
            },
            [](double v, double m) { return v > m ? v - m : m - v; }, model, 1, p->threshold, p->p,
            std::min<std::uint32_t>(p->min_iterations, 50),
            std::min<std::uint32_t>(p->max_data_fit_trials, 50),
            std::min<std::uint32_t>(p->max_iterations, 100));
    }
    return 0;
}
