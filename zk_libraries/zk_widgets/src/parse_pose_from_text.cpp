/*
 * Splits text at white space and places up to sixteen numbers in a matrix that starts as zeros.
 */
#include "parse_pose_from_text.h"

#include <QRegularExpression>
#include <QStringList>

Eigen::Matrix4d parse_pose_from_text(const QString& text, bool rowMajor)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    static const QRegularExpression separators(QStringLiteral("[\\s\\t]+"));
    const QStringList tokens = text.split(separators, Qt::SkipEmptyParts);
    const int n = std::min<int>(16, tokens.size());
    for (int k = 0; k < n; ++k) {
        const double value = tokens.at(k).toDouble();
        if (rowMajor) {
            // Token 6 goes to row 1, column 2 here, and to row 2, column 1 in the other order.
            m(k / 4, k % 4) = value;
        } else {
            m(k % 4, k / 4) = value;
        }
    }
    return m;
}
