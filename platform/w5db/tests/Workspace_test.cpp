/*
 * Checks how the manager of workspace classes picks the current one: definitions are added in two
 * rounds, and initialisation succeeds once a base edition is among them.
 */
#include <W5Db/Workspace.h>

#include <gtest/gtest.h>

TEST(WorkspaceGeometryClassManager, KeepsValidClassesAndNeedsABaseEdition)
{
    const zk::WorkspaceDefine viewer { "lum.workspace.viewer", "Viewer", "https://example.invalid/viewer",
        0 };
    const zk::WorkspaceDefine addOn { "lum.workspace.addon", "Add-on", "", 1 };
    const zk::WorkspaceDefine unnamed { "", "No key", "", 0 };
    auto& manager = zk::WorkspaceGeometryClassManager::instance();
    // The manager is one instance for the whole program, so the test empties it before and after
    // use.
    manager.clear();

    manager.addWorkspaceGeometryClasses({ zk::WorkspaceGeometryClass(addOn, ~0u, ~0u) });
    EXPECT_FALSE(manager.initAllGeometryClasses());
    EXPECT_EQ(manager.currentClass(), nullptr);

    manager.addWorkspaceGeometryClasses({ zk::WorkspaceGeometryClass(unnamed, ~0u, ~0u),
        zk::WorkspaceGeometryClass(viewer, 0x5u, ~0u), zk::WorkspaceGeometryClass(viewer, ~0u, ~0u) });
    EXPECT_TRUE(manager.initAllGeometryClasses());
    // Four definitions were added over both rounds; the one without a key and the repeated viewer
    // drop out, leaving 2.
    ASSERT_EQ(manager.classes().size(), 2);
    const zk::WorkspaceGeometryClass* current = manager.currentClass();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->key(), QStringLiteral("lum.workspace.viewer"));
    EXPECT_EQ(current->title(), QStringLiteral("Viewer"));
    EXPECT_FALSE(current->isAddOn());
    // The first definition of a key wins; its masks select toolboxes 0 and 2, all categories.
    EXPECT_TRUE(current->showsToolbox(0));
    EXPECT_FALSE(current->showsToolbox(1));
    EXPECT_TRUE(current->showsToolbox(2));
    // Category 40 lies beyond the bits of a 32-bit mask, yet counts as shown when the mask is
    // full.
    EXPECT_TRUE(current->showsCategory(40));
    manager.clear();
}
