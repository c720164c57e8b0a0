#pragma once
// A project folder for tests whose algorithms write into the project's standard folders.
#include <W5Core/Application.h>

#include <QTemporaryDir>

#include <memory>

namespace zk::algorithms::testing {

// Creates the application object when there is none yet (kept in `app`) and makes a project in dir
// the current one.
inline void open_test_project(const QTemporaryDir& dir, std::unique_ptr<zk_application>& app)
{
    if (!zk_application::instance())
        app = std::make_unique<zk_application>(
            QStringLiteral("Lumora Algorithms Test"), QStringLiteral("QuorvexTest"), QString(), QStringList());
    zk_application::instance()->setCurrentProject(dir.filePath(QStringLiteral("project.lpr")));
}

} // namespace zk::algorithms::testing
