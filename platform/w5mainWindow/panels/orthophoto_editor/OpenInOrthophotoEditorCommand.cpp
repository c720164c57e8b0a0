/*
 * Hands the first orthophoto among the selected project items to the editor panel of the recipe
 * window. Nothing happens without a workspace manager or once the recipe window is gone.
 */
#include "OpenInOrthophotoEditorCommand.h"

#include "OrthophotoEditor.h"

#include <W5MainWindow/Recipe.h>

#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/WorkspaceManager.h>

namespace {

const zk::ActionInfo open_in_editor_info = { OpenInOrthophotoEditorCommand::identifier_text,
    QT_TRANSLATE_NOOP("Action", "Open in orthophoto editor"),
    QT_TRANSLATE_NOOP("Action", "Show the selected orthophoto with its measures in the orthophoto editor"),
    ":/lumora/toolbar/icons/orthophoto_editor.svg", "" };

} // namespace

OpenInOrthophotoEditorCommand::OpenInOrthophotoEditorCommand(RecipeWindow* recipes, QObject* parent)
    : zk::Command_OnlyOne<OrthophotoItem>(open_in_editor_info, parent)
    , m_recipes(recipes)
{ }

void OpenInOrthophotoEditorCommand::run()
{
    if (!workspaceManager() || !m_recipes)
        return;
    for (TreeItem* item : workspaceManager()->projectSelectionModel()->selectedItems())
        if (auto* photo = qobject_cast<OrthophotoItem*>(item)) {
            // The result is not used here, since bindItem logs by itself why an orthophoto cannot
            // be shown.
            OrthophotoEditor::open(m_recipes, photo);
            return;
        }
}
