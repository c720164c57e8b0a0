#include "log_capture.h"

#include <W5MainWindow/PluginLoader.h>

#include <W5Core/PluginInterfaces/IPlugin.h>

#include <gtest/gtest.h>

TEST(PluginLoaderTest, KeepsLumoraPluginsAndRefusesOthersBeforeTheirCodeRuns)
{
    w5mw_test::log_capture log;
    SplashedPluginLoader loader(464, 1);
    EXPECT_EQ(loader.applicationId(), 464u);
    loader.setNeededPlugins({ "missingPlugin", "w5mw_foreign_plugin", "w5mw_test_plugin" });
    loader.loadPlugins(false);

    // The foreign plug-in aborts in its constructor: reaching this line shows it never ran.
    ASSERT_EQ(loader.loadedPlugins().size(), 1);
    EXPECT_EQ(loader.loadedPlugins().front()->pluginInfo().name, QStringLiteral("Test plug-in"));
    EXPECT_TRUE(PluginRegistry::plugins().contains(loader.loadedPlugins().front()));
    const QString folder = QStringLiteral(W5MW_TEST_PLUGIN_DIR);
    EXPECT_TRUE(log.has(QStringLiteral("Plug-in missingPlugin not found in %1, skipped").arg(folder), 4));
    EXPECT_TRUE(log.has(QStringLiteral("Loaded plug-in Test plug-in 2.5 by Lumora tests"), 4));
    EXPECT_TRUE(log.has(QStringLiteral("Plug-in w5mw_foreign_plugin is not a Lumora plug-in: "
                                       "foreign interface id org.example.other.Plugin"),
        8));
    // Not needed, but a Lumora id found in the folder: loaded like a needed one, and refused as no IPlugin.
    EXPECT_TRUE(log.has(
        QStringLiteral("Plug-in w5mw_not_a_plugin is not a Lumora plug-in: its object is no IPlugin"), 8));

    EXPECT_TRUE(loader.checkAnyValidPlugins(true));
    EXPECT_FALSE(loader.checkAnyValidPlugins(false));
    SplashedPluginLoader empty(464, 1);
    empty.loadPlugins(false);
    EXPECT_EQ(empty.loadedPlugins().size(), 1)
        << "the test plug-in of the folder is found without being named";
}
