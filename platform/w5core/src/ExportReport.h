#pragma once

// The end of an export by one of our filters: the reason of a failure for the developer and the
// user, then the handler's report.

#include <W5Core/CallbackHandlers.h>

#include <tl/expected.hpp>

#include "W5CoreLog.h"

#include <QCoreApplication>
#include <QFileInfo>

inline void report_export(
    const tl::expected<void, QString>& result, const QString& targetPath, ExportCallbackHandler* handler)
{
    if (!result) {
        W5_LOG(w5core_log::error, "Cannot export {}: {}", targetPath, result.error());
        W5_LOG(w5core_log::user_error, "{}",
            QCoreApplication::translate("zk_application", "Cannot export \"%1\": %2.")
                .arg(QFileInfo(targetPath).fileName(), result.error()));
    }
    if (handler)
        handler->exportFinished(static_cast<bool>(result), targetPath);
}
