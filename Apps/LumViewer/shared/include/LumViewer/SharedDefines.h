/*
 * Holds the product's fixed tables: menu and toolbox captions, the editions with their web pages,
 * and the plug-ins to load. The two caption maps are built on first use and then shared, while the
 * edition table is a compile-time array whose rows point at the page constants declared above it.
 * viewerWorkspace picks its row by position, index 6, so a row inserted or removed above the
 * viewer edition silently changes which edition it names. In the host, run() registers
 * viewerWorkspace with the geometry classes first and hands neededPlugins() to the plug-in loader
 * after that.
 */
#pragma once

#include <W5Core/QtUtils.h> // the fmt formatter that writes QString values as UTF-8 into log texts
#include <W5Db/Workspace.h>

#include <QMap>
#include <QString>
#include <QStringList>

#include <array>

namespace lum {

// Category key -> untranslated menu title ("&&" is a literal ampersand). Ordered by key.
inline const QMap<QString, const char*>& menuCategories()
{
    // Built once, on the first call; the language makes that initialisation thread-safe, and later
    // calls only read. The order of the rows here does not survive: QMap sorts by key, so
    // "...category.addons" iterates first although it stands near the end, and "...file.import"
    // comes before "...file.import.external.data" although it is written after it. A parent key is
    // a prefix of its children's keys and therefore sorts ahead of them. Keys must stay unique,
    // because a second row with the same key would replace the first without any message.
    static const QMap<QString, const char*> table {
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
    // The reference stays valid until the program's statics are destroyed, so callers may keep it.
    // Looking up an unknown key with value() gives a null pointer, not an empty text, so check it
    // before building a QString or translating it.
    return table;
}

// Toolbox key -> untranslated caption ("\n" breaks a toolbox button's label). Ordered by key.
inline const QMap<QString, const char*>& toolboxes()
{
    // Same scheme as menuCategories(): one shared map, sorted by key and not by the order written
    // here. The captions use "&&" for a literal ampersand as well, so "Images &&\ncalibration"
    // reads "Images &" on the first line and "calibration" on the second. The "stacked.action"
    // keys share the map with the plain toolbox keys and differ from them only by that part of the
    // key.
    static const QMap<QString, const char*> table {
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
    // The values are source texts, still to be translated by whoever shows them. Qt finds a
    // translation by the exact source text, so changing a caption here, even just its "\n" or
    // "&&", loses the existing translation until the translation files follow.
    return table;
}

// Web pages of the editions; configuration values, not part of any stored format.
inline constexpr const char* makerSite = "https://www.quorvex.example";
// This and the constants around it are constexpr because WorkspaceDefines is: its rows can hold
// these pointers only when they are known at compile time. They point at string literals, which
// live as long as the program, so nobody owns or frees them.
inline constexpr const char* makerMiningPage = "https://www.quorvex.example/lumora/mining";
inline constexpr const char* makerColorPage = "https://www.quorvex.example/lumora/color";
inline constexpr const char* makerAmbrelPage = "https://www.quorvex.example/lumora/ambrel";
// Shared by three rows, the survey base, the educational and the viewer edition, so a change here
// reaches all three.
inline constexpr const char* pradonaProductPage = "https://www.pradona.example/survey";
// Taken by the three add-on rows of the same family: mining, construction, and color and mapping.
inline constexpr const char* pradonaModulesPage = "https://www.pradona.example/survey/modules";
// Fills the page field of all five rows whose keys start with "lum.ui.workspaces.trivane".
inline constexpr const char* velquinSite = "https://www.velquin.example";
// A title and not a page: it goes into the second field of the
// "lum.ui.workspaces.trivane.works.pro" row, where the other rows write their title in place.
inline constexpr const char* trivaneProTitle = "PRO add-on";

// The product's editions and add-ons.
inline constexpr std::array<zk::WorkspaceDefine, 19> WorkspaceDefines { {
    { "lum.ui.workspaces.lumora.base", "Lumora", makerSite, 0 },
    { "lum.ui.workspaces.lumora.mining", "MINING add-on", makerMiningPage, 0 },
    { "lum.ui.workspaces.lumora.color", "COLOR add-on", makerColorPage, 0 },
    { "lum.ui.workspaces.lumora.ambrel", "AMBREL add-on", makerAmbrelPage, 0 },
    { "lum.ui.workspaces.lumora.rankset", "Rankset add-on", makerSite, 1 },
    { "lum.ui.workspaces.lumora.staircase", "Staircase analysis tools", makerSite, 1 },
    { "lum.ui.workspaces.lumora.viewer", "Viewer", makerSite, 0 },
    { "lum.ui.workspaces.pradona.survey.base", "Lumora", pradonaProductPage, 0 },
    { "lum.ui.workspaces.pradona.mining", "MINING add-on", pradonaModulesPage, 0 },
    { "lum.ui.workspaces.pradona.construction", "CONSTRUCTION add-on", pradonaModulesPage, 0 },
    { "lum.ui.workspaces.pradona.color.and.mapping", "COLOR & MAPPING add-on", pradonaModulesPage, 0 },
    { "lum.ui.workspaces.pradona.edu.base", "Educational", pradonaProductPage, 0 },
    { "lum.ui.workspaces.pradona.viewer", "Viewer", pradonaProductPage, 0 },
    { "lum.ui.workspaces.trivane.works.base", "Korvinet", velquinSite, 0 },
    { "lum.ui.workspaces.trivane.works.pro", trivaneProTitle, velquinSite, 0 },
    { "lum.ui.workspaces.trivane.photo", "PHOTO add-on", velquinSite, 0 },
    { "lum.ui.workspaces.trivane.mobile", "MOBILE add-on", velquinSite, 0 },
    { "lum.ui.workspaces.trivane.viewer", "Viewer", velquinSite, 0 },
    { "lum.ui.workspaces.3dforensic.base", "3Z-Uzezovude", makerSite, 0 },
} };

// The viewer edition's row (row 7 of the table).
inline constexpr const zk::WorkspaceDefine& viewerWorkspace = WorkspaceDefines[6];

// The plug-ins the host asks the loader for, in load order; a fresh list on each call. The change-detection
// plug-in of this system comes after the wider product's list.
inline QStringList neededPlugins()
{
    // Names mix upper and lower case, so copy them exactly when editing. The host's tests expect a
    // name that is not found in the plug-in folder to be logged as skipped; start-up fails only if
    // no usable plug-in remains. A new entry therefore needs its place in the order, but its
    // absence from an installation does not stop the host.
    return { "velmarPlugin", "kelvornplugin", "pardelplugin", "tessovPlugin", "AmbrelPlugin", "quimbraplugin",
        "RanksetWizardPlugin", "halvenPlugin", "dorrikplugin", "tuvanplugin", "maskoraplugin",
        "y7forlumplugin", "fenwoldplugin", "gristanplugin", "cloud_change_plugin" };
}

} // namespace lum
