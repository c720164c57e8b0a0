/*
 * Holds the shared constant tables of the host against literal copies: menu categories, toolbox
 * captions, workspace rows, the plug-in list, and the text fmt produces for a QString. The two
 * key-to-title maps go through expect_table, which checks them by key, while workspaces and
 * plug-ins are compared position by position. A changed title or key in the shared header, or a
 * changed order of workspaces or plug-ins, therefore needs the same change here. The tests only
 * read these constants and need neither a controller nor a window.
 */
#include <LumViewer/SharedDefines.h>

#include <fmt/format.h>

#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using table_t = std::vector<std::pair<const char*, const char*>>;

// The tables as the host's users know them, in the order they are defined.
const table_t& expected_categories()
{
    // Built on the first call and returned by reference afterwards. The doubled ampersand is part
    // of the stored text: Qt menus show "&&" as one "&", while a single one would mark the next
    // letter as a shortcut. The order of the rows here is not compared, because the map under test
    // sorts by key.
    static const table_t rows {
        { "lum.ui.action.category.file", "File" },
        { "lum.ui.action.category.file.import.external.data", "Import external data" },
        { "lum.ui.action.category.file.import", "Import..." },
        { "lum.ui.action.category.file.export", "Export" },
        { "lum.ui.action.category.file.recent.projects", "Recent projects" },
        { "lum.ui.action.category.modules", "Modules" },
        { "lum.ui.action.category.edit", "Edit" },
        { "lum.ui.action.category.navigation", "Navigation" },
        { "lum.ui.action.category.navigation.ucs.views", "UCS views" },
        { "lum.ui.action.category.data.management", "Data Management" },
        { "lum.ui.action.category.data.management.rankset", "Rankset" },
        { "lum.ui.action.category.data.management.cloud.processing", "Cloud processing" },
        { "lum.ui.action.category.results.and.analyses", "Results && Analyses" },
        { "lum.ui.action.category.survey", "Outputs" },
        { "lum.ui.action.category.tools", "Tools" },
        { "lum.ui.action.category.windows", "Windows" },
        { "lum.ui.action.category.addons", "Add-ons" },
        { "lum.ui.action.category.help", "Help" },
        { "lum.ui.action.category.survey.measures.and.notes", "Measures && Notes" },
        { "lum.ui.action.category.survey.elevation.and.plan", "Elevation && Plan" },
        { "lum.ui.action.category.survey.elevation.and.plan.create.camera", "Create Camera" },
        { "lum.ui.action.category.survey.elevation.and.plan.create.projector", "Create Projector" },
        { "lum.ui.action.category.survey.cross.sections", "Cross sections" },
        { "lum.ui.action.category.survey.area.and.volume", "Area && Volumes" },
        { "lum.ui.action.category.survey.geometric.shapes", "Geometric shapes" },
        { "lum.ui.action.category.survey.tunnel.survey", "Tunnel survey" },
        { "lum.ui.action.category.survey.video.record", "Video record" },
        { "lum.ui.action.category.survey.drawing.tools", "Drawing" },
        { "lum.ui.action.category.tools.registration", "Pose && Registration" },
        { "lum.ui.action.category.tools.selection", "Selection && editing" },
        { "lum.ui.action.category.tools.selection.tools", "Selection tools" },
        { "lum.ui.action.category.tools.selection.select", "Select" },
        { "lum.ui.action.category.tools.fitting", "Fitting" },
        { "lum.ui.action.category.tools.filtering", "Point Filtering && Clustering" },
        { "lum.ui.action.category.tools.meshing", "Meshing" },
        { "lum.ui.action.category.tools.color", "Photo && Color" },
        { "lum.ui.action.category.tools.uav.and.imaging", "UAV && Imaging" },
        { "lum.ui.action.category.tools.special", "Special tools" },
        { "lum.ui.action.category.tools.special.ambrel", "Ambrel" },
        { "lum.ui.action.category.tools.special.ambrel.export", "Ambrel share" },
        { "lum.ui.action.category.tools.special.staircase.analysis", "Staircase analysis" },
        { "lum.ui.action.category.tools.special.fervix", "Y7 software" },
        { "lum.ui.action.category.tools.special.ssg.total.station", "Stop, Scan && Go Total Station" },
        { "lum.ui.action.category.tools.special.ssg.gps", "Stop, Scan && Go GPS" },
        { "lum.ui.action.category.tools.special.ssg.control", "Faro Photon/LS880 Control" },
        { "lum.ui.action.category.tools.special.3d.zephyr", "3DF Zephyr" },
    };
    return rows;
}

// Captions are compared character by character, so the "\n" in some of the stacked action titles
// is as binding as the letters. Moving a line break, or replacing it with a space, fails the test.
const table_t& expected_toolboxes()
{
    static const table_t rows {
        { "lum.ui.toolbox.launcher", "Launcher" },
        { "lum.ui.toolbox.trivane.plan", "Plan" },
        { "lum.ui.toolbox.trivane.control", "Control" },
        { "lum.ui.toolbox.trivane.process", "Process" },
        { "lum.ui.toolbox.trivane.extract", "Extract" },
        { "lum.ui.toolbox.rankset", "Rankset" },
        { "lum.ui.toolbox.mesh.and.shapes", "Meshes" },
        { "lum.ui.toolbox.measures.and.shapes", "Measures && Shapes" },
        { "lum.ui.toolbox.photo.and.color", "Color" },
        { "lum.ui.toolbox.orthophotos.and.sections", "Orthophotos && Sections" },
        { "lum.ui.toolbox.measures", "Measures" },
        { "lum.ui.toolbox.cad.output", "CAD Output" },
        { "lum.ui.toolbox.analyze", "Survey Features" },
        { "lum.ui.toolbox.mining", "Mining" },
        { "lum.ui.toolbox.building", "Infrastructure" },
        { "lum.ui.toolbox.staircase.analysis", "Staircase Analysis" },
        { "lum.ui.toolbox.ambrel", "Ambrel" },
        { "lum.ui.toolbox.viewer", "Viewer" },
        { "lum.ui.toolbox.custom", "Custom" },
        { "lum.ui.toolbox.forensic.processing", "Processing" },
        { "lum.ui.toolbox.forensic.analysis", "Analysis" },
        { "lum.ui.toolbox.stacked.action.cloud.processing", "Cloud processing" },
        { "lum.ui.toolbox.stacked.action.cloud.to.cloud.registration", "Cloud-to-cloud\nRegistration" },
        { "lum.ui.toolbox.stacked.action.target.based.registration", "Target-based\nRegistration" },
        { "lum.ui.toolbox.stacked.action.preregistration", "Preregistration" },
        { "lum.ui.toolbox.stacked.action.fine.registration", "Fine registration" },
        { "lum.ui.toolbox.stacked.action.georeferencing", "Georeferencing" },
        { "lum.ui.toolbox.stacked.action.ucs.and.positioning", "UCS && positioning" },
        { "lum.ui.toolbox.stacked.action.mesh.creation", "Mesh creation" },
        { "lum.ui.toolbox.stacked.action.mesh.manipulation", "Mesh\nmanipulation" },
        { "lum.ui.toolbox.stacked.action.uav.and.imaging", "UAV and imaging" },
        { "lum.ui.toolbox.stacked.action.manage.points", "Manage points" },
        { "lum.ui.toolbox.stacked.action.basic.shapes", "Basic shapes" },
        { "lum.ui.toolbox.stacked.action.second.order.shapes", "Second order shapes" },
        { "lum.ui.toolbox.stacked.action.create.camera", "Create camera" },
        { "lum.ui.toolbox.stacked.action.cloud.coloring", "Cloud coloring" },
        { "lum.ui.toolbox.stacked.action.images.and.calibration", "Images &&\ncalibration" },
        { "lum.ui.toolbox.stacked.action.texture.mapping", "Texture mapping" },
        { "lum.ui.toolbox.stacked.action.create.projector", "Create\nprojector" },
        { "lum.ui.toolbox.stacked.action.cross.sections.tools", "Cross sections\ntools" },
        { "lum.ui.toolbox.stacked.action.tunnel.survey", "Tunnel survey" },
        { "lum.ui.toolbox.stacked.action.video.record", "Video record" },
        { "lum.ui.toolbox.stacked.action.drawing.tools", "Drawing tools" },
        { "lum.ui.toolbox.stacked.action.volume", "Volume" },
        { "lum.ui.toolbox.stacked.action.ambrel.export", "Ambrel share" },
    };
    return rows;
}

// One expected line of the workspace table; a struct rather than a pair because the flag is
// compared as well.
struct workspace_row
{
    const char* key;
    const char* title; // nullptr: a setting of the installation
    int flag;
};

// The order of these rows matters: row i is compared with element i of lum::WorkspaceDefines, and
// the test below also addresses rows by number. Titles cannot identify a row, since "Viewer"
// appears three times and "Lumora" twice; only the key does. A row inserted in the middle shifts
// the row numbers and indices used in that test.
const std::vector<workspace_row>& expected_workspaces()
{
    static const std::vector<workspace_row> rows {
        { "lum.ui.workspaces.lumora.base", "Lumora", 0 },
        { "lum.ui.workspaces.lumora.mining", "MINING add-on", 0 },
        { "lum.ui.workspaces.lumora.color", "COLOR add-on", 0 },
        { "lum.ui.workspaces.lumora.ambrel", "AMBREL add-on", 0 },
        { "lum.ui.workspaces.lumora.rankset", "Rankset add-on", 1 },
        { "lum.ui.workspaces.lumora.staircase", "Staircase analysis tools", 1 },
        { "lum.ui.workspaces.lumora.viewer", "Viewer", 0 },
        { "lum.ui.workspaces.pradona.survey.base", "Lumora", 0 },
        { "lum.ui.workspaces.pradona.mining", "MINING add-on", 0 },
        { "lum.ui.workspaces.pradona.construction", "CONSTRUCTION add-on", 0 },
        { "lum.ui.workspaces.pradona.color.and.mapping", "COLOR & MAPPING add-on", 0 },
        { "lum.ui.workspaces.pradona.edu.base", "Educational", 0 },
        { "lum.ui.workspaces.pradona.viewer", "Viewer", 0 },
        { "lum.ui.workspaces.trivane.works.base", "Korvinet", 0 },
        { "lum.ui.workspaces.trivane.works.pro", nullptr, 0 },
        { "lum.ui.workspaces.trivane.photo", "PHOTO add-on", 0 },
        { "lum.ui.workspaces.trivane.mobile", "MOBILE add-on", 0 },
        { "lum.ui.workspaces.trivane.viewer", "Viewer", 0 },
        { "lum.ui.workspaces.3dforensic.base", "3Z-Uzezovude", 0 },
    };
    return rows;
}

// Every key with its title and nothing else; iteration follows QString key order.
void expect_table(const QMap<QString, const char*>& actual, const table_t& expected)
{
    // Equal sizes plus the presence of each expected key prove that the map has no extra entries.
    // A key listed twice in the expected rows fails here too, since a QMap keeps one entry per
    // key. A failing ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(actual.size(), static_cast<int>(expected.size()));
    for (const auto& [key, title] : expected) {
        // Checked before the title is read, because value() returns a null pointer for a key that
        // is not in the map.
        ASSERT_TRUE(actual.contains(QString::fromLatin1(key))) << key;
        // Compares the characters and not the pointers, which differ between the two tables. As an
        // EXPECT it lets the loop continue, so one run reports all the wrong titles.
        EXPECT_STREQ(actual.value(QString::fromLatin1(key)), title) << key;
    }
    // keys() lists the keys in the map's own iteration order, so comparing it with a sorted copy
    // tests that order without a second hand-written list.
    const QStringList keys = actual.keys();
    QStringList sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys, sorted);
}

} // namespace

TEST(SharedDefinesTest, MenuCategoriesAreExactAndIterateInKeyOrder)
{
    expect_table(lum::menuCategories(), expected_categories());
    const QStringList keys = lum::menuCategories().keys();
    // The shorter key is a prefix of the longer one and therefore sorts first. Code that walks the
    // map thus meets a parent category before its subcategories.
    EXPECT_LT(keys.indexOf(QStringLiteral("lum.ui.action.category.file")),
        keys.indexOf(QStringLiteral("lum.ui.action.category.file.export")));
    EXPECT_EQ(keys.front(), QStringLiteral("lum.ui.action.category.addons"));
}

TEST(SharedDefinesTest, ToolboxesAreExactAndBreakCaptionsWithNewlines)
{
    expect_table(lum::toolboxes(), expected_toolboxes());
    // Looks at one caption in detail: the separator must be a real line feed character, so that
    // splitting "Cloud-to-cloud\nRegistration" gives exactly two parts with no stray spaces.
    const QString caption = QString::fromLatin1(
        lum::toolboxes().value(QStringLiteral("lum.ui.toolbox.stacked.action.cloud.to.cloud.registration")));
    EXPECT_EQ(caption.split(QLatin1Char('\n')), (QStringList { "Cloud-to-cloud", "Registration" }));
}

TEST(SharedDefinesTest, WorkspaceRowsAndTheViewerRow)
{
    const auto& expected = expected_workspaces();
    // Must stop the test on a mismatch, since the loop and the fixed row numbers below index both
    // tables without another bounds check.
    ASSERT_EQ(lum::WorkspaceDefines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Adds the row number to each failure message, counted from one like the row numbers
        // further down.
        SCOPED_TRACE(i + 1);
        const zk::WorkspaceDefine& row = lum::WorkspaceDefines[i];
        EXPECT_STREQ(row.key, expected[i].key);
        // A null expected title means that the text depends on the installation, so only a
        // non-empty title is required. This applies to the fifteenth row,
        // "lum.ui.workspaces.trivane.works.pro".
        if (expected[i].title)
            EXPECT_STREQ(row.title, expected[i].title);
        else
            EXPECT_GT(std::strlen(row.title), 0u);
        EXPECT_EQ(row.flag, expected[i].flag);
        // Fatal, because the next line builds a std::string from the pointer, which is undefined
        // for null.
        ASSERT_NE(row.webPage, nullptr);
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // prefix test: it returns 0 when the address starts with the scheme and npos otherwise.
        EXPECT_EQ(std::string(row.webPage).rfind("https://", 0), 0u) << row.webPage;
    }
    // The own editions 1, 5, 6, 7 and 19 point at the maker's site; each partner's rows at its pages.
    for (int row : { 5, 6, 7, 19 })
        EXPECT_STREQ(lum::WorkspaceDefines[row - 1].webPage, lum::WorkspaceDefines[0].webPage) << row;
    // The numbers in the braces count from one and the subscripts from zero. Row 13 is element 12,
    // the viewer of this group, and it must share its page with element 7, the group's base
    // edition.
    for (int row : { 13 })
        EXPECT_STREQ(lum::WorkspaceDefines[row - 1].webPage, lum::WorkspaceDefines[7].webPage) << row;
    // Rows 10 and 11 are elements 9 and 10, the construction and the color and mapping add-ons;
    // they share the page of element 8, the mining add-on. Row 12, the educational edition, is
    // compared with no other row, so its page may differ.
    for (int row : { 10, 11 })
        EXPECT_STREQ(lum::WorkspaceDefines[row - 1].webPage, lum::WorkspaceDefines[8].webPage) << row;
    // Rows 15 to 18 follow their base edition, which is row 14 and so element 13.
    for (int row : { 15, 16, 17, 18 })
        EXPECT_STREQ(lum::WorkspaceDefines[row - 1].webPage, lum::WorkspaceDefines[13].webPage) << row;
    // Compares addresses: viewerWorkspace has to be the table element itself and not a copy with
    // equal contents. Inserting a row before the seventh one breaks this unless the reference
    // moves along.
    EXPECT_EQ(&lum::viewerWorkspace, &lum::WorkspaceDefines[6]);
    EXPECT_STREQ(lum::viewerWorkspace.key, "lum.ui.workspaces.lumora.viewer");
}

TEST(SharedDefinesTest, NeededPluginsInLoadOrderAndFreshOnEachCall)
{
    // List equality covers order, length and letter case, so the mixed spelling of "Plugin" and
    // "plugin" has to stay as it is.
    const QStringList expected { "velmarPlugin", "kelvornplugin", "pardelplugin", "tessovPlugin",
        "AmbrelPlugin", "quimbraplugin", "RanksetWizardPlugin", "halvenPlugin", "dorrikplugin", "tuvanplugin",
        "maskoraplugin", "y7forlumplugin", "fenwoldplugin", "gristanplugin", "cloud_change_plugin" };
    QStringList first = lum::neededPlugins();
    EXPECT_EQ(first, expected);
    // The returned list belongs to the caller: emptying it must not shorten what the next call
    // returns.
    first.clear();
    EXPECT_EQ(lum::neededPlugins(), expected);
}

TEST(SharedDefinesTest, QStringArgumentsAreWrittenAsUtf8)
{
    const QString text = QString::fromUtf8("Gr\u00fc\u00dfe aus K\u00f6ln, \u6e2c\u91cf");
    // The expected bytes are spelled out so that the result does not depend on the source
    // encoding: U+00FC becomes c3 bc, and each of the two last characters takes three bytes. The
    // literal is split before "e" because a \x escape takes in all hex digits that follow, and
    // \x9fe would be read as one number.
    EXPECT_EQ(fmt::format("<{}>", text),
        "<Gr\xc3\xbc\xc3\x9f"
        "e aus K\xc3\xb6ln, \xe6\xb8\xac\xe9\x87\x8f>");
    // A null QString must format as empty text, just like an empty one.
    EXPECT_EQ(fmt::format("{}", QString()), "");
}
