#pragma once
// Makes every model and layer file written below a folder fail, as on a full disk, while it lives.
#include "../../../platform/w5core/src/ArrayIO.h"

#include <QDir>
#include <QString>

namespace zk::algorithms::testing {

class write_fault_below
{
public:
    explicit write_fault_below(const QString& folder)
    {
        const QString prefix = QDir(folder).absolutePath() + QLatin1Char('/');
        w5core_io::set_write_fault_hook([prefix](const QString& path) { return path.startsWith(prefix); });
    }
    ~write_fault_below() { w5core_io::set_write_fault_hook({}); }
    write_fault_below(const write_fault_below&) = delete;
    write_fault_below& operator=(const write_fault_below&) = delete;
};

} // namespace zk::algorithms::testing
